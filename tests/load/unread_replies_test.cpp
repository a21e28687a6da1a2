// A peer that keeps calling and never reads its replies must cost appsim
// no more than the replies already on their way: appsim stops taking in
// frames from a connection whose last reply has not left yet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "load_support.h"
#include "proc.h"

namespace {

using namespace load;

const std::string kPassword = "greedy-secret";
constexpr std::size_t kGreedy = 50;
constexpr std::size_t kCallsEach = 100;

TEST(UnreadReplies, PeersThatPipelineCallsAndNeverReadCannotGrowAppsim) {
  ASSERT_GE(raise_fd_limit(), static_cast<long>(kGreedy + 100));
  // About 200 KB a reply, so that each greedy peer asks for far more than
  // the socket buffers between it and appsim can hold.
  std::string big;
  for (int i = 0; i < 1500; ++i) big += std::to_string(i) + " /u/app/bin/" + std::string(100, 'n') + " G ACTIVE SITE1\n";
  support::TempFile desc(big);
  const RealFrees frees;  // appsim's peak is the figure under test
  support::Appsim app(desc.path(), {"--idle-timeout", "2"}, kPassword);
  const Memory before = memory_of(app.pid());
  ASSERT_GT(before.hwm_kib, 0);

  const auto deadline = Clock::now() + 60s;
  Peers greedy(app.addr(), kGreedy, deadline);
  ASSERT_EQ(greedy.send_all(join_frame(kPassword, "greedy"), deadline), 0u);
  for (const auto &f : greedy.read_frames(deadline)) {
    ASSERT_TRUE(f);
    std::string why;
    ASSERT_EQ(join_status(*f, why), 0) << why;
  }
  ASSERT_GE(open_fds(app.pid()), kGreedy);
  const std::size_t idle_fds = open_fds(app.pid()) - kGreedy;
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
  const Memory after = memory_of(app.pid());
  std::cout << "appsim memory: at start VmHWM " << before.hwm_kib << " KiB; after " << kGreedy
            << " peers that never read VmHWM " << after.hwm_kib << " KiB\n";
  EXPECT_LT(after.hwm_kib - before.hwm_kib, 64L * 1024) << "unread replies grew appsim's peak by 64 MiB or more";
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
