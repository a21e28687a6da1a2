// Both ends of one loopback TCP connection, for a test that needs a real
// TCP socket (its buffers, its TIME_WAIT) where a socket pair would not do.
#pragma once

#include <sys/socket.h>

#include <string>

namespace support {

struct LoopbackPair {
  int peer = -1;    // the end that connected
  int served = -1;  // the end accepted, as a server holds it
};

// Connects through a listener of its own, closed again once the served
// end is accepted with served_flags (accept4's).  peer_buffer > 0 sets
// the connecting end's send and receive buffers before it connects.
// False with why, one line, when a system call failed; nothing is left
// open then.
bool loopback_pair(LoopbackPair &out, std::string &why, int served_flags = SOCK_CLOEXEC, int peer_buffer = 0);

}  // namespace support
