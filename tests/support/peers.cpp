/*
 * Drives many non-blocking sockets through epoll, each known by its index, which travels in the
 * event data. In Peers, a step first does what it can at once, arms the connections that would
 * block, and leaves them to one shared wait loop that calls the step back until each is finished
 * or the deadline passes. Bytes read beyond a frame are kept per connection between steps. Crowd
 * runs a loop of its own on a second thread and shares only a stop flag and a counter with its
 * owner. The last two functions run a request and its answer over such a connection.
 */
#include "peers.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "connect_error.h"

namespace appsim_test {
namespace {

using namespace std::chrono_literals;

// Rounds up, so that a wait does not end just short of the deadline and spin: 2.4 ms left is cut
// to 2 and returned as 3. Less than a whole millisecond gives 0, a poll without waiting. The cap
// keeps the value within an int.
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000000 ? 1000000000 : static_cast<int>(left) + 1;
}

}  // namespace

// ---- Peers -----------------------------------------------------------------

void Peers::watch(std::size_t i, std::uint32_t events) {
  // EPOLL_CTL_MOD replaces the whole registration, data included, so the index has to be set again
  // each time.
  epoll_event ev{};
  ev.data.u64 = i;
  ev.events = events;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
}

// epoll reports hang-ups even of sockets nobody asked about, so each step
// keeps its own note of which connections it still waits for.
void Peers::drive(Clock::time_point deadline, const std::vector<bool> &waiting,
                  const std::function<bool(std::size_t)> &ready) {
  // Must equal the number of true entries in still, since the loop ends when it reaches 0.
  std::size_t left = static_cast<std::size_t>(std::count(waiting.begin(), waiting.end(), true));
  std::vector<bool> still = waiting;
  std::vector<epoll_event> events(256);
  while (left > 0) {
    const int k = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), ms_until(deadline));
    if (k < 0 && errno == EINTR) continue;
    // Deadline or epoll error: the loop just stops, and callers learn who was left out from their
    // own records, not from a result here.
    if (k <= 0) break;
    for (int e = 0; e < k; ++e) {
      const std::size_t i = events[e].data.u64;
      // Epoll is level-triggered here, so a connection whose ready() said false is reported again
      // while its condition lasts.
      if (!still[i] || !ready(i)) continue;
      still[i] = false;
      watch(i, 0);
      --left;
    }
  }
  // Disarms those that ran out of time, or the next step would be woken by events it did not ask
  // for.
  for (std::size_t i = 0; i < conns_.size(); ++i)
    if (still[i]) watch(i, 0);
}

