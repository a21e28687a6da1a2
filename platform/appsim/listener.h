// The listening socket, and the process-wide setup a server needs.
#pragma once

#include <string>

namespace appsim {

// A non-blocking listening socket on host:port, or -1 with err set.
// addr receives "//HOST:PORT" with the port actually bound.
int open_listener(const std::string &host, const std::string &port, std::string &addr,
                  std::string &err);

// "HOST:PORT" of a connected socket's peer, for log lines.
std::string peer_name(int fd);

// Lets the loop hold as many connections as the hard limit allows.
void raise_fd_limit();

}  // namespace appsim
