// The listening socket, and the process-wide setup a server needs.
#pragma once

#include <sys/socket.h>

#include <string>

namespace appsim {

// A non-blocking listening socket on host:port, or -1 with err set.
// addr receives "//HOST:PORT" with the port actually bound.
int open_listener(const std::string &host, const std::string &port, std::string &addr,
                  std::string &err);

// "HOST:PORT" (or "[HOST]:PORT") of a peer's address as accept() gives
// it, for log lines; "?" when it is not one.  Taken from accept() itself:
// a peer that has reset its connection by then has no name to ask for.
std::string peer_name(const sockaddr *sa, socklen_t len);

// Lets the loop hold as many connections as the hard limit allows.
void raise_fd_limit();

}  // namespace appsim
