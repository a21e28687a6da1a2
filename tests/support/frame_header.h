// The 8-byte header of a wire-protocol frame, built byte by byte, so that
// a test can announce what it likes: a good frame's header, or one with a
// wrong magic, version, type or length that no well-behaved peer sends.
// Header-only, with nothing but the protocol's constants from wire.h, so
// that the fuzz seeds' generator can use it as well as the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "wire.h"

namespace support {

// magic, version, type and length as given, each big-endian.
inline std::vector<unsigned char> frame_header(std::uint16_t magic, std::uint8_t version, std::uint8_t type,
                                               std::uint32_t length) {
  return {static_cast<unsigned char>(magic >> 8),
          static_cast<unsigned char>(magic),
          version,
          type,
          static_cast<unsigned char>(length >> 24),
          static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length)};
}

// A header of the protocol's own magic and version.
inline std::vector<unsigned char> frame_header(wire::Type type, std::uint32_t length) {
  return frame_header(wire::kMagic, wire::kVersion, static_cast<std::uint8_t>(type), length);
}

}  // namespace support
