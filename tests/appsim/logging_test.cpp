// appsim's log: it never waits for a stderr that does not take its
// records, and a peer repeating what appsim logs must not make it grow
// without bound where stderr takes everything (a regular file, as
// support::Appsim gives it): past a burst, records pass at a steady rate,
// the rest are counted, and every record keeps to its length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>

#include "appsim_limits.h"
#include "logging.h"
#include "proc.h"
#include "raw_client.h"

namespace {

using appsim_test::RawClient;
using appsim_test::tmib_call;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace limits = appsim::limits;

const char kPassword[] = "pw-flood-7Hn";
const char kApp[] = "20 /u/app/bin/billsrv BILLGRP ACTIVE SITE2\n";
// Each flood goes on until appsim has logged a count of suppressed lines
// (done), however long the machine takes to get there, 60 s at most.
constexpr auto kFloodAtMost = 60s;
using Done = std::function<bool()>;

// Connects and closes at once, as fast as appsim takes them.
void connect_and_close(const std::string &addr, const Done &done) {
  for (const auto until = Clock::now() + kFloodAtMost; Clock::now() < until && !done();)
    for (int i = 0; i < 100; ++i) RawClient c(addr);
}

// One joined peer pipelining calls whose log lines are as long as a peer
// can make them: names of control bytes, four times as long escaped.
void call_with_long_names(const std::string &addr, const Done &done) {
  RawClient c(addr);
  const std::string name(wire::kMaxName, '\x01');
  auto j = c.join(kPassword, name, name);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->status, 0);
  wire::Call unknown;
  unknown.service = std::string(wire::kMaxService, '\x01');
  const std::string value(limits::kMaxRequestValue, '\x01');
  const auto frames = {wire::encode(unknown), wire::encode(tmib_call(value, value))};
  for (const auto until = Clock::now() + kFloodAtMost; Clock::now() < until && !done();) {
    constexpr int kBatch = 32;
    for (int i = 0; i < kBatch; ++i)
      for (const auto &f : frames) ASSERT_TRUE(c.send_bytes(f));
    for (int i = 0; i < kBatch * 2; ++i) ASSERT_TRUE(c.read_frame(10s));
  }
}

struct FloodCase {
  const char *what;
  void (*flood)(const std::string &addr, const Done &done);
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.what; }

class LogFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LogFlood, LogStaysWithinItsRateAndSaysWhatItSuppressed) {
  support::TempFile app(kApp);
  const auto start = Clock::now();
  std::string log;
  {
    support::Appsim sim(app.path(), {}, kPassword);
    GetParam().flood(sim.addr(), [&] { return sim.log().find(" log lines suppressed: ") != std::string::npos; });
    if (HasFatalFailure()) return;
    EXPECT_EQ(sim.stop(), 0);
    log = sim.log();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The burst, the steady rate over the whole run, and the records outside
  // the limit: the start, the stop, and a count at most once a record.
  const double allowed = limits::kLogBurst + limits::kLogLinesPerSecond * elapsed;
  const auto lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  std::cout << GetParam().what << ": " << log.size() << " bytes, " << lines << " lines of log in " << elapsed << " s\n";
  EXPECT_LE(static_cast<double>(lines), 2 * allowed + 2) << log.substr(0, 2000);
  EXPECT_LE(static_cast<double>(log.size()), (2 * allowed + 2) * limits::kLogRecordBytes);

  std::istringstream in(log);
  std::string line;
  std::size_t counts = 0, longest = 0;
  long suppressed = 0;
  const std::string summary =
      " log lines suppressed: more than " + std::to_string(static_cast<long>(limits::kLogLinesPerSecond)) + " a second";
  while (std::getline(in, line)) {
    longest = std::max(longest, line.size() + 1);
    ASSERT_EQ(line.rfind("appsim: ", 0), 0u) << line;
    if (line.size() > summary.size() && line.compare(line.size() - summary.size(), summary.size(), summary) == 0) {
      ++counts;
      suppressed += std::strtol(line.c_str() + 8, nullptr, 10);
    }
  }
  EXPECT_LE(longest, limits::kLogRecordBytes);
  EXPECT_GT(counts, 0u) << "no count of the suppressed lines:\n"
                        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_GT(suppressed, 0);
  EXPECT_LE(static_cast<double>(lines - counts), allowed + 2) << "more records than the limit lets through";
  EXPECT_LE(static_cast<double>(counts), elapsed + 2) << "the count goes out more than once a second";
  EXPECT_NE(log.find("appsim: listening on "), std::string::npos);
  EXPECT_NE(log.find("appsim: stopping: closing "), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFlood,
                         ::testing::Values(FloodCase{"connect_and_close", connect_and_close},
                                           FloodCase{"calls_with_long_names", call_with_long_names}),
                         [](const auto &info) { return std::string(info.param.what); });

// The log module on its own, in a child process whose stderr is the
// writing end of something the test reads only once the child has logged
// far more than that end and the queue hold.  Each way of writing without
// waiting has a row: its own non-blocking description of a pipe, a pipe
// it cannot open again for want of a descriptor (poll first), a socket.
struct SinkCase {
  const char *what;
  bool socket;
  bool no_spare_descriptor;
};

void PrintTo(const SinkCase &c, std::ostream *os) { *os << c.what; }

class LogSink : public ::testing::TestWithParam<SinkCase> {};

TEST_P(LogSink, NeverWaitsKeepsRecordsWholeAndCountsWhatItDrops) {
  constexpr int kRecords = 20000;  // about 1 MB, past any pipe or socket buffer
  int ends[2];
  if (GetParam().socket) {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  } else {
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  }
  int sync[2];
  ASSERT_EQ(::pipe2(sync, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(ends[1], STDERR_FILENO);
    if (GetParam().no_spare_descriptor) {
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = 64;
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
      for (int i = 0; i < 64 && ::open("/dev/null", O_RDONLY) >= 0; ++i) {
      }
      if (::open("/dev/null", O_RDONLY) >= 0) ::_exit(3);  // the limit did not bite
    }
    // Outside the rate limit: what is under test is the queue.
    for (int i = 0; i < kRecords; ++i) appsim::log_line("record " + std::to_string(i), appsim::Rate::exempt);
    const bool dropped = appsim::log_dropped() > 0;
    if (::write(sync[1], "x", 1) != 1) ::_exit(4);
    appsim::log_drain(10s);
    ::_exit(dropped ? 0 : 5);
  }
  ::close(ends[1]);
  ::close(sync[1]);
  // Logging must be over at once, not when the test starts reading.
  pollfd p{sync[0], POLLIN, 0};
  const int ready = ::poll(&p, 1, 10000);
  ::close(sync[0]);
  std::string log;
  if (ready == 1) {
    char buf[65536];
    for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int ws = 0;
  if (ready != 1) ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  ASSERT_EQ(ready, 1) << "the child was still logging after 10 s: it waited for its stderr";
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "child status " << ws;

  // Whole records in order, one gap (where the queue was full, at the
  // end here since nothing reads until logging is over), and its count.
  std::istringstream lines(log);
  std::string line;
  long next = 0, dropped = -1, gap = 0;
  while (std::getline(lines, line)) {
    const std::string suffix = " log lines dropped: stderr was not taking them";
    if (line.size() > suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ASSERT_EQ(dropped, -1) << "a second count";
      dropped = std::stol(line.substr(8));
      continue;
    }
    ASSERT_EQ(line.rfind("appsim: record ", 0), 0u) << line;
    const long n = std::stol(line.substr(15));
    ASSERT_GE(n, next) << line;
    if (n > next) {
      ASSERT_EQ(gap, 0) << "a second gap at " << line;
      gap = n - next;
    }
    next = n + 1;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(dropped, gap > 0 ? gap : kRecords - next) << "the count is not the records missing";
  EXPECT_GT(next, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogSink,
                         ::testing::Values(SinkCase{"pipe", false, false},
                                           SinkCase{"pipe_no_spare_descriptor", false, true},
                                           SinkCase{"socket", true, false}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
