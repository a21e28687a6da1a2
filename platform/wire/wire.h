// Private to the stand-in platform: the frames a workstation client and
// appsim exchange over TCP.  Both ends build and check frames only through
// this module, so that a frame one side accepts is a frame the other side
// could have sent.  doc/protocol.md describes the bytes.
//
// A frame is an 8-byte header followed by its payload:
//   magic u16 (0x5753), version u8 (1), type u8, payload length u32,
// all integers big-endian.  Payload fields are u16/u32 length-prefixed
// byte strings and big-endian i32s.
//
// Nothing here touches a socket: readers first take kHeaderSize bytes,
// call parse_header (which refuses a length above what the frame's type
// can carry before the reader allocates anything), then read exactly
// Header::length bytes and hand them to the decode() for that type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"  // printable(): a reason quotes a peer's bytes escaped

namespace wire {

inline constexpr std::uint16_t kMagic = 0x5753;  // "WS"
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 8;
// The largest payload either side accepts, the 8-byte header not counted;
// a header announcing more is refused before anything of the payload is
// read.
inline constexpr std::uint32_t kMaxPayload = 1u << 20;

// JOIN's four names (user, client, password, group): the 32-byte TPINIT
// fields minus their terminating zero.
inline constexpr std::size_t kMaxName = 31;
// JOIN's application data (TPINIT.datalen).
inline constexpr std::size_t kMaxJoinData = 64u << 10;
// JOIN_REPLY's and REPLY's text.
inline constexpr std::size_t kMaxText = 255;
// CALL's service name: at least one byte.
inline constexpr std::size_t kMaxService = 127;
// What each type's fields can carry at most, so that a header announcing
// more is refused before a byte of its payload is read: a JOIN's four
// names (each with its u16 length), flags and data (with its u32 length);
// a JOIN_REPLY's status and text; a LEAVE nothing.  CALL and REPLY carry
// a buffer of any size up to kMaxPayload.
inline constexpr std::uint32_t kMaxJoinPayload = 4 * (2 + kMaxName) + 4 + 4 + kMaxJoinData;
inline constexpr std::uint32_t kMaxJoinReplyPayload = 4 + 2 + kMaxText;
// The only buffer type carried; an empty type name means "no buffer", and
// then the buffer bytes must be empty too.
inline constexpr const char *kBuftypeFml32 = "FML32";
// The most FML32 bytes a REPLY can carry whatever its text: the payload
// limit less the REPLY's other fields at their longest (status, text,
// buffer type, each with its length, and the buffer's length).  A server
// that keeps its buffers within it never builds a reply it cannot send.
inline constexpr std::uint32_t kMaxReplyFml32 =
    kMaxPayload - (4 + (2 + kMaxText) + (2 + std::char_traits<char>::length(kBuftypeFml32)) + 4);

enum class Type : std::uint8_t {
  JOIN = 1,        // client -> server
  JOIN_REPLY = 2,  // server -> client
  CALL = 3,        // client -> server
  REPLY = 4,       // server -> client
  LEAVE = 5,       // client -> server, empty payload, no answer
};

// The largest payload a frame of type t can have (kMaxJoinPayload, ...,
// 0 for LEAVE); t must be one of the five.
std::uint32_t max_payload(Type t);

// "JOIN", "CALL", ...; "type N" for anything else.
std::string type_name(std::uint8_t type);

struct Header {
  Type type = Type::LEAVE;
  std::uint32_t length = 0;  // payload bytes, at most max_payload(type)
};

// Checks magic, version, type and length, the length against what its
// type can carry (max_payload).  On failure returns false with a one-line
// reason in why ("bad magic 0x1234", "JOIN: payload of 2000000 bytes
// exceeds the limit of 65676").
bool parse_header(const unsigned char h[kHeaderSize], Header &out, std::string &why);

// The names carry no zero bytes: they become C strings at the far end.
struct Join {
  std::string usrname;
  std::string cltname;
  std::string passwd;
  std::string grpname;
  std::int32_t flags = 0;
  std::vector<unsigned char> data;  // at most kMaxJoinData bytes
  bool operator==(const Join &) const = default;
};

struct JoinReply {
  std::int32_t status = 0;  // 0 = joined, else a TPE* code (TPEPERM, ...)
  std::string text;         // why not, for the client's error detail
  bool operator==(const JoinReply &) const = default;
};

struct Call {
  std::string service;                // 1..kMaxService bytes, no zero byte
  std::int32_t flags = 0;             // the tpcall flags
  std::string buftype;                // kBuftypeFml32 or empty
  std::vector<unsigned char> buffer;  // fml32::encode bytes; empty when buftype is
  bool operator==(const Call &) const = default;
};

struct Reply {
  std::int32_t status = 0;  // 0 ok, else a TPE* code (TPESVCFAIL, TPENOENT, ...)
  std::string text;
  std::string buftype;
  std::vector<unsigned char> buffer;
  bool operator==(const Reply &) const = default;
};

// A REPLY as decode() checks it, its FML32 bytes left where they arrived:
// buffer points into the payload decoded, and lives as long as it does.
// A client that places the bytes in its output buffer saves holding a
// reply of up to kMaxPayload bytes twice.
struct ReplyView {
  std::int32_t status = 0;
  std::string text;
  std::string buftype;
  const unsigned char *buffer = nullptr;
  std::size_t buffer_size = 0;
};

struct Leave {
  bool operator==(const Leave &) const = default;
};

// A status is a TPE* code: 0 or 1..TPMAXVAL-1.
bool valid_status(std::int32_t status);

// Whole frames, header included.  A value that breaks a limit above (or an
// out-of-range status) cannot be sent: encode() then returns an empty
// vector and check() says why.  Callers check first when the values come
// from outside (a TPINIT from the application, a description file).
bool check(const Join &j, std::string &why);
bool check(const JoinReply &r, std::string &why);
bool check(const Call &c, std::string &why);
bool check(const Reply &r, std::string &why);

std::vector<unsigned char> encode(const Join &j);
std::vector<unsigned char> encode(const JoinReply &r);
std::vector<unsigned char> encode(const Call &c);
std::vector<unsigned char> encode(const Reply &r);
std::vector<unsigned char> encode(const Leave &l);

// Payloads (the n bytes after the header).  Every field is checked against
// its limit, nothing may run past n and nothing may be left over; the
// result then passes check(), and encode(out) gives back header + these
// exact bytes.  On failure returns false with a one-line reason in why
// ("JOIN: usrname of 40 bytes exceeds 31") and out unspecified.
// The FML32 bytes of CALL and REPLY are not looked into: the receiver
// checks them with fml32::check and decodes what it checked.
bool decode(const unsigned char *p, std::size_t n, Join &out, std::string &why);
bool decode(const unsigned char *p, std::size_t n, JoinReply &out, std::string &why);
bool decode(const unsigned char *p, std::size_t n, Call &out, std::string &why);
bool decode(const unsigned char *p, std::size_t n, Reply &out, std::string &why);
bool decode(const unsigned char *p, std::size_t n, ReplyView &out, std::string &why);
bool decode(const unsigned char *p, std::size_t n, Leave &out, std::string &why);

}  // namespace wire
