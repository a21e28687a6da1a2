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

#include "atmi.h"
#include "appsim_limits.h"
#include "listener.h"
#include "logging.h"
#include "password.h"
#include "loop.h"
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

// Errors accept() reports for a connection that went wrong before it was
// taken: that one is gone, the next may be fine.
bool peer_gone(int err) {
    switch (err) {
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Loop::Loop(const ServerConfig &c)
    : config_(c), services_(c.servers, c.fault, limits::kMaxReplyBuffer) {}

Loop::~Loop() {
    while (!conns_.empty()) close_conn(*conns_.begin()->second, "");
    if (epfd_ >= 0) ::close(epfd_);
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

std::string Loop::who(const Connection &c) const {
    return "user=" + c.user + " client=" + c.client;
}

int Loop::join_seconds() const { return std::min(config_.join_seconds, config_.idle_seconds); }

// A frame pushes back the idle deadline of a joined connection; one that
// has not joined keeps the deadline of its JOIN.
void Loop::touch(Connection &c) {
    if (!c.joined) return;
    c.deadline = Clock::now() + std::chrono::seconds(config_.idle_seconds);
    idle_order_.splice(idle_order_.end(), idle_order_, c.in_order);
}

void Loop::now_joined(Connection &c) {
    c.joined = true;
    idle_order_.splice(idle_order_.end(), join_order_, c.in_order);
    c.deadline = Clock::now() + std::chrono::seconds(config_.idle_seconds);
}

// Closes the oldest connection that has not joined, once it has had
// limits::kJoinGraceMs to send its JOIN; wait when it has not yet had them,
// none when every connection has joined.  Not logged one by one: the
// callers count them.
Loop::Room Loop::make_room() {
    if (join_order_.empty()) return Room::none;
    Connection &old = *conns_.at(join_order_.front());
    if (Clock::now() < old.accepted + std::chrono::milliseconds(limits::kJoinGraceMs)) return Room::wait;
    close_conn(old, "");
    return Room::made;
}

void Loop::close_conn(Connection &c, const std::string &why) {
    if (!why.empty()) log_line("closed " + c.peer + (c.joined ? " " + who(c) : "") + ": " + why);
    give_back(c);
    release_reply(c);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
    const int fd = c.fd;  // erase() must not be handed a key that it destroys
    ::close(fd);
    freed_ = true;
    (c.joined ? idle_order_ : join_order_).erase(c.in_order);
    conns_.erase(fd);  // c is gone from here on
}

void Loop::accept_all() {
    // A shortage of descriptors ends with a round whose accepts all found
    // one free; a descriptor freed now and then (a peer leaving) does not
    // end it while a crowd keeps taking the rest.
    bool accepted = false, short_of_fds = false;
    accept_some(accepted, short_of_fds);
    if (accept_trouble_ && accepted && !short_of_fds) {
        log_line("accepting connections again; " + std::to_string(refused_) + " refused and " +
                 std::to_string(closed_unjoined_) + " not yet joined closed meanwhile");
        accept_trouble_ = false;
        refused_ = 0;
        closed_unjoined_ = 0;
    }
}

void Loop::accept_some(bool &accepted, bool &short_of_fds) {
    for (int i = 0; i < limits::kAcceptsPerRound; ++i) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            accepted = true;
            adopt(fd, peer_name(reinterpret_cast<const sockaddr *>(&peer), len));
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (err == EINTR || peer_gone(err)) continue;
        if (err == EMFILE || err == ENFILE) {
            short_of_fds = true;
            const Room room = make_room();
            if (room == Room::made) {
                trouble_accepting("out of file descriptors: closing the oldest connections not yet joined");
                ++closed_unjoined_;
                continue;
            }
            if (room == Room::wait) {
                // The newcomers wait in the kernel's queue until the oldest
                // may give way (or a connection closes); logged once one
                // does, or is refused.
                pause_accepting(conns_.at(join_order_.front())->accepted +
                                std::chrono::milliseconds(limits::kJoinGraceMs));
                return;
            }
            switch (refuse_one()) {
                case Refusal::refused:
                    trouble_accepting("out of file descriptors: refusing new connections");
                    ++refused_;
                    continue;
                case Refusal::gone:
                    continue;
                case Refusal::nobody_waiting:
                    return;
                case Refusal::impossible:
                    trouble_accepting("out of file descriptors: not accepting connections for now");
                    break;
            }
        } else {
            trouble_accepting(std::string("accept: ") + std::strerror(err) +
                              ": not accepting connections for now");
        }
        // The peer stays queued and the listener readable: watched, it
        // would bring every round straight back here.
        pause_accepting(Clock::now() + std::chrono::milliseconds(limits::kAcceptPauseMs));
        return;
    }
}

// accept() fails for want of a descriptor whether or not a peer waits;
// the spare, given up for a moment, tells which, and lets the waiting peer
// be taken and closed so that it hears at once rather than at its timeout.
Loop::Refusal Loop::refuse_one() {
    if (spare_fd_ < 0) spare_fd_ = open_spare();
    if (spare_fd_ < 0) return Refusal::impossible;
    ::close(spare_fd_);
    int drop = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int err = errno;
    if (drop >= 0) ::close(drop);
    spare_fd_ = open_spare();
    if (drop >= 0) return Refusal::refused;
    if (err == EAGAIN || err == EWOULDBLOCK) return Refusal::nobody_waiting;
    if (err == EINTR || peer_gone(err)) return Refusal::gone;
    // Another process took the descriptor first (ENFILE).
    return Refusal::impossible;
}

void Loop::trouble_accepting(const std::string &what) {
    if (accept_trouble_) return;
    accept_trouble_ = true;
    refused_ = 0;
    closed_unjoined_ = 0;
    log_line(what);
}

void Loop::pause_accepting(Clock::time_point until) {
    if (!listening_) return;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    listening_ = false;
    resume_at_ = until;
}

bool Loop::watch_listener() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return false;
    listening_ = true;
    return true;
}

// The log's queue goes on when stderr has room: watched for it only while
// records wait, since a writable descriptor is reported on every round.
void Loop::watch_log() {
    const int fd = log_watch_fd();
    if (fd == log_watched_ && !log_unwatchable_) return;
    if (log_watched_ >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, log_watched_, nullptr);
    log_watched_ = -1;
    log_unwatchable_ = false;
    if (fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.fd = fd;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0)
        log_watched_ = fd;
    else
        log_unwatchable_ = true;
}

void Loop::after_round() {
    if (freed_ && spare_fd_ < 0) spare_fd_ = open_spare();
    if (listen_fd_ >= 0 && !listening_ && (freed_ || Clock::now() >= resume_at_)) {
        if (!watch_listener())
            resume_at_ = Clock::now() + std::chrono::milliseconds(limits::kAcceptPauseMs);
    }
    freed_ = false;
    if (log_unwatchable_) log_flush();
    watch_log();
}

bool Loop::adopt(int fd, std::string peer) {
    if (conns_.size() >= limits::kMaxConnections) {
        if (make_room() != Room::made) {
            log_line("refused " + peer + ": too many connections");
            ::close(fd);
            return false;
        }
        if (!at_most_) {
            at_most_ = true;
            log_line("at the limit of " + std::to_string(limits::kMaxConnections) +
                     " connections: closing the oldest connections not yet joined");
        }
        ++closed_at_most_;
    } else if (at_most_) {
        at_most_ = false;
        log_line("below the limit of connections again; " + std::to_string(closed_at_most_) +
                 " not yet joined closed meanwhile");
        closed_at_most_ = 0;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        log_line("refused " + peer + ": " + std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Best effort: without it the peer costs the kernel more, not appsim.
    const int sndbuf = limits::kSendBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = std::move(peer);
    c->in.reserve(wire::HEADER_SIZE);
    c->in_order = join_order_.insert(join_order_.end(), fd);
    c->deadline = Clock::now() + std::chrono::seconds(join_seconds());
    c->accepted = Clock::now();
    conns_.emplace(fd, std::move(c));
    return true;
}

// Nothing is read while a reply is going out, so there is at most one.
void Loop::send(Connection &c, std::vector<unsigned char> frame) {
    c.out = std::move(frame);
    c.out_sent = 0;
}

// Writes what the socket takes now; false when the connection was closed.
bool Loop::flush(Connection &c) {
    while (c.out_sent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent,
                           MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            close_conn(c, std::string("write: ") + std::strerror(errno));
            return false;
        }
        c.out_sent += static_cast<std::size_t>(n);
    }
    if (c.out_sent == c.out.size()) {
        release_reply(c);
        std::vector<unsigned char>().swap(c.out);
        c.out_sent = 0;
        if (c.close_after_flush) {
            close_conn(c, "");
            return false;
        }
    }
    bool want = c.out_sent < c.out.size();
    if (want && c.out_held == 0) hold_reply(c);
    if (want != c.want_write) {
        // While a reply is still going out nothing more is taken in: a peer
        // that keeps calling without reading then holds one reply here, not
        // one per call, and its silence ends at the idle timeout.
        epoll_event ev{};
        ev.events = want ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
        ev.data.fd = c.fd;
        ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
        c.want_write = want;
    }
    return true;
}

bool Loop::on_join(Connection &c, const unsigned char *p, std::size_t n) {
    wire::Join j;
    std::string why;
    if (!wire::decode(p, n, j, why)) {
        close_conn(c, "malformed JOIN: " + why);
        return false;
    }
    c.user = printable(j.usrname);
    c.client = printable(j.cltname);
    wire::JoinReply r;
    if (!password_matches(config_.password, j.passwd)) {
        log_line("join refused " + who(c) + " from " + c.peer + ": bad password");
        r.status = TPEPERM;
        r.text = "bad password";
        c.close_after_flush = true;
    } else {
        now_joined(c);
        log_line("join " + who(c) + " from " + c.peer);
    }
    send(c, wire::encode(r));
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
    log_line(res.log + " (" + who(c) + ")");
    if (res.hangup) {
        close_conn(c, "hanging up instead of replying");
        return false;
    }
    wire::Reply r;
    r.status = res.status;
    r.text = std::move(res.text);
    r.buftype = std::move(res.buftype);
    r.buffer = std::move(res.buffer);
    if (!wire::check(r, why)) {
        close_conn(c, "cannot send reply: " + why);
        return false;
    }
    send(c, wire::encode(r));
    return true;
}

// Whether c may send the frame whose header it has just sent, before a
// byte of its payload is read: what parse_header let through is within
// what the type can carry, and here the type is held against what c may
// send now.  False when the connection is gone.
bool Loop::admit(Connection &c) {
    const wire::Type t = c.header.type;
    if (t == wire::Type::JOIN_REPLY || t == wire::Type::REPLY) {
        close_conn(c, "unexpected " + wire::type_name(static_cast<std::uint8_t>(t)) + " from a client");
        return false;
    }
    if (t == wire::Type::CALL && !c.joined) {
        close_conn(c, "CALL before a successful JOIN");
        return false;
    }
    if (t == wire::Type::JOIN && c.joined) {
        close_conn(c, "JOIN on a joined connection");
        return false;
    }
    return take_room(c, c.header.length);
}

// Counts the n payload bytes of c's next frame in the intake budget, and
// in the share of connections not yet joined while c has not.  False when
// c is closed.
bool Loop::take_room(Connection &c, std::size_t n) {
    if (n == 0) return true;
    if (!c.joined && !make_room_in(unjoined_intake_, c, n)) return false;
    if (!make_room_in(intake_, c, n)) return false;
    intake_.take(c.intake, n, c.fd);
    if (!c.joined) unjoined_intake_.take(c.unjoined_intake, n, c.fd);
    return true;
}

// Makes room in b for the n bytes of c's next frame: while there is none,
// the connection holding the most gives way, or c itself when its frame
// is at least as big; false when c is closed.
bool Loop::make_room_in(Budget &b, Connection &c, std::size_t n) {
    while (b.held + n > b.limit) {
        const std::string frame = wire::type_name(static_cast<std::uint8_t>(c.header.type)) + " of " +
                                  std::to_string(n) + " bytes";
        const std::string limit = "their limit of " + std::to_string(b.limit) + " bytes";
        if (b.holders.empty() || std::prev(b.holders.end())->first <= n) {
            close_conn(c, frame + " would take " + b.what + " past " + limit);
            return false;
        }
        Connection &big = *conns_.at(std::prev(b.holders.end())->second);
        close_conn(big, "partly read frame of " + std::to_string(big.intake.n) + " bytes gives way to a " + frame +
                            ": " + b.what + " at " + limit);
    }
    return true;
}

// Counts the reply c could not send at once in the reply budget; while
// the total is past it, the connection holding the most (of those, the
// one waiting longest) gives way.  c itself never does: it has just been
// answered and may yet read.
void Loop::hold_reply(Connection &c) {
    c.out_held = c.out.size();
    c.in_out_holders = out_holders_.emplace(c.out_held, ~out_seq_++, c.fd).first;
    out_held_ += c.out_held;
    while (out_held_ > limits::kReplyBudget) {
        auto victim = std::prev(out_holders_.end());
        if (std::get<2>(*victim) == c.fd) {
            if (victim == out_holders_.begin()) break;
            victim = std::prev(victim);
        }
        close_conn(*conns_.at(std::get<2>(*victim)), "replies waiting to go out at their limit of " +
                                                        std::to_string(limits::kReplyBudget) + " bytes");
    }
}

void Loop::release_reply(Connection &c) {
    if (c.out_held == 0) return;
    out_held_ -= c.out_held;
    out_holders_.erase(c.in_out_holders);
    c.out_held = 0;
}

void Loop::give_back(Connection &c) {
    intake_.give_back(c.intake);
    unjoined_intake_.give_back(c.unjoined_intake);
}

// Handles the complete frame in c.in; false when the connection is gone.
bool Loop::on_frame(Connection &c) {
    const unsigned char *p = c.in.data() + wire::HEADER_SIZE;
    const std::size_t n = c.header.length;
    touch(c);
    bool alive = true;
    switch (c.header.type) {
        case wire::Type::JOIN:
            alive = on_join(c, p, n);
            break;
        case wire::Type::CALL:
            alive = on_call(c, p, n);
            break;
        case wire::Type::LEAVE: {
            wire::Leave l;
            std::string why;
            if (!wire::decode(p, n, l, why)) {
                close_conn(c, "malformed LEAVE: " + why);
                return false;
            }
            if (c.joined) log_line("leave " + who(c));
            close_conn(c, "");
            return false;
        }
        default:
            close_conn(c, "unexpected " + wire::type_name(static_cast<std::uint8_t>(c.header.type)) +
                              " from a client");
            return false;
    }
    if (!alive) return false;
    // Drop the frame's memory, not just its bytes: an idle connection
    // should not keep the room of the largest frame it ever sent.
    std::vector<unsigned char>().swap(c.in);
    c.have_header = false;
    give_back(c);
    if (!flush(c)) return false;
    // A refused join must not be followed by more guesses on the same
    // connection while its answer waits for the peer to read it.
    if (c.close_after_flush) {
        close_conn(c, "refused join not read");
        return false;
    }
    return true;
}

void Loop::on_readable(Connection &c) {
    // Read no further than the end of the current frame: a header is
    // checked before a byte of its payload is taken in, and a peer that
    // pipelines cannot make us buffer more than one frame.  The buffer grows
    // with what arrives, not with what a header announces, so a thousand
    // peers announcing big frames and sending nothing cost nothing; and it
    // never grows past its frame, so that it holds no more than the intake
    // budget counted for it.
    std::size_t want = c.have_header ? wire::HEADER_SIZE + c.header.length : wire::HEADER_SIZE;
    std::size_t need = want - c.in.size();
    std::size_t chunk = need < limits::kReadChunk ? need : limits::kReadChunk;
    std::size_t old = c.in.size();
    if (old + chunk > c.in.capacity()) c.in.reserve(std::min(want, std::max(old + chunk, 2 * c.in.capacity())));
    c.in.resize(old + chunk);
    ssize_t got = ::recv(c.fd, c.in.data() + old, chunk, 0);
    if (got <= 0) {
        c.in.resize(old);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got == 0 && old == 0 && !c.have_header) {
            close_conn(c, c.joined ? "left without LEAVE" : "disconnected");
        } else if (got == 0) {
            close_conn(c, "disconnected mid-frame");
        } else {
            close_conn(c, std::string("read: ") + std::strerror(errno));
        }
        return;
    }
    c.in.resize(old + static_cast<std::size_t>(got));
    if (!c.have_header) {
        if (c.in.size() < wire::HEADER_SIZE) return;
        std::string why;
        if (!wire::parse_header(c.in.data(), c.header, why)) {
            close_conn(c, "bad frame: " + why);
            return;
        }
        if (!admit(c)) return;
        c.have_header = true;
    }
    if (c.in.size() == wire::HEADER_SIZE + c.header.length) on_frame(c);
}

void Loop::on_event(int fd, std::uint32_t events) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Connection &c = *it->second;
    if (events & EPOLLOUT) {
        if (!flush(c)) return;
    }
    // A hang-up or an error is looked at even then: recv() ends it.
    if (c.want_write && !(events & (EPOLLHUP | EPOLLERR))) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // recv() tells a clean end from an error and drains what is left.
        on_readable(c);
    }
}