Peers::Peers(const std::string &addr, std::size_t n, Clock::time_point deadline) {
  const SocketAddress to = socket_address(addr);
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  conns_.resize(n);
  std::vector<bool> connecting(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = socket(to.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket " + std::to_string(i) + ": " + std::strerror(errno));
    conns_[i].fd = fd;
    // Registered with no events before connecting, because watch() only modifies an entry that
    // exists.
    epoll_event ev{};
    ev.data.u64 = i;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
      throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    // Connected at once: nothing to wait for, so it stays out of connecting.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to.sa), to.len) == 0) continue;
    if (errno != EINPROGRESS)
      throw std::runtime_error("connect " + std::to_string(i) + ": " + support::connect_error(errno));
    watch(i, EPOLLOUT);
    connecting[i] = true;
  }
  std::string failure;
  std::size_t done = 0;
  drive(deadline, connecting, [&](std::size_t i) {
    // A non-blocking connect turns writable on success and on failure alike; SO_ERROR tells which.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(conns_[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // The first failure is kept and thrown after the wait; a failed connection still counts as
    // done, so that the others are waited for too.
    if (err != 0 && failure.empty()) failure = "connect: " + support::connect_error(err);
    ++done;
    return true;
  });
  const auto pending = static_cast<std::size_t>(std::count(connecting.begin(), connecting.end(), true));
  if (!failure.empty()) throw std::runtime_error(failure);
  // Reached when no connect failed but some never finished: 5 pending and 3 done reports 2.
  if (done < pending)
    throw std::runtime_error(std::to_string(pending - done) + " connections still pending at the deadline");
}

Peers::~Peers() {
  for (Conn &c : conns_)
    if (c.fd >= 0) close(c.fd);
  if (epfd_ >= 0) close(epfd_);
}

// One copy of the bytes for every connection: 500 peers sending a frame of
// a MiB must not cost the test 500 MiB.
std::size_t Peers::send_all(const std::vector<unsigned char> &bytes, Clock::time_point deadline) {
  return send_each([&](std::size_t) -> const std::vector<unsigned char> & { return bytes; }, deadline);
}

std::size_t Peers::send(const std::vector<std::vector<unsigned char>> &bytes, Clock::time_point deadline) {
  // send_each indexes bytes by connection without a bounds check, so the sizes must agree here.
  if (bytes.size() != conns_.size()) throw std::logic_error("Peers::send: one byte string per connection");
  return send_each([&](std::size_t i) -> const std::vector<unsigned char> & { return bytes[i]; }, deadline);
}

std::size_t Peers::send_each(const std::function<const std::vector<unsigned char> &(std::size_t)> &bytes,
                             Clock::time_point deadline) {
  // Offsets into each byte string: a partial write resumes where it stopped when push runs again.
  std::vector<std::size_t> sent(conns_.size(), 0);
  std::vector<bool> gone(conns_.size(), false);
  auto push = [&](std::size_t i) {  // true when connection i needs no more writing
    while (sent[i] < bytes(i).size()) {
      const ssize_t w = ::send(conns_[i].fd, bytes(i).data() + sent[i], bytes(i).size() - sent[i], MSG_NOSIGNAL);
      if (w > 0) {
        sent[i] += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      // Any other error means the connection takes no more; push says true so that the wait does
      // not linger on it, and gone makes it count as failed.
      gone[i] = true;
      return true;
    }
    return true;
  };
  std::vector<bool> blocked(conns_.size(), false);
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    // Writes straight away first; epoll is needed only for those whose send buffer filled up. An
    // empty byte string is done here too.
    if (push(i)) continue;
    watch(i, EPOLLOUT);
    blocked[i] = true;
  }
  drive(deadline, blocked, push);
  std::size_t failed = 0;
  for (std::size_t i = 0; i < conns_.size(); ++i)
    if (gone[i] || sent[i] < bytes(i).size()) ++failed;
  return failed;
}

std::vector<std::optional<Frame>> Peers::read_frames(Clock::time_point deadline) {
  std::vector<std::optional<Frame>> out(conns_.size());
  // A frame is taken whole once it is in; the bytes after it stay for the
  // next step.  True when connection i is done with: a frame, or a bad header.
  auto take = [&](std::size_t i) {
    std::string why;
    // An empty result with an empty why means more bytes are needed. A bad header leaves its bytes
    // in place, so a later read_frames fails on them again.
    out[i] = take_frame(conns_[i].in, why);
    return out[i] || !why.empty();
  };
  std::vector<bool> waiting(conns_.size(), false);
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    // The frame may already be in memory from an earlier read, and epoll would not announce bytes
    // that have left the socket.
    if (take(i)) continue;
    watch(i, EPOLLIN);
    waiting[i] = true;
  }
  // One buffer serves every connection, as each chunk is copied into its own connection before the
  // next read.
  std::vector<unsigned char> chunk(64 * 1024);
  drive(deadline, waiting, [&](std::size_t i) {
    const ssize_t r = recv(conns_[i].fd, chunk.data(), chunk.size(), 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Closed, or more than a frame and a header: a peer cannot make a test
    // hold more.
    if (r <= 0 || conns_[i].in.size() > wire::kHeaderSize + wire::kMaxPayload) return true;
    // A frame still incomplete at the deadline stays here, and the next read_frames goes on from
    // it.
    conns_[i].in.insert(conns_[i].in.end(), chunk.begin(), chunk.begin() + r);
    return take(i);
  });
  return out;
}

bool Peers::wait_taken(Clock::time_point deadline) {
  for (;;) {
    bool all = true;
    // No epoll event tells that a send queue has drained, so the queues are polled every 10 ms.
    // The deadline is looked at after a full pass, so one pass is made even when it has already
    // gone by.
    for (const Conn &c : conns_) {
      // A connection the peer has closed keeps what it could not send.
      pollfd p{c.fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) continue;
      int queued = 0;
      // SIOCOUTQ counts bytes until the peer's TCP acknowledges them; 0 shows that its kernel has
      // them, not that its program has read them.
      if (ioctl(c.fd, SIOCOUTQ, &queued) == 0 && queued > 0) all = false;
    }
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    usleep(10000);
  }
}

std::vector<bool> Peers::wait_closed(Clock::time_point deadline) {
  std::vector<bool> closed(conns_.size(), false);
  for (std::size_t i = 0; i < conns_.size(); ++i) watch(i, EPOLLIN | EPOLLRDHUP);
  unsigned char sink[4096];
  // Data ahead of the close has to be read away first, since recv reports the end of the stream
  // only after it. Each call takes up to 4096 bytes and false brings it back.
  drive(deadline, std::vector<bool>(conns_.size(), true), [&](std::size_t i) {
    const ssize_t r = recv(conns_[i].fd, sink, sizeof sink, 0);
    if (r > 0 || (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) return false;
    closed[i] = true;  // end of stream, or reset
    return true;
  });
  return closed;
}

// ---- Crowd -------------------------------------------------------------------

Crowd::Crowd(const std::string &addr, CrowdPlan plan) : plan_(plan) {
  // Parsed on the caller's thread so that a bad address throws to the caller; an exception leaving
  // the thread function would end the process.
  const SocketAddress to = socket_address(addr);
  thread_ = std::thread([this, to] { run(to); });
}

Crowd::~Crowd() {
  // Set before the join, or the join would last until for_at_most. The thread uses this object, so
  // it must finish before the members go.
  stop_ = true;
  thread_.join();
}

// Each slot of m either holds an open socket registered with epoll or has fd -1 and a time for its
// next try. The vector is never resized, so references into it stay good while slots are dropped
// and reopened.
void Crowd::run(SocketAddress to) {
  struct Member {
    int fd = -1;
    bool connected = false;
    Clock::time_point next;  // the next try to connect
  };
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return;
  std::vector<Member> m(plan_.n);
  auto open_one = [&](std::size_t i) {
    Member &c = m[i];
    c = Member{};
    c.next = Clock::now() + 10ms;  // a socket that cannot be had is tried again then
    const int fd = socket(to.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&to.sa), to.len) != 0 && errno != EINPROGRESS) {
      close(fd);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      return;
    }
    // Stored only once registration has worked; every earlier return leaves the slot at -1 for the
    // retry at the end of the loop.
    c.fd = fd;
  };
  auto drop = [&](std::size_t i) {
    close(m[i].fd);
    m[i] = Member{};
    m[i].next = Clock::now() + plan_.reopen_after;
    // A connect that fails after it was under way passes through here as well and is counted.
    ++reopened_;
    if (plan_.reopen_after.count() == 0) open_one(i);
  };
  for (std::size_t i = 0; i < m.size(); ++i) open_one(i);
  std::vector<epoll_event> events(256);
  const auto until = Clock::now() + plan_.for_at_most;
  while (!stop_ && Clock::now() < until) {
    // At most 10 ms, even when idle, so that stop_, the time limit and slots due for reopening are
    // looked at regularly.
    const int k = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 10);
    for (int e = 0; e < k; ++e) {
      const std::size_t i = events[e].data.u64;
      Member &c = m[i];
      if (c.fd < 0) continue;
      const std::uint32_t ev = events[e].events;
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (ev & (EPOLLHUP | EPOLLERR)) != 0) {
          drop(i);
          continue;
        }
        if ((ev & EPOLLOUT) == 0) continue;
        c.connected = true;
        // An idle connected socket is always writable, so leaving EPOLLOUT on would wake the loop
        // without pause.
        epoll_event only_ends{};
        only_ends.events = EPOLLRDHUP;
        only_ends.data.u64 = i;
        epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &only_ends);
        continue;
      }
      // A reader of nothing hears of the end only as a hang-up, and epoll
      // reports one now and then on a socket that is still established.
      if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
      tcp_info ti{};
      socklen_t len = sizeof ti;
      // After the peer's FIN the state is no longer TCP_ESTABLISHED, so a real end passes this
      // test and goes on to drop.
      if (getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state == TCP_ESTABLISHED) continue;
      drop(i);
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < m.size(); ++i)
      if (m[i].fd < 0 && now >= m[i].next) open_one(i);
  }
  for (const Member &c : m)
    if (c.fd >= 0) close(c.fd);
  close(epfd);
}

// ---- one connection of Peers ------------------------------------------------

bool join_one(Peers &one, const std::vector<unsigned char> &join, Clock::time_point deadline, std::string &why) {
  if (one.send_all(join, deadline) != 0) {
    why = "JOIN not sent";
    return false;
  }
  const auto reply = one.read_frames(deadline)[0];
  if (!reply) {
    why = "no JOIN_REPLY by the deadline";
    return false;
  }
  const auto status = join_status(*reply, why);
  // With no status, why already holds join_status's reason; a nonzero status is a readable refusal
  // and gets its text here.
  if (status && *status != 0) why = "JOIN refused with status " + std::to_string(*status);
  return status && *status == 0;
}

std::optional<std::vector<ServerRow>> list_one(Peers &one, Clock::time_point deadline, std::string &why) {
  if (one.send_all(tmib_call_frame(), deadline) != 0) {
    why = "CALL not sent";
    return std::nullopt;
  }
  const auto reply = one.read_frames(deadline)[0];
  if (!reply) {
    why = "no REPLY by the deadline";
    return std::nullopt;
  }
  return tmib_servers(*reply, why);
}

}  // namespace appsim_test
