// Who gets a connection, who gets a byte of a budget, and who gives way,
// shown on a Loop driven in this process at a small scale: a cap of four
// connections, budgets of a few replies, and graces of nothing or of an
// hour wherever a case does not need a real wait, so that it does not
// hang on the machine's speed.  The peers are the other ends of socket
// pairs (of a loopback TCP connection where the kernel's queues matter),
// and the loop and the peers take turns in this one thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frame_header.h"
#include "logging.h"
#include "loop.h"
#include "proc.h"
#include "raw_client.h"
#include "wire.h"

namespace {

using appsim::Limits;
using appsim::Loop;
using appsim_test::Frame;
using appsim_test::RawClient;
using appsim_test::tmib_call;
using support::frame_header;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

const char kPassword[] = "pw-admit-3Kd";
constexpr int kHour = 3600 * 1000;

// A server of `servers` servers whose names are long, so that a reply is
// about servers KiB; nothing expires unless a case says so.
appsim::ServerConfig config(const Limits &limits, int servers = 3) {
  appsim::ServerConfig c;
  c.password = kPassword;
  for (int i = 0; i < servers; ++i)
    c.servers.push_back({i + 1, "/u/app/bin/" + std::string(1000, 'n'), "GRP", "ACTIVE", "SITE1"});
  c.idle_seconds = 3600;
  c.limits = limits;
  return c;
}

// Limits where nothing times out and nobody gives way for want of time.
Limits patient() {
  Limits l;
  l.join_seconds = 3600;
  l.join_grace_ms = l.idle_grace_ms = l.progress_ms = kHour;
  return l;
}

Bytes join_frame() { return wire::encode(wire::Join{"admin", "admission", kPassword, "", 0, {}}); }
Bytes call_frame() { return wire::encode(tmib_call("GET", "T_SERVER")); }

void run(Loop &loop, std::chrono::milliseconds d) {
  for (const auto until = Clock::now() + d; Clock::now() < until;) ASSERT_EQ(loop.turn(5), 0);
}

// The other end of a connection the loop serves.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  int fd() const { return fd_; }

  // All of b, the loop running while the socket is full.
  void send(Loop &loop, const Bytes &b) {
    std::size_t at = 0;
    for (const auto until = Clock::now() + 5s; at < b.size() && Clock::now() < until;) {
      const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n > 0)
        at += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN)
        break;
      else
        loop.turn(5);
    }
    ASSERT_EQ(at, b.size()) << "the loop did not take what was sent";
    run(loop, 20ms);
  }
  // At most max bytes, the loop running until they are there or 5 s.
  std::size_t read(Loop &loop, std::size_t max) {
    std::size_t got = 0;
    unsigned char buf[4096];
    for (const auto until = Clock::now() + 5s; got < max && Clock::now() < until;) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, max - got), 0);
      if (n == 0) break;
      if (n > 0) {
        in_.insert(in_.end(), buf, buf + n);
        got += static_cast<std::size_t>(n);
      } else {
        loop.turn(5);
      }
    }
    return got;
  }
  // What is there now, without running the loop.
  std::size_t read_now() {
    std::size_t got = 0;
    unsigned char buf[65536];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0; got += static_cast<std::size_t>(n))
      in_.insert(in_.end(), buf, buf + n);
    return got;
  }
  // The next whole frame, or nothing when the loop closed the connection
  // first or 5 s went by.
  std::optional<Frame> frame(Loop &loop) {
    auto have = [&](std::size_t n) { return in_.size() >= n || read(loop, n - in_.size()) > 0; };
    while (in_.size() < wire::kHeaderSize)
      if (!have(wire::kHeaderSize)) return std::nullopt;
    Frame f;
    std::string why;
    if (!wire::parse_header(in_.data(), f.header, why)) return std::nullopt;
    const std::size_t whole = wire::kHeaderSize + f.header.length;
    while (in_.size() < whole)
      if (!have(whole)) return std::nullopt;
    f.payload.assign(in_.begin() + wire::kHeaderSize, in_.begin() + static_cast<long>(whole));
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(whole));
    return f;
  }
  bool joined(Loop &loop) {
    auto f = frame(loop);
    wire::JoinReply r;
    std::string why;
    return f && f->header.type == wire::Type::JOIN_REPLY &&
           wire::decode(f->payload.data(), f->payload.size(), r, why) && r.status == 0;
  }
  void join(Loop &loop) {
    send(loop, join_frame());
    ASSERT_TRUE(joined(loop));
  }
  // Whether the loop has closed its end (what it sent before is read).
  bool closed() {
    read_now();
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }
  std::size_t buffered() const { return in_.size(); }

 private:
  int fd_;
  Bytes in_;
};

