#include "loop.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "atmi.h"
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

Loop::Loop(const ServerConfig &c)
    : config_(c),
      limits_(c.limits),
      services_(c.servers, c.fault, limits::kMaxReplyBuffer),
      admission_(c.limits, c.idle_seconds) {}

Loop::~Loop() {
  while (!conns_.empty()) close_conn(*conns_.begin()->second, "");
  if (epfd_ >= 0) ::close(epfd_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

bool Loop::close_conn(Connection &c, const std::string &why) {
  const Session &s = c.session;
  if (!why.empty()) log_line("closed " + s.peer() + (s.joined() ? " " + s.who() : "") + ": " + why);
  admission_.closed(c.fd);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
  const int fd = c.fd;  // erase() must not be handed a key that it destroys
  ::close(fd);
  freed_ = true;
  conns_.erase(fd);  // c is gone from here on
  return false;
}

// No room for a newcomer: see appsim(1), ADMISSION.
bool Loop::adopt(int fd, std::string peer, bool out_of_fds) {
  took_ = true;
  const Ms t = now();
  const bool full = out_of_fds || conns_.size() >= limits_.max_connections;
  if (full && admission_.short_of_room(t))
    log_line(out_of_fds ? "out of file descriptors: making room for newcomers"
                        : "at the limit of " + std::to_string(limits_.max_connections) +
                              " connections: making room for newcomers");
  if (epoll_set(epfd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP) != 0) {
    log_line("refused " + peer + ": " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  cap_buffers(fd, limits_);
  Connection &c =
      *conns_.emplace(fd, std::make_unique<Connection>(fd, std::move(peer), config_, services_)).first->second;
  c.events = EPOLLIN | EPOLLRDHUP;
  admission_.accepted(fd, t);
  if (!full) return true;
  const std::size_t held = conns_.size();
  if (admission_.room_possible(fd, t)) {
    // What it sent while it waited: a JOIN is a header and two chunks.
    for (int i = 0; i < 4 && on_readable(c) && !c.session.joined();) ++i;
    // Closed for its own fault, or room made by its frame: nobody gives way.
    if (conns_.count(fd) == 0 || conns_.size() < held) return conns_.count(fd) > 0;
  }
  const int victim = admission_.make_room(fd, t);
  close_conn(*conns_.at(victim), "");
  return victim != fd;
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
    const Ms t = now();
    if (admission_.short_of_room(t))
      log_line((got == Accept::no_descriptor ? std::string("out of file descriptors")
                                             : "accept: " + std::string(std::strerror(err))) +
               ": not accepting connections for now");
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    listening_ = false;
    admission_.pause_accepting(t);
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
  if (const std::string line = admission_.end_round(took_, t); !line.empty()) log_line(line);
  took_ = false;
  if (freed_ && spare_fd_ < 0) spare_fd_ = open_spare();
  freed_ = false;
  if (listen_fd_ >= 0 && !listening_ && admission_.may_accept(t)) {
    if (watch_listener())
      admission_.accepting();
    else
      admission_.pause_accepting(t);
  }
  if (log_unwatchable_) log_flush();
  watch_log();
}

// What the epoll set watches c for: room to write while its reply is
// going out (and not its frames), its frames otherwise.
void Loop::watch(Connection &c) {
  const std::uint32_t want = c.session.output().empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
  if (want == c.events) return;
  epoll_set(epfd_, EPOLL_CTL_MOD, c.fd, want);
  c.events = want;
}

// Writes what the socket takes; false when the connection was closed.
bool Loop::flush(Connection &c) {
  for (std::span<const unsigned char> out; !(out = c.session.output()).empty();) {
    const ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return close_conn(c, std::string("write: ") + std::strerror(errno));
    }
    c.session.sent(static_cast<std::size_t>(n));
  }
  watch(c);
  return true;
}

// Does what the session's answer asks; false when c is gone or has
// nothing more to be read now.
bool Loop::act(Connection &c, Session::Answer a) {
  if (!a.log.text.empty()) log_line(a.log.text, a.log.rate);
  switch (a.step) {
    case Session::Step::reading: return true;
    case Session::Step::intake: return admit(c);
    case Session::Step::close: return close_conn(c, a.why);
    case Session::Step::left: admission_.frame(c.fd, now()); return close_conn(c, a.why);
    case Session::Step::joined:
    case Session::Step::refused:
    case Session::Step::answered: break;
  }
  admission_.frame(c.fd, now());
  if (a.step == Session::Step::joined) admission_.joined(c.fd, now());
  admission_.frame_read(c.fd);
  if (!flush(c)) return false;
  if (a.step == Session::Step::refused) {
    close_conn(c, c.session.output().empty() ? "" : "refused join not read");
    return false;
  }
  return c.session.output().empty();
}

// Whether c may send the frame whose header it has just sent, before a
// byte of its payload is read: its payload is held against the intake
// budgets.  False when c is gone.
bool Loop::admit(Connection &c) {
  const wire::Header &h = c.session.header();
  const std::string type = wire::type_name(static_cast<std::uint8_t>(h.type));
  const std::size_t n = h.length;
  const std::string frame = type + " of " + std::to_string(n) + " bytes";
  for (const Budget *b = nullptr;;) {
    const int victim = admission_.intake(c.fd, n, &b);
    if (victim < 0) {
      c.session.intake_granted();
      return true;
    }
    const std::string limit = "their limit of " + std::to_string(b->limit) + " bytes";
    if (victim == c.fd) return close_conn(c, frame + " would take " + b->what + " past " + limit);
    Connection &big = *conns_.at(victim);
    close_conn(big, "partly read frame of " + std::to_string(big.session.header().length) + " bytes gives way to a " +
                        frame + ": " + b->what + " at " + limit);
  }
}

// Reads once; true when bytes came in and c is still there to read more.
bool Loop::on_readable(Connection &c) {
  const std::span<unsigned char> space = c.session.space();
  if (space.empty()) return false;
  const ssize_t got = ::recv(c.fd, space.data(), space.size(), 0);
  if (got <= 0) {
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return close_conn(c, got < 0                 ? std::string("read: ") + std::strerror(errno)
                         : c.session.mid_frame() ? "disconnected mid-frame"
                         : c.session.joined()    ? "left without LEAVE"
                                                 : "disconnected");
  }
  return act(c, c.session.received(static_cast<std::size_t>(got)));
}

void Loop::on_event(int fd, std::uint32_t events) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  ++events_seen_;
  Connection &c = *it->second;
  const bool out = !c.session.output().empty();
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && out && !flush(c)) return;
  if (!c.session.output().empty()) {
    // Nothing is read while a reply is out; a peer that went is gone.
    if (events & (EPOLLHUP | EPOLLERR)) close_conn(c, c.session.joined() ? "left without LEAVE" : "disconnected");
    return;
  }
  // recv() tells a clean end from an error and drains what is left.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) on_readable(c);
}

void Loop::expire() {
  for (Admission::Due d; (d = admission_.due(now())).id >= 0;) {
    Connection &c = *conns_.at(d.id);
    if (d.unjoined)
      close_conn(c, d.quiet ? ""
                            : "no JOIN within " + std::to_string(d.allowed_ms / 1000) + " s" +
                                  (c.session.mid_frame() ? " (stalled mid-frame)" : ""));
    else
      close_conn(c, !c.session.output().empty() ? "not reading its replies"
                    : c.session.mid_frame()     ? "stalled mid-frame"
                                                : "idle");
  }
}

int Loop::next_timeout_ms() const {
  const Ms t = now();
  Ms wake = admission_.next_deadline();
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
  expire();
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
  if (const std::string line = admission_.stop(); !line.empty()) log_line(line, Rate::exempt);
  log_line("stopping: closing " + std::to_string(conns_.size()) + " connections", Rate::exempt);
  while (!conns_.empty()) close_conn(*conns_.begin()->second, "");
  return 0;
}

}  // namespace appsim
