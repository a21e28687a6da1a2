#include "loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "listener.h"
#include "logging.h"

namespace appsim {
namespace {

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

int epoll_set(int epfd, int op, int fd, std::uint32_t events) {
  epoll_event ev{events, {.fd = fd}};
  return ::epoll_ctl(epfd, op, fd, &ev);
}

int failed(const char *what) {
  log_line(std::string(what) + ": " + std::strerror(errno));
  return 1;
}

// Best effort: without them the peer costs the kernel more, not appsim.
void cap_buffers(int fd, const Limits &l) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &l.send_buffer, sizeof l.send_buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &l.receive_buffer, sizeof l.receive_buffer);
}

Ms now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Loop::Loop(const ServerConfig &c) : limits_(c.limits), core_(c) {}

Loop::~Loop() {
  core_.close_all();
  apply();
  if (epfd_ >= 0) ::close(epfd_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

// Logs what the core has to say and closes what it let go.
void Loop::apply() {
  for (LogRecord &r : core_.log()) log_line(r.text, r.rate);
  core_.log().clear();
  for (int fd : core_.closed()) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    watched_.erase(fd);
    freed_ = true;
  }
  core_.closed().clear();
}

bool Loop::adopt(int fd, std::string peer, bool out_of_fds) {
  const Ms t = now();
  if (epoll_set(epfd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP) != 0) {
    core_.unserved(peer, out_of_fds, std::strerror(errno), t);
    ::close(fd);
    apply();
    return false;
  }
  cap_buffers(fd, limits_);
  watched_[fd] = EPOLLIN | EPOLLRDHUP;
  core_.accepted(fd, std::move(peer), out_of_fds, t);
  while (core_.settling(fd)) read_once(fd);
  apply();
  return core_.has(fd);
}

void Loop::accept_all() {
  for (int i = 0; i < limits::kAcceptsPerRound; ++i) {
    std::string peer;
    int fd = -1;
    Accept got = accept_peer(listen_fd_, fd, peer);
    const bool spare_used = got == Accept::no_descriptor && spare_fd_ >= 0;
    if (spare_used) {
      ::close(spare_fd_);
      spare_fd_ = -1;
      got = accept_peer(listen_fd_, fd, peer);
    }
    const int err = errno;
    if (got == Accept::taken) adopt(fd, std::move(peer), spare_used);
    if (spare_used) spare_fd_ = open_spare();
    if (got == Accept::taken || got == Accept::again) continue;
    if (got == Accept::none) return;
    // The peer stays queued and the listener readable: watched, it
    // would bring every round straight back here.
    core_.accept_failed(got == Accept::no_descriptor, std::strerror(err), now());
    apply();
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    listening_ = false;
    return;
  }
}

bool Loop::watch_listener() { return listening_ = epoll_set(epfd_, EPOLL_CTL_ADD, listen_fd_, EPOLLIN) == 0; }

// The log's queue goes on when stderr has room: watched for it only while
// records wait, since a writable descriptor is reported on every round.
void Loop::watch_log() {
  const int fd = log_watch_fd();
  if (fd == log_watched_ && !log_unwatchable_) return;
  if (log_watched_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, log_watched_, nullptr);
  log_unwatchable_ = fd >= 0 && epoll_set(epfd_, EPOLL_CTL_ADD, fd, EPOLLOUT) != 0;
  log_watched_ = fd >= 0 && !log_unwatchable_ ? fd : -1;
}

void Loop::after_round() {
  const Ms t = now();
  core_.end_round(t);
  if (freed_ && spare_fd_ < 0) spare_fd_ = open_spare();
  freed_ = false;
  if (listen_fd_ >= 0 && !listening_ && core_.may_accept(t)) core_.listening(watch_listener(), t);
  apply();
  if (log_unwatchable_) log_flush();
  watch_log();
}

// What the epoll set watches a connection for: room to write while its
// reply is going out (and not its frames), its frames otherwise.
void Loop::watch(int fd) {
  const auto it = watched_.find(fd);
  if (it == watched_.end() || !core_.has(fd)) return;
  const std::uint32_t want = core_.output(fd).empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
  if (want == it->second) return;
  epoll_set(epfd_, EPOLL_CTL_MOD, fd, want);
  it->second = want;
}

// Writes what the socket takes.
void Loop::flush(int fd, Ms t) {
  for (std::span<const unsigned char> out; !(out = core_.output(fd)).empty();) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) core_.failed(fd, "write", std::strerror(errno), t);
      break;
    }
    core_.sent(fd, static_cast<std::size_t>(n));
  }
  core_.flushed(fd, t);
  watch(fd);
}

