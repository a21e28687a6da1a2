// Connections that never send a byte, reopened as soon as appsim closes
// them, must not lock a client out when appsim has no descriptor left:
// the oldest of those that have not joined gives way to the newcomer, and
// the client, which joins at once, is served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <thread>

#include "load_support.h"
#include "proc.h"

namespace {

using namespace load;

const std::string kPassword = "silent-secret";
const char kPrlimit[] = "/usr/bin/prlimit";
// More silent connections than appsim has descriptors.
constexpr int kNofile = 256;
constexpr std::size_t kCrowd = 300;
constexpr int kTries = 10;

// The crowd, in a thread of its own: kCrowd non-blocking connections that
// send nothing, each reopened when appsim closes it, until stopped or
// for at most a minute.
class SilentCrowd {
 public:
  explicit SilentCrowd(const std::string &addr) : port_(std::stoi(addr.substr(addr.rfind(':') + 1))) {
    thread_ = std::thread([this] { run(); });
  }
  ~SilentCrowd() {
    stop_ = true;
    thread_.join();
  }
  long reopened() const { return reopened_; }

 private:
  int open_one(int epfd, std::size_t i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    return fd;
  }
  void run() {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds(kCrowd, -1);
    for (std::size_t i = 0; i < kCrowd; ++i) fds[i] = open_one(epfd, i);
    std::vector<epoll_event> events(256);
    for (const auto until = Clock::now() + 60s; !stop_ && Clock::now() < until;) {
      for (std::size_t i = 0; i < kCrowd; ++i)
        if (fds[i] < 0) fds[i] = open_one(epfd, i);
      const int k = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 20);
      for (int e = 0; e < k; ++e) {
        const std::size_t i = events[e].data.u64;
        if (fds[i] < 0) continue;
        // appsim sends nothing to these: an event is the end, unless the
        // socket says otherwise (one still connecting may report one).
        char byte;
        const ssize_t r = recv(fds[i], &byte, 1, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        close(fds[i]);
        fds[i] = open_one(epfd, i);
        ++reopened_;
      }
    }
    for (const int fd : fds)
      if (fd >= 0) close(fd);
    close(epfd);
  }

  int port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

TEST(SilentCrowd, ClientIsServedEveryTimeBesideConnectionsThatNeverJoin) {
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is not installed";
  ASSERT_GE(raise_fd_limit(), static_cast<long>(kCrowd + 100));
  support::TempFile desc(description());
  support::Appsim app(desc.path(), {"--idle-timeout", "5"}, kPassword,
                      {kPrlimit, "--nofile=" + std::to_string(kNofile) + ":" + std::to_string(kNofile), "--"});
  int served = 0;
  std::string last_failure;
  {
    SilentCrowd crowd(app.addr());
    // Until the crowd holds every descriptor appsim has.
    for (const auto until = Clock::now() + 10s;
         app.log().find("out of file descriptors") == std::string::npos && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_NE(app.log().find("out of file descriptors"), std::string::npos) << app.log().substr(0, 2000);
    for (int i = 0; i < kTries; ++i) {
      const support::Result r = support::run({support::bin("srvlist"), "admin", "good", kPassword, "ops"},
                                             {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"}, 30s);
      if (r.status == 0 && r.out == listing() && r.err.empty())
        ++served;
      else
        last_failure = "status " + std::to_string(r.status) + ": " + r.err;
    }
    std::cout << "srvlist served " << served << " times in " << kTries << " beside " << kCrowd
              << " silent connections (" << crowd.reopened() << " reopened) at " << kNofile << " descriptors\n";
    // While the crowd is still there: its leaving is not what is looked at.
    EXPECT_EQ(app.stop(), 0);
  }
  EXPECT_EQ(served, kTries) << last_failure;
  const std::string log = app.log();
  // Thousands of connections closed to make room, but the shortage is
  // logged once an episode (at most one a client served), not once a peer.
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 100) << log.substr(0, 2000);
  EXPECT_NE(log.find("out of file descriptors: making room for newcomers\n"), std::string::npos)
      << log.substr(0, 2000);
}

}  // namespace
