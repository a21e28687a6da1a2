// Connections that hold appsim's descriptors must not lock a client out
// when appsim has none left, nor those that hold every place under its
// connection cap: room is made for the newcomer through the spare
// descriptor or by the cap, and the client, which joins at once and then
// calls, is served.  Who gives way to whom is admission_test.cpp's rows;
// here, what needs the kernel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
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
  void start(int nofile, const std::string &idle_seconds, CrowdPlan plan, std::vector<std::string> args = {}) {
    ASSERT_GE(raise_fd_limit(), static_cast<long>(plan.n + 100));
    nofile_ = nofile;
    const std::string n = std::to_string(nofile);
    args.insert(args.begin(), {"--idle-timeout", idle_seconds});
    app_ = std::make_unique<support::Appsim>(desc_.path(), args, kPassword,
                                             std::vector<std::string>{kPrlimit, "--nofile=" + n + ":" + n, "--"});
    at_rest_ = support::open_fds(app_->pid());
    crowd_ = std::make_unique<Crowd>(app_->addr(), std::move(plan));
    ASSERT_TRUE(full()) << "appsim holds " << support::open_fds(app_->pid()) << " descriptors of " << nofile << ": "
                        << app_->log().substr(0, 2000);
  }
  // Whether appsim holds all its descriptors, or does within 10 s.
  bool full() const {
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms))
      if (support::open_fds(app_->pid()) >= static_cast<std::size_t>(nofile_)) return true;
    return false;
  }
  // srvlist run `tries` times beside the crowd, each once the crowd holds
  // every descriptor again, each expected to list the servers and say
  // nothing else.
  Listings serve(int tries, int block_seconds, const std::string &crowd) {
    const Listings l = run_srvlist(
        app_->addr(), kPassword, tries, block_seconds,
        [](const support::Result &r) { return r.status == 0 && r.out == listing() && r.err.empty(); },
        [this] { EXPECT_TRUE(full()) << "the crowd did not come back"; });
    std::cout << "srvlist served " << l.good << " times in " << tries << " beside " << crowd << " ("
              << crowd_->reopened() << " reopened); each in";
    for (const auto t : l.took) std::cout << " " << t.count();
    std::cout << " ms\n";
    return l;
  }

  support::TempFile desc_{description()};
  int nofile_ = 0;
  std::size_t at_rest_ = 0;  // appsim's descriptors before the crowd
  std::unique_ptr<support::Appsim> app_;
  std::unique_ptr<Crowd> crowd_;
};

// Every descriptor held by connections that have not joined and do not
// come back: a client is taken through the spare descriptor, and the
// oldest of them gives way (its grace set to nothing, and the time to join
// left long, so that nothing else makes room meanwhile).
TEST_F(ShortOfDescriptors, ClientIsTakenThroughTheSpareDescriptorAndTheOldestSilentGivesWay) {
  ASSERT_NO_FATAL_FAILURE(
      start(32, "3600", CrowdPlan{.n = 40, .for_at_most = 60s, .reopen_after = 60000ms},
            {"--limit", "join-grace-ms=0", "--limit", "short-join-ms=3600000", "--limit", "join-seconds=3600"}));
  const Listings l = serve(1, 5, "40 silent connections at 32 descriptors");
  EXPECT_EQ(l.good, 1) << l.failure;
  EXPECT_EQ(app_->stop(), 0);
  const std::string log = app_->log();
  EXPECT_NE(log.find("out of file descriptors: making room for newcomers\n"), std::string::npos) << log.substr(0, 2000);
}

