// A peer repeating what appsim logs must not make the log grow without
// bound where stderr takes everything (a regular file, as support::Appsim
// gives it): past a burst, records pass at a steady rate, the rest are
// counted, and every record keeps to its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>

#include "appsim_limits.h"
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

}  // namespace