// Reads once what the core wants, and sends what that made it answer.
void Loop::read_once(int fd) {
  const Ms t = now();
  const std::span<unsigned char> space = core_.space(fd);
  const ssize_t got = space.empty() ? -1 : ::recv(fd, space.data(), space.size(), 0);
  if (got > 0)
    core_.received(fd, static_cast<std::size_t>(got), t);
  else if (got == 0)
    core_.ended(fd, t);
  else if (space.empty() || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
    core_.would_block(fd, t);
  else
    core_.failed(fd, "read", std::strerror(errno), t);
  flush(fd, t);
}

void Loop::on_event(int fd, std::uint32_t events) {
  if (!core_.has(fd)) return;
  ++events_seen_;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && !core_.output(fd).empty()) flush(fd, now());
  const bool out = !core_.output(fd).empty();
  // Nothing is read while a reply is out; a peer that went is gone.
  if (out && (events & (EPOLLHUP | EPOLLERR))) core_.hung_up(fd);
  // recv() tells a clean end from an error and drains what is left.
  if (!out && core_.has(fd) && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) read_once(fd);
  apply();
}

int Loop::next_timeout_ms() const {
  const Ms t = now();
  Ms wake = core_.next_deadline();
  if (log_unwatchable_) wake = wake < 0 ? t + limits::kLogRetryMs : std::min<Ms>(wake, t + limits::kLogRetryMs);
  if (wake < 0) return -1;
  // Round up so that we wake after the deadline, not just before it.
  return static_cast<int>(std::clamp<Ms>(wake - t + 1, 0, limits::kMaxWaitMs));
}

int Loop::prepare(int listen_fd) {
  listen_fd_ = listen_fd;
  if ((epfd_ = ::epoll_create1(EPOLL_CLOEXEC)) < 0) return failed("epoll_create1");
  spare_fd_ = open_spare();
  if (listen_fd_ < 0) return 0;
  // The accepted sockets take their buffers from the listener, and the
  // window they first offer from its receive buffer.
  cap_buffers(listen_fd_, limits_);
  return watch_listener() ? 0 : failed("epoll_ctl");
}

int Loop::turn(int max_wait_ms, const sigset_t *wait_mask) {
  epoll_event events[limits::kEventsPerWait];
  int timeout = next_timeout_ms();
  if (timeout < 0 || timeout > max_wait_ms) timeout = max_wait_ms;
  const int n = ::epoll_pwait(epfd_, events, limits::kEventsPerWait, timeout, wait_mask);
  if (n < 0) return errno == EINTR ? 0 : failed("epoll_wait");
  // Newcomers last: what the connections already held sent in this
  // round (a client's JOIN) is read before a newcomer may make one of
  // them give way.
  bool accept_now = false;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == listen_fd_)
      accept_now = true;
    else if (fd == log_watched_)
      log_flush();
    else
      on_event(fd, events[i].events);
  }
  if (accept_now && listening_) accept_all();
  core_.expire(now());
  apply();
  after_round();
  return 0;
}

int Loop::run() {
  // The stop signals stay blocked except inside epoll_pwait, so one that
  // arrives between the check of the stop and the wait still wakes us.
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  for (int s : {SIGINT, SIGTERM}) sigaddset(&stop_signals, s);
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  for (int s : {SIGINT, SIGTERM}) sigdelset(&wait_mask, s);

  while (!stop_requested())
    if (turn(limits::kMaxWaitMs, &wait_mask) != 0) return 1;
  // What had already arrived when the stop came is taken in, without a
  // wait and with the signals still blocked: a client that left just
  // before is logged as having left, not cut off.
  if (turn(0, nullptr) != 0) return 1;
  core_.stop();
  apply();
  return 0;
}

}  // namespace appsim
