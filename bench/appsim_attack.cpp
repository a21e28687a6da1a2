// appsim_attack - what appsim's admission leaves a client that behaves,
// with a crowd of hostile peers beside it, all on loopback.
//
// usage: appsim_attack [--runs N] SCENARIO...|all   (N: 1..1000, default 20)
//
// Each scenario (the table at the end, or --help) starts its own appsim on
// a free loopback port, under prlimit where it says 64 descriptors, puts a
// crowd beside it that reconnects as soon as it is closed, runs the built
// srvlist N times as a user would (the password on standard input, as
// `-`), and prints one line of figures: served/N, the median and longest
// srvlist run, the crowd's reconnections a second, and the scenario's own.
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

// appsim started on a free loopback port, stopped (and its stop timed) at
// the end; the password through APPSIM_PASSWORD.
class Appsim {
 public:
  Appsim(const std::string &desc, std::vector<std::string> args = {}, int nofile = 0, int servers = 5)
      : servers_(servers), log_(g_scratch->dir / kFiles[1]) {
    const fs::path file = g_scratch->dir / kFiles[0];
    std::ofstream(file) << desc;
    std::vector<std::string> argv;
    if (nofile > 0) argv = {kPrlimit, "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), "--"};
    argv.push_back(bin("appsim"));
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(file);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw sys_error("pipe2");
    const int in = open_file("/dev/null", O_RDONLY), err = open_file(log_, O_WRONLY | O_CREAT | O_TRUNC);
    pid_ = spawn(argv, {"APPSIM_PASSWORD=" + kPassword}, in, out[1], err);
    g_appsim = pid_;
    close(in);
    close(err);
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

// appsim at 64 descriptors beside one of those crowds: `then` runs
// once appsim is short of descriptors (or 5 s have passed).
void beside_unjoined(const std::string &crowd, const std::function<Runs(Appsim &)> &then) {
  const Kind &k = unjoined(crowd);
  Appsim a(description(), {}, kShort);
  Crowd c(a.port(), CrowdPlan{k.n, k.hello, k.reads});
  const bool full = wait_full(a, kShort, 5s);
  const long r0 = c.reopened();
  const auto t0 = Clock::now();
  const Runs r = then(a);
  std::printf("descriptors=%d crowd=%zu appsim_full=%s reopened_per_s=%.0f %s\n", kShort, k.n, full ? "yes" : "no",
              static_cast<double>(c.reopened() - r0) / (ms_since(t0) / 1000), r.figures().c_str());
}

// ---- the scenarios ------------------------------------------------------------

void unjoined_srvlist(const std::string &crowd, int runs) {
  std::printf("%s: ", crowd.c_str());
  beside_unjoined(crowd, [&](Appsim &a) { return srvlist_runs(a, runs); });
}

void latejoin(const std::string &crowd, int runs) {
  std::printf("latejoin-%s: join_after_ms=20 ", crowd.c_str());
  beside_unjoined(crowd, [&](Appsim &a) {
    Runs r;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      const std::string why = late_client(a.port(), kPassword, 20ms, a.servers(), t0 + 5s);
      r.add(ms_since(t0), why);
    }
    return r;
  });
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
      {"nonreaders", 300, nonreaders, "150 joined peers pipelining two calls for a 1 MiB reply, never reading"},
      {"idle-nonreaders-cpu", 10100, idle_nonreaders_cpu,
       "10,000 joined peers waiting on a reply they do not read: appsim's CPU"},
      {"kernelmem", 1100, kernelmem, "1,000 joined peers pipelining 20,000 calls each: the kernel's TCP memory"},
      {"hostile-memory", 1100, hostile_memory, "1,000 connections of each hostile kind: appsim's peak memory"},
      {"logflood", 300, logflood, "200 peers closed for a bad frame, reopened at once: appsim's log in 5 s"},
      {"sigterm", 2100, sigterm, "SIGTERM in each state: appsim's time to exit"},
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
