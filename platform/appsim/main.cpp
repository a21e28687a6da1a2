// appsim: a simulated application for srvlist to talk to.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "appsim_limits.h"
#include "description.h"
#include "exit_status.h"
#include "logging.h"
#include "options.h"
#include "password.h"
#include "server.h"

namespace {

// A standard descriptor left closed by whoever started us would be handed
// to the first socket opened: the log would then go into a client's
// connection.  /dev/null takes its place.
bool standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
  }
  return true;
}

// appsim holds only the descriptors it opens.  One inherited from whoever
// started it (a build tool's log, a pipe's write end) would count against
// its limit, and keep that pipe's reader from ever seeing its end.
void close_inherited_descriptors() {
  if (::close_range(3, ~0u, 0) == 0) return;
  rlimit lim{};
  rlim_t top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) top = lim.rlim_cur;
  if (top > 65536) top = 65536;
  for (int fd = 3; fd < static_cast<int>(top); ++fd) ::close(fd);
}

// The help or the version on stdout; a write that fails (a full disk) is
// an error, not a text shown.  what names the text in that error.
int write_text(const std::string &text, const char *what) {
  int why = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) why = errno;
  if (std::fflush(stdout) != 0 && why == 0) why = errno;
  if (why == 0 && !std::ferror(stdout)) return appsim::kExitStopped;
  appsim::log_line(std::string("cannot write the ") + what + ": " + (why != 0 ? std::strerror(why) : "write error"));
  return appsim::kExitNotStarted;
}

int run_appsim(int argc, char **argv) {
  using namespace appsim;
  Options opts;
  std::string err;
  bool usage = false;
  if (!parse_options(argc, argv, opts, err, usage)) {
    log_line(err);
    if (usage) log_text(std::string(kUsage) + "\n");
    return kExitNotStarted;
  }
  if (opts.help) return write_text(help_text(), "help");
  if (opts.version) return write_text(version_text(), "version");
  ServerConfig &config = opts.config;
  if (!load_password(opts.password_file, config.password, err)) {
    log_line(err);
    return kExitNotStarted;
  }
  if (!load_description(opts.description, config.servers, err)) {
    // FILE:LINE: ... stands alone so editors can jump to it.
    log_text(err + "\n");
    return kExitNotStarted;
  }
  return serve(config);
}

}  // namespace

int main(int argc, char **argv) {
  if (!standard_descriptors_open()) return appsim::kExitNotStarted;
  close_inherited_descriptors();
  const int status = run_appsim(argc, argv);
  // The last records (a refusal to start, "stopping") still go out if
  // stderr takes them soon, but never hold the exit for long.
  appsim::log_drain(std::chrono::milliseconds(appsim::limits::kLogExitWaitMs));
  return status;
}