void Loop::expire(std::list<int> &order) {
    const auto now = Clock::now();
    while (!order.empty()) {
        Connection &c = *conns_.at(order.front());
        if (c.deadline > now) break;
        const std::string why = c.want_write                     ? "not reading its replies"
                                : c.have_header || !c.in.empty() ? "stalled mid-frame"
                                : c.joined                       ? "idle"
                                                                 : "no JOIN within " + std::to_string(join_seconds()) + " s";
        close_conn(c, why);
    }
}

int Loop::next_timeout_ms() const {
    bool any = false;
    Clock::time_point wake;
    auto consider = [&](Clock::time_point t) {
        if (!any || t < wake) wake = t;
        any = true;
    };
    if (!join_order_.empty()) consider(conns_.at(join_order_.front())->deadline);
    if (!idle_order_.empty()) consider(conns_.at(idle_order_.front())->deadline);
    if (listen_fd_ >= 0 && !listening_) consider(resume_at_);
    if (log_unwatchable_) consider(Clock::now() + std::chrono::milliseconds(limits::kLogRetryMs));
    if (!any) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    // Round up so that we wake after the deadline, not just before it.
    long ms = static_cast<long>(left.count()) + 1;
    if (ms < 0) return 0;
    return ms > limits::kMaxWaitMs ? limits::kMaxWaitMs : static_cast<int>(ms);
}

int Loop::prepare(int listen_fd) {
    listen_fd_ = listen_fd;
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) {
        log_line(std::string("epoll_create1: ") + std::strerror(errno));
        return 1;
    }
    spare_fd_ = open_spare();
    if (listen_fd_ < 0) return 0;
    if (!watch_listener()) {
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
        if (listen_fd_ >= 0 && fd == listen_fd_) {
            accept_now = true;
        } else if (fd == log_watched_) {
            log_flush();
        } else {
            on_event(fd, events[i].events);
        }
    }
    if (accept_now && listening_) accept_all();
    expire(join_order_);
    expire(idle_order_);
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
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    raise_fd_limit();

    std::string addr, err;
    int fd = open_listener(config.host, config.port, addr, err);
    if (fd < 0) {
        log_line(err);
        return 2;
    }
    Loop loop(config);
    int status = loop.prepare(fd);
    if (status == 0) {
        // Only now: whoever reads the address finds the server complete.
        std::printf("%s\n", addr.c_str());
        std::fflush(stdout);
        log_line("listening on " + addr + " with " + std::to_string(config.servers.size()) + " servers",
                 Rate::exempt);
        status = loop.run();
    }
    ::close(fd);
    return status;
}

}  // namespace appsim
