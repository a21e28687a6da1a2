#include "server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "appsim_limits.h"
#include "atmi.h"
#include "exit_status.h"
#include "listener.h"
#include "logging.h"
#include "loop.h"
#include "password.h"
#include "tmib.h"
#include "wire.h"

namespace appsim {
namespace {

volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int) { g_stop = 1; }

// The stop signals are blocked outside epoll_pwait, and epoll_pwait lets
// one in only when it actually sleeps: when events are ready it returns
// them and leaves the signal pending.  Under steady load that is every
// round, so each round also looks at what is pending.  (A signalfd would
// do as well but needs a descriptor, and the loop must stay stoppable
// precisely when it has none left.)
bool stop_requested() {
  if (g_stop) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return ::sigismember(&pending, SIGINT) == 1 || ::sigismember(&pending, SIGTERM) == 1;
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

int epoll_set(int epfd, int op, int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return ::epoll_ctl(epfd, op, fd, &ev);
}

}  // namespace

void Budget::set(Hold &h, int fd, std::size_t n) {
  if (h.n > 0) holders_.erase({h.n, ~h.since, fd});
  if (h.n == 0) h.since = seq_++;
  held = held - h.n + n;
  h.n = n;
  if (n > 0) holders_.emplace(n, ~h.since, fd);
}

Loop::Loop(const ServerConfig &c)
    : config_(c), limits_(c.limits), services_(c.servers, c.fault, limits::kMaxReplyBuffer) {}

Loop::~Loop() {
  while (!conns_.empty()) close_conn(*conns_.begin()->second, "");
  if (epfd_ >= 0) ::close(epfd_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

// Milliseconds a connection has to join: the idle time when that is
// shorter, and less while there is no room for newcomers.
int Loop::join_ms() const {
  const int ms = 1000 * std::min(limits_.join_seconds, config_.idle_seconds);
  return short_ ? std::min(ms, limits_.short_join_ms) : ms;
}

void Loop::close_conn(Connection &c, const std::string &why) {
  if (!why.empty()) log_line("closed " + c.peer + (c.joined ? " " + c.who : "") + ": " + why);
  give_back(c);
  replies_.set(c.reply, c.fd, 0);
  if (c.parked) parked_.erase(c.in_parked);
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
  const int fd = c.fd;  // erase() must not be handed a key that it destroys
  ::close(fd);
  freed_ = true;
  (c.joined ? idle_order_ : join_order_).erase(c.in_order);
  conns_.erase(fd);  // c is gone from here on
}

// Who gives way, in one place.
//
// A budget (frames being read, their share of connections not yet joined,
// replies not yet sent) is full: a connection making progress (bytes of
// its frame came in, or of its reply went out, within limits_.progress_ms)
// gives way only when none making none can; among those making none, the
// one holding most, of equal holds the one holding longest, goes first,
// and among those all making some, the one whose bytes last moved longest
// ago (a reader draining its reply moves bytes every round; the replies of
// a crowd that does not read stop moving once the kernel has taken what
// it holds for them).  A frame's header asks room for its payload: only a
// holder of more gives way to it, or it is refused, so that a crowd of big
// frames cannot starve a small one nor a big one push out many small ones.
// A reply that cannot go out at once takes room from any other holder:
// the connection just answered never gives way for its own reply (it may
// yet read it).
//
// No room for a newcomer (accept() fails for want of a descriptor, or the
// connections are at their cap): each newcomer waiting is taken all the
// same (through the spare descriptor when out of them), what it sent is
// read at once (a client sends its JOIN right after connecting, so after
// a wait in the kernel's queue it is there), and one connection is closed
// to settle back within the limit, the first of:
//   (a) a connection not joined, open limits_.join_grace_ms, oldest first;
//   (b) when that first read did not join the newcomer, the oldest other
//       connection not joined (the newcomer's JOIN may be on its way);
//   (c) a joined connection making no progress and without a frame for
//       limits_.idle_grace_ms, the one without one for longest, as a busy
//       server closes its idle keep-alive connections: a client whose
//       JOIN comes a moment after it was taken in is served all the same;
//   (d) for a newcomer that joined, a connection not joined, still within
//       its grace, oldest first;
//   (e) the newcomer: the server is full of clients that are busy.
// When (e) is certain before the read, the newcomer is closed unread.
// While this lasts the time to join is limits_.short_join_ms.
bool Loop::stalled(int fd, Clock::time_point now) const {
  return now - conns_.at(fd)->progress >= std::chrono::milliseconds(limits_.progress_ms);
}

// The holder in b of more than n bytes, other than asker, to give way; -1
// for none.
int Loop::victim(const Budget &b, int asker, std::size_t n) const {
  const auto now = Clock::now();
  int busy = -1;
  for (auto it = b.holders().rbegin(); it != b.holders().rend() && std::get<0>(*it) > n; ++it) {
    const int fd = std::get<2>(*it);
    if (fd == asker) continue;
    if (stalled(fd, now)) return fd;
    if (busy < 0 || conns_.at(fd)->progress < conns_.at(busy)->progress) busy = fd;
  }
  return busy;
}

bool Loop::make_room_in(Budget &b, Connection &c, std::size_t n) {
  while (b.held + n > b.limit) {
    const int victim = this->victim(b, c.fd, n);
    const std::string frame =
        wire::type_name(static_cast<std::uint8_t>(c.header.type)) + " of " + std::to_string(n) + " bytes";
    const std::string limit = "their limit of " + std::to_string(b.limit) + " bytes";
    if (victim < 0) {
      close_conn(c, frame + " would take " + b.what + " past " + limit);
      return false;
    }
    Connection &big = *conns_.at(victim);
    close_conn(big, "partly read frame of " + std::to_string(big.intake.n) + " bytes gives way to a " + frame + ": " +
                        b.what + " at " + limit);
  }
  return true;
}

// The joined connection that (c) above closes, or -1.
int Loop::idle_victim(Clock::time_point now) const {
  for (int fd : idle_order_) {
    const Connection &c = *conns_.at(fd);
    if (now - c.since < std::chrono::milliseconds(limits_.idle_grace_ms)) break;
    if (stalled(fd, now)) return fd;
  }
  return -1;
}

// Settles back within the limit after the newcomer was taken in; false
// when the newcomer itself went.
bool Loop::make_room(int newcomer) {
  const auto now = Clock::now();
  const bool joined = conns_.at(newcomer)->joined;
  const int oldest = join_order_.empty() || join_order_.front() == newcomer ? -1 : join_order_.front();
  int victim = newcomer;
  if (oldest >= 0 && (!joined || now - conns_.at(oldest)->since >= std::chrono::milliseconds(limits_.join_grace_ms)))
    victim = oldest;  // (a), or (b)
  else if ((victim = idle_victim(now)) < 0)
    victim = oldest >= 0 ? oldest : newcomer;  // (d) or (e), when not (c)
  ++(victim == newcomer ? refused_ : made_room_);
  close_conn(*conns_.at(victim), "");
  return victim != newcomer;
}

// The first line of an episode without room for newcomers.
void Loop::short_of_room(const std::string &why) {
  round_short_ = true;
  if (short_) return;
  short_ = true;
  refused_ = made_room_ = 0;
  log_line(why);
}

bool Loop::adopt(int fd, std::string peer, bool out_of_fds) {
  round_took_ = true;
  const bool full = out_of_fds || conns_.size() >= limits_.max_connections;
  if (full) {
    short_of_room(out_of_fds ? "out of file descriptors: making room for newcomers"
                             : "at the limit of " + std::to_string(limits_.max_connections) +
                                   " connections: making room for newcomers");
    if (join_order_.empty() && idle_victim(Clock::now()) < 0) {
      ++refused_;
      ::close(fd);
      return false;
    }
  }
  if (epoll_set(epfd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP) != 0) {
    log_line("refused " + peer + ": " + std::strerror(errno));
    ::close(fd);
    return false;
  }
  // Best effort: without it the peer costs the kernel more, not appsim.
  const int sndbuf = limits_.send_buffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  Connection &c = *conns_.emplace(fd, std::make_unique<Connection>()).first->second;
  c.fd = fd;
  c.peer = std::move(peer);
  c.events = EPOLLIN | EPOLLRDHUP;
  c.since = c.progress = Clock::now();
  c.in_order = join_order_.insert(join_order_.end(), fd);
  if (!full) return true;
  // What it sent while it waited: a JOIN is a header and two chunks.
  const std::size_t held = conns_.size();
  for (int i = 0; i < 4 && !c.joined && on_readable(c);) ++i;
  if (conns_.size() < held) return conns_.count(fd) > 0;  // room made already
  return make_room(fd);
}

void Loop::accept_all() {
  for (int i = 0; i < limits::kAcceptsPerRound; ++i) {
    std::string peer;
    int fd = accept_peer(listen_fd_, peer);
    const bool spare_used = fd == -3 && spare_fd_ >= 0;
    if (spare_used) {
      ::close(spare_fd_);
      spare_fd_ = -1;
      fd = accept_peer(listen_fd_, peer);
    }
    const int err = errno;
    if (fd >= 0) adopt(fd, std::move(peer), spare_used);
    if (spare_used) spare_fd_ = open_spare();
    if (fd >= 0 || fd == -2) continue;
    if (fd == -1) return;
    // The peer stays queued and the listener readable: watched, it
    // would bring every round straight back here.
    short_of_room((fd == -3 ? std::string("out of file descriptors") : "accept: " + std::string(std::strerror(err))) +
                  ": not accepting connections for now");
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    listening_ = false;
    resume_at_ = Clock::now() + std::chrono::milliseconds(limits::kAcceptPauseMs);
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
  // An episode ends with a round whose newcomers all found room; a
  // descriptor freed now and then (a peer leaving) does not end it
  // while a crowd keeps taking the rest.
  if (short_ && round_took_ && !round_short_) {
    log_line("room for newcomers again; " + std::to_string(refused_) + " refused and " + std::to_string(made_room_) +
             " closed to make room meanwhile");
    short_ = false;
  }
  round_took_ = round_short_ = false;
  if (freed_ && spare_fd_ < 0) spare_fd_ = open_spare();
  if (listen_fd_ >= 0 && !listening_ && (freed_ || Clock::now() >= resume_at_) && !watch_listener())
    resume_at_ = Clock::now() + std::chrono::milliseconds(limits::kAcceptPauseMs);
  freed_ = false;
  if (log_unwatchable_) log_flush();
  watch_log();
}

// What the epoll set watches c for: room to write while its reply is
// going out, nothing but a hang-up while parked, its frames otherwise.
void Loop::watch(Connection &c) {
  const std::uint32_t want = c.out_sent < c.out.size() ? EPOLLOUT : c.parked ? 0u : EPOLLIN | EPOLLRDHUP;
  if (want == c.events) return;
  epoll_set(epfd_, EPOLL_CTL_MOD, c.fd, want);
  c.events = want;
}

// The parked connections whose replies the peer's kernel has acknowledged
// go back to having their frames read.  One ioctl each.
void Loop::check_parked() {
  const auto now = Clock::now();
  if (parked_.empty() || now < parked_check_) return;
  parked_check_ = now + std::chrono::milliseconds(limits_.drain_check_ms);
  for (auto it = parked_.begin(); it != parked_.end();) {
    Connection &c = *conns_.at(*it++);
    if (unacknowledged(c.fd) > limits_.unacked_bytes) continue;
    parked_.erase(c.in_parked);
    c.parked = c.draining = false;
    watch(c);
  }
}

// Writes what the socket takes now; false when the connection was closed.
// answered: the reply was just made, and may make others give way.
bool Loop::flush(Connection &c, bool answered) {
  while (c.out_sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      close_conn(c, std::string("write: ") + std::strerror(errno));
      return false;
    }
    c.out_sent += static_cast<std::size_t>(n);
    c.progress = Clock::now();
  }
  replies_.set(c.reply, c.fd, c.out.size() - c.out_sent);
  for (int v; answered && replies_.held > replies_.limit && (v = victim(replies_, c.fd, 0)) >= 0;)
    close_conn(*conns_.at(v),
               std::string(replies_.what) + " at their limit of " + std::to_string(replies_.limit) + " bytes");
  if (c.out_sent == c.out.size()) {
    std::vector<unsigned char>().swap(c.out);
    c.out_sent = 0;
    c.draining = unacknowledged(c.fd) > limits_.unacked_bytes;
  }
  watch(c);
  return true;
}

bool Loop::on_join(Connection &c, const unsigned char *p, std::size_t n) {
  wire::Join j;
  std::string why;
  if (!wire::decode(p, n, j, why)) {
    close_conn(c, "malformed JOIN: " + why);
    return false;
  }
  c.who = "user=" + printable(j.usrname) + " client=" + printable(j.cltname);
  c.joined = password_matches(config_.password, j.passwd);
  if (c.joined) idle_order_.splice(idle_order_.end(), join_order_, c.in_order);
  log_line((c.joined ? "join " : "join refused ") + c.who + " from " + c.peer + (c.joined ? "" : ": bad password"));
  c.out = wire::encode(c.joined ? wire::JoinReply{} : wire::JoinReply{TPEPERM, "bad password"});
  return true;
}

bool Loop::on_call(Connection &c, const unsigned char *p, std::size_t n) {
  wire::Call call;
  std::string why;
  if (!wire::decode(p, n, call, why)) {
    close_conn(c, "malformed CALL: " + why);
    return false;
  }
  CallResult res = services_.call(call.service, call.buftype, call.buffer);
  log_line(res.log + " (" + c.who + ")");
  if (res.hangup) {
    close_conn(c, "hanging up instead of replying");
    return false;
  }
  wire::Reply r{res.status, std::move(res.text), std::move(res.buftype), std::move(res.buffer)};
  if (!wire::check(r, why)) {
    close_conn(c, "cannot send reply: " + why);
    return false;
  }
  c.out = wire::encode(r);
  return true;
}

// Whether c may send the frame whose header it has just sent, before a
// byte of its payload is read: what parse_header let through is within
// what the type can carry, and here the type is held against what c may
// send now, and its payload against the intake budget (and the share of
// connections not yet joined while c has not).  False when c is gone.
bool Loop::admit(Connection &c) {
  const wire::Type t = c.header.type;
  const std::string bad = t == wire::Type::JOIN_REPLY || t == wire::Type::REPLY
                              ? "unexpected " + wire::type_name(static_cast<std::uint8_t>(t)) + " from a client"
                          : t == wire::Type::CALL && !c.joined ? "CALL before a successful JOIN"
                          : t == wire::Type::JOIN && c.joined  ? "JOIN on a joined connection"
                                                               : "";
  if (!bad.empty()) {
    close_conn(c, bad);
    return false;
  }
  const std::size_t n = c.header.length;
  if (n == 0) return true;
  if (!c.joined && !make_room_in(unjoined_, c, n)) return false;
  if (!make_room_in(intake_, c, n)) return false;
  intake_.set(c.intake, c.fd, n);
  if (!c.joined) unjoined_.set(c.unjoined_intake, c.fd, n);
  return true;
}

void Loop::give_back(Connection &c) {
  intake_.set(c.intake, c.fd, 0);
  unjoined_.set(c.unjoined_intake, c.fd, 0);
}

// Handles the complete frame in c.in, a JOIN, CALL or LEAVE as admit()
// let through; false when the connection is gone.
bool Loop::on_frame(Connection &c) {
  const unsigned char *p = c.in.data() + wire::kHeaderSize;
  const std::size_t n = c.header.length;
  // A frame pushes back the idle deadline of a joined connection; a JOIN
  // starts it.
  c.since = Clock::now();
  if (c.joined) idle_order_.splice(idle_order_.end(), idle_order_, c.in_order);
  if (c.header.type == wire::Type::LEAVE) {
    wire::Leave l;
    std::string why;
    const bool ok = wire::decode(p, n, l, why);
    if (ok && c.joined) log_line("leave " + c.who);
    close_conn(c, ok ? "" : "malformed LEAVE: " + why);
    return false;
  }
  const bool join = c.header.type == wire::Type::JOIN;
  if (!(join ? on_join(c, p, n) : on_call(c, p, n))) return false;
  const bool refused = join && !c.joined;
  // Drop the frame's memory, not just its bytes: an idle connection
  // should not keep the room of the largest frame it ever sent.
  std::vector<unsigned char>().swap(c.in);
  give_back(c);
  if (!flush(c, true)) return false;
  // A refused join must not be followed by more guesses on the same
  // connection while its answer waits for the peer to read it.
  if (refused) close_conn(c, c.out.empty() ? "" : "refused join not read");
  return !refused;
}

// Reads once; true when bytes came in and c is still there to read more.
bool Loop::on_readable(Connection &c) {
  // Read no further than the end of the current frame: a header is
  // checked before a byte of its payload is taken in, and a peer that
  // pipelines cannot make us buffer more than one frame.  The buffer grows
  // with what arrives, not with what a header announces, so a thousand
  // peers announcing big frames and sending nothing cost nothing; and it
  // never grows past its frame, so that it holds no more than the intake
  // budget counted for it.
  const std::size_t old = c.in.size();
  const std::size_t want = old < wire::kHeaderSize ? wire::kHeaderSize : wire::kHeaderSize + c.header.length;
  const std::size_t chunk = std::min(want - old, limits::kReadChunk);
  if (old + chunk > c.in.capacity()) c.in.reserve(std::min(want, std::max(old + chunk, 2 * c.in.capacity())));
  c.in.resize(old + chunk);
  const ssize_t got = ::recv(c.fd, c.in.data() + old, chunk, 0);
  if (got <= 0) {
    c.in.resize(old);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    close_conn(c, got < 0    ? std::string("read: ") + std::strerror(errno)
                  : old > 0  ? "disconnected mid-frame"
                  : c.joined ? "left without LEAVE"
                             : "disconnected");
    return false;
  }
  c.progress = Clock::now();
  c.in.resize(old + static_cast<std::size_t>(got));
  if (old < wire::kHeaderSize) {
    if (c.in.size() < wire::kHeaderSize) return true;
    std::string why;
    if (!wire::parse_header(c.in.data(), c.header, why)) {
      close_conn(c, "bad frame: " + why);
      return false;
    }
    if (!admit(c)) return false;
  }
  if (c.in.size() == wire::kHeaderSize + c.header.length) return on_frame(c) && c.out.empty() && !c.parked;
  return true;
}

void Loop::on_event(int fd, std::uint32_t events) {
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  Connection &c = *it->second;
  if ((events & EPOLLOUT) && !flush(c, false)) return;
  // A frame that comes before the peer's kernel has acknowledged the
  // last reply waits, unread, until it has: the connection is parked.
  // (A peer that read the reply acknowledged it with that frame.)
  if (c.draining && !c.parked && (c.draining = unacknowledged(c.fd) > limits_.unacked_bytes)) {
    c.parked = true;
    c.in_parked = parked_.insert(parked_.end(), c.fd);
    watch(c);
  }
  // A hang-up or an error is looked at even then: recv() ends it.
  if ((!c.out.empty() || c.parked) && !(events & (EPOLLHUP | EPOLLERR))) return;
  // recv() tells a clean end from an error and drains what is left.
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) on_readable(c);
}

void Loop::expire() {
  const auto now = Clock::now();
  while (!join_order_.empty()) {
    Connection &c = *conns_.at(join_order_.front());
    if (c.since + std::chrono::milliseconds(join_ms()) > now) break;
    // Short of room, this is making room: counted, not logged one by one.
    made_room_ += short_;
    close_conn(c, short_ ? ""
                         : "no JOIN within " + std::to_string(join_ms() / 1000) + " s" +
                               (c.in.empty() ? "" : " (stalled mid-frame)"));
  }
  while (!idle_order_.empty()) {
    Connection &c = *conns_.at(idle_order_.front());
    if (c.since + std::chrono::seconds(config_.idle_seconds) > now) break;
    close_conn(c, !c.out.empty() || c.draining ? "not reading its replies"
                  : !c.in.empty()              ? "stalled mid-frame"
                                               : "idle");
  }
}

int Loop::next_timeout_ms() const {
  const auto none = Clock::time_point::max();
  auto wake = none;
  if (!join_order_.empty())
    wake = std::min(wake, conns_.at(join_order_.front())->since + std::chrono::milliseconds(join_ms()));
  if (!idle_order_.empty())
    wake = std::min(wake, conns_.at(idle_order_.front())->since + std::chrono::seconds(config_.idle_seconds));
  if (!parked_.empty()) wake = std::min(wake, parked_check_);
  if (listen_fd_ >= 0 && !listening_) wake = std::min(wake, resume_at_);
  if (log_unwatchable_) wake = std::min(wake, Clock::now() + std::chrono::milliseconds(limits::kLogRetryMs));
  if (wake == none) return -1;
  // Round up so that we wake after the deadline, not just before it.
  const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long>(ms, 0, limits::kMaxWaitMs));
}

int Loop::prepare(int listen_fd) {
  listen_fd_ = listen_fd;
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) {
    log_line(std::string("epoll_create1: ") + std::strerror(errno));
    return 1;
  }
  spare_fd_ = open_spare();
  if (listen_fd_ >= 0 && !watch_listener()) {
    log_line(std::string("epoll_ctl: ") + std::strerror(errno));
    return 1;
  }
  return 0;
}

