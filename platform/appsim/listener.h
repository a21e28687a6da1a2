// The listening socket, and the process-wide setup a server needs.
#pragma once

#include <string>

namespace appsim {

// A non-blocking listening socket on host:port, or -1 with err set.
// addr receives "//HOST:PORT" with the port actually bound.
int open_listener(const std::string &host, const std::string &port, std::string &addr, std::string &err);

// accept() once on a non-blocking listener: the new descriptor (peer
// set to its address, for log lines), or -1 with nobody waiting, -2 to
// try again (the peer went before it was taken), -3 for want of a
// descriptor, -4 for any other failure (errno kept).
int accept_peer(int listen_fd, std::string &peer);

// Bytes sent on fd that the peer's kernel has not yet acknowledged; 0
// when the socket cannot tell.
int unacknowledged(int fd);

// Lets the loop hold as many connections as the hard limit allows.
void raise_fd_limit();

}  // namespace appsim
