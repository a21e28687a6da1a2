// A peer that keeps calling and never reads its replies must cost appsim
// no more than the replies already on their way: appsim stops taking in
// frames from a connection whose last reply has not left yet.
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

// A blocking connection with a receive buffer as small as the kernel
// allows, so that next to nothing of a reply leaves appsim for it.
int tiny_reader(const std::string &addr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int small = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_whole(int fd, const std::vector<unsigned char> &b) {
  for (std::size_t off = 0; off < b.size();) {
    const ssize_t w = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

// The JOIN_REPLY's status, read byte by byte from a blocking socket.
std::optional<std::int32_t> joined(int fd) {
  Frame f;
  std::vector<unsigned char> head(wire::kHeaderSize);
  for (std::size_t off = 0; off < head.size();) {
    const ssize_t r = recv(fd, head.data() + off, head.size() - off, 0);
    if (r <= 0) return std::nullopt;
    off += static_cast<std::size_t>(r);
  }
  std::string why;
  if (!wire::parse_header(head.data(), f.header, why)) return std::nullopt;
  f.payload.resize(f.header.length);
  for (std::size_t off = 0; off < f.payload.size();) {
    const ssize_t r = recv(fd, f.payload.data() + off, f.payload.size() - off, 0);
    if (r <= 0) return std::nullopt;
    off += static_cast<std::size_t>(r);
  }
  return join_status(f, why);
}

// Replies of nearly a MiB for a hundred peers that never read: one each
// is what appsim holds at most without a budget, the kernel's send buffers
// besides.  With it, what they hold together is bounded, and a client that
// reads is served.
TEST(UnreadReplies, ReplyBytesWaitingHaveOneBudgetAndAReadingClientIsServed) {
  constexpr std::size_t kPeers = 100;
  ASSERT_GE(raise_fd_limit(), static_cast<long>(kPeers + 100));
  // As many servers as srvlist holds, each with fields near the
  // description's cap (srvlist cuts them, and warns).
  constexpr int kServers = 240;
  std::string big;
  for (int i = 0; i < kServers; ++i)
    big += std::to_string(i) + " /u/app/bin/" + std::string(990, 'n') + " " + std::string(1000, 'G') + " " +
           std::string(1000, 'A') + " " + std::string(1000, 'S') + "\n";
  support::TempFile desc(big);
  const RealFrees frees;  // appsim's peak is the figure under test
  support::Appsim app(desc.path(), {}, kPassword);
  const Memory before = memory_of(app.pid());
  ASSERT_GT(before.hwm_kib, 0);
  const long tcp_before = tcp_kernel_kib();

  std::vector<int> peers;
  const auto call = tmib_call_frame();
  for (std::size_t i = 0; i < kPeers; ++i) {
    const int fd = tiny_reader(app.addr());
    ASSERT_GE(fd, 0) << "connect " << i;
    peers.push_back(fd);
    ASSERT_TRUE(send_whole(fd, join_frame(kPassword, "greedy")));
    ASSERT_EQ(joined(fd), 0) << "peer " << i;
    // Two calls: appsim answers the first and waits for it to go out
    // before it reads the second.
    ASSERT_TRUE(send_whole(fd, call));
    ASSERT_TRUE(send_whole(fd, call));
  }
  // Until appsim has answered all of them (or let them go).
  const auto deadline = Clock::now() + 30s;
  auto log_count = [&](const std::string &what) {
    const std::string log = app.log();
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  const std::string answered = "call .TMIB GET T_SERVER -> " + std::to_string(kServers) + " servers";
  while (log_count(answered) < kPeers && Clock::now() < deadline) usleep(20000);
  EXPECT_GE(log_count(answered), kPeers);

  const auto start = Clock::now();
  const support::Result r = support::run({support::bin("srvlist"), "admin", "good", kPassword, "ops"},
                                         {"WSNADDR=" + app.addr(), "WSBLOCKTIME=10"}, 30s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kServers);
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err.substr(0, 2000);

  const Memory after = memory_of(app.pid());
  const long tcp_after = tcp_kernel_kib();
  std::cout << "appsim beside " << kPeers << " peers that never read replies of about 970 KB: VmHWM " << before.hwm_kib
            << " -> " << after.hwm_kib << " KiB (+" << (after.hwm_kib - before.hwm_kib) / 1024
            << " MiB); kernel TCP memory " << tcp_before << " -> " << tcp_after << " KiB; srvlist served in "
            << took.count() << " ms\n";
  // The budget, the reply being built and sent, and what the frees leave.
  EXPECT_LT(after.hwm_kib - before.hwm_kib, 48L * 1024) << "unread replies grew appsim's peak by 48 MiB or more";
  EXPECT_EQ(app.stop(), 0);
  for (const int fd : peers) close(fd);
  EXPECT_GT(log_count(": replies waiting to go out at their limit of 33554432 bytes\n"), 0u)
      << app.log().substr(0, 2000);
}

std::vector<unsigned char> join_and_calls(std::size_t calls) {
  std::vector<unsigned char> b = join_frame(kPassword, "greedy");
  const auto c = tmib_call_frame();
  for (std::size_t i = 0; i < calls; ++i) b.insert(b.end(), c.begin(), c.end());
  return b;
}

// appsim's send queues on its port once they have stopped growing for
// half a second (at most 20 s).
Queues settled_send_queues(const std::string &addr) {
  Queues q = tcp_queues(port_of(addr), true);
  for (const auto until = Clock::now() + 20s; Clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    const Queues now = tcp_queues(port_of(addr), true);
    if (now.send_q == q.send_q && now.sockets == q.sockets) return now;
    q = now;
  }
  return q;
}

// Peers that call for replies of a MB, read nothing and come back as soon
// as they are closed hold the reply budget all the time: the client that
// reads its reply is the one making progress, and a non-reader gives way
// to it, not it to them.
TEST(UnreadReplies, ReaderIsServedBesideNonReadersOfMegabyteRepliesThatComeBack) {
  constexpr std::size_t kCrowd = 150;
  constexpr int kServers = 256;
  constexpr int kTries = 10;
  ASSERT_GE(raise_fd_limit(), static_cast<long>(kCrowd + 100));
  support::TempFile desc(wide_fields(kServers, 1000));
  support::Appsim app(desc.path(), {}, kPassword);
  Crowd crowd(app.addr(), CrowdPlan{kCrowd, join_and_calls(2), {}, 0ms, false, 120s});
  for (const auto until = Clock::now() + 10s; crowd.greeted() < static_cast<long>(kCrowd) && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(crowd.greeted(), static_cast<long>(kCrowd) / 2);
  // Until the crowd's replies fill what they can.
  std::this_thread::sleep_for(1s);
  const Listings l = run_srvlist(app.addr(), kPassword, kTries, 10, [](const support::Result &r) {
    return r.status == 0 && std::count(r.out.begin(), r.out.end(), '\n') == kServers;
  });
  std::cout << "srvlist served " << l.good << " times in " << kTries << " beside " << kCrowd
            << " non-readers of replies of about 1 MB (" << crowd.reopened() << " reopened); median "
            << l.median().count() << " ms\n";
  EXPECT_EQ(l.good, kTries) << l.failure;
  EXPECT_EQ(app.stop(), 0);
}

// A reply that has left appsim but waits in the kernel for a peer that
// does not read still holds back that peer's next call: what a peer that
// pipelines small calls costs the kernel on appsim's side is a small part
// of a socket buffer, not the buffer full of replies.
TEST(UnreadReplies, PipelinedCallsWaitWhileTheReplyBeforeThemIsStillInTheKernel) {
  constexpr std::size_t kPeers = 20;
  constexpr std::size_t kCalls = 1000;
  ASSERT_GE(raise_fd_limit(), static_cast<long>(kPeers + 100));
  support::TempFile desc(description());
  support::Appsim app(desc.path(), {}, kPassword);
  const auto deadline = Clock::now() + 30s;
  Peers greedy(app.addr(), kPeers, deadline);
  // 60 KB of calls each, which the kernel takes whole; replies of about
  // 600 bytes, together several times what the peer's buffer holds.
  ASSERT_EQ(greedy.send_all(join_and_calls(kCalls), deadline), 0u);
  const Queues q = settled_send_queues(app.addr());
  std::cout << "appsim's send queue beside " << kPeers << " peers of " << kCalls
            << " pipelined calls that never read: " << q.send_q / std::max(q.sockets, 1L) << " bytes on average, "
            << q.max_send_q << " at most, on " << q.sockets << " sockets\n";
  EXPECT_EQ(q.sockets, static_cast<long>(kPeers)) << app.log().substr(0, 2000);
  // Today's socket buffer holds 512 KiB, and replies to calls taken in
  // while earlier ones wait in it would fill it.
  EXPECT_LT(q.max_send_q, 128L * 1024) << "a peer that does not read had its calls answered into the kernel";
  EXPECT_EQ(app.stop(), 0);
}

// The kernel grows the send buffer of a socket whose peer does not read
// to megabytes; appsim holds it to its cap, 256 KiB (the kernel doubles
// it), whatever the reply.
TEST(UnreadReplies, SendBufferOfANonReaderStaysAtItsCap) {
  support::TempFile desc(wide_fields(256, 1000));
  support::Appsim app(desc.path(), {}, kPassword);
  const int fd = tiny_reader(app.addr());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_whole(fd, join_and_calls(3)));
  const Queues q = settled_send_queues(app.addr());
  std::cout << "appsim's send queue to one peer that does not read replies of about 1 MB: " << q.max_send_q
            << " bytes\n";
  ASSERT_EQ(q.sockets, 1);
  EXPECT_GT(q.max_send_q, 64L * 1024) << "the peer took replies in after all";
  EXPECT_LE(q.max_send_q, 512L * 1024);
  close(fd);
  EXPECT_EQ(app.stop(), 0);
}

}  // namespace
