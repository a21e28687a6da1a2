/*
 * Starts child processes with a chosen environment, descriptor set and time limit, and reads
 * figures about running processes from /proc. run() and the Appsim constructor both launch through
 * spawn() and collect the child through wait_bounded(), which also turns the wait status into one
 * number. run() gathers both output streams until they close or time is up, whereas Appsim sends
 * stderr to a temporary file and reads stdout just as far as the address line. RealFrees changes
 * this process's own environment, which make_env() copies at each spawn, so it affects children
 * started while it lives.
 */
#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Folds a wait status into one number: exit code 3 stays 3, death by SIGKILL (9) becomes 137, and
// anything else is -1.
int status_of(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

std::runtime_error sys_error(const std::string &what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

// The environment for the child: ours with env's changes applied.  Built
// before fork, since the child may only call async-signal-safe functions.
std::vector<std::string> make_env(const std::vector<std::string> &changes) {
  // Keyed by name, so a change replaces the inherited value instead of adding a second entry.
  // Splitting at the first '=' keeps later ones in the value: "X=a=b" gives X the value "a=b".
  std::map<std::string, std::string> vars;
  for (char **e = environ; *e; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto &c : changes) {
    // "NAME=" sets an empty value, while "NAME" without '=' removes the variable.
    const auto eq = c.find('=');
    if (eq == std::string::npos)
      vars.erase(c);
    else
      vars[c.substr(0, eq)] = c.substr(eq + 1);
  }
  std::vector<std::string> out;
  for (const auto &[k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Closes descriptors first..last (last -1: all from first), in a child
// between fork and exec; end bounds the loop of a kernel without
// close_range.
void close_up_to(int first, int last, int end) {
  if (close_range(static_cast<unsigned>(first), last < 0 ? ~0U : static_cast<unsigned>(last), 0) == 0) return;
  // Numbers that are not open make close() fail harmlessly, so the loop needs no list of what is
  // open.
  for (int fd = first; fd < end && (last < 0 || fd <= last); ++fd) close(fd);
}

// The pointers refer into the strings of v, so v must outlive the result and stay unchanged until
// exec. The closing null pointer is how execve finds the end.
std::vector<char *> c_array(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (auto &s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Forks and execs; in the child, stdin is /dev/null and stdout/stderr go to
// the given descriptors, and nothing else is open but the descriptors of
// pass, under their own numbers: a descriptor the caller inherited (a make
// run under `time -o FILE`) would count against a limit the child is
// started under.  Returns the child's pid.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string> &env_changes, int out_fd, int err_fd,
            std::vector<int> pass = {}) {
  if (argv.empty()) throw std::invalid_argument("support: empty argv");
  // Numbers 0 to 2 are overwritten by the dup2 calls in the child, so they cannot be passed on.
  for (int fd : pass)
    if (fd <= 2) throw std::invalid_argument("support: a descriptor to pass is one of 0..2");
  // The child closes the gaps between kept descriptors in one upward pass, which needs them in
  // ascending order.
  std::sort(pass.begin(), pass.end());
  auto envs = make_env(env_changes);
  auto cargv = c_array(argv);
  auto cenv = c_array(envs);
  const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) throw sys_error("open /dev/null");
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 65536)
    lim.rlim_cur = 65536;
  const int fd_end = static_cast<int>(lim.rlim_cur);
  const pid_t pid = fork();
  if (pid < 0) {
    close(devnull);
    throw sys_error("fork");
  }
  if (pid == 0) {
    // dup2 leaves close-on-exec off on the new descriptor, so 0 to 2 survive the exec although
    // their sources were opened with O_CLOEXEC.
    dup2(devnull, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // With pass {5, 8} this closes 3-4, then 6-7, then everything from 9 up. A repeated number
    // closes nothing extra, since from is already past it.
    int from = 3;
    for (int keep : pass) {
      if (keep > from) close_up_to(from, keep - 1, fd_end);
      // Clears close-on-exec, without which a kept descriptor would vanish at the exec.
      fcntl(keep, F_SETFD, 0);
      from = keep + 1;
    }
    close_up_to(from, -1, fd_end);
    // No PATH search takes place, so argv[0] has to be a path.
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached when the exec failed; the caller sees status 127. _exit skips the exit handlers and
    // stdio buffers copied from the parent, which must not run or be flushed twice.
    _exit(127);
  }
  close(devnull);
  return pid;
}

void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw sys_error("pipe2");
}

// Waits for pid for at most timeout; SIGKILLs it if still running then.
int wait_bounded(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int ws = 0;
  for (;;) {
    // Checked before the deadline, so even a timeout of 0 collects the true status of a child that
    // has already ended.
    const pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) return status_of(ws);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block. A child that ended just before the kill
  // still reports its own status here.
  while (waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) return -1;
  return status_of(ws);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkstemp fills in the X's in place and creates the file, which reserves the name. The empty file
// stays behind, and the caller has to unlink it.
std::string temp_path() {
  const char *dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/srvlist-test-XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) throw sys_error("mkstemp");
  close(fd);
  return tmpl;
}

}  // namespace

Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env, std::chrono::milliseconds timeout,
           const std::vector<int> &pass) {
  int out[2], err[2];
  make_pipe(out);
  try {
    make_pipe(err);
  } catch (...) {
    close(out[0]);
    close(out[1]);
    throw;
  }
  pid_t pid;
  try {
    pid = spawn(argv, env, out[1], err[1], pass);
  } catch (...) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    throw;
  }
  // While this process held a write end, read() would never report end of file.
  close(out[1]);
  close(err[1]);

  Result res{-1, {}, {}};
  const auto deadline = Clock::now() + timeout;
  // Both pipes are watched together: a child blocked on a full stderr pipe would never finish its
  // stdout, and the reverse.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&res.out, &res.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      // Kill and keep draining: the pipes then close by themselves unless a
      // grandchild holds them, which the bounded wait below does not await.
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable because a closed pipe with nothing left may report that alone;
      // the read then returns 0 and ends the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream keeps its slot and its sink.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) close(f.fd);
  // A child may close both streams and still run, so it gets 10 s more to exit. After a kill there
  // is nothing to wait for.
  res.status = wait_bounded(pid, killed ? std::chrono::milliseconds(0) : std::chrono::milliseconds(10000));
  return res;
}

std::string bin(const std::string &name) { return std::string(SRVLIST_TEST_BIN_DIR) + "/" + name; }

TempFile::TempFile(std::string_view content) : path_(temp_path()) {
  std::ofstream f(path_, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("support: cannot write " + path_);
}

TempFile::~TempFile() { unlink(path_.c_str()); }

// Stderr goes to a file rather than a pipe, so nobody has to drain it and log() can read it at any
// moment. A constructor that throws gets no destructor call, so each failure path below releases
// what was acquired so far.
Appsim::Appsim(const std::string &description_path, std::vector<std::string> extra_args, std::string password,
               std::vector<std::string> launcher, std::vector<int> pass)
    : err_path_(temp_path()) {
  std::vector<std::string> argv = std::move(launcher);
  argv.push_back(bin("appsim"));
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  argv.push_back(description_path);
  // Without '=', make_env() removes the variable, even if the test's own environment has one.
  std::vector<std::string> env{password.empty() ? std::string("APPSIM_PASSWORD") : "APPSIM_PASSWORD=" + password};

  const int err_fd = open(err_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (err_fd < 0) {
    unlink(err_path_.c_str());
    throw sys_error("open " + err_path_);
  }
  int out[2];
  try {
    make_pipe(out);
    try {
      pid_ = spawn(argv, env, out[1], err_fd, std::move(pass));
    } catch (...) {
      close(out[0]);
      close(out[1]);
      throw;
    }
  } catch (...) {
    close(err_fd);
    unlink(err_path_.c_str());
    throw;
  }
  close(err_fd);
  close(out[1]);
  out_fd_ = out[0];

  // The address line, bounded in time and length.
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string failure;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      failure = "appsim printed no address within 10 s";
      break;
    }
    pollfd p{out_fd_, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) {
      failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    // A timeout or an interrupted poll goes back to the top, where the deadline is tested again.
    if (n <= 0) continue;
    char c;
    // Reading single bytes takes nothing beyond the newline out of the pipe.
    const ssize_t r = read(out_fd_, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      failure = "appsim exited before printing its address";
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
    if (line.size() > 512) {
      failure = "appsim's first line is too long";
      break;
    }
  }
  if (failure.empty() && line.rfind("//", 0) != 0) failure = "appsim printed \"" + line + "\", not //HOST:PORT";
  if (!failure.empty()) {
    // Stopping first means the process has ended before its log is read, so the message holds all
    // of its stderr.
    const int st = stop();
    const std::string err = log();
    unlink(err_path_.c_str());
    throw std::runtime_error("support::Appsim: " + failure + " (status " + std::to_string(st) + "): " + err);
  }
  addr_ = line;
}

// Setting pid_ to -1 makes a second call, such as the destructor's, skip the signal and return the
// stored status. Stdout is closed after the process has ended, so appsim does not meet a broken
// pipe while shutting down.
int Appsim::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    status_ = wait_bounded(pid_, std::chrono::seconds(10));
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  return status_;
}

std::string Appsim::log() { return read_file(err_path_); }

Appsim::~Appsim() {
  stop();
  unlink(err_path_.c_str());
}

// A directory that cannot be opened sets ec and ends the loop at once, giving 0.
std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmRSS:    1234 kB" stores 1234 in rss_kib; lines with other names are
    // skipped.
    long *into = line.rfind("VmRSS:", 0) == 0 ? &m.rss_kib : line.rfind("VmHWM:", 0) == 0 ? &m.hwm_kib : nullptr;
    if (into == nullptr) continue;
    const auto digits = line.find_first_of("0123456789");
    if (digits != std::string::npos) *into = std::strtol(line.c_str() + digits, nullptr, 10);
  }
  return m;
}

RealFrees::RealFrees() {
  const char *old = std::getenv("ASAN_OPTIONS");
  if (old != nullptr) saved_ = old;
  // Appended last so that it overrides an earlier setting of the same option: "a=1" becomes
  // "a=1:quarantine_size_mb=0".
  setenv("ASAN_OPTIONS", (saved_.value_or("") + ":quarantine_size_mb=0").c_str(), 1);
}

RealFrees::~RealFrees() {
  // An unset variable is told apart from an empty one, and each is put back as it was. Nested
  // objects must therefore go in reverse order of creation.
  if (saved_)
    setenv("ASAN_OPTIONS", saved_->c_str(), 1);
  else
    unsetenv("ASAN_OPTIONS");
}

}  // namespace support