// A socket pair whose one end the loop takes as a newcomer, with first
// already sent on the other; the peer is null when the loop refused it.
std::unique_ptr<Peer> newcomer(Loop &loop, const Bytes &first = {}) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  if (!first.empty() && ::send(sv[1], first.data(), first.size(), 0) != static_cast<ssize_t>(first.size()))
    return nullptr;
  auto p = std::make_unique<Peer>(sv[1]);
  loop.adopt(sv[0], "peer" + std::to_string(sv[1]));
  return p;
}

// The size of a whole reply to call_frame() from a server of config c.
std::size_t reply_size(const appsim::ServerConfig &c) {
  Loop loop(c);
  if (loop.prepare(-1) != 0) return 0;
  auto p = newcomer(loop);
  p->join(loop);
  p->send(loop, call_frame());
  auto f = p->frame(loop);
  return f ? wire::kHeaderSize + f->payload.size() : 0;
}

// ---------------------------------------------------------------------
// No room for a newcomer: the connections held, oldest first, are "U"
// (not joined) or "J" (joined); the newcomer has its JOIN waiting, or has
// sent nothing.  Exactly one connection goes.

struct RoomCase {
  const char *what;
  const char *held;
  bool newcomer_joins;
  int join_grace_ms, idle_grace_ms, progress_ms;
  int gives_way;  // index into held, or 4 for the newcomer
};

void PrintTo(const RoomCase &c, std::ostream *os) { *os << c.what; }

class NoRoom : public ::testing::TestWithParam<RoomCase> {};

