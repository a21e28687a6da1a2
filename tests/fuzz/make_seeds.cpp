// Writes the seed corpora under corpus/<target>/: valid examples of each
// input kind and a few near-misses one fault away from valid.  Built from
// the real encoders so that the seeds follow any change of format; run
// again (fuzz_make_seeds tests/fuzz/corpus) after one.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "atmi.h"
#include "fml32.h"
#include "fml32_codec.h"
#include "fml32_layout.h"
#include "frame_header.h"
#include "tmib.h"
#include "tpadm.h"
#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
// Corpus directory from the command line. main sets it before it calls any of the seed functions,
// because put(), through which they all write, builds its paths from it; a put() before that would
// write relative to the current directory.
std::filesystem::path g_root;

// Creates the target's directory when it is missing and replaces a seed of the same name, so
// running again refreshes the corpus in place. A seed that is renamed or dropped here leaves its
// old file behind.
void put(const std::string &target, const std::string &name, const Bytes &b) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Copies by the string's length, not up to a NUL, so a seed may hold NUL bytes as long as the
// caller's std::string does.
void put(const std::string &target, const std::string &name, const std::string &s) {
  put(target, name, Bytes(s.begin(), s.end()));
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A fielded buffer filled by fill(), handed out as its raw bytes.
struct Fml {
  // 64-bit words give the buffer 8-byte alignment. They start out zero, and raw() copies the
  // unused tail too, so that tail must not be indeterminate memory.
  std::vector<std::uint64_t> mem;
  // The storage is rounded up to whole words (a size of 100 takes 13 words, 104 bytes), while
  // Finit32 is told the size asked for.
  explicit Fml(std::size_t size) : mem((size + 7) / 8) { Finit32(fbfr(), static_cast<FLDLEN32>(size)); }
  FBFR32 *fbfr() { return reinterpret_cast<FBFR32 *>(mem.data()); }
  // Room for one small field more than is used, so that a seed is short.
  Bytes raw() {
    // Shrinks the buffer itself, not just the copy: after raw() there is room for 32 bytes more at
    // most, so add all fields first. Calling it again gives the same bytes, since the used size
    // has not changed.
    const std::size_t want = static_cast<std::size_t>(Fused32(fbfr())) + 32;
    if (want < mem.size() * 8) fml32::set_size(fbfr(), static_cast<FLDLEN32>(want));
    auto *p = reinterpret_cast<const unsigned char *>(mem.data());
    return Bytes(p, p + Fsizeof32(fbfr()));
  }
  Bytes enc() {
    Bytes out;
    fml32::encode(fbfr(), out);
    return out;
  }
  // The comma drops Fadd32's result and returns the buffer for chaining. A field that does not fit
  // would therefore be missing without notice, so the size given to the constructor must have room
  // for every field.
  Fml &str(FLDID32 id, const char *s) { return Fadd32(fbfr(), id, s, 0), *this; }
  Fml &lng(FLDID32 id, long v) { return Fadd32(fbfr(), id, reinterpret_cast<const char *>(&v), 0), *this; }
};

Fml request(const char *op, const char *cls) {
  Fml f(512);
  f.str(TA_OPERATION, op).str(TA_CLASS, cls);
  return f;
}

// Holds a field of each of seven types, with the CARRAY given by explicit length so that its inner
// NUL is kept, and a second, empty occurrence of it.
Fml every_type() {
  Fml f(1024);
  const short s = -2;
  const float fl = 1.5f;
  const double d = -0.25;
  Fadd32(f.fbfr(), Fmkfldid32(FLD_SHORT, 10), reinterpret_cast<const char *>(&s), 0);
  f.lng(Fmkfldid32(FLD_LONG, 11), -123456789L);
  Fadd32(f.fbfr(), Fmkfldid32(FLD_CHAR, 12), "c", 0);
  Fadd32(f.fbfr(), Fmkfldid32(FLD_FLOAT, 13), reinterpret_cast<const char *>(&fl), 0);
  Fadd32(f.fbfr(), Fmkfldid32(FLD_DOUBLE, 14), reinterpret_cast<const char *>(&d), 0);
  f.str(Fmkfldid32(FLD_STRING, 15), "text");
  Fadd32(f.fbfr(), Fmkfldid32(FLD_CARRAY, 16), "a\0b", 3);
  Fadd32(f.fbfr(), Fmkfldid32(FLD_CARRAY, 16), "", 0);
  // Added out of order: exercises the insert path and the hints.
  f.str(Fmkfldid32(FLD_STRING, 15), "second");
  f.lng(Fmkfldid32(FLD_LONG, 11), 0);
  return f;
}

// Rows are spread over the occurrences of each field: the first occurrences together make server 1
// (ordsrv, ORDGRP, ACTIVE, SITE1), the second ones server 2. Every list must therefore have as
// many values as TA_OCCURS says, in the same row order.
Fml table() {
  Fml f(2048);
  f.lng(TA_OCCURS, 2);
  for (long id : {1L, 2L}) f.lng(TA_SRVID, id);
  for (const char *v : {"/u/app/bin/ordsrv", "/u/app/bin/billsrv"}) f.str(TA_SERVERNAME, v);
  for (const char *v : {"ORDGRP", "BILLGRP"}) f.str(TA_SRVGRP, v);
  for (const char *v : {"ACTIVE", "INACTIVE"}) f.str(TA_STATE, v);
  for (const char *v : {"SITE1", "SITE2"}) f.str(TA_LMID, v);
  return f;
}

// Host byte order, as the id is appended to a raw in-memory buffer and not to an encoded one.
Bytes u32ne(std::uint32_t v) {
  const auto *p = reinterpret_cast<const unsigned char *>(&v);
  return Bytes(p, p + 4);
}

void fml32_seeds() {
  Fml empty(128), all = every_type(), tab = table(), req = request("GET", "T_SERVER");
  put("fml32_raw", "empty", empty.raw());
  put("fml32_raw", "every_type", all.raw());
  put("fml32_raw", "table", tab.raw());
  // Past the recorded size: a field to add, id then value.
  put("fml32_raw", "table_add_middle", tab.raw() + u32ne(TA_SRVGRP) + Bytes{'N', 'E', 'W', 0});
  put("fml32_raw", "every_type_add_long", all.raw() + u32ne(Fmkfldid32(FLD_LONG, 11)) + Bytes(8, 0x7f));
  put("fml32_raw", "request_add_carray", req.raw() + u32ne(Fmkfldid32(FLD_CARRAY, 1)) + Bytes{1, 2, 3});
  // The damaged seeds below are patched at fixed offsets. Unlike the encoded parts they do not
  // follow a change of layout, so the offsets have to be checked by hand after one.
  Bytes used_past_size = tab.raw();
  used_past_size[8] = 0xff;  // used, host order low byte
  put("fml32_raw", "bad_used", used_past_size);
  Bytes bad_hint = all.raw();
  bad_hint[16 + 8] ^= 8;  // first slot's entry offset
  put("fml32_raw", "bad_hint", bad_hint);

  put("fml32_codec", "empty", empty.enc());
  put("fml32_codec", "every_type", all.enc());
  put("fml32_codec", "table", tab.enc());
  put("fml32_codec", "request", req.enc());
  // From here on, one fault each in an otherwise valid encoding: a byte too many, a last string
  // without its end, a count that does not match.
  Bytes trailing = req.enc();
  trailing.push_back(0);
  put("fml32_codec", "trailing_byte", trailing);
  Bytes unterminated = req.enc();
  unterminated.back() = 'X';
  put("fml32_codec", "string_unterminated", unterminated);
  Bytes count = tab.enc();
  // Low byte of the big-endian count that follows the four-byte tag. The table has 11 fields
  // (TA_OCCURS and two each of five others), so 12 are announced and the bytes run out before the
  // last.
  count[7] += 1;
  put("fml32_codec", "count_too_big", count);
}

void frame_seeds() {
  Bytes req = request("GET", "T_SERVER").enc();
  appsim::Services svc(
      {{1, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1"}, {22, "reorder", "STOCKGRP", "INACTIVE", "SITE2"}},
      appsim::Fault::none, 1u << 20);
  // Both replies come from the real services, so these seeds change with what the services answer,
  // not only with the wire format.
  appsim::CallResult ok = svc.call(".TMIB", "FML32", req);
  appsim::CallResult refused = svc.call(".TMIB", "FML32", request("SET", "T_SERVER").enc());

  put("client_frame", "join_ok", wire::encode(wire::JoinReply{}));
  put("client_frame", "join_refused", wire::encode(wire::JoinReply{TPEPERM, "bad password"}));
  put("client_frame", "reply_table", ok.frame());
  put("client_frame", "reply_svcfail", refused.frame());
  put("client_frame", "reply_no_buffer", wire::encode(wire::Reply{TPENOENT, "no such service", "", {}}));
  Bytes trailing = wire::encode(wire::JoinReply{});
  trailing.push_back(0);
  // The header's length grows with the payload, so the frame itself is still consistent and the
  // extra byte is found only when the payload is decoded as a JOIN_REPLY.
  trailing[7] += 1;
  put("client_frame", "join_trailing_byte", trailing);
  Bytes over = wire::encode(wire::Reply{});
  over[4] = 0x10;  // 16 MiB announced
  put("client_frame", "length_over_limit", over);
  // The tag and a count of one field, with no field after them: the frame is whole and the fault
  // lies in the FML32 bytes it carries.
  Bytes bad_fml = wire::encode(wire::Reply{0, "", "FML32", Bytes{'F', 'M', 'L', 'E', 0, 0, 0, 1}});
  put("client_frame", "reply_bad_fml32", bad_fml);
  // Bytes a reason must not carry into a log or an error line as they are.
  Bytes odd_type = wire::encode(wire::Reply{0, "", "FML32", {}});
  // Past the 8-byte header, the 4-byte status and the 2-byte length of the empty text come the
  // type's own 2-byte length and its letters, so index 17 is the M of FML32.
  odd_type[8 + 4 + 2 + 3] = '\n';
  put("client_frame", "reply_buffer_type_newline", odd_type);

  put("server_frame", "join", wire::encode(wire::Join{"admin", "srvlist", "secret", "", 0, {}}));
  put("server_frame", "join_data", wire::encode(wire::Join{"", "", "", "grp", 4, Bytes{1, 2, 3}}));
  put("server_frame", "call_tmib", wire::encode(wire::Call{".TMIB", 0, "FML32", req}));
  put("server_frame", "call_unknown_service", wire::encode(wire::Call{"ORDSTAT", 0, "", {}}));
  put("server_frame", "call_bad_class",
      wire::encode(wire::Call{".TMIB", 0, "FML32", request("GET", "T_MACHINE").enc()}));
  Bytes odd_call = wire::encode(wire::Call{".TMIB", 0, "FML32", req});
  // Header 8, service length 2, ".TMIB" 5, flags 4, type length 2: index 21 is the F of FML32.
  // Changing the service name moves it.
  odd_call[8 + 2 + 5 + 4 + 2] = '\x1b';
  put("server_frame", "call_buffer_type_escape", odd_call);
  put("server_frame", "leave", wire::encode(wire::Leave{}));
  Bytes leave_payload = wire::encode(wire::Leave{});
  // Length and payload both become one byte, so the frame is consistent and breaks only the rule
  // that a LEAVE carries nothing.
  leave_payload[7] = 1;
  leave_payload.push_back(0);
  put("server_frame", "leave_with_payload", leave_payload);
  // A 31-character name is encoded, then grown to 32 by hand. Three places must agree: the low
  // byte of the name's length (index 9), the inserted letter, and the low byte of the frame's
  // length (index 7), which goes from 47 to 48 without a carry.
  Bytes long_name = wire::encode(wire::Join{std::string(31, 'u'), "", "", "", 0, {}});
  long_name[9] = 32;
  long_name.insert(long_name.begin() + 10, 'u');
  long_name[7] += 1;
  put("server_frame", "join_name_too_long", long_name);
}

void description_seeds() {
  put("description", "two_servers",
      "1 /u/app/bin/ordsrv ORDGRP ACTIVE SITE1\n22\t/u/app/bin/reorder STOCKGRP INACTIVE SITE2\n");
  put("description", "comments_blank_crlf", "# header\n\n  +5 srv G ACTIVE L # trailing\r\n-2147483648 a b c d\r\n");
  // The largest 32-bit srvid, here accompanied by a missing final newline; srvid_out_of_range
  // below is one more.
  put("description", "no_final_newline", "2147483647 a b c d");
  put("description", "four_fields", "1 a b c\n");
  put("description", "srvid_out_of_range", "2147483648 a b c d\n");
  put("description", "srvid_not_integer", "1x a b c d\n");
  // The length is given because the constructor from a bare literal would stop at the inner NUL
  // and lose the rest of the second line.
  put("description", "nul_byte", std::string("1 a b c d\n2 a\0 b c d\n", 22));
  put("description", "field_too_long", "1 " + std::string(1024, 'n') + " b c d\n");
}

// Scripts for fuzz_appsim_loop (its header says what each step means):
// whole sessions, frames cut across turns, peers that close or stall.
struct Steps {
  // The script so far. Each step appends to it and returns the same object, so a chain on a
  // temporary must be used up within the one expression, as the put() calls do.
  Bytes b;
  // Stored as n - 1, so one byte covers 1 to 256 peers and n must not be 0: open(17) writes 0, 16.
  Steps &open(unsigned n) { return op(0, {static_cast<unsigned char>(n - 1)}); }
  Steps &send(unsigned p, const Bytes &v) { return send_op(1, p, v); }
  Steps &send_all(const Bytes &v) { return send_op(2, 0, v, false); }
  // Counts in units of 4 KiB, also stored less one: fill_all(7, 'd') stands for 28 KiB in three
  // bytes of script.
  Steps &fill_all(unsigned kib4, unsigned char v) { return op(4, {static_cast<unsigned char>(kib4 - 1), v}); }
  // k is one of the enum values below, an index into the frames() of peer_script.h; the script
  // names the frame instead of carrying its bytes.
  Steps &frame(unsigned p, unsigned k) { return op(5, {static_cast<unsigned char>(p), static_cast<unsigned char>(k)}); }
  Steps &frame_all(unsigned k) { return op(6, {static_cast<unsigned char>(k)}); }
  Steps &close(unsigned p) { return op(7, {static_cast<unsigned char>(p)}); }
  Steps &shut(unsigned p) { return op(8, {static_cast<unsigned char>(p)}); }
  Steps &turn() { return op(9, {}); }
  // fuzz_appsim_core's own steps.
  Steps &time(unsigned ticks) { return op(10, {static_cast<unsigned char>(ticks)}); }
  Steps &window(unsigned p, unsigned kib) {
    return op(11, {static_cast<unsigned char>(p), static_cast<unsigned char>(kib)});
  }
  Steps &newcomer(unsigned k) { return op(12, {static_cast<unsigned char>(k)}); }
  Steps &reset(unsigned p) { return op(13, {static_cast<unsigned char>(p)}); }
  Steps &hang_up(unsigned p) { return op(14, {static_cast<unsigned char>(p)}); }
  Steps &accept_fails(bool out_of_fds) { return op(15, {static_cast<unsigned char>(out_of_fds)}); }

 private:
  // Writes the code byte and then its arguments. The braces at the call sites make a list of byte
  // values, not a vector of that size.
  Steps &op(unsigned char code, const Bytes &args) {
    b.push_back(code);
    b.insert(b.end(), args.begin(), args.end());
    return *this;
  }
  // The length field is one byte, so longer data becomes several steps: 600 bytes go out as 255,
  // 255 and 90. Empty data writes no step at all. Without with_peer the peer byte is left out and
  // p is ignored.
  Steps &send_op(unsigned char code, unsigned p, const Bytes &v, bool with_peer = true) {
    for (std::size_t at = 0; at < v.size(); at += 255) {
      const std::size_t n = v.size() - at < 255 ? v.size() - at : 255;
      b.push_back(code);
      if (with_peer) b.push_back(static_cast<unsigned char>(p));
      b.push_back(static_cast<unsigned char>(n));
      b.insert(b.end(), v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + n));
    }
    return *this;
  }
};

// Must keep the order of frames() in peer_script.h, as the scripts store only the number.
// Inserting a frame there without doing so here would give every later seed another meaning.
enum { kJoin, kBadJoin, kCall, kUnknownCall, kLeave };

// The loop's scripts serve fuzz_appsim_core too, whose first steps mean
// the same.
void appsim_loop_seeds(const std::string &t) {
  put(t, "session", Steps().open(1).frame(0, kJoin).turn().frame(0, kCall).turn().frame(0, kLeave).turn().b);
  put(t, "three_sessions", Steps().open(3).frame_all(kJoin).turn().frame_all(kCall).frame(1, kLeave).close(2).turn().b);
  put(t, "bad_password", Steps().open(1).frame(0, kBadJoin).turn().b);
  put(t, "unknown_service", Steps().open(1).frame(0, kJoin).frame(0, kUnknownCall).turn().b);
  put(t, "call_before_join", Steps().open(2).frame(0, kCall).frame(1, kLeave).turn().b);
  put(t, "half_closed", Steps().open(1).frame(0, kJoin).shut(0).turn().b);
  const Bytes join = wire::encode(wire::Join{"admin", "srvlist", "secret", "", 0, {}});
  put(t, "join_split",
      Steps()
          .open(1)
          .send(0, Bytes(join.begin(), join.begin() + 5))
          .turn()
          .send(0, Bytes(join.begin() + 5, join.end()))
          .turn()
          .frame(0, kCall)
          .turn()
          .b);
  const char *http = "GET / HTTP/1.1\r\n";
  put(t, "garbage_then_close",
      Steps()
          .open(2)
          .send(0, Bytes(http, http + std::strlen(http)))
          .send(1, support::frame_header(wire::Type::REPLY, 0))
          .turn()
          .close(0)
          .turn()
          .b);
  // Stalls: a CALL announcing the largest payload with 4 KiB of it sent,
  // half of a JOIN carrying 60 KiB of data.
  put(t, "stalled_big_call",
      Steps().open(4).send_all(support::frame_header(wire::Type::CALL, wire::kMaxPayload)).fill_all(1, 0x55).turn().b);
  Bytes join_data = wire::encode(wire::Join{"staller", "staller", "secret", "", 0, Bytes(60 * 1024, 'd')});
  // 44 bytes, the header among them, which still announces the full 60 KiB. The data then comes
  // from a fill step, since sending 60 KiB literally would take 241 send steps and the whole data
  // in the seed.
  join_data.resize(wire::kHeaderSize + 4 * 2 + 14 + 6 + 8);  // header, names, flags, data length
  put(t, "stalled_join_data", Steps().open(2).send_all(join_data).fill_all(7, 'd').turn().b);
  // Seventeen joined peers (or as many as a target takes) begin the
  // largest CALL: past the intake budget, the last is refused room; then
  // a newcomer's JOIN makes one give way.
  put(t, "calls_past_the_intake_budget",
      Steps()
          .open(17)
          .frame_all(kJoin)
          .turn()
          .send_all(support::frame_header(wire::Type::CALL, wire::kMaxPayload))
          .fill_all(1, 0x55)
          .turn()
          .open(1)
          .frame(17, kJoin)
          .turn()
          .b);
}

// What only fuzz_appsim_core's steps reach: time passing, a shortage of
// room, peers that stop reading, reset or hang up.
void appsim_core_seeds() {
  const std::string t = "appsim_core";
  appsim_loop_seeds(t);
  // 38 s: past the join and the idle deadlines.
  put(t, "deadlines",
      Steps()
          .open(3)
          .frame(0, kJoin)
          .send(1, support::frame_header(wire::Type::JOIN, 40))
          .time(255)
          .time(255)
          .time(255)
          .b);
  put(t, "no_room",
      Steps()
          .open(4)
          .frame(0, kJoin)
          .frame(1, kJoin)
          .time(30)
          .newcomer(kJoin)
          .newcomer(kBadJoin)
          .newcomer(kCall)
          .turn()
          .time(25)
          .turn()
          .time(100)
          .turn()
          .b);
  // The window is closed before the CALLs so that their replies find a peer that is not reading;
  // it opens again only after time has passed.
  put(t, "not_reading",
      Steps().open(1).frame(0, kJoin).window(0, 0).frame(0, kCall).frame(0, kCall).time(255).window(0, 64).b);
  // Peer 1 also stops reading before its CALL, so that it hangs up with an answer still owed to
  // it.
  put(t, "resets_and_hang_ups",
      Steps()
          .open(3)
          .frame_all(kJoin)
          .reset(0)
          .window(1, 0)
          .frame(1, kCall)
          .hang_up(1)
          .accept_fails(true)
          .accept_fails(false)
          .turn()
          .b);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
    return 2;
  }
  g_root = argv[1];
  fml32_seeds();
  frame_seeds();
  description_seeds();
  appsim_loop_seeds("appsim_loop");
  appsim_core_seeds();
  return 0;
}
