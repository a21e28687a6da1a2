// Every limit appsim enforces, in one place, so that a reader can see at a
// glance what a peer or a description file can make it spend.
#pragma once

#include <cstddef>

namespace appsim::limits {

// Description file.  Field and line caps sit well above the platform's own
// name lengths so that tests can feed the tool names longer than it expects.
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxFieldBytes = 1023;
inline constexpr std::size_t kMaxServers = 100000;

// Connections.
inline constexpr int kDefaultIdleSeconds = 30;
inline constexpr int kMaxIdleSeconds = 86400;
inline constexpr std::size_t kMaxConnections = 65536;
// Output a client has not read yet; past this it is not reading its
// replies and its connection goes rather than the loop's memory.
inline constexpr std::size_t kMaxPendingOutput = 4u << 20;
inline constexpr int kListenBacklog = 4096;
// Bytes read from a socket per read() call.
inline constexpr std::size_t kReadChunk = 64u << 10;

// Password: longer ones cannot be sent in a join anyway.
inline constexpr std::size_t kMaxPasswordBytes = 255;

}  // namespace appsim::limits
