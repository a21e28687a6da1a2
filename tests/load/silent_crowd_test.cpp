// Connections that never send a byte, reopened as soon as appsim closes
// them, must not lock a client out when appsim has no descriptor left:
// the oldest of those that have not joined gives way to the newcomer, and
// the client, which joins at once, is served.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <thread>

#include "load_support.h"
#include "proc.h"

namespace {

using namespace load;

const std::string kPassword = "silent-secret";
const char kPrlimit[] = "/usr/bin/prlimit";

// appsim under a limit of descriptors, and a crowd that holds them all.
class ShortOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is not installed";
  }
  // Starts appsim with nofile descriptors and the idle time given, then
  // the crowd; returns once the crowd holds every descriptor appsim may
  // have (a test failure when it does not within 10 s).
  void start(int nofile, const std::string &idle_seconds, CrowdPlan plan) {
    ASSERT_GE(raise_fd_limit(), static_cast<long>(plan.n + 100));
    const std::string n = std::to_string(nofile);
    app_ = std::make_unique<support::Appsim>(desc_.path(), std::vector<std::string>{"--idle-timeout", idle_seconds},
                                             kPassword,
                                             std::vector<std::string>{kPrlimit, "--nofile=" + n + ":" + n, "--"});
    crowd_ = std::make_unique<Crowd>(app_->addr(), std::move(plan));
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (support::open_fds(app_->pid()) >= static_cast<std::size_t>(nofile)) return;
    FAIL() << "appsim holds " << support::open_fds(app_->pid()) << " descriptors of " << nofile << ": "
           << app_->log().substr(0, 2000);
  }
  // srvlist run `tries` times beside the crowd, each expected to list the
  // servers and say nothing else.
  Listings serve(int tries, int block_seconds, const std::string &crowd) {
    const Listings l = run_srvlist(app_->addr(), kPassword, tries, block_seconds, [](const support::Result &r) {
      return r.status == 0 && r.out == listing() && r.err.empty();
    });
    std::cout << "srvlist served " << l.good << " times in " << tries << " beside " << crowd << " ("
              << crowd_->reopened() << " reopened); each in";
    for (const auto t : l.took) std::cout << " " << t.count();
    std::cout << " ms\n";
    return l;
  }

  support::TempFile desc_{description()};
  std::unique_ptr<support::Appsim> app_;
  std::unique_ptr<Crowd> crowd_;
};

TEST_F(ShortOfDescriptors, ClientIsServedEveryTimeBesideConnectionsThatNeverJoin) {
  // More silent connections than appsim has descriptors.
  ASSERT_NO_FATAL_FAILURE(start(256, "5", CrowdPlan{300, {}, {}, 0ms, false, 60s}));
  const Listings l = serve(10, 5, "300 silent connections at 256 descriptors");
  // While the crowd is still there: its leaving is not what is looked at.
  EXPECT_EQ(app_->stop(), 0);
  EXPECT_EQ(l.good, 10) << l.failure;
  const std::string log = app_->log();
  // Thousands of connections closed to make room, but the shortage is
  // logged once an episode (at most one a client served), not once a peer.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 100) << log.substr(0, 2000);
  EXPECT_NE(log.find("out of file descriptors: closing the oldest connections not yet joined\n"), std::string::npos)
      << log.substr(0, 2000);
}

}  // namespace
