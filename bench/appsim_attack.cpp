// appsim_attack - what appsim's admission defences leave a client that
// behaves, with a crowd of hostile peers beside it, each on loopback.
//
// usage: appsim_attack [--runs N] SCENARIO...
//   silent     64 descriptors; 2,000 sockets that connect, send nothing and
//              reconnect as soon as appsim closes them; srvlist N times.
//   nonreaders 256 servers with 1,000-byte fields (replies of about a MB);
//              150 peers that join, pipeline two .TMIB calls, read nothing,
//              and are reopened when closed; srvlist N times.
//   keepalive  64 descriptors; 58 joined connections that each call once
//              within every idle time (every 2 s of 3), read their
//              replies, and are back 2 s after they are closed; srvlist
//              N times.
//   latejoin   beside the same crowd, a client that sends its JOIN 20 ms
//              after its connect, N times.
//   kernelmem  1,000 joined peers that pipeline 1,000 calls each and never
//              read: the kernel's TCP memory and appsim's send queue.
//   hostile    1,000 connections of each hostile kind (and 1,000 joined
//              and idle), one appsim each: appsim's peak memory; and the
//              log under a flood of peers that each get a line.
//   all        every one of the above, in that order.
//
// Each scenario starts its own appsim (under prlimit where it says 64
// descriptors), runs srvlist as a user would, prints one line of figures,
// and stops everything it started however it ends.  Every loop is bounded
// in count and time.  The descriptor limit of this process is raised to
// its hard limit, which must allow some 2,100 sockets.
//
// Exit status 0 when every scenario ran (whatever its figures), 2 when one
// could not be set up.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame_header.h"
#include "load_support.h"
#include "proc.h"

