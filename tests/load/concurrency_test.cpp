// Many clients at once against one appsim: a thousand raw connections all
// joined before any of them calls, and two hundred srvlist processes
// started together.  Every answer must be whole and the same as a lone
// client's.
#include <gtest/gtest.h>

#include <algorithm>

#include "load_support.h"
#include "proc.h"

namespace {

using namespace load;

constexpr std::size_t kConnections = 1000;
constexpr std::size_t kProcesses = 200;
const std::string kPassword = "load-secret";

class ManyClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(raise_fd_limit(), static_cast<long>(kConnections + 100)) << "too few descriptors for the test";
  }
  support::TempFile desc_{description()};
  support::Appsim app_{desc_.path(), {}, kPassword};
};

// Joins every connection; true when every JOIN_REPLY says joined.
void join_all(Peers &peers, Clock::time_point deadline) {
  std::vector<std::vector<unsigned char>> joins;
  for (std::size_t i = 0; i < peers.size(); ++i) joins.push_back(join_frame(kPassword, "load-" + std::to_string(i)));
  ASSERT_EQ(peers.send(joins, deadline), 0u) << "JOINs not all sent";
  const auto replies = peers.read_frames(deadline);
  std::size_t joined = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    std::string why;
    const auto status = replies[i] ? join_status(*replies[i], why) : std::nullopt;
    if (status && *status == 0) {
      ++joined;
      continue;
    }
    ADD_FAILURE() << "connection " << i << " not joined: "
                  << (!replies[i] ? "no JOIN_REPLY"
                      : status    ? "status " + std::to_string(*status)
                                  : why);
  }
  ASSERT_EQ(joined, peers.size());
}

TEST_F(ManyClients, AThousandJoinedAtOnceEachGetTheWholeListing) {
  const auto deadline = Clock::now() + 120s;
  Peers peers(app_.addr(), kConnections, deadline);
  join_all(peers, deadline);
  if (HasFatalFailure()) return;
  // The barrier: every connection is joined and still open before the
  // first CALL goes out, so appsim serves them all at the same time.
  ASSERT_GE(open_fds(app_.pid()), kConnections);

  ASSERT_EQ(peers.send_all(tmib_call_frame(), deadline), 0u);
  const auto replies = peers.read_frames(deadline);
  std::size_t whole = 0;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_TRUE(replies[i]) << "connection " << i << " got no REPLY";
    std::string why;
    const auto rows = tmib_servers(*replies[i], why);
    ASSERT_TRUE(rows) << "connection " << i << ": " << why;
    ASSERT_EQ(rows->size(), servers().size()) << "connection " << i;
    for (std::size_t r = 0; r < rows->size(); ++r) {
      const Server &got = (*rows)[r], &want = servers()[r];
      EXPECT_EQ(got.srvid, want.srvid) << "connection " << i << " row " << r;
      EXPECT_EQ(got.name, want.name) << "connection " << i << " row " << r;
      EXPECT_EQ(got.group, want.group) << "connection " << i << " row " << r;
      EXPECT_EQ(got.state, want.state) << "connection " << i << " row " << r;
      EXPECT_EQ(got.lmid, want.lmid) << "connection " << i << " row " << r;
    }
    if (*rows == servers()) ++whole;
  }
  EXPECT_EQ(whole, kConnections);

  ASSERT_EQ(peers.send_all(leave_frame(), deadline), 0u);
  const auto closed = peers.wait_closed(deadline);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), static_cast<long>(kConnections))
      << "appsim keeps connections open after LEAVE";
  EXPECT_EQ(app_.stop(), 0) << app_.log();
}

// Stopped with a thousand connections joined and idle, appsim still ends
// cleanly and lets every one of them go.  (What they cost it in memory is
// a figure: bench/appsim_attack's hostile-memory scenario, joined_idle.)
TEST_F(ManyClients, AThousandIdleJoinedAreAllLetGoAtTheStop) {
  const auto deadline = Clock::now() + 120s;
  Peers peers(app_.addr(), kConnections, deadline);
  join_all(peers, deadline);
  if (HasFatalFailure()) return;
  ASSERT_GE(open_fds(app_.pid()), kConnections);
  EXPECT_EQ(app_.stop(), 0) << app_.log();
  const auto closed = peers.wait_closed(Clock::now() + 30s);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), static_cast<long>(kConnections));
}

TEST_F(ManyClients, TwoHundredSrvlistProcessesAtOncePrintTheSameListing) {
  const std::vector<std::string> argv = {support::bin("srvlist"), "admin", "load", kPassword, "ops"};
  const auto outcomes = run_all(std::vector<std::vector<std::string>>(kProcesses, argv),
                                {"WSNADDR=" + app_.addr(), "WSBLOCKTIME=60"}, Clock::now() + 120s);
  const std::string want = listing();
  std::size_t good = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const Outcome &o = outcomes[i];
    EXPECT_EQ(o.status, 0) << "srvlist " << i << ": " << o.err;
    EXPECT_EQ(o.out, want) << "srvlist " << i;
    EXPECT_EQ(o.err, "") << "srvlist " << i;
    if (o.status == 0 && o.out == want && o.err.empty()) ++good;
  }
  EXPECT_EQ(good, kProcesses);
  EXPECT_EQ(app_.stop(), 0) << app_.log();
}

}  // namespace
