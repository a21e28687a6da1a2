// appsim's log: it never waits for a stderr that does not take its
// records, and a peer repeating what appsim logs must not make it grow
// without bound where stderr takes everything (a regular file, as
// support::Appsim gives it): past a burst, records pass at a steady rate,
// the rest are counted, and every record keeps to its length.  A joined
// client's acts have a budget of their own, which no flood of the other
// records reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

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
using appsim::Rate;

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

// A crowd that never joins: each a wrong password, as fast as appsim
// answers them.
void refused_joins(const std::string &addr, const Done &done) {
  for (const auto until = Clock::now() + kFloodAtMost; Clock::now() < until && !done();)
    for (int i = 0; i < 100; ++i) {
      RawClient c(addr);
      ASSERT_TRUE(c.join("not-the-password", "guess", "crowd"));
    }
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
  Rate budget;  // the budget it floods
};

void PrintTo(const FloodCase &c, std::ostream *os) { *os << c.what; }

// What one budget let through in a run, and what it said it suppressed.
struct Spent {
  std::int64_t burst, per_second;
  std::string counted;  // the end of its count's line
  std::size_t records = 0, counts = 0;
  long suppressed = 0;
};

// A client that joins, calls and leaves once the flood has filled the log
// to its limit, while it goes on.
void join_call_leave(support::Appsim &sim) {
  for (const auto until = Clock::now() + kFloodAtMost;
       Clock::now() < until && sim.log().find(" log lines suppressed: ") == std::string::npos;)
    std::this_thread::sleep_for(10ms);
  RawClient c(sim.addr());
  auto j = c.join(kPassword, "late", "joiner");
  EXPECT_TRUE(j && j->status == 0);
  auto r = c.call(tmib_call("GET", "T_SERVER"));
  EXPECT_TRUE(r && r->status == 0);
  EXPECT_TRUE(c.send_bytes(wire::encode(wire::Leave{})));
  EXPECT_TRUE(c.closed_by_peer());
}

class LogFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(LogFlood, LogStaysWithinItsRateAndSaysWhatItSuppressed) {
  support::TempFile app(kApp);
  const auto start = Clock::now();
  std::string log;
  {
    support::Appsim sim(app.path(), {}, kPassword);
    // Beside a flood of the other budget, a client's acts all reach the
    // log, however full the limit is.
    const bool spares_client = GetParam().budget == Rate::limited;
    std::atomic<bool> client_done = !spares_client;
    std::thread client;
    if (spares_client)
      client = std::thread([&] {
        join_call_leave(sim);
        client_done = true;
      });
    GetParam().flood(sim.addr(),
                     [&] { return client_done && sim.log().find(" log lines suppressed: ") != std::string::npos; });
    client_done = true;
    if (client.joinable()) client.join();
    if (HasFatalFailure()) return;
    EXPECT_EQ(sim.stop(), 0);
    log = sim.log();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  std::cout << GetParam().what << ": " << log.size() << " bytes, " << lines << " lines of log in " << elapsed << " s\n";

  // Each budget against its burst and its rate over the whole run; the
  // start and the stop are outside both.
  Spent other{limits::kLogBurst, limits::kLogLinesPerSecond, " a second of refusals, closes and other events"};
  Spent client{limits::kLogClientBurst, limits::kLogClientLinesPerSecond,
               " a second of joined clients' joins, calls and leaves"};
  std::istringstream in(log);
  std::string line;
  std::size_t longest = 0;
  const auto starts = [&](const char *s) { return line.rfind(s, 0) == 0; };
  const auto ends = [&](const std::string &s) {
    return line.size() > s.size() && line.compare(line.size() - s.size(), s.size(), s) == 0;
  };
  while (std::getline(in, line)) {
    longest = std::max(longest, line.size() + 1);
    ASSERT_TRUE(starts("appsim: ")) << line;
    if (line.find(" log lines suppressed: more than ") != std::string::npos) {
      Spent &b = ends(client.counted) ? client : other;
      EXPECT_TRUE(ends(b.counted)) << "a count that does not say its budget: " << line;
      ++b.counts;
      b.suppressed += std::strtol(line.c_str() + 8, nullptr, 10);
    } else if (starts("appsim: join user=") || starts("appsim: call ") || starts("appsim: leave ")) {
      ++client.records;
    } else if (!starts("appsim: listening on ") && !starts("appsim: stopping: ")) {
      ++other.records;
    }
  }
  EXPECT_LE(longest, limits::kLogRecordBytes);
  for (const Spent *b : {&other, &client}) {
    EXPECT_LE(static_cast<double>(b->records), static_cast<double>(b->burst) + b->per_second * elapsed + 1)
        << "more records than the limit lets through" << b->counted;
    EXPECT_LE(static_cast<double>(b->counts), elapsed + 2)
        << "the count goes out more than once a second" << b->counted;
  }
  const Spent &flooded = GetParam().budget == Rate::client ? client : other;
  EXPECT_GT(flooded.counts, 0u) << "no count of the suppressed lines:\n"
                                << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_GT(flooded.suppressed, 0);
  if (GetParam().budget == Rate::limited) {
    EXPECT_NE(log.find("appsim: join user=late client=joiner from "), std::string::npos);
    EXPECT_NE(log.find(" servers (user=late client=joiner)\n"), std::string::npos);
    EXPECT_NE(log.find("appsim: leave user=late client=joiner\n"), std::string::npos);
  }
  EXPECT_NE(log.find("appsim: listening on "), std::string::npos);
  EXPECT_NE(log.find("appsim: stopping: closing "), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogFlood,
                         ::testing::Values(FloodCase{"connect_and_close", connect_and_close, Rate::limited},
                                           FloodCase{"refused_joins", refused_joins, Rate::limited},
                                           FloodCase{"calls_with_long_names", call_with_long_names, Rate::client}),
                         [](const auto &info) { return std::string(info.param.what); });

// The rate limit on its own, in simulated time: each row a script of
// records offered at given times, and what came out of each step.
using appsim::LogRate;
using appsim::Ms;

constexpr std::int64_t kAtExit = -1;  // as offered: the log's last counts

struct Step {
  Ms at;
  Rate rate;
  std::int64_t offered;     // records, or kAtExit
  std::int64_t passed;      // of them, let through
  std::string counts = {};  // the counts said meanwhile, in order
  bool full = false;        // the queue has no room for a count
};

struct Figures {
  LogRate::Figures other, client;
};

struct RateCase {
  const char *what;
  std::optional<Figures> figures;  // none: the program's own
  std::vector<Step> steps;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.what; }

// A count as "other N" or "client N", the budget taken from its text.
std::string count_said(const std::string &line) {
  const char *p = line.c_str();
  char *end = nullptr;
  const long n = std::strtol(p, &end, 10);
  const bool count = end != p && line.find(" log lines suppressed: ") != std::string::npos;
  const bool client = line.find("of joined clients' joins, calls and leaves") != std::string::npos;
  const bool other = line.find("of refusals, closes and other events") != std::string::npos;
  if (!count || client == other) return "?" + line;
  return (client ? "client " : "other ") + std::to_string(n);
}

class RateLimit : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateLimit, LetsThroughAndCountsAsItsRulesSay) {
  const auto &f = GetParam().figures;
  LogRate rate = f ? LogRate(f->other, f->client) : LogRate();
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
// Small figures, different for each budget: a token back every 500 ms
// for the others, every 250 ms for the clients.
constexpr Figures kSmall{{3, 2}, {2, 4}};
// The program's own, a token back every kTick (kClientTick) ms.
constexpr std::nullopt_t kOwn = std::nullopt;
constexpr Ms kTick = 1000 / limits::kLogLinesPerSecond, kClientTick = 1000 / limits::kLogClientLinesPerSecond;
static_assert(kTick * limits::kLogLinesPerSecond == 1000 && kClientTick * limits::kLogClientLinesPerSecond == 1000,
              "the rows below take a whole number of ms a token");

INSTANTIATE_TEST_SUITE_P(
    Cases, RateLimit,
    ::testing::Values(
        // Exactly the burst goes through, the next is suppressed; a
        // token is back at exactly 1/rate s, not a ms before.
        RateCase{"edge", kSmall, {{0, kLimited, 4, 3}, {499, kLimited, 1, 0}, {500, kLimited, 2, 1, "other 2"}}},
        RateCase{"edge_of_the_clients",
                 kSmall,
                 {{0, kClient, 3, 2}, {249, kClient, 1, 0}, {250, kClient, 2, 1, "client 2"}}},
        RateCase{"edge_of_the_programs_figures",
                 kOwn,
                 {{0, kLimited, limits::kLogBurst + 1, limits::kLogBurst},
                  {kTick - 1, kLimited, 1, 0},
                  {kTick, kLimited, 2, 1, "other 2"},
                  {kTick, kClient, limits::kLogClientBurst + 1, limits::kLogClientBurst},
                  {kTick + kClientTick - 1, kClient, 1, 0},
                  {kTick + kClientTick, kClient, 2, 1, "client 2"}}},
        // Refilled at the rate, up to the burst and no further.
        RateCase{"refill",
                 kSmall,
                 {{0, kLimited, 3, 3},
                  {1000, kLimited, 3, 2, ""},
                  {2000, kLimited, 3, 2, "other 1"},
                  {60000, kLimited, 4, 3, "other 1"},
                  {60000, kClient, 2, 2},
                  {120000, kClient, 3, 2, "other 1"},
                  {120500, kClient, 3, 2, "client 1"}}},
        // While a flood lasts its count goes out with a record let
        // through, a second after the last one and not a ms before, each
        // budget's on its own.
        RateCase{"count_once_a_second",
                 Figures{{1, 1000}, {1, 1000}},
                 {{0, kLimited, 2, 1},
                  {1, kLimited, 2, 1, "other 1"},
                  {500, kClient, 2, 1},
                  {501, kClient, 2, 1, "client 1"},
                  {1000, kLimited, 2, 1},
                  {1001, kLimited, 1, 1, "other 2"},
                  {1500, kClient, 1, 1},
                  {1501, kClient, 1, 1, "client 1"}}},
        // Outside both budgets: let through when no token is left,
        // taking none, and with the counts before it whatever their time.
        RateCase{"exempt",
                 Figures{{1, 1}, {1, 1}},
                 {{0, kExempt, 5, 5},
                  {0, kLimited, 2, 1},
                  {0, kClient, 3, 1, "other 1"},
                  {0, kExempt, 2, 2, "client 2"},
                  {1, kLimited, 1, 0},
                  {2, kExempt, 1, 1, "other 1"}}},
        // A flood of either budget takes no token of the other, and the
        // count of one goes out with a record of the other.
        RateCase{"budgets_apart",
                 kSmall,
                 {{0, kLimited, 10, 3},
                  {0, kClient, 3, 2, "other 7"},
                  {100, kClient, 10, 0},
                  {100, kLimited, 1, 0},
                  {500, kLimited, 1, 1, "client 11"},
                  {500, kClient, 1, 1}}},
        RateCase{"programs_budgets_apart",
                 kOwn,
                 {{0, kLimited, 2 * limits::kLogBurst, limits::kLogBurst},
                  {0, kClient, limits::kLogClientBurst, limits::kLogClientBurst, "other 1000"}}},
        // At exit every count goes out whatever its time; nothing to
        // count says nothing.
        RateCase{"at_exit",
                 kSmall,
                 {{0, kLimited, 5, 3},
                  {0, kClient, 3, 2, "other 2"},
                  {500, kLimited, 2, 1, "client 1"},
                  {501, kLimited, kAtExit, 0, "other 1"},
                  {502, kLimited, kAtExit, 0}}},
        // A count the queue has no room for goes on counting.
        RateCase{"count_refused",
                 kSmall,
                 {{0, kLimited, 4, 3}, {500, kLimited, 2, 1, "", true}, {3000, kLimited, 1, 1, "other 2"}}}),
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
