// A peer that keeps calling and never reads its replies must cost appsim
// no more than the reply already on its way: appsim stops taking in
// frames from a connection whose last reply has not left yet.  (That no
// frame is read meanwhile, and the kernel buffers' caps, are shown on one
// connection in tests/appsim/loop_test.cpp, BackPressure.)
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "load_support.h"
#include "proc.h"

namespace {

using namespace load;

const std::string kPassword = "greedy-secret";
constexpr std::size_t kCallsEach = 100;

// Greedy peers, each asking for far more than the socket buffers between
// it and appsim can hold: replies that fit in the kernel's send buffer,
// and replies of several times that, of which appsim holds what has not
// gone out.
struct GreedyCase {
  const char *name;
  std::size_t peers;
  std::size_t name_width;  // of each server's executable: the reply's size
  long max_growth_kib;     // what appsim's peak may grow by
};

void PrintTo(const GreedyCase &c, std::ostream *os) { *os << c.name; }

class Greedy : public ::testing::TestWithParam<GreedyCase> {};

TEST_P(Greedy, PeersThatPipelineCallsAndNeverReadAreDroppedAndCannotGrowAppsim) {
  const GreedyCase &gc = GetParam();
  ASSERT_GE(raise_fd_limit(), static_cast<long>(gc.peers + 100));
  std::string big;
  for (int i = 0; i < 1500; ++i)
    big += std::to_string(i) + " /u/app/bin/" + std::string(gc.name_width, 'n') + " G ACTIVE SITE1\n";
  support::TempFile desc(big);
  const RealFrees frees;  // appsim's peak is the figure under test
  support::Appsim app(desc.path(), {"--idle-timeout", "2"}, kPassword);
  const auto deadline = Clock::now() + 60s;
  const std::size_t idle_fds = open_fds(app.pid());
  {
    // One reply read in full first, so that whatever appsim keeps across
    // calls is in the figure before the greedy peers come.
    Peers first(app.addr(), 1, deadline);
    std::string why;
    ASSERT_TRUE(join_one(first, kPassword, "first", deadline, why)) << why;
    const auto rows = list_one(first, deadline, why);
    ASSERT_TRUE(rows) << why;
    ASSERT_EQ(rows->size(), 1500u);
  }
  const Memory before = memory_of(app.pid());
  ASSERT_GT(before.hwm_kib, 0);

  Peers greedy(app.addr(), gc.peers, deadline);
  ASSERT_EQ(greedy.send_all(join_frame(kPassword, "greedy"), deadline), 0u);
  for (const auto &f : greedy.read_frames(deadline)) {
    ASSERT_TRUE(f);
    std::string why;
    ASSERT_EQ(join_status(*f, why), 0) << why;
  }
  ASSERT_GE(open_fds(app.pid()), idle_fds + gc.peers);
  std::vector<unsigned char> calls;
  for (std::size_t i = 0; i < kCallsEach; ++i) {
    const auto c = tmib_call_frame();
    calls.insert(calls.end(), c.begin(), c.end());
  }
  // appsim may stop taking them in; what it has not taken is not waited for.
  greedy.send_all(calls, Clock::now() + 5s);
  // appsim lets go of every greedy peer at its idle timeout, without the
  // peers reading a byte.
  while (open_fds(app.pid()) > idle_fds && Clock::now() < deadline) usleep(20000);
  EXPECT_EQ(open_fds(app.pid()), idle_fds) << "appsim still holds greedy peers";
  {
    // And the next client is served.
    Peers next(app.addr(), 1, deadline);
    std::string why;
    EXPECT_TRUE(join_one(next, kPassword, "next", deadline, why)) << why;
  }
  const Memory after = memory_of(app.pid());
  std::cout << "appsim memory: VmHWM " << before.hwm_kib << " KiB after one reply read; after " << gc.peers
            << " peers that never read (" << gc.name << ") VmHWM " << after.hwm_kib << " KiB\n";
  EXPECT_LT(after.hwm_kib - before.hwm_kib, gc.max_growth_kib)
      << "unread replies grew appsim's peak from " << before.hwm_kib << " KiB to " << after.hwm_kib << " KiB";
  EXPECT_EQ(app.stop(), 0);
  const std::string log = app.log();
  std::size_t dropped = 0;
  for (auto at = log.find(": not reading its replies\n"); at != std::string::npos;
       at = log.find(": not reading its replies\n", at + 1))
    ++dropped;
  EXPECT_EQ(dropped, gc.peers) << log.substr(0, 4000);
}

// Replies of about 200 KB, which the kernel takes whole, and of about
// 800 KB, of which appsim holds the rest: well under one reply each.
INSTANTIATE_TEST_SUITE_P(Cases, Greedy,
                         ::testing::Values(GreedyCase{"fifty_of_200_kb", 50, 100, 16L * 1024},
                                           GreedyCase{"four_of_800_kb", 4, 500, 8L * 1024}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
