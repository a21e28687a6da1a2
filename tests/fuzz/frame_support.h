// The steps both ends take to read a frame, with the properties that hold
// whichever end reads it.  The fuzz targets' own, not tests/support's
// client: they read a frame out of the fuzzer's bytes rather than from a
// socket, and check as they go what must hold of every frame read (a
// one-line reason for each refusal, the same bytes again when re-encoded);
// and tests/support, which is built with GoogleTest, is no part of the
// fuzz build.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "wire.h"

namespace fuzz {

inline void check_reason(const std::string &why) {
  FUZZ_CHECK(one_line(why), "a refusal without a one-line reason: [" + why + "]");
}

// The header, then exactly its payload.  False when the input ends before
// the frame does (the peer went away) or the header is refused.
inline bool read_header(const std::uint8_t *data, std::size_t size, wire::Header &h) {
  if (size < wire::kHeaderSize) return false;
  std::string why;
  if (!wire::parse_header(data, h, why)) {
    check_reason(why);
    return false;
  }
  FUZZ_CHECK(h.length <= wire::kMaxPayload, "parse_header let through a payload over the limit");
  return size - wire::kHeaderSize >= h.length;
}

// Decodes the payload after a header read by read_header.  What decodes
// passes check() and re-encodes to exactly the frame read.
template <class Frame> bool decode_payload(const std::uint8_t *frame, const wire::Header &h, Frame &f) {
  std::string why;
  if (!wire::decode(frame + wire::kHeaderSize, h.length, f, why)) {
    check_reason(why);
    return false;
  }
  if constexpr (requires { wire::check(f, why); })
    FUZZ_CHECK(wire::check(f, why), "a decoded frame fails check: " + why);
  const std::vector<unsigned char> again = wire::encode(f);
  FUZZ_CHECK(again.size() == wire::kHeaderSize + h.length && std::memcmp(again.data(), frame, again.size()) == 0,
             "a decoded frame re-encodes differently");
  return true;
}

template <class Frame> inline constexpr wire::Type type_of = wire::Type::LEAVE;
template <> inline constexpr wire::Type type_of<wire::Join> = wire::Type::JOIN;
template <> inline constexpr wire::Type type_of<wire::JoinReply> = wire::Type::JOIN_REPLY;
template <> inline constexpr wire::Type type_of<wire::Call> = wire::Type::CALL;
template <> inline constexpr wire::Type type_of<wire::Reply> = wire::Type::REPLY;

// One frame read as a peer that takes only Frames reads it; then(frame)
// for one that decodes.  Any other type is refused by that peer unread.
template <class... Frames, class Then> void read_frame(const std::uint8_t *data, std::size_t size, Then then) {
  wire::Header h;
  if (!read_header(data, size, h)) return;
  auto one = [&](auto frame) {
    if (h.type == type_of<decltype(frame)> && decode_payload(data, h, frame)) then(frame);
  };
  (one(Frames{}), ...);
}

}  // namespace fuzz
