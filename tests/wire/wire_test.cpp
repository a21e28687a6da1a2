// The wire module's decoders: every malformed payload is refused with a
// reason, and whatever is accepted re-encodes to the very same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "atmi.h"
#include "frame_header.h"
#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
using support::frame_header;

// Payload builders, written independently of the module's own writer.
struct P {
  // The payload so far, without a frame header. Each method appends to it and returns the builder,
  // so that calls chain in field order.
  Bytes b;
  // High byte first: 0x0102 becomes 01 02. Bits above the low 16 are dropped without notice.
  P &u16(unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
    return *this;
  }
  P &u32(std::uint32_t v) {
    // The shifts are 24, 16, 8 and 0, which puts the high byte first. The counter must be signed:
    // it ends the loop by reaching -8.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    return *this;
  }
  // Adds bytes with no length in front, which is how the cases get a trailing byte or a field
  // shorter than its announced length.
  P &raw(const std::string &s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // A 16-bit length and then the bytes, with no terminator: "pw" becomes 00 02 70 77. No field
  // limit is applied, so over-long names can be built.
  P &str(const std::string &s) { return u16(static_cast<unsigned>(s.size())).raw(s); }
  // Like str but with a 32-bit length: {9, 9} becomes 00 00 00 02 09 09.
  P &blob(const Bytes &v) {
    u32(static_cast<std::uint32_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

// The names stand in the order usrname, cltname, passwd, grpname, and the payload is 32 bytes
// long. The result is returned by value because the chain ends in a reference to a temporary;
// returning that reference would leave it dangling.
P good_join() { return P().str("alice").str("cli").str("pw").str("grp").u32(7).blob({1, 2, 3}); }
P good_call() { return P().str(".TMIB").u32(0).str("FML32").blob({9, 9}); }
P good_reply() { return P().u32(0).str("ok").str("FML32").blob({9}); }

struct Malformed {
  // Also the suffix of the gtest test name, so it must be unique in its suite and hold only
  // letters, digits and underscores.
  const char *name;
  wire::Type type;
  Bytes payload;
  const char *why_has;  // a piece of the expected reason
};

// gtest shows a case by its name, never as a dump of its bytes.
void PrintTo(const Malformed &m, std::ostream *os) { *os << m.name; }

// Frame selects the wire::decode overload. The decoded value is dropped, as callers want only the
// verdict and the reason.
template <class Frame> bool decode_into(const Bytes &p, std::string &why) {
  Frame f;
  return wire::decode(p.data(), p.size(), f, why);
}

// Turns a type known only at run time into the template argument that decode_into needs.
bool decode_as(wire::Type t, const Bytes &p, std::string &why) {
  switch (t) {
    case wire::Type::JOIN: return decode_into<wire::Join>(p, why);
    case wire::Type::JOIN_REPLY: return decode_into<wire::JoinReply>(p, why);
    case wire::Type::CALL: return decode_into<wire::Call>(p, why);
    case wire::Type::REPLY: return decode_into<wire::Reply>(p, why);
    case wire::Type::LEAVE: return decode_into<wire::Leave>(p, why);
  }
  return false;
}

// Takes its own copy, so the caller's bytes stay whole. drop must not exceed the size: the
// subtraction is unsigned and would wrap to a huge length.
Bytes cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

class MalformedPayload : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedPayload, IsRefusedWithAReason) {
  const Malformed &m = GetParam();
  std::string why;
  EXPECT_FALSE(decode_as(m.type, m.payload, why));
  // Only a piece of the reason is matched, enough to show that the payload was refused for the
  // fault it was built with and not for another one.
  EXPECT_NE(why.find(m.why_has), std::string::npos) << why;
  // The reason becomes one log line or error detail: no byte of the
  // peer's may end or forge a line.
  EXPECT_TRUE(std::none_of(why.begin(), why.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) << why;
}

// The four strings sit at the field limits: 31 bytes is the longest name accepted, while 32, 128
// and 256 are one byte over the limits for a name, a service and a reply text.
const std::string k31(31, 'n');
const std::string k32(32, 'x');
const std::string k128(128, 's');
const std::string k256(256, 't');

// Most payloads break one rule and are otherwise well formed, so the reason can be tied to the
// field. Three full names before the long one show that the limit holds for each name, not for
// their sum. TPMAXVAL is itself refused as a status, and 0xffffffff is -1 when read as signed. The
// two buffer types with control characters expect them escaped in the reason, a newline as \x0a.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedPayload,
    ::testing::Values(
        Malformed{"join_empty", wire::Type::JOIN, {}, "past the end"},
        Malformed{"join_truncated_data", wire::Type::JOIN, cut(good_join().b, 1), "past the end"},
        Malformed{"join_trailing_byte", wire::Type::JOIN, P(good_join()).raw("!").b, "trailing"},
        // Each name is one byte over the 31 a TPINIT field holds.
        Malformed{"join_usrname_too_long", wire::Type::JOIN, P().str(k32).str("").str("").str("").u32(0).blob({}).b,
                  "usrname"},
        Malformed{"join_cltname_too_long", wire::Type::JOIN, P().str("").str(k32).str("").str("").u32(0).blob({}).b,
                  "cltname"},
        Malformed{"join_password_too_long", wire::Type::JOIN, P().str("").str("").str(k32).str("").u32(0).blob({}).b,
                  "passwd"},
        Malformed{"join_grpname_too_long", wire::Type::JOIN, P().str("").str("").str("").str(k32).u32(0).blob({}).b,
                  "grpname"},
        Malformed{"join_names_too_long_after_full_ones", wire::Type::JOIN,
                  P().str(k31).str(k31).str(k31).str(k32).u32(0).blob({}).b, "grpname"},
        Malformed{"join_name_with_zero", wire::Type::JOIN,
                  P().str("").str(std::string("a\0b", 3)).str("").str("").u32(0).blob({}).b, "zero"},
        Malformed{"join_data_over_limit", wire::Type::JOIN,
                  P().str("").str("").str("").str("").u32(0).u32(wire::kMaxJoinData + 1).b, "data"},
        Malformed{"join_length_past_end", wire::Type::JOIN, P().u16(5).raw("ab").b, "past the end"},
        Malformed{"join_reply_bad_status", wire::Type::JOIN_REPLY, P().u32(TPMAXVAL).str("").b, "status"},
        Malformed{"join_reply_negative_status", wire::Type::JOIN_REPLY, P().u32(0xffffffffu).str("").b, "status"},
        Malformed{"join_reply_text_too_long", wire::Type::JOIN_REPLY, P().u32(TPEPERM).str(k256).b, "text"},
        Malformed{"call_empty_service", wire::Type::CALL, P().str("").u32(0).str("").blob({}).b, "service"},
        Malformed{"call_service_too_long", wire::Type::CALL, P().str(k128).u32(0).str("").blob({}).b, "service"},
        Malformed{"call_unknown_buffer_type", wire::Type::CALL, P().str("S").u32(0).str("STRING").blob({1}).b,
                  "buffer type"},
        Malformed{"call_buffer_type_with_newline", wire::Type::CALL, P().str("S").u32(0).str("FML\n32").blob({1}).b,
                  "buffer type \"FML\\x0a32\""},
        Malformed{"reply_buffer_type_with_escape", wire::Type::REPLY, P().u32(0).str("").str("\r\x1b[2J").blob({1}).b,
                  "buffer type \"\\x0d\\x1b[2J\""},
        Malformed{"call_bytes_without_type", wire::Type::CALL, P().str("S").u32(0).str("").blob({1}).b,
                  "without a buffer type"},
        Malformed{"call_buffer_past_end", wire::Type::CALL, P().str("S").u32(0).str("FML32").u32(100).raw("ab").b,
                  "past the end"},
        Malformed{"call_trailing_byte", wire::Type::CALL, P(good_call()).raw("!").b, "trailing"},
        Malformed{"reply_truncated", wire::Type::REPLY, cut(good_reply().b, 1), "past the end"},
        Malformed{"reply_bad_status", wire::Type::REPLY, P().u32(1000).str("").str("").blob({}).b, "status"},
        Malformed{"reply_trailing_byte", wire::Type::REPLY, P(good_reply()).raw("!").b, "trailing"},
        Malformed{"leave_with_payload", wire::Type::LEAVE, P().raw("x").b, "trailing"}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadHeader {
  const char *name;
  // Must hold a whole header: parse_header is given a pointer and no length.
  Bytes h;
  const char *why_has;
};

void PrintTo(const BadHeader &b, std::ostream *os) { *os << b.name; }

class MalformedHeader : public ::testing::TestWithParam<BadHeader> {};

// No payload bytes exist here, so a refusal can rest only on what the header announces.
TEST_P(MalformedHeader, IsRefusedBeforeThePayload) {
  wire::Header out;
  std::string why;
  EXPECT_FALSE(wire::parse_header(GetParam().h.data(), out, why));
  EXPECT_NE(why.find(GetParam().why_has), std::string::npos) << why;
}

// Each entry spoils one field of a good header. Types 0 and 6 lie just outside the valid 1 to 5.
// 0xffffffff is the largest length the field can hold, and adding a header size to it in 32 bits
// would wrap to a small number. A JOIN of kMaxPayload bytes is refused although a CALL may be that
// long.
INSTANTIATE_TEST_SUITE_P(
    Headers, MalformedHeader,
    ::testing::Values(BadHeader{"bad_magic", frame_header(0x5754, 1, 1, 0), "magic"},
                      BadHeader{"bad_version", frame_header(0x5753, 2, 1, 0), "version"},
                      BadHeader{"type_zero", frame_header(0x5753, 1, 0, 0), "type"},
                      BadHeader{"type_six", frame_header(0x5753, 1, 6, 0), "type"},
                      BadHeader{"payload_over_limit", frame_header(0x5753, 1, 3, wire::kMaxPayload + 1), "exceeds"},
                      BadHeader{"payload_4g", frame_header(0x5753, 1, 4, 0xffffffffu), "exceeds"},
                      // Each type is held to what its fields can carry.
                      BadHeader{"join_over_its_largest", frame_header(0x5753, 1, 1, 4 * 33 + 8 + 65536 + 1),
                                "JOIN: payload of 65677 bytes exceeds the limit of 65676"},
                      BadHeader{"join_of_a_mib", frame_header(0x5753, 1, 1, wire::kMaxPayload), "JOIN: payload"},
                      BadHeader{"join_reply_over_its_largest", frame_header(0x5753, 1, 2, 4 + 2 + 255 + 1),
                                "JOIN_REPLY: payload of 262 bytes exceeds the limit of 261"},
                      BadHeader{"leave_with_a_payload", frame_header(0x5753, 1, 5, 1),
                                "LEAVE: payload of 1 bytes exceeds the limit of 0"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each type's limit is its largest frame: a header announcing exactly that
// is accepted.  The figures are worked out here from the fields, not taken
// from the module.
TEST(WireHeader, AcceptsEachTypesLargestPayload) {
  // A JOIN is four names of 2 + 31 bytes, a 32-bit number, a 32-bit length and 65536 bytes of
  // data, 65676 in all. A JOIN_REPLY is a status, a 16-bit length and 255 bytes of text, 261 in
  // all.
  const struct {
    wire::Type type;
    std::uint32_t largest;
  } limits[] = {{wire::Type::JOIN, 4 * (2 + 31) + 4 + 4 + 65536},
                {wire::Type::JOIN_REPLY, 4 + 2 + 255},
                {wire::Type::CALL, wire::kMaxPayload},
                {wire::Type::REPLY, wire::kMaxPayload},
                {wire::Type::LEAVE, 0}};
  for (const auto &l : limits) {
    SCOPED_TRACE(wire::type_name(static_cast<std::uint8_t>(l.type)));
    wire::Header out;
    std::string why;
    ASSERT_TRUE(wire::parse_header(frame_header(0x5753, 1, static_cast<unsigned>(l.type), l.largest).data(), out, why))
        << why;
    EXPECT_EQ(out.type, l.type);
    EXPECT_EQ(out.length, l.largest);
    EXPECT_EQ(wire::max_payload(l.type), l.largest);
  }
}

// The largest JOIN and JOIN_REPLY a sender can build fill their type's
// limit exactly, so that the header check refuses nothing a peer may send.
TEST(WireEncode, LargestJoinAndJoinReplyFitTheirHeaderLimit) {
  // Every field is at its longest, and -1 sets all 32 bits of the number, so the comparison after
  // decoding also shows that a negative value survives.
  const wire::Join j{k31, k31, k31, k31, -1, Bytes(wire::kMaxJoinData, 0xaa)};
  const Bytes jf = wire::encode(j);
  // Stops the test before the header is read if encode refused the value, since it then returns no
  // bytes at all.
  ASSERT_EQ(jf.size(), wire::kHeaderSize + wire::kMaxJoinPayload);
  wire::Header h;
  std::string why;
  ASSERT_TRUE(wire::parse_header(jf.data(), h, why)) << why;
  wire::Join back;
  // The size comes from the parsed header, not from the vector, so a wrong length written by
  // encode would make the decode fail.
  ASSERT_TRUE(wire::decode(jf.data() + wire::kHeaderSize, h.length, back, why)) << why;
  EXPECT_EQ(back, j);
  const Bytes rf = wire::encode(wire::JoinReply{TPEPERM, std::string(wire::kMaxText, 'r')});
  ASSERT_EQ(rf.size(), wire::kHeaderSize + wire::kMaxJoinReplyPayload);
  EXPECT_TRUE(wire::parse_header(rf.data(), h, why)) << why;
}

// A server keeps its reply buffers within kMaxReplyFml32: beside the
// longest text, a buffer of exactly that size still makes a REPLY that can
// be sent, and it fills the frame; one byte more cannot be sent.
TEST(WireEncode, LargestReplyBufferBesideTheLongestTextFillsTheFrame) {
  wire::Reply r{TPESVCFAIL, std::string(wire::kMaxText, 't'), wire::kBuftypeFml32, Bytes(wire::kMaxReplyFml32, 0xbb)};
  std::string why;
  EXPECT_TRUE(wire::check(r, why)) << why;
  EXPECT_EQ(wire::encode(r).size(), wire::kHeaderSize + wire::kMaxPayload);
  r.buffer.push_back(0xbb);
  EXPECT_FALSE(wire::check(r, why));
  EXPECT_NE(why.find("exceeds the limit of " + std::to_string(wire::kMaxPayload)), std::string::npos) << why;
  EXPECT_TRUE(wire::encode(r).empty());
}

// Decoding then encoding gives back header + the same payload bytes.
template <typename Frame> void expect_round_trip(wire::Type t, const Bytes &payload) {
  Frame f;
  std::string why;
  // For an empty payload data() may be null, so decode has to accept size 0 without reading.
  ASSERT_TRUE(wire::decode(payload.data(), payload.size(), f, why)) << why;
  // The expected header comes from the test's own helper, so a mistake shared by the module's
  // encoder and decoder still shows.
  Bytes want = frame_header(t, static_cast<std::uint32_t>(payload.size()));
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(wire::encode(f), want);
}

TEST(WireRoundTrip, AcceptedPayloadsReEncodeToTheSameBytes) {
  expect_round_trip<wire::Join>(wire::Type::JOIN, good_join().b);
  // 0x80000000 sets the top bit alone, which would be lost if the number were narrowed on the way.
  expect_round_trip<wire::Join>(wire::Type::JOIN,
                                P().str(std::string(31, 'u')).str("").str("").str("").u32(0x80000000u).blob({}).b);
  expect_round_trip<wire::Join>(wire::Type::JOIN, P().str(k31).str(k31).str(k31).str(k31).u32(0).blob({}).b);
  expect_round_trip<wire::JoinReply>(wire::Type::JOIN_REPLY, P().u32(TPEPERM).str(std::string(255, 'r')).b);
  expect_round_trip<wire::Call>(wire::Type::CALL, good_call().b);
  // The longest service name, 127 bytes, with no buffer: an empty type is accepted as long as the
  // blob is empty too.
  expect_round_trip<wire::Call>(wire::Type::CALL, P().str(std::string(127, 's')).u32(TPNOTRAN).str("").blob({}).b);
  expect_round_trip<wire::Reply>(wire::Type::REPLY, good_reply().b);
  expect_round_trip<wire::Reply>(wire::Type::REPLY, P().u32(TPENOENT).str("no such service").str("").blob({}).b);
  expect_round_trip<wire::Leave>(wire::Type::LEAVE, {});
}

// Every single-byte change and every truncation of good payloads: each
// result is refused with a reason, or accepted and re-encoded byte for byte.
template <typename Frame> void expect_mutants_safe(wire::Type t, const Bytes &good) {
  // Values at the edges of the checks: 0x1f and 0x20 are 31 and 32, either side of the name limit,
  // and 0x7f and 0x80 are 127 and 128, either side of the service limit. As characters, 0x00, 0x1f
  // and 0x7f are control bytes.
  const unsigned char values[] = {0x00, 0x01, 0x1f, 0x20, 0x7f, 0x80, 0xfe, 0xff};
  auto probe = [&](const Bytes &p) {
    Frame f;
    std::string why;
    if (!wire::decode(p.data(), p.size(), f, why)) {
      EXPECT_FALSE(why.empty());
      // Leaves only the lambda, so the loops go on to the next mutant. A failed ASSERT below does
      // the same.
      return;
    }
    std::string check_why;
    // Whatever decode accepts must also pass check, because encode returns nothing for a value
    // that check refuses.
    EXPECT_TRUE(wire::check(f, check_why)) << check_why;
    const Bytes frame = wire::encode(f);
    // Must come before the comparison and the type byte, which read the frame on the strength of
    // this size.
    ASSERT_EQ(frame.size(), wire::kHeaderSize + p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), frame.begin() + wire::kHeaderSize));
    EXPECT_EQ(frame[3], static_cast<unsigned char>(t));
  };
  for (std::size_t i = 0; i < good.size(); ++i)
    for (unsigned char v : values) {
      // A fresh copy each time, so a mutant differs from the good payload in one byte at most.
      // When the byte already had the value, the good payload itself is probed.
      Bytes m = good;
      m[i] = v;
      probe(m);
    }
  // Runs from the empty payload to one byte short of the whole. For the 32-byte JOIN that makes 32
  // truncations after 32 * 8 = 256 changed payloads.
  for (std::size_t n = 0; n < good.size(); ++n)
    probe(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)));
}

// LEAVE is absent because its payload is empty: there is no byte to change or cut, and neither
// loop would run.
TEST(WireDecode, MutatedPayloadsAreRefusedOrReEncodeExactly) {
  expect_mutants_safe<wire::Join>(wire::Type::JOIN, good_join().b);
  expect_mutants_safe<wire::JoinReply>(wire::Type::JOIN_REPLY, P().u32(TPEPERM).str("bad password").b);
  expect_mutants_safe<wire::Call>(wire::Type::CALL, good_call().b);
  expect_mutants_safe<wire::Reply>(wire::Type::REPLY, good_reply().b);
}

// A client places a REPLY's FML32 bytes straight from the payload: the
// view must point at exactly those bytes, inside the payload, and carry
// the fields the payload was made of.  The copying decode is built on the
// view, so each is held to the fields written, not to the other.
TEST(WireDecode, ReplyViewPointsAtTheBufferInsideThePayload) {
  // One reply with a buffer and one without, since the view has to be right for a length of 0 as
  // well.
  const wire::Reply replies[] = {{0, "ok", "FML32", {7, 8, 9}}, {TPENOENT, "no such service", "", {}}};
  for (const wire::Reply &want : replies) {
    SCOPED_TRACE(want.text);
    // Has to outlive v, which points into these bytes instead of holding a copy.
    const Bytes payload =
        P().u32(static_cast<std::uint32_t>(want.status)).str(want.text).str(want.buftype).blob(want.buffer).b;
    wire::ReplyView v;
    wire::Reply r;
    std::string why;
    ASSERT_TRUE(wire::decode(payload.data(), payload.size(), v, why)) << why;
    ASSERT_TRUE(wire::decode(payload.data(), payload.size(), r, why)) << why;
    EXPECT_EQ(r, want);
    EXPECT_EQ(v.status, want.status);
    EXPECT_EQ(v.text, want.text);
    EXPECT_EQ(v.buftype, want.buftype);
    // Checked before the bytes are compared, which reads this many through v.buffer. In the first
    // reply the payload is 22 bytes and the buffer 3, so the view starts at offset 19; in the
    // second it has length 0 and points at the payload's end, not to null.
    ASSERT_EQ(v.buffer_size, want.buffer.size());
    // The buffer is the payload's last field.
    EXPECT_EQ(v.buffer, payload.data() + payload.size() - v.buffer_size);
    EXPECT_TRUE(std::equal(want.buffer.begin(), want.buffer.end(), v.buffer));
  }
}

TEST(WireEncode, RefusesValuesThatBreakALimit) {
  wire::Join j;
  // The only field over its limit, so the refusal can come from nothing else.
  j.passwd = std::string(wire::kMaxName + 1, 'p');
  std::string why;
  EXPECT_FALSE(wire::check(j, why));
  // An empty vector is how encode refuses; a real frame has at least its header.
  EXPECT_TRUE(wire::encode(j).empty());

  wire::Call c;  // no service name
  EXPECT_FALSE(wire::check(c, why));
  EXPECT_TRUE(wire::encode(c).empty());

  wire::Reply big;
  big.buftype = wire::kBuftypeFml32;
  // The buffer alone fills the payload limit, so the status and the length fields around it push
  // the total over. The type is set first because bytes without a buffer type could be refused for
  // that instead.
  big.buffer.assign(wire::kMaxPayload, 0);
  EXPECT_FALSE(wire::check(big, why));
  // Ties the refusal to the size and not to some other rule.
  EXPECT_NE(why.find("exceeds"), std::string::npos) << why;
  EXPECT_TRUE(wire::encode(big).empty());
}

}  // namespace
