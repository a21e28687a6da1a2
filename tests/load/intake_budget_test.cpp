// Peers that announce big frames and send most of them must not grow
// appsim by what they announce: a header is held against what its type
// may carry before a byte of its payload is read, and what partly read
// frames hold together has one budget.  A good client is served meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <ostream>

#include "frame_header.h"
#include "load_support.h"
#include "proc.h"

namespace {

using namespace load;

constexpr std::size_t kPeers = 500;
const std::string kPassword = "intake-secret";

// The largest payload a client can put in a JOIN: four names, the flags
// and the data, each with its length.
constexpr std::uint32_t kLargestJoin = 4 * (2 + wire::kMaxName) + 4 + 4 + wire::kMaxJoinData;

struct Crowd {
  const char *name;
  bool joined;      // the peers join before they start their frame
  wire::Type type;  // of the frame each peer announces
  std::uint32_t announced;
  // Pieces of appsim's log: why it let go of the crowd, then of the one it
  // closed to let the good client in (none when nobody had to go).
  const char *refused;
  const char *gave_way;
  // Whether a joined client then sends a CALL of the largest payload,
  // which must be answered, not refused for want of room.
  bool big_call = false;
};

void PrintTo(const Crowd &c, std::ostream *os) { *os << c.name; }

class IntakeBudget : public ::testing::TestWithParam<Crowd> {};

// Each peer sends its header and all of the payload but the last byte, so
// that no frame is ever complete and appsim holds whatever it took in.
TEST_P(IntakeBudget, NeitherGrowsAppsimNorBlocksAGoodClient) {
  const Crowd &crowd = GetParam();
  ASSERT_GE(raise_fd_limit(), static_cast<long>(kPeers + 100));
  support::TempFile desc(description());
  const RealFrees frees;  // appsim's peak is the figure under test
  support::Appsim app(desc.path(), {}, kPassword);
  const Memory before = memory_of(app.pid());
  ASSERT_GT(before.hwm_kib, 0) << "no VmHWM in /proc/" << app.pid() << "/status";

  const auto deadline = Clock::now() + 120s;
  Peers crowd_peers(app.addr(), kPeers, deadline);
  if (crowd.joined) {
    ASSERT_EQ(crowd_peers.send_all(join_frame(kPassword, "crowd"), deadline), 0u);
    for (const auto &f : crowd_peers.read_frames(deadline)) {
      ASSERT_TRUE(f) << "a crowd peer got no JOIN_REPLY";
      std::string why;
      ASSERT_EQ(join_status(*f, why), 0) << why;
    }
  }
  std::vector<unsigned char> frame = support::frame_header(crowd.type, crowd.announced);
  frame.resize(wire::kHeaderSize + crowd.announced - 1, 0x55);
  // appsim may close a peer before all of its bytes are in.
  crowd_peers.send_all(frame, deadline);
  // The figure is what appsim took in, not what still waits in its socket.
  EXPECT_TRUE(crowd_peers.wait_taken(Clock::now() + 30s)) << "appsim left bytes of the crowd unread";

  if (crowd.big_call) {
    const auto block = Clock::now() + 30s;
    Peers caller(app.addr(), 1, block);
    std::string why;
    ASSERT_TRUE(join_one(caller, kPassword, "caller", block, why)) << "the caller: " << why;
    wire::Call big;
    big.service = "NOSUCHSVC";
    big.buftype = wire::kBuftypeFml32;
    big.buffer.assign(wire::kMaxPayload - 64, 0x5a);
    const auto frame_bytes = wire::encode(big);
    ASSERT_FALSE(frame_bytes.empty());
    ASSERT_EQ(caller.send_all(frame_bytes, block), 0u) << "appsim closed the caller during its CALL";
    const auto reply = caller.read_frames(block)[0];
    ASSERT_TRUE(reply) << "no REPLY to the largest CALL beside the crowd";
    EXPECT_EQ(reply->header.type, wire::Type::REPLY);
  }

  const auto start = Clock::now();
  const support::Result r = support::run({support::bin("srvlist"), "admin", "good", kPassword, "ops"},
                                         {"WSNADDR=" + app.addr(), "WSBLOCKTIME=10"}, 30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, listing());
  EXPECT_EQ(r.err, "");
  EXPECT_LT(took, 10s) << "the good client waited behind the crowd";

  const Memory after = memory_of(app.pid());
  std::cout << "appsim beside " << kPeers << " peers (" << crowd.name << "): VmHWM " << before.hwm_kib << " -> "
            << after.hwm_kib << " KiB (+" << (after.hwm_kib - before.hwm_kib) / 1024 << " MiB); srvlist served in "
            << took.count() << " ms\n";
  EXPECT_LT(after.hwm_kib - before.hwm_kib, 40L * 1024) << "the crowd grew appsim's peak by 40 MiB or more";
  EXPECT_EQ(app.stop(), 0);
  // One line per connection at most, whatever the crowd sent.
  const std::string log = app.log();
  EXPECT_LE(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), 2 * kPeers + 20) << log.substr(0, 2000);
  EXPECT_NE(log.find(crowd.refused), std::string::npos) << log.substr(0, 2000);
  if (*crowd.gave_way != '\0') {
    EXPECT_NE(log.find(crowd.gave_way), std::string::npos) << log.substr(0, 2000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, IntakeBudget,
    ::testing::Values(Crowd{"unjoined_join_of_1mib", false, wire::Type::JOIN, wire::kMaxPayload,
                            "bad frame: JOIN: payload of 1048576 bytes exceeds the limit of 65676", ""},
                      Crowd{"unjoined_call_of_1mib", false, wire::Type::CALL, wire::kMaxPayload,
                            "CALL before a successful JOIN", ""},
                      // Each is a JOIN a client may send; together they pass the share of
                      // connections that have not joined, and the rest of the budget is
                      // left to the good client's frames, even a CALL of the largest
                      // payload.
                      Crowd{"unjoined_largest_join", false, wire::Type::JOIN, kLargestJoin,
                            "JOIN of 65676 bytes would take partly read frames of connections not yet joined "
                            "past their limit of 4194304 bytes",
                            ""},
                      Crowd{"unjoined_largest_join_beside_the_largest_call", false, wire::Type::JOIN, kLargestJoin,
                            "JOIN of 65676 bytes would take partly read frames of connections not yet joined "
                            "past their limit of 4194304 bytes",
                            "", true},
                      // Sixteen fill the budget: the good client's JOIN makes one give way.
                      Crowd{"joined_call_of_1mib", true, wire::Type::CALL, wire::kMaxPayload,
                            "CALL of 1048576 bytes would take partly read frames past their limit",
                            "partly read frame of 1048576 bytes gives way to a JOIN of "}),
    [](const auto &info) { return std::string(info.param.name); });

// A connection that has sent one large frame and is idle since holds no
// more than one that never did: the buffer of the frame goes with it.
TEST(FrameBuffers, IdleConnectionsDoNotKeepTheBufferOfTheirLargestFrame) {
  constexpr std::size_t kClients = 100;
  ASSERT_GE(raise_fd_limit(), static_cast<long>(kClients + 100));
  support::TempFile desc(description());
  const RealFrees frees;  // appsim's peak is the figure under test
  support::Appsim app(desc.path(), {}, kPassword);
  const Memory before = memory_of(app.pid());
  ASSERT_GT(before.hwm_kib, 0);
  wire::Call big;
  big.service = "NOSUCHSVC";
  big.buftype = wire::kBuftypeFml32;
  big.buffer.assign(1000 * 1024, 0x5a);
  std::vector<unsigned char> bytes = join_frame(kPassword, "idle");
  const auto call = wire::encode(big);
  bytes.insert(bytes.end(), call.begin(), call.end());
  // One at a time, each answered before the next: no budget is tried here.
  std::vector<std::unique_ptr<Peers>> idle;
  for (std::size_t i = 0; i < kClients; ++i) {
    const auto until = Clock::now() + 10s;
    idle.push_back(std::make_unique<Peers>(app.addr(), 1, until));
    ASSERT_EQ(idle.back()->send_all(bytes, until), 0u) << "client " << i;
    const auto joined = idle.back()->read_frames(until)[0];
    const auto answer = idle.back()->read_frames(until)[0];
    ASSERT_TRUE(joined && answer) << "client " << i << ": " << app.log().substr(0, 2000);
    ASSERT_EQ(answer->header.type, wire::Type::REPLY) << "client " << i;
  }
  const Memory after = memory_of(app.pid());
  std::cout << "appsim beside " << kClients << " idle clients that each sent a CALL of 1000 KiB: VmHWM "
            << before.hwm_kib << " -> " << after.hwm_kib << " KiB, VmRSS " << after.rss_kib << " KiB\n";
  EXPECT_LT(after.hwm_kib - before.hwm_kib, 32L * 1024) << "idle connections grew appsim's peak by 32 MiB or more";
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
