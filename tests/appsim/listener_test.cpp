// The listening socket and what becomes of the sockets it accepts, on
// loopback in this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "listener.h"
#include "loop.h"

namespace {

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
  const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(plain, 1), 0);
  ASSERT_EQ(::getsockname(plain, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  const int served = ::accept4(plain, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(plain);
  ASSERT_GE(served, 0);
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

}  // namespace
