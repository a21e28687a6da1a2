#include "load_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "connect_error.h"

extern char **environ;

namespace load {
namespace {

// The cast drops the fraction, so one is added back: 2.7 ms left gives 3, and poll does not wake
// just short of the deadline. A deadline already past gives 0, which makes poll look once without
// waiting. The cap keeps the value within an int.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000000 ? 1000000000 : static_cast<int>(left) + 1;
}

// Pads to 15 but never cuts: "-2147483648" gets 4 blanks, while a text of 15 or more comes back
// unchanged and pushes the later columns right.
std::string cell(const std::string &s) {
  std::string c = s;
  if (c.size() < 15) c.append(15 - c.size(), ' ');
  return c;
}

}  // namespace

// ---- the application --------------------------------------------------------

const std::vector<Server> &servers() {
  static const std::vector<Server> table = {
      {1, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1"},
      {2, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1"},
      {-2147483648L, "relative/bin/negsrv", "EDGEGRP", "INACTIVE", "SITE1"},
      {2147483647L, "noslash", "EDGEGRP", "RESTARTING", "SITE2"},
      {40, "/opt/x/fifteen_chars_ab", "GROUP_OF_FIFTEE", "SUSPENDED", "LMID_OF_FIFTEEN"},
      {41, "/", "G", "ACTIVE", "L"},
  };
  return table;
}

std::string description() {
  std::string d = "# servers of the load tests\n";
  for (const Server &s : servers())
    d += std::to_string(s.srvid) + " " + s.name + " " + s.group + " " + s.state + " " + s.lmid + "\n";
  return d;
}

std::string listing() {
  std::string out;
  for (const Server &s : servers()) {
    const auto slash = s.name.rfind('/');
    // The slash itself is kept, so "/u/app/bin/ordsrv" becomes "/ordsrv" and "/" stays "/"; a name
    // without one is taken whole.
    const std::string exe = slash == std::string::npos ? s.name : s.name.substr(slash);
    out += cell(std::to_string(s.srvid)) + " " + cell(exe) + " " + cell(s.group) + " " + cell(s.state) + " " +
           cell(s.lmid) + "\n";
  }
  return out;
}

// ---- processes --------------------------------------------------------------

std::vector<Outcome> run_all(const std::vector<std::vector<std::string>> &argvs, const std::vector<std::string> &env,
                             Clock::time_point deadline) {
  std::vector<std::string> envs;
  for (char **e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const std::string &add : env) {
    // The '=' belongs to the prefix, so adding WSNADDR=x does not remove a variable whose name
    // merely starts with WSNADDR. Every entry must contain one: without it the prefix is empty and
    // matches the whole environment.
    const std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(envs, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
    envs.push_back(add);
  }
  // These pointers reach into the strings of envs, which must not change from here until the last
  // spawn.
  std::vector<char *> envp;
  for (std::string &e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
  };
  std::vector<Child> kids(argvs.size());
  std::vector<Outcome> res(argvs.size());
  for (std::size_t i = 0; i < argvs.size(); ++i) {
    int o[2], e[2];
    // Close-on-exec keeps these ends out of the other children; a sibling holding a write end
    // would delay end of file. The copies dup2 makes as 1 and 2 do not carry the flag.
    if (pipe2(o, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    if (pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    // Must come after the two dup2 actions, since it closes the pipe ends they copy from.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // nothing the caller inherited
    std::vector<std::string> args = argvs[i];
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // No PATH search is made, so argv[0] must be a usable path. Failure comes back as the return
    // value, not through errno.
    const int rc = posix_spawn(&kids[i].pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write ends closed, a pipe reaches end of file once the child's side is
    // gone. After a failed spawn that is at once, so the read loop needs no special case.
    close(o[1]);
    close(e[1]);
    kids[i].out = o[0];
    kids[i].err = e[0];
    if (rc != 0) {
      kids[i].pid = -1;
      res[i].status = 127;
      res[i].err = std::string("posix_spawn: ") + std::strerror(rc);
    }
  }

  // Read every pipe to its end so that no child blocks on a full one.
  for (;;) {
    // Rebuilt each round from the descriptors still open; fds and sinks run in parallel, so index
    // f names both a pipe and the string it fills.
    std::vector<pollfd> fds;
    std::vector<std::string *> sinks;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (kids[i].out >= 0) {
        fds.push_back({kids[i].out, POLLIN, 0});
        sinks.push_back(&res[i].out);
      }
      if (kids[i].err >= 0) {
        fds.push_back({kids[i].err, POLLIN, 0});
        sinks.push_back(&res[i].err);
      }
    }
    if (fds.empty()) break;
    const int k = poll(fds.data(), fds.size(), ms_until(deadline));
    if (k < 0 && errno == EINTR) continue;
    // Zero means the deadline has passed: output read so far is kept, and the pipes still open are
    // closed below.
    if (k <= 0) break;
    for (std::size_t f = 0; f < fds.size(); ++f) {
      if (fds[f].revents == 0) continue;
      char buf[4096];
      // One read per ready descriptor, so it cannot block; anything beyond 4096 bytes is picked up
      // in the next round.
      const ssize_t r = read(fds[f].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        sinks[f]->append(buf, static_cast<std::size_t>(r));
        continue;
      }
      // End of file or a read error: the descriptor is forgotten before it is closed, so it is
      // neither polled nor closed again.
      for (Child &c : kids) {
        if (c.out == fds[f].fd) c.out = -1;
        if (c.err == fds[f].fd) c.err = -1;
      }
      close(fds[f].fd);
    }
  }
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].out >= 0) close(kids[i].out);
    if (kids[i].err >= 0) close(kids[i].err);
    if (kids[i].pid < 0) continue;
    int ws = 0;
    pid_t r;
    // A child may close its pipes and still run: the wait is bounded too,
    // and whoever is still running at the deadline goes.
    while ((r = waitpid(kids[i].pid, &ws, WNOHANG)) == 0 && Clock::now() < deadline) usleep(2000);
    if (r < 0) {
      res[i].status = -1;
      res[i].err += std::string("waitpid: ") + std::strerror(errno);
      continue;
    }
    // The blocking wait after the kill reaps the child and fills ws, so the status below reports
    // the signal.
    if (r == 0) {
      kill(kids[i].pid, SIGKILL);
      while (waitpid(kids[i].pid, &ws, 0) < 0 && errno == EINTR) {
      }
    }
    // An exit with 2 gives 2; death by SIGKILL gives 128 + 9 = 137.
    res[i].status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  return res;
}

Listings run_srvlist(const std::string &addr, const std::string &password, int tries, int block_seconds,
                     const std::function<bool(const support::Result &)> &good,
                     const std::function<void()> &before_each) {
  Listings l;
  for (int i = 0; i < tries; ++i) {
    if (before_each) before_each();
    const auto start = Clock::now();
    const support::Result r = support::run({support::bin("srvlist"), "admin", "good", password, "ops"},
                                           {"WSNADDR=" + addr, "WSBLOCKTIME=" + std::to_string(block_seconds)},
                                           std::chrono::seconds(3 * block_seconds + 1));
    l.took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    if (good(r)) {
      ++l.good;
    } else if (l.failure.empty()) {
      // Its lines joined, made printable and cut: whatever srvlist said.
      std::string said = r.err.substr(0, 300);
      while (!said.empty() && said.back() == '\n') said.pop_back();
      for (char &c : said)
        if (c == '\n')
          c = '|';
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
          c = '?';
      l.failure =
          "status " + std::to_string(r.status) + " after " + std::to_string(l.took.back().count()) + " ms: " + said;
      const std::string shortage = support::port_shortage_in(r.err);
      if (!shortage.empty()) l.failure += " (" + shortage + ")";
    }
  }
  return l;
}

long raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Read back so that the result is the limit in force, whether or not the raise succeeded.
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<long>(rl.rlim_cur);
}

}  // namespace load