int Loop::turn(int max_wait_ms, const sigset_t *wait_mask) {
  epoll_event events[limits::kEventsPerWait];
  int timeout = next_timeout_ms();
  if (timeout < 0 || timeout > max_wait_ms) timeout = max_wait_ms;
  int n = ::epoll_pwait(epfd_, events, limits::kEventsPerWait, timeout, wait_mask);
  if (n < 0) {
    if (errno == EINTR) return 0;
    log_line(std::string("epoll_wait: ") + std::strerror(errno));
    return 1;
  }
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
  check_parked();
  expire();
  after_round();
  return 0;
}

int Loop::run() {
  // The stop signals stay blocked except inside epoll_pwait, so one that
  // arrives between the check of g_stop and the wait still wakes us.
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);

  while (!stop_requested()) {
    if (turn(limits::kMaxWaitMs, &wait_mask) != 0) return 1;
  }
  // What had already arrived when the stop came is taken in, without a
  // wait and with the signals still blocked: a client that left just
  // before is logged as having left, not cut off.
  if (turn(0, nullptr) != 0) return 1;
  log_line("stopping: closing " + std::to_string(conns_.size()) + " connections", Rate::exempt);
  while (!conns_.empty()) close_conn(*conns_.begin()->second, "");
  return 0;
}

int serve(const ServerConfig &config) {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  raise_fd_limit();

  std::string addr, err;
  int fd = open_listener(config.host, config.port, addr, err);
  if (fd < 0) {
    log_line(err);
    return kExitNotStarted;
  }
  Loop loop(config);
  int status = kExitLoopFailed;
  if (loop.prepare(fd) == 0) {
    // Only now: whoever reads the address finds the server complete.
    std::printf("%s\n", addr.c_str());
    std::fflush(stdout);
    log_line("listening on " + addr + " with " + std::to_string(config.servers.size()) + " servers", Rate::exempt);
    status = loop.run() == 0 ? kExitStopped : kExitLoopFailed;
  }
  ::close(fd);
  return status;
}

}  // namespace appsim
