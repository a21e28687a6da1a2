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
#include "password.h"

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
  if (!why.empty()) log_line("closed " + c.peer + (c.joined ? " " + c.who : "") + ": " + why);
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
  Connection &c = *conns_.emplace(fd, std::make_unique<Connection>()).first->second;
  c.fd = fd;
  c.peer = std::move(peer);
  c.events = EPOLLIN | EPOLLRDHUP;
  admission_.accepted(fd, t);
  if (!full) return true;
  const std::size_t held = conns_.size();
  if (admission_.room_possible(fd, t)) {
    // What it sent while it waited: a JOIN is a header and two chunks.
    for (int i = 0; i < 4 && on_readable(c) && !c.joined;) ++i;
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
  const std::uint32_t want = c.out ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
  if (want == c.events) return;
  epoll_set(epfd_, EPOLL_CTL_MOD, c.fd, want);
  c.events = want;
}

// Writes what the socket takes; false when the connection was closed.
bool Loop::flush(Connection &c) {
  while (c.out && c.out_sent < c.out->size()) {
    const ssize_t n = ::send(c.fd, c.out->data() + c.out_sent, c.out->size() - c.out_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return close_conn(c, std::string("write: ") + std::strerror(errno));
    }
    c.out_sent += static_cast<std::size_t>(n);
  }
  if (c.out && c.out_sent == c.out->size()) {
    c.out = nullptr;
    c.out_sent = 0;
    std::vector<unsigned char>().swap(c.own);
  }
  watch(c);
  return true;
}

bool Loop::on_join(Connection &c, const unsigned char *p, std::size_t n) {
  wire::Join j;
  std::string why;
  if (!wire::decode(p, n, j, why)) return close_conn(c, "malformed JOIN: " + why);
  c.who = "user=" + printable(j.usrname) + " client=" + printable(j.cltname);
  c.joined = password_matches(config_.password, j.passwd);
  if (c.joined) admission_.joined(c.fd, now());
  log_line((c.joined ? "join " : "join refused ") + c.who + " from " + c.peer + (c.joined ? "" : ": bad password"));
  c.reply(wire::encode(c.joined ? wire::JoinReply{} : wire::JoinReply{TPEPERM, "bad password"}));
  return true;
}

bool Loop::on_call(Connection &c, const unsigned char *p, std::size_t n) {
  wire::Call call;
  std::string why;
  if (!wire::decode(p, n, call, why)) return close_conn(c, "malformed CALL: " + why);
  CallResult res = services_.call(call.service, call.buftype, call.buffer);
  log_line(res.log + " (" + c.who + ")");
  if (!res.close.empty()) return close_conn(c, res.close);
  if (res.shared)
    c.out = res.shared;
  else
    c.reply(std::move(res.own));
  return true;
}

// Whether c may send the frame whose header it has just sent, before a
// byte of its payload is read: what parse_header let through is within
// what the type can carry, and here the type is held against what c may
// send now, and its payload against the intake budgets.  False when c is
// gone.
bool Loop::admit(Connection &c) {
  const wire::Type t = c.header.type;
  const std::string type = wire::type_name(static_cast<std::uint8_t>(t));
  const std::string bad = t == wire::Type::JOIN_REPLY || t == wire::Type::REPLY
                              ? "unexpected " + type + " from a client"
                          : t == wire::Type::CALL && !c.joined ? "CALL before a successful JOIN"
                          : t == wire::Type::JOIN && c.joined  ? "JOIN on a joined connection"
                                                               : "";
  if (!bad.empty()) return close_conn(c, bad);
  const std::size_t n = c.header.length;
  if (n == 0) return true;
  const std::string frame = type + " of " + std::to_string(n) + " bytes";
  for (const Budget *b = nullptr;;) {
    const int victim = admission_.intake(c.fd, n, &b);
    if (victim < 0) return true;
    const std::string limit = "their limit of " + std::to_string(b->limit) + " bytes";
    if (victim == c.fd) return close_conn(c, frame + " would take " + b->what + " past " + limit);
    Connection &big = *conns_.at(victim);
    close_conn(big, "partly read frame of " + std::to_string(big.header.length) + " bytes gives way to a " + frame +
                        ": " + b->what + " at " + limit);
  }
}

// Handles the complete frame in c.in, a JOIN, CALL or LEAVE as admit()
// let through; false when the connection is gone.
bool Loop::on_frame(Connection &c) {
  const unsigned char *p = c.in.data() + wire::kHeaderSize;
  const std::size_t n = c.header.length;
  admission_.frame(c.fd, now());
  if (c.header.type == wire::Type::LEAVE) {
    wire::Leave l;
    std::string why;
    const bool ok = wire::decode(p, n, l, why);
    if (ok && c.joined) log_line("leave " + c.who);
    return close_conn(c, ok ? "" : "malformed LEAVE: " + why);
  }
  const bool join = c.header.type == wire::Type::JOIN;
  if (!(join ? on_join(c, p, n) : on_call(c, p, n))) return false;
  const bool refused = join && !c.joined;
  // Drop the frame's memory, not just its bytes: an idle connection
  // should not keep the room of the largest frame it ever sent.
  std::vector<unsigned char>().swap(c.in);
  admission_.frame_read(c.fd);
  if (!flush(c)) return false;
  // A refused join must not be followed by more guesses on the same
  // connection while its answer waits for the peer to read it.
  if (refused) close_conn(c, c.out ? "refused join not read" : "");
  return !refused;
}

// Reads once; true when bytes came in and c is still there to read more.
bool Loop::on_readable(Connection &c) {
  // Read no further than the end of the current frame (a header is
  // checked before a byte of its payload is taken in); the buffer grows
  // with what arrives, not with what a header announces, and never past
  // its frame, so that it holds no more than the intake budget counted.
  const std::size_t old = c.in.size();
  const std::size_t want = old < wire::kHeaderSize ? wire::kHeaderSize : wire::kHeaderSize + c.header.length;
  const std::size_t chunk = std::min(want - old, limits::kReadChunk);
  if (old + chunk > c.in.capacity()) c.in.reserve(std::min(want, std::max(old + chunk, 2 * c.in.capacity())));
  c.in.resize(old + chunk);
  const ssize_t got = ::recv(c.fd, c.in.data() + old, chunk, 0);
  if (got <= 0) {
    c.in.resize(old);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return close_conn(c, got < 0    ? std::string("read: ") + std::strerror(errno)
                         : old > 0  ? "disconnected mid-frame"
                         : c.joined ? "left without LEAVE"
                                    : "disconnected");
  }
  c.in.resize(old + static_cast<std::size_t>(got));
  if (old < wire::kHeaderSize) {
    if (c.in.size() < wire::kHeaderSize) return true;
    std::string why;
    if (!wire::parse_header(c.in.data(), c.header, why)) return close_conn(c, "bad frame: " + why);
    if (!admit(c)) return false;
  }
  if (c.in.size() == wire::kHeaderSize + c.header.length) return on_frame(c) && !c.out;
  return true;
}

void Loop::on_event(int fd, std::uint32_t events) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  ++events_seen_;
  Connection &c = *it->second;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && c.out && !flush(c)) return;
  if (c.out) {
    // Nothing is read while a reply is out; a peer that went is gone.
    if (events & (EPOLLHUP | EPOLLERR)) close_conn(c, c.joined ? "left without LEAVE" : "disconnected");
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
                                  (c.in.empty() ? "" : " (stalled mid-frame)"));
    else
      close_conn(c, c.out ? "not reading its replies" : !c.in.empty() ? "stalled mid-frame" : "idle");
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
