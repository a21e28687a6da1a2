// The server: one thread, one epoll loop (loop.h), every connection independent.
#pragma once

#include <string>
#include <vector>

#include "appsim_limits.h"
#include "description.h"
#include "tmib.h"

namespace appsim {

struct ServerConfig {
  std::string host;
  std::string port;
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
