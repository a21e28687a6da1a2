#include "server.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "exit_status.h"
#include "listener.h"
#include "logging.h"
#include "loop.h"

namespace appsim {
namespace {

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int) { g_stop = 1; }

}  // namespace

// The stop signals are blocked outside epoll_pwait, and epoll_pwait lets
// one in only when it actually sleeps: when events are ready it returns
// them and leaves the signal pending.  Under steady load that is every
// round, so each round also looks at what is pending.  (A signalfd would
// do as well but needs a descriptor, and the loop must stay stoppable
// precisely when it has none left.)
bool stop_requested() {
  if (g_stop) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return ::sigismember(&pending, SIGINT) == 1 || ::sigismember(&pending, SIGTERM) == 1;
}

int serve(const ServerConfig &config) {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  raise_fd_limit();

  std::string addr, err;
  int fd = open_listener(config.host, config.port, addr, err);
  if (fd < 0) {
    log_line(err);
    return kExitNotStarted;
  }
  Loop loop(config);
  int status = kExitLoopFailed;
  if (loop.prepare(fd) == 0) {
    // Only now: whoever reads the address finds the server complete.
    std::printf("%s\n", addr.c_str());
    std::fflush(stdout);
    log_line("listening on " + addr + " with " + std::to_string(config.servers.size()) + " servers", Rate::exempt);
    status = loop.run() == 0 ? kExitStopped : kExitLoopFailed;
  }
  ::close(fd);
  return status;
}

}  // namespace appsim