// A crowd larger than appsim's descriptors that does not come back once
// closed: the surplus is refused, or the oldest that has not joined gives
// way; once the crowd has gone appsim has all its descriptors back and
// serves again, and the episode is logged when it starts and when it
// ends, not for every peer refused in between.
TEST_F(ShortOfDescriptors, RefusesTheSurplusOfACrowdAndRecoversOnceItHasGone) {
  ASSERT_NO_FATAL_FAILURE(start(16, "5", CrowdPlan{.n = 24, .for_at_most = 60s, .reopen_after = 60000ms}));
  ASSERT_GT(at_rest_, 0u);
  for (const auto until = Clock::now() + 10s;
       app_->log().find("out of file descriptors") == std::string::npos && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(app_->log().find("out of file descriptors"), std::string::npos) << app_->log();
  // Until appsim has seen the crowd go, a newcomer may still find it
  // full and be refused like the surplus: wait for its descriptors back.
  crowd_.reset();
  for (const auto until = Clock::now() + 10s; support::open_fds(app_->pid()) > at_rest_ && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(support::open_fds(app_->pid()), at_rest_) << app_->log();
  const support::Result r = support::run({support::bin("srvlist"), "admin", "after", kPassword, "ops"},
                                         {"WSNADDR=" + app_->addr(), "WSBLOCKTIME=5"}, 30s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(app_->stop(), 0);
  const std::string log = app_->log();
  const std::string again = "room for newcomers again; ";
  const auto at = log.find(again);
  ASSERT_NE(at, std::string::npos) << log;
  char *end = nullptr;
  const long refused = std::strtol(log.c_str() + at + again.size(), &end, 10);
  const std::string between = " refused and ";
  ASSERT_EQ(std::string(end, between.size()), between) << log;
  const long closed = std::strtol(end + between.size(), &end, 10);
  EXPECT_GT(refused + closed, 0) << log;
  EXPECT_EQ(std::string(end).rfind(" closed to make room meanwhile\n", 0), 0u) << log;
  EXPECT_EQ(log.find("out of file descriptors"), log.rfind("out of file descriptors")) << log;
}

// The connection cap as appsim's command line sets it, with the kernel's
// queues: srvlist is served beside connections that never join and hold
// every place, the oldest of them giving way, and the episode is logged
// when it begins and when it ends.
TEST(ConnectionCap, AClientIsServedBesideSilentConnectionsHoldingEveryPlace) {
  support::TempFile app(description());
  support::Appsim sim(app.path(),
                      {"--limit", "connections=4", "--limit", "join-grace-ms=0", "--limit", "join-seconds=60",
                       "--limit", "short-join-ms=3600000"},
                      kPassword);
  const std::vector<std::string> srvlist{support::bin("srvlist"), "admin", "capped", kPassword, "ops"};
  const std::vector<std::string> env{"WSNADDR=" + sim.addr(), "WSBLOCKTIME=5"};
  const std::size_t at_rest = support::open_fds(sim.pid());
  // Each with a byte of a frame: the kernel hands a connection that has
  // sent nothing to appsim only later (appsim(1), ADMISSION).
  Peers silent(sim.addr(), 4, Clock::now() + 10s);
  ASSERT_EQ(silent.send_all({wire::kMagic >> 8}, Clock::now() + 5s), 0u);
  for (const auto until = Clock::now() + 5s; support::open_fds(sim.pid()) < at_rest + 4 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(support::open_fds(sim.pid()), at_rest + 4);

  const support::Result r = support::run(srvlist, env, 10s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing());
  EXPECT_EQ(r.err, "");
  // The oldest that never joined makes room (the others stay: appsim
  // closes four connections at its stop).
  EXPECT_TRUE(silent.wait_closed(Clock::now() + 2s)[0]);
  // Below the cap again, the next newcomer finds room.
  Peers next(sim.addr(), 1, Clock::now() + 10s);
  std::string why;
  EXPECT_TRUE(join_one(next, kPassword, "next", Clock::now() + 10s, why)) << why;
  EXPECT_EQ(sim.stop(), 0);
  const std::string log = std::regex_replace(sim.log(), std::regex(R"(127\.0\.0\.1:[0-9]+)"), "PEER");
  EXPECT_EQ(log, "appsim: listening on //PEER with " + std::to_string(servers().size()) +
                     " servers\n"
                     "appsim: at the limit of 4 connections: making room for newcomers\n"
                     "appsim: join user=admin client=capped from PEER\n"
                     "appsim: call .TMIB GET T_SERVER -> " +
                     std::to_string(servers().size()) +
                     " servers (user=admin client=capped)\n"
                     "appsim: leave user=admin client=capped\n"
                     "appsim: room for newcomers again; 0 refused and 1 closed to make room meanwhile\n"
                     "appsim: join user=load client=next from PEER\n"
                     "appsim: stopping: closing 4 connections\n");
}

}  // namespace
