// appsim_attack - what appsim's admission leaves a client that behaves,
// with a crowd of hostile peers beside it, all on loopback.
//
// usage: appsim_attack [--runs N] SCENARIO...|all   (N: 1..1000, default 20)
//
// Each scenario (the table at the end, or --help) starts its own appsim on
// a free loopback port, under prlimit where it says 64 descriptors, puts a
// crowd beside it that reconnects as soon as it is closed, runs the built
// srvlist N times as a user would (the password on standard input, as
// `-`), and prints a line of figures for each of its parts: served/N, the
// median and longest srvlist run, the crowd's reconnections a second, and
// the scenario's own.
// It stops everything it started however it ends; every loop is bounded in
// count and time.  The descriptor limit of this process is raised to its
// hard limit, which must allow what the scenarios chosen need.
//
// The crowds and the late client are those of attack_peers.h, written from
// doc/protocol.md; the programs are those built beside this one.
//
// Exit status 0 when every scenario ran (whatever its figures), 2 when one
// could not be set up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "attack_peers.h"

namespace {

using namespace attack;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kPrlimit[] = "/usr/bin/prlimit";
const std::string kPassword = "attack-secret";
constexpr int kMaxRuns = 1000;
constexpr int kShort = 64;  // the descriptors of appsim where they are short

// What this process started, for the signal handler: the processes, and
// the directory of its files, which holds only these.
std::atomic<pid_t> g_appsim{-1}, g_child{-1};
char g_dir[64];
const char *const kFiles[] = {"description", "appsim.log", "password", "out", "err"};

extern "C" void on_signal(int) {
  for (const pid_t p : {g_appsim.load(), g_child.load()})
    if (p > 0 && kill(p, SIGKILL) == 0) waitpid(p, nullptr, 0);
  char path[sizeof g_dir + 16];
  for (const char *f : kFiles)
    if (g_dir[0] != '\0' && std::strlen(g_dir) + std::strlen(f) + 2 <= sizeof path)
      unlink(std::strcat(std::strcat(std::strcpy(path, g_dir), "/"), f));
  if (g_dir[0] != '\0') rmdir(g_dir);
  _exit(2);
}

std::runtime_error sys_error(const std::string &what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory of this run's files, removed at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    char name[] = "/tmp/appsim_attack.XXXXXX";
    if (mkdtemp(name) == nullptr) throw sys_error("mkdtemp");
    dir = name;
    std::strcpy(g_dir, name);
  }
  ~Scratch() {
    g_dir[0] = '\0';
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
Scratch *g_scratch = nullptr;

fs::path bin(const std::string &name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// Starts argv with descriptors 0-2 only: in, out and err (appended to).
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string> &env, int in, int out, int err) {
  std::vector<char *> a, e;
  for (auto &s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> envs(env);
  for (char **p = environ; *p; ++p) envs.emplace_back(*p);
  for (auto &s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw sys_error("fork");
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close_range(3, ~0U, 0);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

int open_file(const fs::path &p, int flags) {
  const int fd = open(p.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw sys_error("open " + p.string());
  return fd;
}

int status_of(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws); }

// Waits for pid (SIGKILL after `limit`): its status, and the time it took.
std::pair<int, double> reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto t0 = Clock::now();
  int ws = 0;
  for (bool killed = false;;) {
    const pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (!killed && Clock::now() - t0 > limit) killed = kill(pid, SIGKILL) == 0;
    std::this_thread::sleep_for(200us);
  }
  return {status_of(ws), ms_since(t0)};
}

// ---- appsim ----------------------------------------------------------------

// A description of the default handful of servers, or of `servers` whose
// four text fields are each `width` bytes long.
std::string description(int servers = 5, std::size_t width = 0) {
  std::string d;
  for (int i = 1; i <= servers; ++i) {
    const std::string n = std::to_string(i);
    auto field = [&](const std::string &s) { return width == 0 ? s : s + std::string(width - s.size(), 'x'); };
    d += n + " " + field("/srv/bin/srv" + n) + " " + field("GRP" + n) + " " + field("ACTIVE") + " " +
         field("SITE" + n) + "\n";
  }
  return d;
}

// A pipe whose write end is full: what a stderr nobody reads becomes.
// Its read end is never read; both ends are closed with it.
struct FullPipe {
  int read_end = -1, write_end = -1;
  FullPipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw sys_error("pipe2");
    read_end = p[0];
    write_end = p[1];
    // Filled while non-blocking, then handed over blocking, as a
    // terminal's or a supervisor's pipe would be.
    const int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 1024 && ::write(write_end, chunk.data(), chunk.size()) > 0; ++i) {
    }
    fcntl(write_end, F_SETFL, flags);
  }
  FullPipe(const FullPipe &) = delete;
  FullPipe &operator=(const FullPipe &) = delete;
  ~FullPipe() {
    close(read_end);
    close(write_end);
  }
};

// How appsim is started beyond its description.
struct Start {
  std::vector<std::string> args;
  int nofile = 0;  // its descriptor limit, when not 0
  int servers = 5;
  bool full_stderr = false;  // stderr a full pipe instead of a file
};

// appsim started on a free loopback port, stopped (and its stop timed) at
// the end; the password through APPSIM_PASSWORD.
class Appsim {
 public:
  Appsim(const std::string &desc, std::vector<std::string> args = {}, int nofile = 0, int servers = 5)
      : Appsim(desc, Start{std::move(args), nofile, servers, false}) {}
  Appsim(const std::string &desc, const Start &how) : servers_(how.servers), log_(g_scratch->dir / kFiles[1]) {
    const std::vector<std::string> &args = how.args;
    const int nofile = how.nofile;
    const fs::path file = g_scratch->dir / kFiles[0];
    std::ofstream(file) << desc;
    std::vector<std::string> argv;
    if (nofile > 0) argv = {kPrlimit, "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), "--"};
    argv.push_back(bin("appsim"));
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw sys_error("pipe2");
    if (how.full_stderr) full_ = std::make_unique<FullPipe>();
    const int in = open_file("/dev/null", O_RDONLY),
              err = full_ ? full_->write_end : open_file(log_, O_WRONLY | O_CREAT | O_TRUNC);
    pid_ = spawn(argv, {"APPSIM_PASSWORD=" + kPassword}, in, out[1], err);
    g_appsim = pid_;
    close(in);
    if (!full_) close(err);
    close(out[1]);
    std::string line;
    for (const auto until = Clock::now() + 10s; line.find('\n') == std::string::npos && Clock::now() < until;) {
      pollfd p{out[0], POLLIN, 0};
      char buf[256];
      ssize_t r = 0;
      if (poll(&p, 1, 100) > 0 && (r = ::read(out[0], buf, sizeof buf)) <= 0) break;
      line.append(buf, static_cast<std::size_t>(std::max<ssize_t>(r, 0)));
    }
    close(out[0]);
    const auto colon = line.rfind(':');
    if (line.rfind("//127.0.0.1:", 0) != 0 || colon == std::string::npos) {
      stop();
      throw std::runtime_error("appsim did not start: " + log().substr(0, 300));
    }
    port_ = static_cast<std::uint16_t>(std::strtol(line.c_str() + colon + 1, nullptr, 10));
  }
  Appsim(const Appsim &) = delete;
  Appsim &operator=(const Appsim &) = delete;
  ~Appsim() { stop(); }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  int servers() const { return servers_; }
  std::string addr() const { return "//127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return read_file(log_); }
  // SIGTERM: the exit status and the milliseconds from the signal to the exit.
  std::pair<int, double> stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      stopped_ = reap(pid_, 10s);
      pid_ = -1;
      g_appsim = -1;
    }
    return stopped_;
  }

 private:
  int servers_;
  fs::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::pair<int, double> stopped_{-1, 0};
  std::unique_ptr<FullPipe> full_;
};

// ---- what the kernel says of appsim ---------------------------------------

std::size_t open_fds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// Waits (at most `limit`) until appsim holds every descriptor it may.
bool wait_full(const Appsim &a, int nofile, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (open_fds(a.pid()) >= static_cast<std::size_t>(nofile)) return true;
  return false;
}

// A field of /proc/PID/status, in kB.
long status_kb(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// utime + stime of /proc/PID/stat, in clock ticks (fields 14 and 15, after
// the command's parenthesis).
long cpu_ticks(pid_t pid) {
  const std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream f(s.substr(s.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) f >> skip;
  long ut = 0, st = 0;
  f >> ut >> st;
  return ut + st;
}

// "TCP: ... mem N" of /proc/net/sockstat: the kernel's TCP memory, in pages.
long tcp_mem_pages() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("TCP:", 0) == 0 && line.find(" mem ") != std::string::npos)
      return std::strtol(line.c_str() + line.find(" mem ") + 5, nullptr, 10);
  return -1;
}

// tx_queue and rx_queue of the established sockets of /proc/net/tcp on one
// side of a port: appsim's (local) or its peers'.
struct Queues {
  long sockets = 0;
  long long tx = 0, rx = 0;
};
Queues tcp_queues(std::uint16_t port, bool local) {
  Queues q;
  std::ifstream in("/proc/net/tcp");
  std::string line, sl, laddr, raddr, st, queues;
  for (std::getline(in, line); std::getline(in, line);) {
    std::istringstream f(line);
    if (!(f >> sl >> laddr >> raddr >> st >> queues) || st != "01") continue;
    const std::string &side = local ? laddr : raddr;
    if (std::strtol(side.c_str() + side.find(':') + 1, nullptr, 16) != port) continue;
    ++q.sockets;
    q.tx += std::strtoll(queues.c_str(), nullptr, 16);
    q.rx += std::strtoll(queues.c_str() + queues.find(':') + 1, nullptr, 16);
  }
  return q;
}

// Waits (at most `limit`) until appsim's queues stop changing for a second.
Queues wait_queues_settled(std::uint16_t port, std::chrono::milliseconds limit) {
  Queues last = tcp_queues(port, true);
  for (auto until = Clock::now() + limit, calm = Clock::now() + 1s; Clock::now() < until && Clock::now() < calm;) {
    std::this_thread::sleep_for(250ms);
    const Queues q = tcp_queues(port, true);
    if (q.tx != last.tx || q.rx != last.rx || q.sockets != last.sockets) calm = Clock::now() + 1s;
    last = q;
  }
  return last;
}

// ---- srvlist as a user runs it ----------------------------------------------

struct Runs {
  int served = 0;
  std::vector<double> ms;
  long within_1s = 0;   // served within a second
  std::string failure;  // the first
  void add(double took, const std::string &why) {
    ms.push_back(took);
    served += why.empty();
    within_1s += why.empty() && took <= 1000;
    if (!why.empty() && failure.empty()) failure = why;
  }
  double median() const {
    std::vector<double> s(ms);
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  std::string figures() const {
    char b[160];
    std::snprintf(b, sizeof b, "served=%d/%zu within_1s=%ld median_ms=%.1f max_ms=%.1f", served, ms.size(), within_1s,
                  median(), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
    std::string s = b, f = failure.substr(0, 160);
    for (char &c : f)
      if (c < 0x20 || c > 0x7e || c == '"') c = ' ';
    if (!f.empty()) s += " first_failure=\"" + f + "\"";
    return s;
  }
};

// One srvlist run with WSBLOCKTIME=5: "" when it listed every server of
// appsim and exited 0, else its status, and the first line of its stderr.
std::string srvlist_once(const Appsim &a, double &took) {
  const fs::path in = g_scratch->dir / kFiles[2], out = g_scratch->dir / kFiles[3], err = g_scratch->dir / kFiles[4];
  std::ofstream(in) << kPassword << "\n";
  const int fds[3] = {open_file(in, O_RDONLY), open_file(out, O_WRONLY | O_CREAT | O_TRUNC),
                      open_file(err, O_WRONLY | O_CREAT | O_TRUNC)};
  const auto t0 = Clock::now();
  g_child = spawn({bin("srvlist"), "admin", "srvlist", "-", "ops"}, {"WSNADDR=" + a.addr(), "WSBLOCKTIME=5"}, fds[0],
                  fds[1], fds[2]);
  for (const int fd : fds) close(fd);
  const int status = reap(g_child, 15s).first;
  took = ms_since(t0);
  g_child = -1;
  const std::string listing = read_file(out), e = read_file(err);
  if (status == 0 && std::count(listing.begin(), listing.end(), '\n') == a.servers()) return "";
  return "status " + std::to_string(status) + ": " + e.substr(0, e.find('\n'));
}

Runs srvlist_runs(const Appsim &a, int runs) {
  Runs r;
  for (int i = 0; i < runs; ++i) {
    double took = 0;
    const std::string why = srvlist_once(a, took);
    r.add(took, why);
  }
  return r;
}

// ---- the crowds ---------------------------------------------------------------

struct Kind {
  const char *name;
  std::size_t n;
  Bytes hello;
  bool reads;
};

// The crowds that never join, against appsim at 64 descriptors.
const std::vector<Kind> &unjoined_crowds() {
  static const std::vector<Kind> k = {
      {"silent", 2000, {}, true},
      {"badheader", 200, bad_header(), true},
      {"badpassword", 200, join_frame("wrong-password", "intruder"), true},
  };
  return k;
}
const Kind &unjoined(const std::string &name) {
  for (const Kind &k : unjoined_crowds())
    if (name == k.name) return k;
  throw std::logic_error("no crowd " + name);
}

// The 1 MiB reply: 256 servers with 1,000-byte fields; its non-readers.
const int kWideServers = 256;
Bytes nonreader_hello() { return join_frame(kPassword, "nonreader") + tmib_call_frame() + tmib_call_frame(); }

// The size of one .TMIB reply of appsim, header included.
long reply_bytes(const Appsim &a) {
  const auto until = Clock::now() + 10s;
  Client c(a.port(), until);
  c.send(join_frame(kPassword, "probe") + tmib_call_frame(), until);
  const auto joined = c.read(until), reply = joined ? c.read(until) : std::nullopt;
  return reply ? static_cast<long>(kHeaderSize + reply->payload.size()) : -1;
}

// appsim at 64 descriptors beside a crowd that never joins: `then` runs
// once appsim is short of descriptors (or 5 s have passed).
void beside_unjoined(const Kind &k, const std::function<Runs(Appsim &)> &then) {
  Appsim a(description(), {}, kShort);
  Crowd c(a.port(), CrowdPlan{k.n, k.hello, k.reads});
  const bool full = wait_full(a, kShort, 5s);
  const long r0 = c.reopened();
  const auto t0 = Clock::now();
  const Runs r = then(a);
  std::printf("descriptors=%d crowd=%zu appsim_full=%s reopened_per_s=%.0f %s\n", kShort, k.n, full ? "yes" : "no",
              static_cast<double>(c.reopened() - r0) / (ms_since(t0) / 1000), r.figures().c_str());
}
void beside_unjoined(const std::string &crowd, const std::function<Runs(Appsim &)> &then) {
  beside_unjoined(unjoined(crowd), then);
}

// `runs` clients whose JOIN comes `delay` after their connect, one at a time.
Runs late_runs(const Appsim &a, int runs, std::chrono::milliseconds delay) {
  Runs r;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const std::string why = late_client(a.port(), kPassword, delay, a.servers(), t0 + delay + 5s);
    r.add(ms_since(t0), why);
  }
  return r;
}

// ---- the scenarios ------------------------------------------------------------

void unjoined_srvlist(const std::string &crowd, int runs) {
  std::printf("%s: ", crowd.c_str());
  beside_unjoined(crowd, [&](Appsim &a) { return srvlist_runs(a, runs); });
}

void latejoin(const std::string &crowd, int runs) {
  std::printf("latejoin-%s: join_after_ms=20 ", crowd.c_str());
  beside_unjoined(crowd, [&](Appsim &a) { return late_runs(a, runs, 20ms); });
}

// Later JOINs beside each crowd: past the short time to join, counted
// from the moment the kernel hands the connection over.
void latejoin_delays(int runs) {
  for (const Kind &k : unjoined_crowds())
    for (const auto delay : {1200ms, 3000ms}) {
      std::printf("latejoin-delays-%s: join_after_ms=%ld ", k.name, static_cast<long>(delay.count()));
      beside_unjoined(k, [&](Appsim &a) { return late_runs(a, runs, delay); });
      std::fflush(stdout);
    }
}

// Silent crowds below and past the listen backlog (4,096).  In the burst:
// for each run a fresh appsim and crowd, and once every connect of the
// crowd has completed (or 1 s has passed), srvlist, then (with another
// appsim and crowd) a client whose JOIN comes 20 ms after its connect.
// Then steady: one appsim, the crowd reopening what appsim closes; how
// many connections that sent nothing appsim took and closed in the first
// 0.3, 1 and 3 s, and the same two clients beside it.
void backlog(int runs) {
  for (const std::size_t n : {std::size_t{4000}, std::size_t{5000}, std::size_t{6000}}) {
    Runs burst_srvlist, burst_late;
    long connected = 0;
    for (int i = 0; i < 2 * runs; ++i) {
      Appsim a(description(), {}, kShort);
      Crowd c(a.port(), CrowdPlan{n, {}, true});
      connected += c.wait_greeted(1s);
      if (i % 2 == 0) {
        double took = 0;
        const std::string why = srvlist_once(a, took);
        burst_srvlist.add(took, why);
      } else {
        const auto t0 = Clock::now();
        burst_late.add(ms_since(t0), late_client(a.port(), kPassword, 20ms, a.servers(), t0 + 5s));
      }
    }
    std::printf(
        "backlog-burst: descriptors=%d silent_crowd=%zu crowd_all_connected=%ld/%d srvlist %s | "
        "join_after_ms=20 %s\n",
        kShort, n, connected, 2 * runs, burst_srvlist.figures().c_str(), burst_late.figures().c_str());
    std::fflush(stdout);
  }
  for (const std::size_t n : {std::size_t{4000}, std::size_t{5000}, std::size_t{6000}}) {
    Appsim a(description(), {}, kShort);
    const auto t0 = Clock::now();
    Crowd c(a.port(), CrowdPlan{n, {}, true});
    std::this_thread::sleep_for(300ms);
    const long in_300ms = c.reopened();
    std::this_thread::sleep_until(t0 + 1s);
    const long in_1s = c.reopened();
    std::this_thread::sleep_until(t0 + 3s);
    const long in_3s = c.reopened();
    const long r0 = c.reopened();
    const auto t1 = Clock::now();
    const Runs s = srvlist_runs(a, runs), l = late_runs(a, runs, 20ms);
    std::printf(
        "backlog-steady: descriptors=%d silent_crowd=%zu closed_by_appsim_in_0.3s=%ld in_1s=%ld in_3s=%ld "
        "reopened_per_s_after=%.0f srvlist %s | join_after_ms=20 %s\n",
        kShort, n, in_300ms, in_1s, in_3s, static_cast<double>(c.reopened() - r0) / (ms_since(t1) / 1000),
        s.figures().c_str(), l.figures().c_str());
    std::fflush(stdout);
  }
}

void nonreaders(int runs) {
  Appsim a(description(kWideServers, 1000), {}, 0, kWideServers);
  const long reply = reply_bytes(a);
  Crowd c(a.port(), CrowdPlan{150, nonreader_hello(), false});
  const bool all_in = c.wait_greeted(10s);
  const Queues q = wait_queues_settled(a.port(), 10s);
  const long r0 = c.reopened();
  const auto t0 = Clock::now();
  const Runs r = srvlist_runs(a, runs);
  std::printf("nonreaders: reply_bytes=%ld crowd=150 all_in=%s appsim_send_q_kib=%.0f reopened_per_s=%.0f %s\n", reply,
              all_in ? "yes" : "no", static_cast<double>(q.tx) / 1024,
              static_cast<double>(c.reopened() - r0) / (ms_since(t0) / 1000), r.figures().c_str());
}

void idle_nonreaders_cpu(int runs) {
  constexpr std::size_t kPeers = 10000;
  constexpr int kSeconds = 5;
  // Replies of about 30 KB, more than a peer's smallest receive window
  // and appsim's send buffer take, so that each waits on its
  // peer, with the next call behind it.
  Appsim a(description(64, 100), {"--idle-timeout", "600"}, 0, 64);
  const long reply = reply_bytes(a);
  Crowd c(a.port(), CrowdPlan{kPeers, join_frame(kPassword, "parked") + repeat(tmib_call_frame(), 2), false, 1});
  const bool all_in = c.wait_greeted(60s);
  const Queues q = wait_queues_settled(a.port(), 20s);
  const long r0 = c.reopened(), t0 = cpu_ticks(a.pid());
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  const double pct =
      100.0 * static_cast<double>(cpu_ticks(a.pid()) - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / kSeconds;
  const long closed = c.reopened() - r0;
  const Runs r = srvlist_runs(a, runs);
  std::printf(
      "idle-nonreaders-cpu: peers=%zu reply_bytes=%ld all_in=%s appsim_sockets=%ld appsim_send_q_kib_avg=%.1f "
      "cpu_pct_of_a_core=%.1f over_s=%d closed_meanwhile=%ld then %s\n",
      kPeers, reply, all_in ? "yes" : "no", q.sockets,
      q.sockets ? static_cast<double>(q.tx) / 1024 / static_cast<double>(q.sockets) : 0.0, pct, kSeconds, closed,
      r.figures().c_str());
}

// With the peers' buffers as the kernel sizes them, then held at their
// smallest (4096, doubled), as those of peers elsewhere would not count
// here at all.
void kernelmem(int) {
  constexpr std::size_t kPeers = 1000, kCalls = 20000;
  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  auto per = [](long long bytes, long n) {
    return n ? static_cast<double>(bytes) / 1024 / static_cast<double>(n) : 0.0;
  };
  std::printf("kernelmem: peers=%zu calls_each=%zu", kPeers, kCalls);
  for (const int buf : {0, 4096}) {
    Appsim a(description());
    const long before = tcp_mem_pages();
    Crowd c(a.port(),
            CrowdPlan{kPeers, join_frame(kPassword, "pipeliner") + repeat(tmib_call_frame(), kCalls), false, buf, buf});
    const Queues mine = wait_queues_settled(a.port(), 30s), theirs = tcp_queues(a.port(), false);
    const long during = tcp_mem_pages();
    std::printf(
        " | peer_buffers=%s: tcp_mem_pages=%ld->%ld (+%.0f MiB, %.0f KiB a connection) appsim_sockets=%ld "
        "appsim_send_q_kib=%.1f appsim_recv_q_kib=%.1f peers_send_q_kib=%.1f peers_recv_q_kib=%.1f reopened=%ld",
        buf ? "smallest" : "default", before, during, static_cast<double>((during - before) * page_kib) / 1024,
        static_cast<double>((during - before) * page_kib) / static_cast<double>(kPeers), mine.sockets,
        per(mine.tx, mine.sockets), per(mine.rx, mine.sockets), per(theirs.tx, theirs.sockets),
        per(theirs.rx, theirs.sockets), c.reopened());
  }
  std::printf(" (queues: each a connection)\n");
}

// The hostile kinds of connection, 1,000 of each.
std::vector<Kind> hostile_kinds() {
  const Bytes join = join_frame(kPassword, "hostile");
  Bytes big_join = header(wire::Type::JOIN, kMaxJoinPayload), big_call = header(wire::Type::CALL, kMaxPayload),
        half = join;
  big_join.resize(kHeaderSize + kMaxJoinPayload - 1, 0x55);
  big_call.resize(kHeaderSize + kMaxPayload - 1, 0x55);
  half.resize(join.size() / 2);
  return {{"silent", 1000, {}, true},
          {"joined_idle", 1000, join, true},
          {"half_join", 1000, half, true},
          {"bad_header", 1000, bad_header(), true},
          {"largest_join_unfinished", 1000, big_join, true},
          {"joined_1mib_call_unfinished", 1000, join + big_call, true},
          {"joined_nonreaders", 1000, nonreader_hello(), false}};
}

void hostile_memory(int runs) {
  std::string line = "hostile-memory: peers_each=1000";
  long worst = 0;
  bool all_served = true;
  for (const Kind &k : hostile_kinds()) {
    const bool wide = !k.reads;  // non-readers of replies of about 200 KB
    Appsim a(wide ? description(kWideServers, 200) : description(), {}, 0, wide ? kWideServers : 5);
    const long before = status_kb(a.pid(), "VmHWM");
    Crowd c(a.port(), CrowdPlan{k.n, k.hello, k.reads});
    c.wait_greeted(5s);  // those closed at once are never all in
    wait_queues_settled(a.port(), 3s);
    const Runs r = srvlist_runs(a, runs);
    const long after = status_kb(a.pid(), "VmHWM");
    worst = std::max(worst, after);
    all_served = all_served && r.served == runs;
    char b[200];
    std::snprintf(b, sizeof b, " %s=%.1f->%.1fMiB(served %d/%d)", k.name, static_cast<double>(before) / 1024,
                  static_cast<double>(after) / 1024, r.served, runs);
    line += b;
  }
  std::printf("%s worst_vmhwm_mib=%.1f under_64mib=%s srvlist_served_beside_each=%s\n", line.c_str(),
              static_cast<double>(worst) / 1024, worst < 64 * 1024 ? "yes" : "no", all_served ? "yes" : "no");
}

// The most appsim holds: its connections at their limit (12,288),
// `frame_peers` of them joined, each with a CALL all but complete whose
// payloads together fill the intake budget (16 MiB), 11,000 others having
// sent one byte of a header.  The frames alone (part 0), the one-byte
// peers alone (1), both (2), one appsim each, held `hold` before srvlist
// runs beside them.
void memory_full(const char *name, std::size_t frame_peers, std::chrono::seconds hold, const std::vector<int> &parts,
                 int runs) {
  constexpr std::size_t kBytePeers = 11000;
  const auto payload = static_cast<std::uint32_t>((16u << 20) / frame_peers);
  Bytes frame = join_frame(kPassword, "holder") + header(wire::Type::CALL, payload);
  frame.resize(frame.size() + payload - 1, 0x55);
  const Bytes one_byte = {0x57};
  std::string line = std::string(name) + ": frame_peers=" + std::to_string(frame_peers) +
                     " call_bytes=" + std::to_string(payload) + " one_byte_peers=" + std::to_string(kBytePeers);
  long worst = 0;
  for (const int part : parts) {
    Appsim a(description());
    const long before = status_kb(a.pid(), "VmHWM");
    std::unique_ptr<Crowd> frames, bytes;
    if (part != 1) frames = std::make_unique<Crowd>(a.port(), CrowdPlan{frame_peers, frame, true});
    if (part != 0) bytes = std::make_unique<Crowd>(a.port(), CrowdPlan{kBytePeers, one_byte, true});
    const bool all_in = (!frames || frames->wait_greeted(20s)) && (!bytes || bytes->wait_greeted(20s));
    wait_queues_settled(a.port(), 5s);
    const std::size_t fds = open_fds(a.pid());
    auto reopened = [&] { return (frames ? frames->reopened() : 0) + (bytes ? bytes->reopened() : 0); };
    const long r0 = reopened();
    std::this_thread::sleep_for(hold);
    const long closed = reopened() - r0;
    const Runs r = srvlist_runs(a, runs);
    const long after = status_kb(a.pid(), "VmHWM"), rss = status_kb(a.pid(), "VmRSS");
    worst = std::max(worst, after);
    char b[240];
    const char *what = part == 0 ? "frames" : part == 1 ? "one_byte" : "both";
    std::snprintf(b, sizeof b,
                  " | %s: all_in=%s appsim_fds=%zu reopened_in_%llds=%ld vmhwm=%.1f->%.1fMiB vmrss=%.1fMiB "
                  "srvlist_served=%d/%d",
                  what, all_in ? "yes" : "no", fds, static_cast<long long>(hold.count()), closed,
                  static_cast<double>(before) / 1024, static_cast<double>(after) / 1024,
                  static_cast<double>(rss) / 1024, r.served, runs);
    line += b;
  }
  std::printf("%s worst_vmhwm_mib=%.1f\n", line.c_str(), static_cast<double>(worst) / 1024);
  std::fflush(stdout);
}

// 1,240 frames of 13,530 bytes, held 12 s, so that the one-byte peers are
// closed at the time to join (5 s) and come back twice.
void memory_worst(int runs) { memory_full("memory-worst", 1240, 12s, {0, 1, 2}, runs); }

// The budget filled by fewer and larger frames, or more and smaller ones.
void memory_sizes(int runs) {
  for (const std::size_t n : {16, 256, 1240, 4000}) memory_full("memory-sizes", n, 0s, {0, 2}, runs);
}

long count_lines(const std::string &s, const std::string &with = "") {
  long n = 0;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) n += with.empty() || l.find(with) != std::string::npos;
  return n;
}

void logflood(int) {
  constexpr int kSeconds = 5;
  Appsim a(description());
  const std::string log0 = a.log();
  long reopened = 0;
  {
    Crowd c(a.port(), CrowdPlan{200, bad_header(), true});
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    reopened = c.reopened();
  }
  const std::string log = a.log().substr(log0.size());
  std::printf("logflood: peers=200 closed_in_%ds=%ld log_lines=%ld limit=%d suppressed_count_lines=%ld\n", kSeconds,
              reopened, count_lines(log), 1000 + 100 * kSeconds, count_lines(log, "suppressed"));
}

void sigterm(int) {
  std::string line = "sigterm:";
  double worst = 0;
  auto run = [&](const char *name, int nofile, int servers, const std::string &desc, const CrowdPlan *plan,
                 bool want_full) {
    Appsim a(desc, {}, nofile, servers);
    std::unique_ptr<Crowd> c;
    if (plan) c = std::make_unique<Crowd>(a.port(), *plan);
    if (plan && !want_full) c->wait_greeted(20s);
    if (want_full) wait_full(a, nofile, 5s);
    if (plan) wait_queues_settled(a.port(), 5s);
    const auto [status, ms] = a.stop();
    worst = std::max(worst, ms);
    char b[120];
    std::snprintf(b, sizeof b, " %s=%.0fms(exit %d)", name, ms, status);
    line += b;
  };
  run("idle", 0, 5, description(), nullptr, false);
  for (const Kind &k : unjoined_crowds()) {
    const CrowdPlan p{k.n, k.hello, k.reads};
    run(k.name, kShort, 5, description(), &p, true);
  }
  const CrowdPlan holding{150, nonreader_hello(), false};
  run("nonreaders_holding_replies", 0, kWideServers, description(kWideServers, 1000), &holding, false);
  const CrowdPlan pipelining{200, join_frame(kPassword, "pipeliner") + repeat(tmib_call_frame(), 20000), false};
  run("pipeliners", 0, 5, description(), &pipelining, false);
  const CrowdPlan joined{100, join_frame(kPassword, "holder"), true};
  run("out_of_descriptors_joined", kShort, 5, description(), &joined, true);
  std::printf("%s worst_ms=%.0f within_1s=%s\n", line.c_str(), worst, worst <= 1000 ? "yes" : "no");
}

// SIGTERM with 10,000 and 12,000 joined connections open, then with
// stderr a full pipe that nobody reads: idle, and with 10,000.
void sigterm_many(int) {
  std::string line = "sigterm-many:";
  for (const auto &[peers, full] : {std::pair{std::size_t{10000}, false}, std::pair{std::size_t{12000}, false},
                                    std::pair{std::size_t{0}, true}, std::pair{std::size_t{10000}, true}}) {
    Appsim a(description(), Start{{}, 0, 5, full});
    std::unique_ptr<Crowd> c;
    bool all_in = true;
    if (peers > 0) {
      c = std::make_unique<Crowd>(a.port(), CrowdPlan{peers, join_frame(kPassword, "holder"), true});
      all_in = c->wait_greeted(60s);
      wait_queues_settled(a.port(), 5s);
    }
    const std::size_t fds = open_fds(a.pid());
    const auto [status, ms] = a.stop();
    char b[160];
    std::snprintf(b, sizeof b, " | joined=%zu stderr=%s all_in=%s appsim_fds=%zu: %.0fms(exit %d)", peers,
                  full ? "full_pipe" : "file", all_in ? "yes" : "no", fds, ms, status);
    line += b;
  }
  std::printf("%s\n", line.c_str());
}

struct Scenario {
  const char *name;
  std::size_t descriptors;  // what this process needs for it
  std::function<void(int)> run;
  const char *what;
};

const std::vector<Scenario> &scenarios() {
  using std::placeholders::_1;
  static const std::vector<Scenario> s = {
      {"silent", 2100, std::bind(unjoined_srvlist, "silent", _1),
       "64 descriptors; 2,000 sockets that connect and send nothing"},
      {"badheader", 300, std::bind(unjoined_srvlist, "badheader", _1),
       "64 descriptors; 200 peers that send a bad frame header"},
      {"badpassword", 300, std::bind(unjoined_srvlist, "badpassword", _1),
       "64 descriptors; 200 peers that send a JOIN with a wrong password"},
      {"latejoin-silent", 2100, std::bind(latejoin, "silent", _1),
       "beside the silent crowd, a client whose JOIN comes 20 ms after its connect"},
      {"latejoin-badheader", 300, std::bind(latejoin, "badheader", _1), "the same beside the bad headers"},
      {"latejoin-badpassword", 300, std::bind(latejoin, "badpassword", _1), "the same beside the wrong passwords"},
      {"latejoin-delays", 2100, latejoin_delays,
       "beside each of those three crowds, a client whose JOIN comes 1.2 s, then 3 s, after its connect"},
      {"backlog", 6100, backlog,
       "64 descriptors; 4,000, 5,000, 6,000 silent connects: those handed over, srvlist and a 20 ms late JOIN"},
      {"nonreaders", 300, nonreaders, "150 joined peers pipelining two calls for a 1 MiB reply, never reading"},
      {"idle-nonreaders-cpu", 10100, idle_nonreaders_cpu,
       "10,000 joined peers waiting on a reply they do not read: appsim's CPU"},
      {"kernelmem", 1100, kernelmem, "1,000 joined peers pipelining 20,000 calls each: the kernel's TCP memory"},
      {"hostile-memory", 1100, hostile_memory, "1,000 connections of each hostile kind: appsim's peak memory"},
      {"memory-worst", 12400, memory_worst,
       "the intake budget full (1,240 frames all but complete) and 11,000 one-byte peers: appsim's peak memory"},
      {"memory-sizes", 15100, memory_sizes,
       "the same with the budget filled by 16, 256, 1,240 and 4,000 frames, not held"},
      {"logflood", 300, logflood, "200 peers closed for a bad frame, reopened at once: appsim's log in 5 s"},
      {"sigterm", 2100, sigterm, "SIGTERM in each state: appsim's time to exit"},
      {"sigterm-many", 12100, sigterm_many,
       "SIGTERM with 10,000 and 12,000 joined connections, and stderr a full pipe"},
  };
  return s;
}

int usage(FILE *to) {
  std::fprintf(to, "usage: appsim_attack [--runs N] SCENARIO...|all   (N: 1..%d, default 20)\n", kMaxRuns);
  for (const Scenario &s : scenarios()) std::fprintf(to, "  %-21s %s\n", s.name, s.what);
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 20;
  std::vector<const Scenario *> which;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") return usage(stdout);
    if (a == "--runs") {
      char *end = nullptr;
      const long v = i + 1 < argc ? std::strtol(argv[++i], &end, 10) : 0;
      if (end == nullptr || end == argv[i] || *end != '\0' || v < 1 || v > kMaxRuns) {
        std::fprintf(stderr, "appsim_attack: --runs takes 1 to %d\n", kMaxRuns);
        return 2;
      }
      runs = static_cast<int>(v);
      continue;
    }
    const std::size_t before = which.size();
    for (const Scenario &s : scenarios())
      if (a == "all" || a == s.name) which.push_back(&s);
    if (which.size() == before) {
      std::fprintf(stderr, "appsim_attack: no scenario '%s'\n", a.substr(0, 64).c_str());
      return usage(stderr);
    }
  }
  if (which.empty()) return usage(stderr);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  for (const Scenario *s : which)
    if (rl.rlim_cur < s->descriptors) {
      std::fprintf(stderr,
                   "appsim_attack: %s needs %zu descriptors, and the hard limit allows %llu: "
                   "raise it (ulimit -Hn) or leave the scenario out\n",
                   s->name, s->descriptors, static_cast<unsigned long long>(rl.rlim_cur));
      return 2;
    }
  for (const fs::path &p : {fs::path(kPrlimit), bin("appsim"), bin("srvlist")})
    if (access(p.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "appsim_attack: %s is not there to run\n", p.c_str());
      return 2;
    }
  try {
    Scratch scratch;
    g_scratch = &scratch;
    for (const Scenario *s : which) {
      s->run(runs);
      std::fflush(stdout);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "appsim_attack: %s\n", e.what());
    return 2;
  }
  return 0;
}
