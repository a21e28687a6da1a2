// appsim's loop where the process itself is short of something: a log
// that nobody reads, no descriptors left, or no round without work.  In
// each it must keep serving (or at least stay idle) and stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "appsim_limits.h"
#include "atmi.h"
#include "loop.h"
#include "loopback.h"
#include "proc.h"
#include "raw_client.h"

namespace {

using appsim_test::join_frame;
using appsim_test::RawClient;
using appsim_test::take_frame;
using appsim_test::tmib_call;
using appsim_test::tmib_call_frame;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kPassword[] = "pw-loop-4Tq";
const char kApp[] =
    "20 /u/app/bin/billsrv BILLGRP ACTIVE SITE2\n"
    "-1 /u/app/bin/ordsrv ORDGRP INACTIVE SITE1\n"
    "7 /u/app/bin/stocksrv STOCKGRP RESTARTING SITE2\n";
const char kPrlimit[] = "/usr/bin/prlimit";

// The sanitizers' runtime opens descriptors of its own (a pipe to probe
// memory), which the tightest limits leave no room for.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User plus system CPU time of a process, in seconds (fields 14 and 15 of
// /proc/PID/stat, after the parenthesized command name).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t count_lines(const std::string &s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

std::size_t count_of(const std::string &s, const std::string &what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// SIGTERM, and how long appsim takes to be gone.
double stop_seconds(support::Appsim &sim, int &status) {
  const auto t = Clock::now();
  status = sim.stop();
  return seconds_since(t);
}

// A pipe for appsim's stderr that the test reads only when it chooses.
// The write end goes to appsim through a shell that puts it on descriptor
// 2; the pipe is shrunk to one page so that little fills it.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
  }
  ~StderrPipe() {
    if (write_ >= 0) ::close(write_);
    ::close(read_);
  }
  std::vector<int> pass() const { return {write_}; }
  std::vector<std::string> launcher() const {
    const std::string w = std::to_string(write_);
    return {"/bin/sh", "-c", "exec 2>&" + w + " " + w + ">&-; exec \"$@\"", "sh"};
  }
  void close_write_end() {
    ::close(write_);
    write_ = -1;
  }
  // Reads what is there now and what comes within timeout, until done
  // says it has enough or the pipe ends.
  template <class Done> bool read_until(std::string &into, std::chrono::milliseconds timeout, Done done) {
    const auto until = Clock::now() + timeout;
    char buf[65536];
    while (!done(into)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n == 0) return done(into);
      if (n > 0) into.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

TEST(StuckLog, ConnectionsGoOnBeingServedAndTheDroppedLinesAreCounted) {
  support::TempFile app(kApp);
  StderrPipe err;
  support::Appsim sim(app.path(), {}, kPassword, err.launcher(), err.pass());
  err.close_write_end();
  // Nobody reads the pipe: one record for each of these refused joins
  // (long, with names of control bytes) fills it, then appsim's queue,
  // within the rate limit's burst, and the rest must be dropped, not
  // waited for.
  constexpr int kCycles = 2000;
  const std::string name(wire::kMaxName, '\x01');
  for (int i = 0; i < kCycles; ++i) {
    RawClient c(sim.addr());
    ASSERT_TRUE(c.join("not-the-password", name, name));
  }
  const auto t = Clock::now();
  {
    RawClient c(sim.addr());
    auto j = c.join(kPassword, "late", "client");
    ASSERT_TRUE(j) << "not served while its log is stuck";
    ASSERT_EQ(j->status, 0);
    auto r = c.call(tmib_call("GET", "T_SERVER"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    ASSERT_TRUE(c.send_bytes(wire::encode(wire::Leave{})));
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_LT(seconds_since(t), 5.0);

  // Once the pipe is read, the queue goes out and then the count; the
  // records past the rate limit are counted on a line of their own when
  // logging resumes, at the latest with the stop.
  std::string log;
  ASSERT_TRUE(err.read_until(log, 20s, [](const std::string &s) {
    return s.find(" log lines dropped: stderr was not taking them\n") != std::string::npos;
  })) << log.substr(0, 2000);
  int status = -1;
  EXPECT_LT(stop_seconds(sim, status), 3.0);
  EXPECT_EQ(status, 0);
  // The rest, to the end of the pipe.
  err.read_until(log, 10s, [](const std::string &) { return false; });
  const auto at = log.find(" log lines dropped: stderr was not taking them\n");
  const auto start = log.rfind("appsim: ", at);
  ASSERT_NE(start, std::string::npos);
  const long dropped = std::stol(log.substr(start + 8, at - start - 8));
  EXPECT_GT(dropped, 0);
  std::string written = log.substr(0, start) + log.substr(log.find('\n', at) + 1);
  long suppressed = 0;
  for (std::size_t s = written.find(" log lines suppressed: more than "); s != std::string::npos;
       s = written.find(" log lines suppressed: more than ")) {
    const auto line = written.rfind("appsim: ", s);
    suppressed += std::stol(written.substr(line + 8, s - line - 8));
    written.erase(line, written.find('\n', s) + 1 - line);
  }
  // Every record is either in the pipe, whole, or counted: the address
  // line, one per refused join, the late client's join, call and leave,
  // and the stop.
  EXPECT_EQ(count_lines(written) + static_cast<std::size_t>(dropped + suppressed), 1u + kCycles + 3u + 1u)
      << written.substr(0, 300);
  EXPECT_EQ(count_of(written, "appsim: "), count_lines(written)) << "a record cut or merged";
  EXPECT_EQ(written.rfind("appsim: listening on ", 0), 0u) << written.substr(0, 200);
  // The last record still goes out at exit.
  EXPECT_NE(written.find("appsim: stopping: closing 0 connections\n"), std::string::npos)
      << log.substr(log.size() > 300 ? log.size() - 300 : 0);
}

struct ShortageCase {
  const char *what;
  const char *nofile;   // the limit prlimit sets
  int clients;          // connections made and kept open
  bool join;            // whether each joins before the next connects
  const char *message;  // the line that starts the episode
  bool tightest;        // too tight for a sanitized appsim to start
};

void PrintTo(const ShortageCase &c, std::ostream *os) { *os << c.what; }

class DescriptorShortage : public ::testing::TestWithParam<ShortageCase> {};

// Out of descriptors with peers waiting, appsim must neither spin nor log
// on every round, and SIGTERM still stops it.
TEST_P(DescriptorShortage, StaysIdleLogsOnceAndStops) {
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is not installed";
  if (GetParam().tightest && kSanitized) GTEST_SKIP() << "no room for the sanitizers' own descriptors";
  support::TempFile app(kApp);
  support::Appsim sim(app.path(), {}, kPassword, {kPrlimit, std::string("--nofile=") + GetParam().nofile, "--"});
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < GetParam().clients; ++i) {
    waiting.push_back(std::make_unique<RawClient>(sim.addr()));
    if (GetParam().join) waiting.back()->join(kPassword);  // refused, past the limit
  }
  auto until = Clock::now() + 10s;
  while (sim.log().find(GetParam().message) == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(sim.log().find(GetParam().message), std::string::npos) << sim.log().substr(0, 2000);

  const double cpu_before = cpu_seconds(sim.pid());
  const std::size_t log_before = sim.log().size();
  const auto t = Clock::now();
  std::this_thread::sleep_for(2s);
  const double cpu = cpu_seconds(sim.pid()) - cpu_before;
  const double spent = seconds_since(t);
  const std::string log = sim.log();
  EXPECT_LT(cpu, 0.5) << "CPU seconds in " << spent << " s";
  EXPECT_EQ(log.size(), log_before) << log.substr(log_before, 2000);
  EXPECT_EQ(count_of(log, "out of file descriptors"), 1u) << log.substr(0, 2000);
  // Besides the joins of a crowd that joined.
  EXPECT_LE(count_lines(log) - count_of(log, "appsim: join user="), 3u) << log.substr(0, 2000);

  int status = -1;
  EXPECT_LT(stop_seconds(sim, status), 3.0);
  EXPECT_EQ(status, 0) << sim.log().substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorShortage,
    ::testing::Values(
        // Not even the spare descriptor: nothing to refuse a peer with.
        ShortageCase{"no_spare", "5:5", 1, false, "out of file descriptors: not accepting connections for now", true},
        // The spare takes the surplus of a crowd that has joined, and
        // closes it: none of the crowd is idle long enough to give way.
        ShortageCase{"joined_crowd", "16:16", 24, true, "out of file descriptors: making room for newcomers", false},
        // A crowd that has not: the oldest of it gives way to the newcomers
        // (or, accepted in the same round, cannot, and they are refused).
        ShortageCase{"crowd", "16:16", 24, false, "out of file descriptors: making room for newcomers", false}),
    [](const auto &info) { return std::string(info.param.what); });

// What appsim was started with must not leak into what it serves: a
// standard descriptor left closed would go to its first socket (and its
// log then into a connection), an inherited one would count against its
// limit and keep a pipe's writer alive.
TEST(Descriptors, OnlyWhatAppsimOpensAndTheStandardThreeOnDevNullWhenClosed) {
  support::TempFile app(kApp);
  const struct {
    const char *what, *script;
    int fd;                // a descriptor to look at in appsim
    const char *expected;  // what it must be ("" for closed)
  } cases[] = {
      {"stderr closed", "exec 2>&-; exec \"$@\"", 2, "/dev/null"},
      {"a descriptor inherited", "exec 7</dev/null; exec \"$@\"", 7, ""},
  };
  for (const auto &c : cases) {
    support::Appsim sim(app.path(), {}, kPassword, {"/bin/sh", "-c", c.script, "sh"});
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(sim.pid()) + "/fd/" + std::to_string(c.fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    EXPECT_EQ(n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n)), c.expected) << c.what;
    RawClient client(sim.addr());
    auto j = client.join(kPassword);
    ASSERT_TRUE(j) << c.what;
    EXPECT_EQ(j->status, 0) << c.what;
    auto r = client.call(tmib_call("GET", "T_SERVER"));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 0) << c.what;
    EXPECT_EQ(sim.stop(), 0) << c.what;
  }
}

// Peers that stream big calls without a pause keep events ready on every
// round, so epoll_pwait never sleeps, which is where the stop signals used
// to be let in.
TEST(Stop, SigtermEndsAppsimWhileEventsAreReadyOnEveryRound) {
  support::TempFile app(kApp);
  support::Appsim sim(app.path(), {}, kPassword);
  constexpr int kStreamers = 4;
  wire::Call call;
  call.service = "NOSUCHSVC";
  call.buftype = wire::kBuftypeFml32;
  call.buffer.assign(256u << 10, 0x5a);
  const auto frame = wire::encode(call);
  ASSERT_FALSE(frame.empty());

  std::atomic<long> replies{0};
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::thread> threads;
  const auto deadline = Clock::now() + 30s;
  for (int i = 0; i < kStreamers; ++i) {
    clients.push_back(std::make_unique<RawClient>(sim.addr()));
    ASSERT_EQ(clients.back()->join(kPassword)->status, 0);
    RawClient *c = clients.back().get();
    threads.emplace_back([c, &frame, deadline] {
      while (Clock::now() < deadline && c->send_bytes(frame)) {
      }
    });
    threads.emplace_back([c, &replies, deadline] {
      while (Clock::now() < deadline && c->read_frame(5s)) ++replies;
    });
  }
  for (auto until = Clock::now() + 10s; replies < 100 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_GE(replies.load(), 100) << "the load never got going";

  int status = -1;
  const double took = stop_seconds(sim, status);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(status, 0);
  // appsim gone, its connections are closed and the threads end.
  for (auto &c : clients) ::shutdown(c->fd(), SHUT_RDWR);
  for (auto &t : threads) t.join();
}

// ---------------------------------------------------------------------
// Back-pressure, in this process on a loopback TCP connection: a joined
// peer that pipelines calls and never reads has no further frame read
// while a reply of its is out, nor is the loop woken for it meanwhile (it
// stops watching the socket for reading); the accepted socket's kernel
// buffers stay at their caps; once the peer reads, every call is answered.
// Counted in loop turns and events, not in time.
TEST(BackPressure, NoFrameIsReadNorReadinessReportedWhileAReplyIsOut) {
  appsim::ServerConfig c;
  c.password = kPassword;
  c.limits.idle_seconds = 3600;
  c.limits.join_seconds = 3600;
  c.limits.send_buffer = c.limits.receive_buffer = 8192;
  for (int i = 0; i < 10; ++i) c.servers.push_back({i + 1, "/u/app/bin/" + std::string(1000, 'n'), "G", "ACTIVE", "S"});
  appsim::Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);

  // A loopback connection whose connecting end has small buffers.
  support::LoopbackPair pair;
  std::string why;
  ASSERT_TRUE(support::loopback_pair(pair, why, SOCK_NONBLOCK | SOCK_CLOEXEC, 4096)) << why;
  const int peer = pair.peer, served = pair.served;
  ASSERT_TRUE(loop.adopt(served, "tcp-peer"));
  ::fcntl(peer, F_SETFL, O_NONBLOCK);
  for (const char *opt : {"send", "receive"}) {
    int v = 0;
    socklen_t vl = sizeof v;
    ASSERT_EQ(::getsockopt(served, SOL_SOCKET, opt[0] == 's' ? SO_SNDBUF : SO_RCVBUF, &v, &vl), 0);
    EXPECT_EQ(v, 2 * 8192) << opt << " buffer of the accepted socket";  // the kernel doubles it
  }

  std::vector<unsigned char> out = join_frame(kPassword, "admin", "pressed");
  constexpr int kCalls = 2000;
  const auto one = tmib_call_frame();
  for (int i = 0; i < kCalls; ++i) out.insert(out.end(), one.begin(), one.end());
  std::size_t sent = 0;
  auto send_some = [&] {
    const ssize_t n = sent < out.size() ? ::send(peer, out.data() + sent, out.size() - sent, MSG_NOSIGNAL) : -1;
    if (n > 0) sent += static_cast<std::size_t>(n);
    return n > 0;
  };
  // Until the peer can send no more and a turn finds nothing to do.
  bool settled = false;
  for (int i = 0; i < 100000 && !settled; ++i) {
    const bool more = send_some();
    const auto before = loop.events_seen();
    ASSERT_EQ(loop.turn(0), 0);
    settled = !more && loop.events_seen() == before;
  }
  ASSERT_TRUE(settled);
  ASSERT_LT(sent, out.size()) << "the kernel took every call: nothing held back";
  const auto quiet = loop.events_seen();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(loop.turn(0), 0);
  EXPECT_LE(loop.events_seen() - quiet, 2u) << "the loop is woken for a connection it does not read";

  // The peer reads: every call is answered.
  std::vector<unsigned char> in;
  int frames = 0;
  unsigned char buf[65536];
  for (const auto until = Clock::now() + 20s; frames < kCalls + 1 && Clock::now() < until;) {
    send_some();
    for (ssize_t n; (n = ::recv(peer, buf, sizeof buf, 0)) > 0;) in.insert(in.end(), buf, buf + n);
    std::string why;
    while (take_frame(in, why)) ++frames;
    ASSERT_EQ(why, "");
    ASSERT_EQ(loop.turn(1), 0);
  }
  EXPECT_EQ(frames, kCalls + 1) << "calls left unanswered once the peer read";
  ::close(peer);
}

}  // namespace
