// The server: one thread, one epoll loop (loop.h), every connection independent.
#pragma once

#include <string>
#include <vector>

#include "appsim_limits.h"
#include "description.h"
#include "tmib.h"

namespace appsim {

// What a server runs with: the command line's (options.h), then the
// password and the servers once loaded.
struct ServerConfig {
  std::string host = "127.0.0.1";
  std::string port = "0";  // a free port
  std::string password;
  std::vector<Server> servers;
  Fault fault = Fault::none;
  Limits limits;
};

// Binds, prints "//HOST:PORT" on stdout, and serves until SIGINT or
// SIGTERM.  Returns the process exit status (exit_status.h); a failure to
// start is logged and returns kExitNotStarted.
int serve(const ServerConfig &config);

// Whether SIGINT or SIGTERM came (the loop's run() ends on it).
bool stop_requested();

}  // namespace appsim
