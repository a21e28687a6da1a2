/*
 * Turns the five frame values into bytes and back, and checks them against the same limits in both
 * directions. On the way out, encode() runs the matching check(), then Writer lays down a header
 * with a zero length, the fields in order, and finally the real length. On the way in, the caller
 * runs parse_header() on the eight header bytes first, then passes the payload to the decode() of
 * that type, where Reader takes the fields off in the order encode() wrote them. A failure ends as
 * false and one line in why; no state outlives a call, so the order of fields in each encode() and
 * decode() pair is what both ends depend on.
 */
#include "wire.h"

#include <cstdio>
#include <cstring>

#include "atmi.h"

namespace wire {
namespace {

// Appends big-endian integers and length-prefixed strings; the frame's
// length field is patched in once the payload is complete.
class Writer {
 public:
  // Starts the header: magic, version, type, and four zero bytes that hold the place of the
  // length. finish() overwrites bytes 4 to 7, so nothing may be written ahead of them.
  explicit Writer(Type t) {
    buf_.reserve(64);
    u16(kMagic);
    buf_.push_back(kVersion);
    buf_.push_back(static_cast<unsigned char>(t));
    u32(0);
  }
  void u16(std::uint16_t v) {
    buf_.push_back(static_cast<unsigned char>(v >> 8));
    buf_.push_back(static_cast<unsigned char>(v));
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<unsigned char>(v >> shift));
  }
  // The bits go out unchanged, so a negative value survives: -1 is sent as ff ff ff ff and
  // Reader::i32 gives -1 back.
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  // Room for the whole payload at once, so that the buffer never moves.
  void reserve(std::size_t payload) { buf_.reserve(kHeaderSize + payload); }
  // The cast would drop the high bits of a size over 65535, so the text must have passed check()
  // first; build() sees to that, and the limits there are far lower.
  void str16(const std::string &s) {
    u16(static_cast<std::uint16_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
  }
  void bytes32(const std::vector<unsigned char> &b) {
    u32(static_cast<std::uint32_t>(b.size()));
    buf_.insert(buf_.end(), b.begin(), b.end());
  }
  // Ends the frame and gives its storage away, so the Writer is not to be used afterwards. An
  // empty vector means the payload was over the limit; a real frame has at least the 8 header
  // bytes.
  std::vector<unsigned char> finish() {
    const std::size_t len = buf_.size() - kHeaderSize;
    if (len > kMaxPayload) return {};
    // Most significant byte first: a length of 261 (0x105) puts 00 00 01 05 into bytes 4 to 7.
    for (int i = 0; i < 4; ++i) buf_[4 + i] = static_cast<unsigned char>(len >> (24 - 8 * i));
    // Moved rather than copied, so that a JOIN's password stays in this one block, which the
    // caller then owns and can wipe.
    return std::move(buf_);
  }

 private:
  // The header and the payload written so far, in one run of bytes.
  std::vector<unsigned char> buf_;
};

// Reads fields off a payload; the first failure sticks and names the field.
class Reader {
 public:
  Reader(const unsigned char *p, std::size_t n, const char *frame, std::string &why)
      : p_(p), n_(n), frame_(frame), why_(why) {}

  bool ok() const { return ok_; }