namespace {

using namespace load;

const char kPrlimit[] = "/usr/bin/prlimit";
// The kept-alive crowd: what is left of 64 descriptors once appsim has its
// own (the standard three, the listener, the epoll set and a spare).
constexpr int kKeptAliveNofile = 64;
constexpr std::size_t kKeptAlive = 58;
const std::string kPassword = "attack-secret";
constexpr int kMaxRuns = 1000;

// The appsim of the scenario running, for the signal handler.
std::atomic<pid_t> g_appsim{-1};

extern "C" void on_signal(int) {
  const pid_t p = g_appsim.load();
  if (p > 0) kill(p, SIGKILL);
  _exit(2);
}

// An appsim that the signal handler knows of while it lives.
class Target {
 public:
  Target(const std::string &description, std::vector<std::string> args, int nofile = 0)
      : desc_(description),
        app_(desc_.path(), std::move(args), kPassword,
             nofile > 0
                 ? std::vector<std::string>{kPrlimit,
                                            "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), "--"}
                 : std::vector<std::string>{}) {
    g_appsim = app_.pid();
  }
  ~Target() {
    app_.stop();
    g_appsim = -1;
  }
  support::Appsim &app() { return app_; }

 private:
  support::TempFile desc_;
  support::Appsim app_;
};

// Waits (at most `limit`) until appsim's log holds `what`.
bool wait_log(support::Appsim &app, const std::string &what, std::chrono::milliseconds limit) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (app.log().find(what) != std::string::npos) return true;
  return app.log().find(what) != std::string::npos;
}

// srvlist run `runs` times in turn; a run is good when it exits 0 having
// listed `servers` lines (the fields it cuts are warned of on stderr).
// With full_at (appsim's process and its descriptor limit), each run
// waits (at most 10 s) until appsim holds every descriptor again.
Listings srvlist_runs(const std::string &addr, int runs, std::size_t servers, int block_seconds, pid_t full_pid = -1,
                      int nofile = 0) {
  return run_srvlist(
      addr, kPassword, runs, block_seconds,
      [&](const support::Result &r) {
        return r.status == 0 && static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')) == servers;
      },
      [&] {
        for (const auto until = Clock::now() + 10s;
             full_pid > 0 && support::open_fds(full_pid) < static_cast<std::size_t>(nofile) && Clock::now() < until;)
          std::this_thread::sleep_for(10ms);
      });
}

std::string figures(const Listings &r) {
  long within = 0;
  for (std::size_t i = 0; i < r.took.size(); ++i) within += r.ok[i] && r.took[i] <= 1000ms;
  std::string s = "served=" + std::to_string(r.good) + "/" + std::to_string(r.took.size()) +
                  " within_1s=" + std::to_string(within) + " median_ms=" + std::to_string(r.median().count()) +
                  " max_ms=" + std::to_string(r.longest().count());
  if (!r.failure.empty()) s += " first_failure=\"" + r.failure + "\"";
  return s;
}

std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The size of one .TMIB reply, frame header included.
long reply_bytes(const std::string &addr) {
  const auto until = Clock::now() + 10s;
  Peers one(addr, 1, until);
  one.send_all(cat({join_frame(kPassword, "probe"), tmib_call_frame()}), until);
  auto frames = one.read_frames(until);
  frames = one.read_frames(until);
  return frames[0] ? static_cast<long>(wire::kHeaderSize + frames[0]->header.length) : -1;
}

// ---- the scenarios -----------------------------------------------------------

void silent(int runs) {
  constexpr int kNofile = 64;
  constexpr std::size_t kCrowd = 2000;
  Target t(description(), {"--idle-timeout", "5"}, kNofile);
  Crowd crowd(t.app().addr(), CrowdPlan{kCrowd, {}, {}, 0ms, false, 300s});
  const bool short_of_fds = wait_log(t.app(), "out of file descriptors", 10s);
  const long r0 = crowd.reopened();
  const auto t0 = Clock::now();
  const Listings r = srvlist_runs(t.app().addr(), runs, servers().size(), 5, t.app().pid(), kNofile);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("silent: descriptors=%d crowd=%zu shortage_seen=%s reopened_per_s=%.0f %s\n", kNofile, kCrowd,
              short_of_fds ? "yes" : "no", static_cast<double>(crowd.reopened() - r0) / secs, figures(r).c_str());
}

void nonreaders(int runs) {
  constexpr std::size_t kCrowd = 150;
  Target t(wide_fields(256, 1000), {});
  const long reply = reply_bytes(t.app().addr());
  Crowd crowd(t.app().addr(), CrowdPlan{kCrowd,
                                        cat({join_frame(kPassword, "nonreader"), tmib_call_frame(), tmib_call_frame()}),
                                        {},
                                        0ms,
                                        false,
                                        300s});
  for (const auto until = Clock::now() + 10s; crowd.greeted() < static_cast<long>(kCrowd) && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1s);  // until their replies fill what they can
  const long r0 = crowd.reopened();
  const auto t0 = Clock::now();
  const Listings r = srvlist_runs(t.app().addr(), runs, 256, 10);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("nonreaders: reply_bytes=%ld crowd=%zu reopened_per_s=%.0f %s\n", reply, kCrowd,
              static_cast<double>(crowd.reopened() - r0) / secs, figures(r).c_str());
}

// appsim at 64 descriptors, idle time 3 s, held by 58 joined connections
// that each call every 2 s, read their replies and are back 2 s after
// they are closed; `then` runs beside them once they are all in.
void beside_kept_alive(const std::function<void(Target &, Crowd &)> &then) {
  Target t(description(), {"--idle-timeout", "3"}, kKeptAliveNofile);
  Crowd crowd(t.app().addr(),
              CrowdPlan{kKeptAlive, join_frame(kPassword, "keepalive"), tmib_call_frame(), 2s, true, 300s, 2s});
  for (const auto until = Clock::now() + 10s; crowd.greeted() < static_cast<long>(kKeptAlive) && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(1s);
  then(t, crowd);
}

// Until appsim holds every descriptor it may have (at most 10 s).
void wait_full(pid_t pid, int nofile) {
  for (const auto until = Clock::now() + 10s;
       support::open_fds(pid) < static_cast<std::size_t>(nofile) && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
}

void keepalive(int runs) {
  beside_kept_alive([&](Target &t, Crowd &crowd) {
    const std::size_t fds = support::open_fds(t.app().pid());
    const long r0 = crowd.reopened();
    const Listings r = srvlist_runs(t.app().addr(), runs, servers().size(), 5, t.app().pid(), kKeptAliveNofile);
    std::printf("keepalive: descriptors=%d crowd=%zu appsim_fds_before=%zu crowd_reopened=%ld %s\n", kKeptAliveNofile,
                kKeptAlive, fds, crowd.reopened() - r0, figures(r).c_str());
  });
}

// Beside the same crowd, a client that sends its JOIN 20 ms after its
// connect (as one would on a loaded machine), then calls .TMIB.
void latejoin(int runs) {
  beside_kept_alive([&](Target &t, Crowd &) {
    int served = 0;
    std::string failure;
    for (int i = 0; i < runs; ++i) {
      wait_full(t.app().pid(), kKeptAliveNofile);
      const auto until = Clock::now() + 5s;
      Peers late(t.app().addr(), 1, until);
      std::this_thread::sleep_for(20ms);
      std::string why = "closed before its JOIN_REPLY";
      if (late.send_all(cat({join_frame(kPassword, "late"), tmib_call_frame()}), until) == 0) {
        const auto joined = late.read_frames(until)[0];
        const auto reply = joined ? late.read_frames(until)[0] : std::nullopt;
        std::optional<std::vector<Server>> rows;
        if (joined && join_status(*joined, why) == 0 && reply) rows = tmib_servers(*reply, why);
        if (rows && *rows == servers())
          ++served;
        else if (!reply && joined)
          why = "closed before its REPLY";
      } else {
        why = "closed before its JOIN was sent";
      }
      if (served != i + 1 && failure.empty()) failure = why;
    }
    std::printf("latejoin: descriptors=%d crowd=%zu join_after_ms=20 served=%d/%d%s\n", kKeptAliveNofile, kKeptAlive,
                served, runs, failure.empty() ? "" : (" first_failure=\"" + failure + "\"").c_str());
  });
}

void kernelmem() {
  constexpr std::size_t kPeers = 1000;
  constexpr std::size_t kCalls = 1000;
  Target t(description(), {});
  const std::uint16_t port = port_of(t.app().addr());
  const long reply = reply_bytes(t.app().addr());
  const long before = tcp_kernel_kib();
  const auto until = Clock::now() + 60s;
  Peers peers(t.app().addr(), kPeers, until);
  std::vector<unsigned char> bytes = join_frame(kPassword, "pipeliner");
  const auto call = tmib_call_frame();
  for (std::size_t i = 0; i < kCalls; ++i) bytes.insert(bytes.end(), call.begin(), call.end());
  const std::size_t short_sent = peers.send_all(bytes, Clock::now() + 20s);
  // Until appsim's send queues stop growing (at most 20 s).
  long long last = -1;
  Queues q;
  for (const auto stop = Clock::now() + 20s; Clock::now() < stop;) {
    std::this_thread::sleep_for(500ms);
    q = tcp_queues(port, true);
    if (q.send_q == last) break;
    last = q.send_q;
  }
  const Queues theirs = tcp_queues(port, false);
  const long during = tcp_kernel_kib();
  std::printf(
      "kernelmem: peers=%zu calls_each=%zu reply_bytes=%ld not_all_sent=%zu tcp_mem_kib=%ld->%ld (+%.0f MiB,"
      " %.0f KiB a connection) appsim_send_q_kib_avg=%.1f max=%.1f peers_recv_q_kib_avg=%.1f sockets=%ld\n",
      kPeers, kCalls, reply, short_sent, before, during, static_cast<double>(during - before) / 1024,
      static_cast<double>(during - before) / static_cast<double>(kPeers),
      q.sockets ? static_cast<double>(q.send_q) / 1024 / static_cast<double>(q.sockets) : 0.0,
      static_cast<double>(q.max_send_q) / 1024,
      theirs.sockets ? static_cast<double>(theirs.recv_q) / 1024 / static_cast<double>(theirs.sockets) : 0.0,
      q.sockets);
}

// One kind of hostile connection: its bytes, and whether it joins first.
struct Kind {
  const char *name;
  std::vector<unsigned char> bytes;
  bool wide = false;  // against replies of about 200 KB
};

void hostile() {
  constexpr std::size_t kPeers = 1000;
  const auto join = join_frame(kPassword, "hostile");
  std::vector<unsigned char> big_join =
      support::frame_header(wire::Type::JOIN, 4 * (2 + wire::kMaxName) + 8 + wire::kMaxJoinData);
  big_join.resize(wire::kHeaderSize + 4 * (2 + wire::kMaxName) + 8 + wire::kMaxJoinData - 1, 0x55);
  std::vector<unsigned char> big_call = support::frame_header(wire::Type::CALL, wire::kMaxPayload);
  big_call.resize(wire::kHeaderSize + wire::kMaxPayload - 1, 0x55);
  auto half_join = join;
  half_join.resize(half_join.size() / 2);
  const std::vector<Kind> kinds = {
      {"silent", {}},
      {"joined_idle", join},
      {"stalled_join", half_join},
      {"garbage", support::frame_header(0x1234, wire::kVersion, 1, 0)},
      {"unjoined_largest_join", big_join},
      {"joined_call_of_1mib", cat({join, big_call})},
      {"joined_nonreaders", cat({join, tmib_call_frame(), tmib_call_frame()}), true},
  };
  std::string line = "hostile: peers_each=" + std::to_string(kPeers);
  long worst = 0;
  for (const Kind &k : kinds) {
    Target t(k.wide ? wide_fields(256, 200) : description(), {});
    const long before = memory_of(t.app().pid()).hwm_kib;
    const auto until = Clock::now() + 60s;
    Peers peers(t.app().addr(), kPeers, until);
    if (!k.bytes.empty()) peers.send_all(k.bytes, Clock::now() + 20s);
    peers.wait_taken(Clock::now() + 10s);
    std::this_thread::sleep_for(500ms);
    const Listings r = srvlist_runs(t.app().addr(), 1, k.wide ? 256 : servers().size(), 10);
    const long after = memory_of(t.app().pid()).hwm_kib;
    worst = std::max(worst, after);
    line += " " + std::string(k.name) + "_hwm_kib=" + std::to_string(before) + "->" + std::to_string(after) +
            (r.good == 1 ? "" : "(srvlist failed: " + r.failure.substr(0, 120) + ")");
  }
  line += " worst_hwm_mib=" + std::to_string(worst / 1024);
  // The log: peers that each get a line (a bad frame), reopened at once.
  {
    Target t(description(), {});
    constexpr int kSeconds = 5;
    const std::string log0 = t.app().log();
    const long lines0 = static_cast<long>(std::count(log0.begin(), log0.end(), '\n'));
    long reopened = 0;
    {
      Crowd flood(t.app().addr(),
                  CrowdPlan{200, support::frame_header(0x1234, wire::kVersion, 1, 0), {}, 0ms, false, 30s});
      std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
      reopened = flood.reopened();
    }
    t.app().stop();
    const std::string log = t.app().log();
    const long lines = static_cast<long>(std::count(log.begin(), log.end(), '\n')) - lines0;
    std::size_t suppressed = 0;
    for (auto at = log.find("suppressed"); at != std::string::npos; at = log.find("suppressed", at + 1)) ++suppressed;
    line += " log_flood_peers_closed=" + std::to_string(reopened) + " log_lines_in_" + std::to_string(kSeconds) +
            "s=" + std::to_string(lines) + " (limit 1000+100/s) suppressed_count_lines=" + std::to_string(suppressed);
  }
  std::printf("%s\n", line.c_str());
}

int usage() {
  std::fprintf(stderr,
               "usage: appsim_attack [--runs N] silent|nonreaders|keepalive|latejoin|kernelmem|hostile|all...\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 20;
  std::vector<std::string> which;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs") {
      if (++i >= argc) return usage();
      char *end = nullptr;
      const long v = std::strtol(argv[i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || v < 1 || v > kMaxRuns) {
        std::fprintf(stderr, "appsim_attack: --runs takes 1 to %d, not '%s'\n", kMaxRuns, argv[i]);
        return 2;
      }
      runs = static_cast<int>(v);
    } else if (a == "all") {
      which.insert(which.end(), {"silent", "nonreaders", "keepalive", "latejoin", "kernelmem", "hostile"});
    } else if (a == "silent" || a == "nonreaders" || a == "keepalive" || a == "latejoin" || a == "kernelmem" ||
               a == "hostile") {
      which.push_back(a);
    } else {
      std::fprintf(stderr, "appsim_attack: unknown scenario '%s'\n", argv[i]);
      return usage();
    }
  }
  if (which.empty()) return usage();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  const long fds = raise_fd_limit();
  if (fds < 2200) {
    std::fprintf(stderr, "appsim_attack: %ld descriptors at most; the scenarios need 2200\n", fds);
    return 2;
  }
  if (access(kPrlimit, X_OK) != 0) {
    std::fprintf(stderr, "appsim_attack: %s is not installed\n", kPrlimit);
    return 2;
  }
  try {
    for (const std::string &w : which) {
      if (w == "silent") silent(runs);
      if (w == "nonreaders") nonreaders(runs);
      if (w == "keepalive") keepalive(runs);
      if (w == "latejoin") latejoin(runs);
      if (w == "kernelmem") kernelmem();
      if (w == "hostile") hostile();
      std::fflush(stdout);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "appsim_attack: %s\n", e.what());
    return 2;
  }
  return 0;
}
