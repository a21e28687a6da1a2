// The listening socket, and the process-wide setup a server needs.
#pragma once

#include <string>

namespace appsim {

// A non-blocking listening socket on host:port, or -1 with err set.
// addr receives "//HOST:PORT" with the port actually bound.
int open_listener(const std::string &host, const std::string &port, std::string &addr, std::string &err);

// What accept() once on a non-blocking listener gave: a new descriptor
// (fd, and peer its address for log lines); nobody waiting; a peer that
// went before it was taken (try again); no descriptor for it; any other
// failure (errno kept).
enum class Accept { taken, none, again, no_descriptor, failed };
Accept accept_peer(int listen_fd, int &fd, std::string &peer);

// Lets the loop hold as many connections as the hard limit allows.
void raise_fd_limit();

}  // namespace appsim