TEST_P(NoRoom, OneConnectionGivesWayInTheOrderOfThePolicy) {
  const RoomCase &rc = GetParam();
  Limits l = patient();
  l.max_connections = 4;
  l.join_grace_ms = rc.join_grace_ms;
  l.idle_grace_ms = rc.idle_grace_ms;
  l.progress_ms = rc.progress_ms;
  const auto c = config(l);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  std::vector<std::unique_ptr<Peer>> peers;
  for (const char *h = rc.held; *h; ++h) {
    peers.push_back(newcomer(loop));
    ASSERT_TRUE(peers.back());
    if (*h == 'J') peers.back()->join(loop);
  }
  run(loop, 20ms);
  ASSERT_EQ(loop.connections(), 4u);
  peers.push_back(newcomer(loop, rc.newcomer_joins ? join_frame() : Bytes{}));
  ASSERT_TRUE(peers.back());
  run(loop, 20ms);
  EXPECT_EQ(loop.connections(), 4u) << "not back within the cap";
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(peers[static_cast<std::size_t>(i)]->closed(), i == rc.gives_way) << "connection " << i;
  // A newcomer kept was joined on that first read; one refused when
  // nobody could give way was closed unread.
  if (rc.newcomer_joins) {
    EXPECT_EQ(peers[4]->buffered() > 0, rc.gives_way != 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoRoom,
    ::testing::Values(
        RoomCase{"unjoined_past_its_grace_gives_way_to_a_client", "JUUJ", true, 0, kHour, kHour, 1},
        RoomCase{"unjoined_past_its_grace_before_a_silent_newcomer", "UUUU", false, 0, kHour, kHour, 0},
        // Joined connections idle past their grace are closed as a busy
        // server closes idle keep-alive connections, for any newcomer: a
        // client whose JOIN comes a moment after it was taken in is served.
        RoomCase{"silent_newcomer_takes_the_place_of_the_joined_idle_longest", "JJJJ", false, 0, 0, 0, 0},
        RoomCase{"silent_newcomer_beside_joined_within_the_idle_grace_is_refused", "JJJJ", false, 0, kHour, 0, 4},
        RoomCase{"silent_newcomer_within_its_grace_takes_the_oldest_unjoined", "JUJU", false, kHour, 0, 0, 1},
        RoomCase{"joined_idle_longest_gives_way_to_a_client", "JJJJ", true, kHour, 0, 0, 0},
        RoomCase{"unjoined_past_its_grace_before_the_idle_joined", "JJJU", true, 0, 0, 0, 3},
        RoomCase{"idle_joined_before_the_unjoined_within_their_grace", "UJJJ", true, kHour, 0, 0, 1},
        RoomCase{"joined_within_the_idle_grace_stay", "JJJU", true, kHour, kHour, 0, 3},
        RoomCase{"joined_making_progress_stay", "JJJU", true, kHour, 0, kHour, 3},
        RoomCase{"full_of_busy_clients_the_newcomer_is_refused_unread", "JJJJ", true, kHour, kHour, kHour, 4}),
    [](const auto &info) { return std::string(info.param.what); });

// While there is no room, the time to join is cut short: the connection
// left not joined goes at the short time, not at the join time.
TEST(Shortage, ShortensTheTimeToJoinWhileItLasts) {
  Limits l = patient();
  l.max_connections = 3;
  l.join_seconds = 5;
  l.short_join_ms = 500;
  const auto c = config(l);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  auto first = newcomer(loop);
  const auto start = Clock::now();
  auto second = newcomer(loop);
  auto joined = newcomer(loop);
  joined->join(loop);
  auto client = newcomer(loop, join_frame());
  ASSERT_TRUE(client->joined(loop));
  EXPECT_TRUE(first->closed()) << "the oldest not joined makes room";
  ASSERT_FALSE(second->closed());
  while (!second->closed() && Clock::now() < start + 4s) run(loop, 20ms);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(second->closed()) << "still open after " << took << " s";
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 3.0);
  EXPECT_FALSE(joined->closed());
  EXPECT_FALSE(client->closed());
}

// The episode has one logger whatever ran out: its beginning, and its
// end once a round's newcomers all find room, with what it cost.  The
// scenario runs in a fresh process of this program (the log is set up
// once a process), whose standard error is a pipe read here.
const char kChildEnv[] = "ADMISSION_EPISODE_CHILD";

void episode() {
  Limits l = patient();
  l.max_connections = 2;
  l.join_grace_ms = 0;
  const auto c = config(l);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  std::vector<std::unique_ptr<Peer>> peers;
  // Two held, three more: each makes the oldest not joined give way.
  for (int i = 0; i < 5; ++i) peers.push_back(newcomer(loop));
  loop.turn(0);
  ASSERT_EQ(loop.connections(), 2u);
  // One leaves, and the next newcomer finds room.
  peers[3].reset();
  for (int i = 0; i < 100 && loop.connections() == 2; ++i) loop.turn(5);
  peers.push_back(newcomer(loop));
  loop.turn(0);
  appsim::log_drain(2s);
}

TEST(Shortage, LogsTheEpisodeOnceWithItsCounts) {
  if (std::getenv(kChildEnv)) return episode();
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close_range(3, ~0u, 0);
    ::setenv(kChildEnv, "1", 1);
    const char *argv[] = {"admission", "--gtest_filter=Shortage.LogsTheEpisodeOnceWithItsCounts", nullptr};
    ::execv("/proc/self/exe", const_cast<char **>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string log;
  char buf[4096];
  pollfd p{out[0], POLLIN, 0};
  for (const auto until = Clock::now() + 10s; Clock::now() < until && ::poll(&p, 1, 1000) >= 0;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    log.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  pid_t done = 0;
  for (const auto until = Clock::now() + 5s; (done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << log;
  // The peer that left is named by its descriptor in that process.
  const auto left = log.find("appsim: closed peer");
  ASSERT_NE(left, std::string::npos) << log;
  const std::string left_line = log.substr(left, log.find('\n', left) + 1 - left);
  EXPECT_EQ(left_line.substr(left_line.size() - 15), ": disconnected\n") << log;
  EXPECT_EQ(log, "appsim: at the limit of 2 connections: making room for newcomers\n" + left_line +
                     "appsim: room for newcomers again; 0 refused and 3 closed to make room meanwhile\n");
}

// ---------------------------------------------------------------------
// The reply budget: a reply counts the bytes not yet handed to the
// kernel.  R reads its reply, N and M call and never read.

struct ReplyBudget : ::testing::Test {
  void SetUp() override {
    size = reply_size(config(patient(), kServers));
    ASSERT_GT(size, 80u << 10);
  }
  // Limits with a small send buffer, so that what a peer does not read
  // stays with appsim, and a budget of two replies.
  Limits limits() const {
    Limits l = patient();
    l.send_buffer = 4096;
    l.reply_budget = 2 * size;
    return l;
  }
  static constexpr int kServers = 100;
  std::size_t size = 0;
};

TEST_F(ReplyBudget, CountsTheBytesNotYetSentSoTheReaderStays) {
  // Every reply stops moving at once: the one holding most goes.
  Limits l = limits();
  l.progress_ms = 1;
  const auto c = config(l, kServers);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  auto reader = newcomer(loop), n = newcomer(loop), m = newcomer(loop);
  for (auto *p : {reader.get(), n.get(), m.get()}) p->join(loop);
  reader->send(loop, call_frame());
  ASSERT_EQ(reader->read(loop, size / 2), size / 2);
  run(loop, 20ms);
  n->send(loop, call_frame());
  m->send(loop, call_frame());
  // Half of the reader's reply is still held, a whole one of N's: N
  // holds more, and goes.
  EXPECT_TRUE(n->closed());
  EXPECT_FALSE(m->closed());
  auto f = reader->frame(loop);
  ASSERT_TRUE(f) << "the reader lost its reply";
  EXPECT_EQ(wire::kHeaderSize + f->payload.size(), size);
}

TEST_F(ReplyBudget, OfEqualHoldsTheOneHoldingLongestGivesWay) {
  const auto c = config(limits(), kServers);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  auto n1 = newcomer(loop), n2 = newcomer(loop), m = newcomer(loop);
  for (auto *p : {n1.get(), n2.get(), m.get()}) p->join(loop);
  for (auto *p : {n1.get(), n2.get(), m.get()}) p->send(loop, call_frame());
  EXPECT_TRUE(n1->closed());
  EXPECT_FALSE(n2->closed());
  EXPECT_FALSE(m->closed());
}

TEST_F(ReplyBudget, OneMakingProgressStaysWhileOneMakingNoneHoldsLess) {
  Limits l = limits();
  l.progress_ms = 400;
  const auto c = config(l, kServers);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  auto slow = newcomer(loop), reader = newcomer(loop), m = newcomer(loop);
  for (auto *p : {slow.get(), reader.get(), m.get()}) p->join(loop);
  slow->send(loop, call_frame());
  ASSERT_EQ(slow->read(loop, size * 4 / 10), size * 4 / 10);
  reader->send(loop, call_frame());
  ASSERT_EQ(reader->read(loop, 8192), 8192u);
  run(loop, 600ms);
  // The reader goes on reading: its reply is moving again, the slow
  // one's has not for longer than the window, though it holds less.
  ASSERT_EQ(reader->read(loop, 8192), 8192u);
  run(loop, 20ms);
  m->send(loop, call_frame());
  EXPECT_TRUE(slow->closed());
  EXPECT_FALSE(reader->closed());
  EXPECT_FALSE(m->closed());
  EXPECT_TRUE(reader->frame(loop));
}

// Every reply moving within the window: the one whose bytes last moved
// longest ago goes, though the reader that is at it holds more (a crowd
// answered just now, whose replies the kernel took at once, must not push
// out the client reading its reply).
TEST_F(ReplyBudget, OfThoseAllMakingProgressTheOneThatMovedLeastLatelyGivesWay) {
  Limits l = limits();
  l.progress_ms = 10000;
  const auto c = config(l, kServers);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  auto early = newcomer(loop), reader = newcomer(loop), m = newcomer(loop);
  for (auto *p : {early.get(), reader.get(), m.get()}) p->join(loop);
  early->send(loop, call_frame());
  ASSERT_EQ(early->read(loop, size / 2), size / 2);
  run(loop, 20ms);
  reader->send(loop, call_frame());
  ASSERT_EQ(reader->read(loop, 8192), 8192u);
  run(loop, 20ms);
  m->send(loop, call_frame());
  EXPECT_TRUE(early->closed());
  EXPECT_FALSE(reader->closed());
  EXPECT_FALSE(m->closed());
  EXPECT_TRUE(reader->frame(loop));
}

TEST_F(ReplyBudget, TheConnectionJustAnsweredNeverGivesWayForItsOwnReply) {
  Limits l = limits();
  l.reply_budget = size / 2;
  const auto c = config(l, kServers);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  auto n = newcomer(loop);
  n->join(loop);
  n->send(loop, call_frame());
  run(loop, 20ms);
  EXPECT_FALSE(n->closed()) << "closed for a reply larger than the budget, with nobody else holding";
  auto f = n->frame(loop);
  ASSERT_TRUE(f);
  EXPECT_EQ(wire::kHeaderSize + f->payload.size(), size);
}

// ---------------------------------------------------------------------
// The intake budget: A and B hold partly read CALLs of the sizes given
// (making progress or not), then C's header asks for room.

struct IntakeCase {
  const char *what;
  std::uint32_t a, b, c;  // payload bytes announced
  bool a_moves, b_moves;  // whether bytes came in just before C's header
  char gives_way;         // 'A', 'B' or 'C'
};

void PrintTo(const IntakeCase &c, std::ostream *os) { *os << c.what; }

class IntakeBudget : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(IntakeBudget, TheRightHolderGivesWayOrTheFrameIsRefused) {
  const IntakeCase &ic = GetParam();
  Limits l = patient();
  l.intake_budget = 256u << 10;
  l.progress_ms = 400;
  const auto c = config(l);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  auto a = newcomer(loop), b = newcomer(loop), cc = newcomer(loop);
  for (auto *p : {a.get(), b.get(), cc.get()}) p->join(loop);
  for (auto [p, n] : {std::pair{a.get(), ic.a}, std::pair{b.get(), ic.b}}) {
    Bytes part = frame_header(wire::Type::CALL, n);
    part.resize(part.size() + n / 2, 0x5a);
    p->send(loop, part);
  }
  run(loop, 600ms);
  for (auto [p, moves] : {std::pair{a.get(), ic.a_moves}, std::pair{b.get(), ic.b_moves}})
    if (moves) p->send(loop, Bytes(16, 0x5a));
  cc->send(loop, frame_header(wire::Type::CALL, ic.c));
  EXPECT_EQ(a->closed(), ic.gives_way == 'A');
  EXPECT_EQ(b->closed(), ic.gives_way == 'B');
  EXPECT_EQ(cc->closed(), ic.gives_way == 'C');
}

INSTANTIATE_TEST_SUITE_P(Cases, IntakeBudget,
                         ::testing::Values(IntakeCase{"the_one_holding_most_gives_way", 100u << 10, 140u << 10,
                                                      40u << 10, false, false, 'B'},
                                           IntakeCase{"of_equal_holds_the_one_holding_longest", 120u << 10, 120u << 10,
                                                      40u << 10, false, false, 'A'},
                                           IntakeCase{"one_making_progress_stays_while_one_making_none_can_go",
                                                      100u << 10, 140u << 10, 40u << 10, false, true, 'A'},
                                           IntakeCase{"one_making_progress_goes_when_only_it_holds_more", 30u << 10,
                                                      200u << 10, 40u << 10, false, true, 'B'},
                                           IntakeCase{"nobody_holding_more_the_frame_is_refused", 100u << 10,
                                                      100u << 10, 120u << 10, false, false, 'C'}),
                         [](const auto &info) { return std::string(info.param.what); });

// A loopback TCP connection through a listener of the test's own, the
// peer's receive buffer set to rcvbuf: the end for the loop to adopt, and
// the peer.
struct TcpPair {
  int served = -1;
  std::unique_ptr<Peer> peer;
};

TcpPair tcp_pair(int rcvbuf) {
  TcpPair p;
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    if (lfd >= 0) ::close(lfd);
    return p;
  }
  const int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (cfd >= 0) ::setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (cfd >= 0 && ::connect(cfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
    p.served = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::fcntl(cfd, F_SETFL, O_NONBLOCK);
    p.peer = std::make_unique<Peer>(cfd);
  } else if (cfd >= 0) {
    ::close(cfd);
  }
  ::close(lfd);
  return p;
}

// ---------------------------------------------------------------------
// Back-pressure: a joined peer that pipelines calls and never reads has
// no more of them taken in once the kernel holds what it has not
// acknowledged of its replies, not only once appsim's own buffer is full;
// once it reads, the rest are answered.
TEST(BackPressure, APeerThatDoesNotReadHasNoMoreCallsTakenInUntilTheKernelHasSentTheReplies) {
  Limits l = patient();
  l.send_buffer = 1 << 20;  // room in the kernel for every reply, without the rule
  l.unacked_bytes = 4096;
  l.drain_check_ms = 10;
  const auto c = config(l);
  const std::size_t size = reply_size(c);
  ASSERT_GT(size, 1000u);
  Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);

  // The peer's window fills at once.
  TcpPair tcp = tcp_pair(8192);
  ASSERT_GE(tcp.served, 0);
  ASSERT_TRUE(loop.adopt(tcp.served, "tcp-peer"));
  Peer &peer = *tcp.peer;
  peer.join(loop);

  constexpr int kCalls = 1000;
  Bytes calls;
  for (int i = 0; i < kCalls; ++i) {
    const Bytes one = call_frame();
    calls.insert(calls.end(), one.begin(), one.end());
  }
  peer.send(loop, calls);
  run(loop, 300ms);
  // What appsim sent: what the peer's kernel took, and what waits in
  // appsim's send queue beyond the peer's window.
  const std::size_t sent = peer.read_now();
  EXPECT_LT(sent, 128u << 10) << sent / size << " replies of " << size << " bytes went out unread";

  std::size_t replies = 0;
  for (const auto until = Clock::now() + 20s; replies < kCalls && Clock::now() < until; ++replies)
    if (!peer.frame(loop)) break;
  EXPECT_EQ(replies, static_cast<std::size_t>(kCalls)) << "calls left unanswered once the peer read";
}

// ---------------------------------------------------------------------
// The connection cap as appsim's command line sets it: srvlist is served
// beside connections that never join and hold every place, and the
// episode is logged once, when it begins and when it ends.
TEST(ConnectionCap, AClientIsServedBesideSilentConnectionsHoldingEveryPlace) {
  support::TempFile app("20 /u/app/bin/billsrv BILLGRP ACTIVE SITE2\n-1 /u/app/bin/ordsrv ORDGRP INACTIVE SITE1\n");
  support::Appsim sim(
      app.path(), {"--limit", "connections=4", "--limit", "join-grace-ms=0", "--limit", "join-seconds=60"}, kPassword);
  const std::vector<std::string> srvlist{support::bin("srvlist"), "admin", "capped", kPassword, "ops"};
  const std::vector<std::string> env{"WSNADDR=" + sim.addr(), "WSBLOCKTIME=5"};
  const support::Result alone = support::run(srvlist, env, 10s);
  ASSERT_EQ(alone.status, 0) << alone.err;
  // Its LEAVE taken in, appsim holds no connection.
  for (const auto until = Clock::now() + 5s;
       sim.log().find("appsim: leave ") == std::string::npos && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  const std::size_t at_rest = support::open_fds(sim.pid());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(std::make_unique<RawClient>(sim.addr()));
  for (const auto until = Clock::now() + 5s; support::open_fds(sim.pid()) < at_rest + 4 && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(support::open_fds(sim.pid()), at_rest + 4);

  const support::Result r = support::run(srvlist, env, 10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, alone.out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(silent[0]->closed_by_peer(2s)) << "the oldest that never joined makes room";
  // Below the cap again, the next newcomer finds room.
  RawClient next(sim.addr());
  auto j = next.join(kPassword);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, 0);
  EXPECT_EQ(sim.stop(), 0);
  const std::string log = std::regex_replace(sim.log(), std::regex(R"(127\.0\.0\.1:[0-9]+)"), "PEER");
  const std::string served =
      "appsim: join user=admin client=capped from PEER\n"
      "appsim: call .TMIB GET T_SERVER -> 2 servers (user=admin client=capped)\n"
      "appsim: leave user=admin client=capped\n";
  EXPECT_EQ(log, "appsim: listening on //PEER with 2 servers\n" + served +
                     "appsim: at the limit of 4 connections: making room for newcomers\n" + served +
                     "appsim: room for newcomers again; 0 refused and 1 closed to make room meanwhile\n"
                     "appsim: join user=admin client=appsim_test from PEER\n"
                     "appsim: stopping: closing 4 connections\n");
}

}  // namespace
