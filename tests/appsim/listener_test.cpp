// The listening socket and what becomes of the sockets it accepts, on
// loopback in this process.  The program is linked with accept4 wrapped
// (-Wl,--wrap=accept4), so that a test can make the next accept fail as
// it does on a machine out of descriptors, which no test can bring about
// on purpose for one accept and no other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "listener.h"
#include "loop.h"
#include "loopback.h"
#include "proc.h"
#include "raw_client.h"
#include "wire.h"

namespace {

// The errno the next accept4 fails with; 0: it runs as it is.
std::atomic<int> fail_next_accept{0};

}  // namespace

extern "C" int __real_accept4(int fd, sockaddr *addr, socklen_t *len, int flags);

extern "C" int __wrap_accept4(int fd, sockaddr *addr, socklen_t *len, int flags) {
  if (const int err = fail_next_accept.exchange(0); err != 0) {
    errno = err;
    return -1;
  }
  return __real_accept4(fd, addr, len, flags);
}

namespace {

using appsim_test::RawClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kPassword[] = "pw-listen-8Rv";

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

// The loop's listener, on a port of its own.
int listener(std::string &addr) {
  std::string err;
  const int fd = appsim::open_listener("127.0.0.1", "0", addr, err);
  EXPECT_GE(fd, 0) << err;
  return fd;
}

// Turns the loop until done, 10 s at most.
template <class Done> bool turn_until(appsim::Loop &loop, Done done) {
  for (const auto until = Clock::now() + 10s; !done();)
    if (Clock::now() >= until || loop.turn(50) != 0) return false;
  return true;
}

TEST(Listener, DefersAcceptUntilThePeerHasSent) {
  std::string addr;
  const int fd = listener(addr);
  ASSERT_GE(fd, 0);
  // A second, as appsim(1) says: the kernel rounds what it is given to
  // its times of retransmission, and gives a second back as it was.
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT), 1);
  ::close(fd);
}

// Each of the four caps set to a value of its own, so that one taken for
// another, or one left out, shows; the kernel doubles what it is given.
TEST(BufferCaps, TheListenerAndEachAcceptedSocketHaveTheirOwn) {
  appsim::ServerConfig c;
  c.password = kPassword;
  c.limits.send_buffer = 12288;
  c.limits.receive_buffer = 20480;
  std::string addr;
  const int lfd = listener(addr);
  ASSERT_GE(lfd, 0);
  appsim::Loop loop(c);
  ASSERT_EQ(loop.prepare(lfd), 0);

  // Accepted from a listener of the test's own, without caps, so that
  // what the accepted socket has is what the loop gave it.
  support::LoopbackPair pair;
  std::string why;
  ASSERT_TRUE(support::loopback_pair(pair, why, SOCK_NONBLOCK | SOCK_CLOEXEC)) << why;
  const int peer = pair.peer, served = pair.served;
  ASSERT_TRUE(loop.adopt(served, "tcp-peer"));

  const struct {
    const char *what;
    int fd, option, expected;
  } cases[] = {
      {"listener send", lfd, SO_SNDBUF, 2 * 12288},
      {"listener receive", lfd, SO_RCVBUF, 2 * 20480},
      {"accepted send", served, SO_SNDBUF, 2 * 12288},
      {"accepted receive", served, SO_RCVBUF, 2 * 20480},
  };
  for (const auto &k : cases) EXPECT_EQ(int_option(k.fd, SOL_SOCKET, k.option), k.expected) << k.what;
  ::close(peer);
  ::close(lfd);
}

// stderr into a file while it lives.  The log settles how it writes at
// its first record, so this must be in place before any record of the
// process: no other test of this program logs.
class StderrToFile {
 public:
  StderrToFile() : file_(""), saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(file_.path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() { restore(); }
  StderrToFile(const StderrToFile &) = delete;
  StderrToFile &operator=(const StderrToFile &) = delete;
  // stderr back as it was, and what the file got.
  std::string restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(file_.path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  support::TempFile file_;
  int saved_;
};

struct Shortage {
  const char *what;
  int err;
};

void PrintTo(const Shortage &s, std::ostream *os) { *os << s.what; }

class NoDescriptor : public ::testing::TestWithParam<Shortage> {};

// accept() out of descriptors, of the process or of the whole system:
// the newcomer is taken through the spare descriptor and read, and one
// that has not joined gives way to it.
TEST_P(NoDescriptor, TheNewcomerIsTakenThroughTheSpare) {
  StderrToFile log;
  appsim::ServerConfig c;
  c.password = kPassword;
  c.limits.idle_seconds = 3600;
  c.limits.join_seconds = 3600;
  c.limits.join_grace_ms = 0;
  std::string addr;
  const int lfd = listener(addr);
  ASSERT_GE(lfd, 0);
  appsim::Loop loop(c);
  ASSERT_EQ(loop.prepare(lfd), 0);

  // Handed over once it has sent a byte; it never joins.
  RawClient unjoined(addr);
  ASSERT_TRUE(unjoined.send_bytes({0}));
  ASSERT_TRUE(turn_until(loop, [&] { return loop.connections() == 1; }));

  fail_next_accept = GetParam().err;
  RawClient newcomer(addr);
  ASSERT_TRUE(newcomer.send_bytes(appsim_test::join_frame(kPassword, "admin", "newcomer")));
  std::vector<unsigned char> in;
  std::optional<appsim_test::Frame> reply;
  std::string why;
  ASSERT_TRUE(turn_until(loop, [&] {
    unsigned char buf[512];
    for (ssize_t n; (n = ::recv(newcomer.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) in.insert(in.end(), buf, buf + n);
    return (reply = appsim_test::take_frame(in, why)).has_value() || !why.empty();
  })) << "the newcomer was never answered";
  ASSERT_EQ(why, "");
  wire::JoinReply joined;
  ASSERT_EQ(reply->header.type, wire::Type::JOIN_REPLY);
  ASSERT_TRUE(wire::decode(reply->payload.data(), reply->payload.size(), joined, why)) << why;
  EXPECT_EQ(joined.status, 0) << joined.text;
  EXPECT_EQ(fail_next_accept.load(), 0) << "accept was never asked";
  EXPECT_EQ(loop.connections(), 1u);
  EXPECT_TRUE(unjoined.closed_by_peer()) << "nobody gave way to the newcomer";
  const std::string lines = log.restore();
  EXPECT_NE(lines.find("appsim: out of file descriptors: making room for newcomers\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("not accepting"), std::string::npos) << lines;
  ::close(lfd);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDescriptor,
                         ::testing::Values(Shortage{"process_emfile", EMFILE}, Shortage{"system_enfile", ENFILE}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