  // Returns 0 on failure as well as for a real 0; only ok() or done() tells them apart.
  std::int32_t i32(const char *field) {
    unsigned char b[4];
    if (!take(b, 4, field)) return 0;
    // Each byte is widened to unsigned before its shift, so that a top byte of 0x80 or more is not
    // shifted into the sign of an int.
    return static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                     (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
  }

  // A u16-prefixed text of at most max bytes, none of them zero.
  std::string str16(const char *field, std::size_t min, std::size_t max) {
    unsigned char b[2];
    if (!take(b, 2, field)) return {};
    const std::size_t len = (std::size_t{b[0]} << 8) | b[1];
    // Checked before the string is made, so that a length out of range costs no memory.
    if (len < min || len > max) {
      fail(field, (len < min ? "of " + std::to_string(len) + " bytes is shorter than " + std::to_string(min)
                             : "of " + std::to_string(len) + " bytes exceeds " + std::to_string(max)));
      return {};
    }
    std::string s(len, '\0');
    if (!take(reinterpret_cast<unsigned char *>(s.data()), len, field)) return {};
    // The string becomes a C string at the far end, where a zero byte inside would cut it short
    // unnoticed.
    if (s.find('\0') != std::string::npos) {
      fail(field, "contains a zero byte");
      return {};
    }
    return s;
  }

  // A u32-prefixed byte string of at most max bytes, left in the payload:
  // returns where it starts, with its length in len.
  const unsigned char *bytes32_view(const char *field, std::size_t max, std::size_t &len) {
    // Set first, so that a length of 0 goes with each null return and the caller never reads an
    // unset value.
    len = 0;
    unsigned char b[4];
    if (!take(b, 4, field)) return nullptr;
    const std::size_t n = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    if (n > max) {
      fail(field, "of " + std::to_string(n) + " bytes exceeds " + std::to_string(max));
      return nullptr;
    }
    // Compares with what is left instead of adding n to pos_, which leaves no sum to overflow.
    // With 10 bytes in all and 8 read, an n of 3 is refused and an n of 2 ends exactly at the end.
    if (n > n_ - pos_) {
      fail(field, "of " + std::to_string(n) + " bytes runs past the end of the payload");
      return nullptr;
    }
    const unsigned char *start = p_ + pos_;
    pos_ += n;
    len = n;
    return start;
  }

  // The same, copied out.
  std::vector<unsigned char> bytes32(const char *field, std::size_t max) {
    std::size_t len;
    const unsigned char *start = bytes32_view(field, max, len);
    return start ? std::vector<unsigned char>(start, start + len) : std::vector<unsigned char>();
  }

  // Called last: the payload must end where its last field does.
  bool done() {
    // Skipped after an earlier failure, whose reason must stand. A payload of 10 bytes whose
    // fields end at 8 is refused for 2 trailing bytes.
    if (ok_ && pos_ != n_) fail(nullptr, std::to_string(n_ - pos_) + " trailing bytes after the last field");
    return ok_;
  }

  // Puts the frame and field in front of what; field is null when the fault belongs to no single
  // field.
  void fail(const char *field, const std::string &what) {
    if (ok_) fail_with(std::string(frame_) + ": " + (field ? std::string(field) + " " : std::string()) + what);
  }
  // Takes a reason that already names its frame, such as one from check_buffer().
  void fail_with(const std::string &why) {
    if (!ok_) return;
    ok_ = false;
    why_ = why;
  }
  const char *frame() const { return frame_; }

 private:
  // Copies the next len bytes to dst and moves on, or fails and leaves pos_ where it was. Once
  // anything has failed it does nothing, which lets decode() read field after field and look at
  // the outcome once, at the end.
  bool take(unsigned char *dst, std::size_t len, const char *field) {
    if (!ok_) return false;
    if (len > n_ - pos_) {
      fail(field, "runs past the end of the payload");
      return false;
    }
    if (len) std::memcpy(dst, p_ + pos_, len);
    pos_ += len;
    return true;
  }

  const unsigned char *p_;
  std::size_t n_;
  // Bytes read so far. It never passes n_, so n_ - pos_ cannot wrap round.
  std::size_t pos_ = 0;
  const char *frame_;
  // The caller's string, which must outlive the Reader. It is written on failure only, and the
  // client's read_frame relies on that: it takes a why that is still empty as success.
  std::string &why_;
  bool ok_ = true;
};

// Applies to a value about to be sent the rules Reader::str16 applies to one received; both bounds
// are inclusive. The reason gives the length and not the text, so a password does not get into it.
bool check_text(const char *frame, const char *field, const std::string &s, std::size_t min, std::size_t max,
                std::string &why) {
  if (s.size() < min || s.size() > max) {
    why = std::string(frame) + ": " + field + " of " + std::to_string(s.size()) + " bytes is outside " +
          std::to_string(min) + ".." + std::to_string(max);
    return false;
  }
  if (s.find('\0') != std::string::npos) {
    why = std::string(frame) + ": " + field + " contains a zero byte";
    return false;
  }
  return true;
}

bool check_status(const char *frame, std::int32_t status, std::string &why) {
  if (valid_status(status)) return true;
  why = std::string(frame) + ": status " + std::to_string(status) + " is not an error code";
  return false;
}

// The buffer type and its bytes go together: no type, no bytes.  The
// payload limit bounds the bytes; what they hold is the receiver's to check.
bool check_buffer(const char *frame, const std::string &buftype, std::size_t buffer_size, std::string &why) {
  // Bytes without a type are refused, but a type without bytes passes here.
  if (buftype.empty()) {
    if (buffer_size != 0) {
      why = std::string(frame) + ": " + std::to_string(buffer_size) + " buffer bytes without a buffer type";
      return false;
    }
    return true;
  }
  if (buftype != kBuftypeFml32) {
    // The type may be a peer's bytes, so it is escaped before it goes into a one-line reason.
    why = std::string(frame) + ": unknown buffer type \"" + printable(buftype) + "\"";
    return false;
  }
  return true;
}

// Payload bytes of a CALL or REPLY apart from the buffer, to refuse a frame
// over kMaxPayload in check() rather than only in encode().
bool check_size(const char *frame, std::size_t payload, std::string &why) {
  if (payload <= kMaxPayload) return true;
  why = std::string(frame) + ": payload of " + std::to_string(payload) + " bytes exceeds the limit of " +
        std::to_string(kMaxPayload);
  return false;
}

// Reads the type and the bytes as a pair and returns a pointer into the payload. The pointer can
// be non-null even when the pair is refused, so callers go by ok(), not by the pointer.
const unsigned char *read_buffer(Reader &r, std::string &buftype, std::size_t &size) {
  buftype = r.str16("buffer type", 0, kMaxName);
  const unsigned char *start = r.bytes32_view("buffer", kMaxPayload, size);
  // A string of its own, since a reason written straight into the Reader's would leave ok() true
  // and the failure unseen.
  std::string why;
  if (r.ok() && !check_buffer(r.frame(), buftype, size, why)) r.fail_with(why);
  return start;
}

void read_buffer(Reader &r, std::string &buftype, std::vector<unsigned char> &buffer) {
  std::size_t size;
  const unsigned char *start = read_buffer(r, buftype, size);
  // Copies only after success; on failure start may be null and buffer keeps what it had.
  if (r.ok()) buffer.assign(start, start + size);
}

// The status and text that open both answers.
void read_outcome(Reader &r, std::int32_t &status, std::string &text) {
  // A bad status is reported ahead of a bad text, because the first failure sticks.
  status = r.i32("status");
  if (r.ok() && !valid_status(status)) r.fail("status", std::to_string(status) + " is not an error code");
  text = r.str16("text", 0, kMaxText);
}

}  // namespace

std::string type_name(std::uint8_t type) {
  switch (static_cast<Type>(type)) {
    case Type::JOIN: return "JOIN";
    case Type::JOIN_REPLY: return "JOIN_REPLY";
    case Type::CALL: return "CALL";
    case Type::REPLY: return "REPLY";
    case Type::LEAVE: return "LEAVE";
  }
  // Reached for a number outside the enum, which the cast above allows: 9 gives "type 9".
  return "type " + std::to_string(type);
}

std::uint32_t max_payload(Type t) {
  switch (t) {
    case Type::JOIN: return kMaxJoinPayload;
    case Type::JOIN_REPLY: return kMaxJoinReplyPayload;
    case Type::CALL:
    case Type::REPLY: return kMaxPayload;
    case Type::LEAVE: return 0;
  }
  // For a value outside the enum: no payload at all is allowed.
  return 0;
}

bool valid_status(std::int32_t status) { return status >= 0 && status < TPMAXVAL; }

// Each step relies on the one before: the version and type mean something only under the right
// magic, and the length limit only for a known type. out is written after the last check, so a
// refused header leaves it as it was.
bool parse_header(const unsigned char h[kHeaderSize], Header &out, std::string &why) {
  const unsigned magic = (unsigned{h[0]} << 8) | h[1];
  if (magic != kMagic) {
    // Room enough: magic is at most 0xffff, so four digits and the terminating zero.
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", magic);
    why = std::string("bad magic 0x") + hex;
    return false;
  }
  if (h[2] != kVersion) {
    why = "unsupported protocol version " + std::to_string(h[2]);
    return false;
  }
  // A range test works because the types run from 1 to 5 without a gap; a new type has to extend
  // the end of it.
  if (h[3] < static_cast<unsigned>(Type::JOIN) || h[3] > static_cast<unsigned>(Type::LEAVE)) {
    why = "unknown frame type " + std::to_string(h[3]);
    return false;
  }
  const std::uint32_t len =
      (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (std::uint32_t{h[6]} << 8) | h[7];
  // For a JOIN this is 4 * 33 + 8 + 65536 = 65676, so length bytes 00 01 00 8c pass and 00 01 00
  // 8d are refused.
  const std::uint32_t limit = max_payload(static_cast<Type>(h[3]));
  if (len > limit) {
    why = type_name(h[3]) + ": payload of " + std::to_string(len) + " bytes exceeds the limit of " +
          std::to_string(limit);
    return false;
  }
  out.type = static_cast<Type>(h[3]);
  out.length = len;
  return true;
}

// Needs no check of the total, as the limits of the fields add up to far less than kMaxPayload.
// The names may be empty.
bool check(const Join &j, std::string &why) {
  if (!check_text("JOIN", "usrname", j.usrname, 0, kMaxName, why) ||
      !check_text("JOIN", "cltname", j.cltname, 0, kMaxName, why) ||
      !check_text("JOIN", "passwd", j.passwd, 0, kMaxName, why) ||
      !check_text("JOIN", "grpname", j.grpname, 0, kMaxName, why))
    return false;
  if (j.data.size() > kMaxJoinData) {
    why = "JOIN: data of " + std::to_string(j.data.size()) + " bytes exceeds " + std::to_string(kMaxJoinData);
    return false;
  }
  return true;
}

bool check(const JoinReply &r, std::string &why) {
  return check_status("JOIN_REPLY", r.status, why) && check_text("JOIN_REPLY", "text", r.text, 0, kMaxText, why);
}

// The sum at the end counts the fields as encode() writes them, length prefixes included, and must
// change with it. A 4-byte service with 100 bytes of FML32 makes 2 + 4 + 4 + 2 + 5 + 4 + 100 =
// 121.
bool check(const Call &c, std::string &why) {
  return check_text("CALL", "service", c.service, 1, kMaxService, why) &&
         check_text("CALL", "buffer type", c.buftype, 0, kMaxName, why) &&
         check_buffer("CALL", c.buftype, c.buffer.size(), why) &&
         check_size("CALL", 2 + c.service.size() + 4 + 2 + c.buftype.size() + 4 + c.buffer.size(), why);
}

// With an empty text and an FML32 buffer the other fields take 17 bytes, so the largest buffer
// that fits is 1048576 - 17 = 1048559 bytes.
bool check(const Reply &r, std::string &why) {
  return check_status("REPLY", r.status, why) && check_text("REPLY", "text", r.text, 0, kMaxText, why) &&
         check_text("REPLY", "buffer type", r.buftype, 0, kMaxName, why) &&
         check_buffer("REPLY", r.buftype, r.buffer.size(), why) &&
         check_size("REPLY", 4 + 2 + r.text.size() + 2 + r.buftype.size() + 4 + r.buffer.size(), why);
}

namespace {

// A frame whose values pass check(), with fields written by fill.
template <typename Frame, typename Fill> std::vector<unsigned char> build(Type t, const Frame &f, Fill fill) {
  // The reason is dropped here; a caller that wants it calls check() itself.
  std::string why;
  if (!check(f, why)) return {};
  Writer w(t);
  fill(w);
  return w.finish();
}

}  // namespace

std::vector<unsigned char> encode(const Join &j) {
  return build(Type::JOIN, j, [&](Writer &w) {
    // It carries the password: a buffer that grew would leave a copy behind
    // in the memory it gave up, where the client's wipe cannot reach.
    w.reserve(4 * 2 + j.usrname.size() + j.cltname.size() + j.passwd.size() + j.grpname.size() + 4 + 4 + j.data.size());
    // Written in the order decode() reads them. The four names carry no tags, so swapping two
    // would still decode, but into the wrong fields.
    for (const std::string *s : {&j.usrname, &j.cltname, &j.passwd, &j.grpname}) w.str16(*s);
    w.i32(j.flags);
    w.bytes32(j.data);
  });
}

std::vector<unsigned char> encode(const JoinReply &r) {
  return build(Type::JOIN_REPLY, r, [&](Writer &w) {
    w.i32(r.status);
    w.str16(r.text);
  });
}

std::vector<unsigned char> encode(const Call &c) {
  return build(Type::CALL, c, [&](Writer &w) {
    w.str16(c.service);
    w.i32(c.flags);
    w.str16(c.buftype);
    w.bytes32(c.buffer);
  });
}

std::vector<unsigned char> encode(const Reply &r) {
  return build(Type::REPLY, r, [&](Writer &w) {
    w.i32(r.status);
    w.str16(r.text);
    w.str16(r.buftype);
    w.bytes32(r.buffer);
  });
}

// No values, so nothing to check: the frame is the bare header, 57 53 01 05 00 00 00 00.
std::vector<unsigned char> encode(const Leave &) { return Writer(Type::LEAVE).finish(); }

// Reads on after a failure without harm, since later fields then come back empty or 0, and done()
// gives the result for them all.
bool decode(const unsigned char *p, std::size_t n, Join &out, std::string &why) {
  Reader r(p, n, "JOIN", why);
  out.usrname = r.str16("usrname", 0, kMaxName);
  out.cltname = r.str16("cltname", 0, kMaxName);
  out.passwd = r.str16("passwd", 0, kMaxName);
  out.grpname = r.str16("grpname", 0, kMaxName);
  out.flags = r.i32("flags");
  out.data = r.bytes32("data", kMaxJoinData);
  return r.done();
}

bool decode(const unsigned char *p, std::size_t n, JoinReply &out, std::string &why) {
  Reader r(p, n, "JOIN_REPLY", why);
  read_outcome(r, out.status, out.text);
  return r.done();
}

bool decode(const unsigned char *p, std::size_t n, Call &out, std::string &why) {
  Reader r(p, n, "CALL", why);
  out.service = r.str16("service", 1, kMaxService);
  out.flags = r.i32("flags");
  read_buffer(r, out.buftype, out.buffer);
  return r.done();
}

// On success out.buffer points into p, so p must stay allocated and unchanged while out is in use.
bool decode(const unsigned char *p, std::size_t n, ReplyView &out, std::string &why) {
  Reader r(p, n, "REPLY", why);
  read_outcome(r, out.status, out.text);
  out.buffer = read_buffer(r, out.buftype, out.buffer_size);
  return r.done();
}

// Goes through the view, so both forms of REPLY accept exactly the same payloads, then copies the
// bytes so that out no longer depends on p. A failure leaves out untouched.
bool decode(const unsigned char *p, std::size_t n, Reply &out, std::string &why) {
  ReplyView v;
  if (!decode(p, n, v, why)) return false;
  out.status = v.status;
  out.text = std::move(v.text);
  out.buftype = std::move(v.buftype);
  out.buffer.assign(v.buffer, v.buffer + v.buffer_size);
  return true;
}

// No field is read, so done() accepts n == 0 and reports anything more as trailing bytes.
bool decode(const unsigned char *p, std::size_t n, Leave &, std::string &why) {
  Reader r(p, n, "LEAVE", why);
  return r.done();
}

}  // namespace wire
