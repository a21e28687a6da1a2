#include "attack_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tpadm.h"

namespace attack {
namespace {

// Keeps just the low 16 bits of v, high byte first; put32 relies on this for its second half.
void put16(Bytes &b, std::uint32_t v) {
  b.insert(b.end(), {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
}
void put32(Bytes &b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
// The prefix counts bytes, without a terminating zero, in 16 bits, so s must be at most 65535
// bytes long.
void put_str16(Bytes &b, const std::string &s) {
  put16(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Reads big-endian fields off a payload, and notes a field that runs past it.
struct Reader {
  const Bytes &b;
  std::size_t at = 0;
  bool short_of_bytes = false;
  // n is at most 8, the width of the result. A field that does not fit gives 0 and moves at to the
  // end, so a caller can read several fields in a row and test short_of_bytes once afterwards.
  std::uint64_t get(std::size_t n) {
    if (b.size() - at < n) {
      short_of_bytes = true;
      at = b.size();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | b[at++];
    return v;
  }
  std::string text(std::size_t len_bytes) {
    const std::size_t n = get(len_bytes);
    if (b.size() - at < n) short_of_bytes = true;
    if (short_of_bytes) return {};
    std::string s(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    at += n;
    return s;
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

}  // namespace

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeat(const Bytes &b, std::size_t n) {
  Bytes all;
  all.reserve(b.size() * n);
  for (std::size_t i = 0; i < n; ++i) all.insert(all.end(), b.begin(), b.end());
  return all;
}

Bytes header(wire::Type type, std::uint32_t length) {
  Bytes b;
  put16(b, wire::kMagic);
  b.insert(b.end(), {wire::kVersion, static_cast<unsigned char>(type)});
  put32(b, length);
  return b;
}

Bytes bad_header() {
  Bytes b = header(wire::Type::JOIN, 0);
  b[0] = 0x12;
  b[1] = 0x34;
  return b;
}

Bytes join_frame(const std::string &password, const std::string &client) {
  Bytes p;
  for (const std::string &s : {std::string("attack"), client, password, std::string()}) put_str16(p, s);
  put32(p, 0);  // flags
  put32(p, 0);  // no data
  return header(wire::Type::JOIN, static_cast<std::uint32_t>(p.size())) + p;
}

Bytes tmib_call_frame() {
  Bytes fml{'F', 'M', 'L', 'E'};
  put32(fml, 2);  // in field-id order: TA_CLASS, then TA_OPERATION
  for (const auto &[id, value] : {std::pair{TA_CLASS, "T_SERVER"}, std::pair{TA_OPERATION, "GET"}}) {
    put32(fml, static_cast<std::uint32_t>(id));
    put32(fml, static_cast<std::uint32_t>(std::strlen(value) + 1));
    fml.insert(fml.end(), value, value + std::strlen(value) + 1);
  }
  Bytes p;
  put_str16(p, ".TMIB");
  put32(p, 0);  // flags
  put_str16(p, wire::kBuftypeFml32);
  put32(p, static_cast<std::uint32_t>(fml.size()));
  return header(wire::Type::CALL, static_cast<std::uint32_t>(p.size() + fml.size())) + p + fml;
}

std::string check_joined(const Frame &f) {
  if (f.type != static_cast<unsigned>(wire::Type::JOIN_REPLY))
    return "a frame of type " + std::to_string(f.type) + " instead of a JOIN_REPLY";
  Reader r{f.payload};
  const auto status = static_cast<std::int32_t>(r.get(4));
  if (r.short_of_bytes) return "a JOIN_REPLY without its status";
  return status == 0 ? "" : "join refused with status " + std::to_string(status);
}

std::string check_listing(const Frame &f, long servers) {
  if (f.type != static_cast<unsigned>(wire::Type::REPLY))
    return "a frame of type " + std::to_string(f.type) + " instead of a REPLY";
  Reader r{f.payload};
  const auto status = static_cast<std::int32_t>(r.get(4));
  r.text(2);
  const std::string type = r.text(2);
  const std::size_t len = r.get(4);
  if (r.short_of_bytes || r.at + len != f.payload.size()) return "a REPLY whose fields do not fit its payload";
  if (status != 0) return "a REPLY of status " + std::to_string(status);
  if (type != wire::kBuftypeFml32) return "a REPLY without an FML32 buffer";
  Reader fml{f.payload, r.at};
  if (fml.get(4) != 0x464d4c45) return "a reply buffer without its FMLE mark";
  long occurs = -1, ids = 0;
  for (std::uint64_t n = fml.get(4); n > 0 && !fml.short_of_bytes; --n) {
    const auto id = static_cast<long>(fml.get(4));
    const std::size_t vlen = fml.get(4);
    if (id == TA_OCCURS && vlen == 8) {
      occurs = static_cast<long>(fml.get(8));
      continue;
    }
    ids += id == TA_SRVID;
    if (f.payload.size() - fml.at < vlen) fml.short_of_bytes = true;
    fml.at += fml.short_of_bytes ? 0 : vlen;
  }
  if (fml.short_of_bytes || fml.at != f.payload.size()) return "a reply buffer whose fields do not fit it";
  if (occurs != servers || ids != servers)
    return "a listing of " + std::to_string(occurs) + " servers (" + std::to_string(ids) + " ids), not " +
           std::to_string(servers);
  return "";
}

Client::Client(std::uint16_t port, Clock::time_point deadline) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    why_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  const sockaddr_in sa = loopback(port);
  if (connect(fd_, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    why_ = std::string("connect: ") + std::strerror(errno);
    return;
  }
  if (!wait(POLLOUT, deadline)) return;
  // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR tells
  // which.
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) why_ = std::string("connect: ") + std::strerror(err);
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::wait(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, events, 0};
    // left is rounded down to whole milliseconds, so one is added to keep poll from ending before
    // the deadline: 1.7 ms left gives 1 and polls for 2. Less than 1 ms left counts as expired.
    const int k = left <= 0 ? 0 : poll(&p, 1, static_cast<int>(left) + 1);
    // An error or hang-up on the socket also counts as ready; the caller's next socket call
    // reports it.
    if (k > 0) return true;
    if (k < 0 && errno == EINTR) continue;
    why_ = k < 0 ? std::string("poll: ") + std::strerror(errno) : "no answer in time";
    return false;
  }
}

bool Client::send(const Bytes &b, Clock::time_point deadline) {
  for (std::size_t at = 0; why_.empty() && at < b.size();) {
    const ssize_t w = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
    if (w > 0) {
      at += static_cast<std::size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The result needs no test: a timeout sets why_, which ends the loop.
      wait(POLLOUT, deadline);
    } else {
      why_ = std::string("send: ") + std::strerror(errno);
    }
  }
  return why_.empty();
}

std::optional<Frame> Client::read(Clock::time_point deadline) {
  Bytes in;
  std::size_t want = kHeaderSize;
  while (why_.empty() && in.size() < want) {
    unsigned char buf[65536];
    const ssize_t r = recv(fd_, buf, std::min(sizeof buf, want - in.size()), 0);
    if (r > 0) {
      in.insert(in.end(), buf, buf + r);
    } else if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
      wait(POLLIN, deadline);
    } else {
      why_ = r == 0 ? "closed by appsim" : std::string("recv: ") + std::strerror(errno);
    }
    if (in.size() == kHeaderSize && want == kHeaderSize) {
      Reader h{in};
      if (h.get(2) != wire::kMagic || h.get(1) != wire::kVersion) why_ = "a bad frame header";
      h.get(1);
      want += h.get(4);
      if (want - kHeaderSize > kMaxPayload) why_ = "a frame longer than any";
    }
  }
  if (!why_.empty()) return std::nullopt;
  return Frame{in[3], Bytes(in.begin() + kHeaderSize, in.end())};
}

std::string late_client(std::uint16_t port, const std::string &password, std::chrono::milliseconds delay, long servers,
                        Clock::time_point deadline) {
  Client c(port, deadline);
  if (!c.failed().empty()) return c.failed();
  // The connection is already open and silent during this sleep, which uses up time from the same
  // deadline.
  std::this_thread::sleep_for(delay);
  std::optional<Frame> f;
  std::string why;
  if (!c.send(join_frame(password, "late"), deadline) || !(f = c.read(deadline))) return "join: " + c.failed();
  if (!(why = check_joined(*f)).empty()) return why;
  if (!c.send(tmib_call_frame(), deadline) || !(f = c.read(deadline))) return "call: " + c.failed();
  return check_listing(*f, servers);
}

// thread_ is declared last in the class, so the plan, the stop flag and the counters are
// initialised before run can read them.
Crowd::Crowd(std::uint16_t port, CrowdPlan plan) : plan_(std::move(plan)), thread_([this, port] { run(port); }) {}

Crowd::~Crowd() {
  // run tests the flag between rounds, and epoll_wait sleeps at most 10 ms, so the join is short.
  stop_ = true;
  thread_.join();
}

// The count can fall again when connections are closed, so true means that all n were greeted at
// one moment, not that they still are.
bool Crowd::wait_greeted(std::chrono::milliseconds limit) const {
  for (const auto until = Clock::now() + limit; greeted_ < static_cast<long>(plan_.n); std::this_thread::yield()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Crowd::run(std::uint16_t port) {
  struct Member {
    int fd = -1;
    bool connected = false;
    std::size_t sent = 0;  // of the hello
  };
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return;
  std::vector<Member> m(plan_.n);
  std::vector<std::size_t> unopened;  // could not have a socket: tried again next round
  const sockaddr_in sa = loopback(port);
  // Without reads, EPOLLIN is left out: epoll is level-triggered here, and unread data would wake
  // the loop every round.
  const std::uint32_t open_events = (plan_.reads ? EPOLLIN : 0u) | EPOLLRDHUP;
  auto watch = [&](std::size_t i, std::uint32_t events, int op = EPOLL_CTL_MOD) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    return epoll_ctl(epfd, op, m[i].fd, &ev) == 0;
  };
  auto open_one = [&](std::size_t i) {
    m[i] = Member{};
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && plan_.rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &plan_.rcvbuf, sizeof plan_.rcvbuf);
    if (fd >= 0 && plan_.sndbuf > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &plan_.sndbuf, sizeof plan_.sndbuf);
    if (fd >= 0 && (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 || errno == EINPROGRESS)) {
      m[i].fd = fd;
      if (watch(i, EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_ADD)) return;
    }
    // Reached when the socket, the connect or the epoll registration failed. The slot keeps fd -1,
    // which the event loop skips, until a later round tries again.
    if (fd >= 0) close(fd);
    m[i].fd = -1;
    unopened.push_back(i);
  };
  auto reopen = [&](std::size_t i) {
    // Must come before open_one, which resets the member. It undoes the increment in greet, made
    // only once the whole hello was sent.
    if (m[i].connected && m[i].sent == plan_.hello.size()) --greeted_;
    close(m[i].fd);
    ++reopened_;
    open_one(i);
  };
  // Sends what is left of the hello; false when appsim has closed.
  auto greet = [&](std::size_t i) {
    Member &c = m[i];
    while (c.sent < plan_.hello.size()) {
      const ssize_t w = ::send(c.fd, plan_.hello.data() + c.sent, plan_.hello.size() - c.sent, MSG_NOSIGNAL);
      if (w > 0) {
        c.sent += static_cast<std::size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        // Keeps EPOLLOUT on so that the loop calls greet again; c.sent remembers where to go on.
        return watch(i, EPOLLOUT | open_events);
      } else {
        return false;
      }
    }
    // An empty hello gets here straight after the connect and counts as greeted. Dropping EPOLLOUT
    // below matters, since an idle socket is nearly always writable.
    ++greeted_;
    return watch(i, open_events);
  };
  for (std::size_t i = 0; i < m.size(); ++i) open_one(i);
  std::vector<epoll_event> events(512);
  std::vector<unsigned char> sink(64 * 1024);
  for (const auto until = Clock::now() + plan_.for_at_most; !stop_ && Clock::now() < until;) {
    const int k = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), 10);
    for (int e = 0; e < k; ++e) {
      const std::size_t i = events[e].data.u64;
      Member &c = m[i];
      const std::uint32_t ev = events[e].events;
      if (c.fd < 0) continue;
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (ev & (EPOLLHUP | EPOLLERR)) != 0) {
          reopen(i);
        } else if ((ev & EPOLLOUT) != 0) {
          c.connected = true;
          if (!greet(i)) reopen(i);
        }
        continue;
      }
      // The test on c.sent keeps a finished hello from being counted twice.
      if ((ev & EPOLLOUT) != 0 && c.sent < plan_.hello.size() && !greet(i)) {
        reopen(i);
      } else if (plan_.reads && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        // One recv per event is enough: what stays unread is reported again in the next round.
        const ssize_t r = recv(c.fd, sink.data(), sink.size(), 0);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) reopen(i);
      } else if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        // One that reads nothing hears of the end only as a hang-up.
        tcp_info ti{};
        socklen_t len = sizeof ti;
        // A FIN from appsim takes the connection out of ESTABLISHED, usually to CLOSE_WAIT, and a
        // reset closes it.
        if (getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state != TCP_ESTABLISHED) reopen(i);
      }
    }
    std::vector<std::size_t> again;
    // Emptying the list first lets open_one queue a slot again without changing the vector being
    // walked, and limits each slot to one retry a round.
    again.swap(unopened);
    for (const std::size_t i : again) open_one(i);
  }
  for (Member &c : m)
    if (c.fd >= 0) close(c.fd);
  close(epfd);
}

}  // namespace attack
