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
#include "log_rate.h"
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

// The rate limit on its own, in simulated time: each row a script of
// records offered at given times, and what came out of each step.
using appsim::LogRate;
using appsim::Ms;
using appsim::Rate;

constexpr std::int64_t kAtExit = -1;  // as offered: the log's last counts

struct Step {
  Ms at;
  Rate rate;
  std::int64_t offered;     // records, or kAtExit
  std::int64_t passed;      // of them, let through
  std::string counts = {};  // the counts said meanwhile, in order
  bool full = false;        // the queue has no room for a count
};

struct RateCase {
  const char *what;
  LogRate::Figures figures;
  std::vector<Step> steps;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.what; }

// A count as "N", what it counts taken from its text.
std::string count_said(const std::string &line) {
  const char *p = line.c_str();
  char *end = nullptr;
  const long n = std::strtol(p, &end, 10);
  return end != p && line.find(" log lines suppressed: ") != std::string::npos ? std::to_string(n) : "?" + line;
}

class RateLimit : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateLimit, LetsThroughAndCountsAsItsRulesSay) {
  LogRate rate(GetParam().figures);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step &step = GetParam().steps[i];
    std::string said;
    const LogRate::Say say = [&](const std::string &line) {
      if (step.full) return false;
      said += (said.empty() ? "" : " ") + count_said(line);
      return true;
    };
    std::int64_t passed = 0;
    if (step.offered == kAtExit) rate.say_all(say, step.at);
    for (std::int64_t n = 0; n < step.offered; ++n) passed += rate.pass(step.rate, step.at, say);
    EXPECT_EQ(passed, step.passed) << "step " << i << " at " << step.at << " ms";
    EXPECT_EQ(said, step.counts) << "step " << i << " at " << step.at << " ms";
  }
}

constexpr Rate kLimited = Rate::limited, kClient = Rate::client, kExempt = Rate::exempt;
// Small figures: a token back every 500 ms.
constexpr LogRate::Figures kSmall{3, 2};
// The program's own: a token back every kTick ms.
constexpr LogRate::Figures kOwn{limits::kLogBurst, limits::kLogLinesPerSecond};
constexpr Ms kTick = 1000 / limits::kLogLinesPerSecond;
static_assert(kTick * limits::kLogLinesPerSecond == 1000, "the rows below take a whole number of ms a token");

INSTANTIATE_TEST_SUITE_P(
    Cases, RateLimit,
    ::testing::Values(
        // Exactly the burst goes through, the next is suppressed; a
        // token is back at exactly 1/rate s, not a ms before.
        RateCase{"edge", kSmall, {{0, kLimited, 4, 3}, {499, kLimited, 1, 0}, {500, kLimited, 2, 1, "2"}}},
        RateCase{"edge_of_the_programs_figures",
                 kOwn,
                 {{0, kLimited, limits::kLogBurst + 1, limits::kLogBurst},
                  {kTick - 1, kLimited, 1, 0},
                  {kTick, kLimited, 2, 1, "2"}}},
        // Refilled at the rate, up to the burst and no further.
        RateCase{"refill",
                 kSmall,
                 {{0, kLimited, 3, 3},
                  {1000, kLimited, 3, 2, ""},
                  {2000, kLimited, 3, 2, "1"},
                  {60000, kLimited, 4, 3, "1"}}},
        // While a flood lasts its count goes out with a record let
        // through, a second after the last one and not a ms before.
        RateCase{"count_once_a_second",
                 {1, 1000},
                 {{0, kLimited, 2, 1}, {1, kLimited, 2, 1, "1"}, {1000, kLimited, 2, 1}, {1001, kLimited, 1, 1, "2"}}},
        // Outside the limit: let through when no token is left, taking
        // none, and with the count before it whatever its time.
        RateCase{"exempt",
                 {1, 1},
                 {{0, kExempt, 5, 5},
                  {0, kLimited, 2, 1},
                  {0, kExempt, 2, 2, "1"},
                  {1, kLimited, 1, 0},
                  {2, kExempt, 1, 1, "1"}}},
        // A joined client's acts are under the limit too.
        RateCase{"client", kSmall, {{0, kClient, 3, 3}, {0, kLimited, 1, 0}, {0, kClient, 1, 0}}},
        // At exit the count goes out whatever its time; nothing to count
        // says nothing.
        RateCase{"at_exit",
                 kSmall,
                 {{0, kLimited, 5, 3},
                  {500, kLimited, 1, 1, "2"},
                  {500, kLimited, 2, 0},
                  {501, kLimited, kAtExit, 0, "2"},
                  {502, kLimited, kAtExit, 0}}},
        // A count the queue has no room for goes on counting.
        RateCase{"count_refused",
                 kSmall,
                 {{0, kLimited, 4, 3}, {500, kLimited, 2, 1, "", true}, {3000, kLimited, 1, 1, "2"}}}),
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
