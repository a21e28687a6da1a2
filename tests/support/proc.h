// Test helpers: running the built programs as processes, temporary files,
// and an appsim process that lives as long as a test needs it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct Result {
  int status;       // exit code, or 128+signal if killed by a signal
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

// Runs argv[0] (a path) with argv.  The environment is the current one
// changed by env ("NAME=value" sets, "NAME" alone unsets); stdin is
// /dev/null; stdout and stderr are captured in full.  A process still
// running after timeout is killed with SIGKILL (status 128+9).  The
// process has descriptors 0-2 only, and those of pass (each above 2,
// under its own number), whatever this one holds.
Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
           std::chrono::milliseconds timeout = std::chrono::seconds(30), const std::vector<int> &pass = {});

// Path of a built executable in the build's bin dir: bin("appsim").
std::string bin(const std::string &name);

// A file holding content, removed at destruction.
class TempFile {
 public:
  explicit TempFile(std::string_view content);
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// appsim started as a process, stopped (SIGTERM, then wait) at destruction.
class Appsim {
 public:
  // Starts bin("appsim") with extra_args then description_path; the
  // password goes through APPSIM_PASSWORD (an empty one leaves it unset).
  // Waits (at most 10 s) for the first stdout line "//HOST:PORT"; throws
  // std::runtime_error with appsim's stderr if it exits or times out first.
  // A launcher ("/usr/bin/prlimit", "--nofile=16:16", "--") is put in
  // front of the command, to start appsim under other limits.  Like run(),
  // it gives the command descriptors 0-2 and those of pass only.
  explicit Appsim(const std::string &description_path, std::vector<std::string> extra_args = {},
                  std::string password = "secret", std::vector<std::string> launcher = {}, std::vector<int> pass = {});
  Appsim(const Appsim &) = delete;
  Appsim &operator=(const Appsim &) = delete;
  ~Appsim();

  const std::string &addr() const { return addr_; }  // "//127.0.0.1:PORT"
  pid_t pid() const { return pid_; }
  // SIGTERM, wait (SIGKILL after 10 s); returns the status as Result does.
  // Calling it again returns the same status.
  int stop();
  // Everything appsim wrote to stderr so far (complete after stop()).
  std::string log();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;  // appsim's stdout, read for the address line
  int status_ = -1;
  std::string addr_;
  std::string err_path_;
};

// Descriptors the process holds (a server: one per connection, and its
// own few); 0 once it has gone.
std::size_t open_fds(pid_t pid);

struct Memory {
  long rss_kib = -1;  // VmRSS
  long hwm_kib = -1;  // VmHWM, the peak of VmRSS
};
// From /proc/PID/status; -1 for a figure that is not there.
Memory memory_of(pid_t pid);

// While one lives, processes started get a sanitizer that frees memory for
// real instead of setting it aside to catch late uses, so that their peak
// shows what they hold rather than what the sanitizer keeps.  No effect
// on a build without sanitizers.
class RealFrees {
 public:
  RealFrees();
  RealFrees(const RealFrees &) = delete;
  RealFrees &operator=(const RealFrees &) = delete;
  ~RealFrees();

 private:
  std::optional<std::string> saved_;
};

}  // namespace support
