#include "load_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "atmi.h"
#include "fml32_codec.h"
#include "tpadm.h"

extern char **environ;

namespace load {
namespace {

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000000 ? 1000000000 : static_cast<int>(left) + 1;
}

struct TpFree {
  void operator()(char *p) const { tpfree(p); }
};
using Buffer = std::unique_ptr<char, TpFree>;
FBFR32 *fml(const Buffer &b) { return reinterpret_cast<FBFR32 *>(b.get()); }

bool get_string(FBFR32 *f, FLDID32 id, FLDOCC32 oc, std::string &out) {
  FLDLEN32 len = 0;
  const char *p = Ffind32(f, id, oc, &len);
  if (p == nullptr) return false;
  out.assign(p, strnlen(p, static_cast<std::size_t>(len)));
  return true;
}

// "//127.0.0.1:PORT" as a socket address; only IPv4 loopback is expected.
sockaddr_in loopback(const std::string &addr) {
  const std::string prefix = "//127.0.0.1:";
  if (addr.rfind(prefix, 0) != 0) throw std::runtime_error("not a loopback address: " + addr);
  const std::string port = addr.substr(prefix.size());
  char *end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 1 || p > 65535) throw std::runtime_error("bad port in " + addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(p));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

std::string cell(const std::string &s) {
  std::string c = s;
  if (c.size() < 15) c.append(15 - c.size(), ' ');
  return c;
}

}  // namespace

// ---- the application --------------------------------------------------------

const std::vector<Server> &servers() {
  static const std::vector<Server> table = {
      {1, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1"},
      {2, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1"},
      {-2147483648L, "relative/bin/negsrv", "EDGEGRP", "INACTIVE", "SITE1"},
      {2147483647L, "noslash", "EDGEGRP", "RESTARTING", "SITE2"},
      {40, "/opt/x/fifteen_chars_ab", "GROUP_OF_FIFTEE", "SUSPENDED", "LMID_OF_FIFTEEN"},
      {41, "/", "G", "ACTIVE", "L"},
  };
  return table;
}

std::string description() {
  std::string d = "# servers of the load tests\n";
  for (const Server &s : servers())
    d += std::to_string(s.srvid) + " " + s.name + " " + s.group + " " + s.state + " " + s.lmid + "\n";
  return d;
}

std::string listing() {
  std::string out;
  for (const Server &s : servers()) {
    const auto slash = s.name.rfind('/');
    const std::string exe = slash == std::string::npos ? s.name : s.name.substr(slash);
    out += cell(std::to_string(s.srvid)) + " " + cell(exe) + " " + cell(s.group) + " " + cell(s.state) + " " +
           cell(s.lmid) + "\n";
  }
  return out;
}

std::string wide_fields(int servers, std::size_t width) {
  const std::string dir = "/u/app/bin/";
  std::string d;
  for (int i = 0; i < servers; ++i)
    d += std::to_string(i) + " " + dir + std::string(width - dir.size(), 'n') + " " + std::string(width, 'G') + " " +
         std::string(width, 'A') + " " + std::string(width, 'S') + "\n";
  return d;
}

// ---- Peers -----------------------------------------------------------------

void Peers::watch(std::size_t i, std::uint32_t events) {
  epoll_event ev{};
  ev.data.u64 = i;
  ev.events = events;
  epoll_ctl(epfd_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
}

// epoll reports hang-ups even of sockets nobody asked about, so each step
// keeps its own note of which connections it still waits for.
void Peers::drive(Clock::time_point deadline, const std::vector<bool> &waiting,
                  const std::function<bool(std::size_t)> &ready) {
  std::size_t left = static_cast<std::size_t>(std::count(waiting.begin(), waiting.end(), true));
  std::vector<bool> still = waiting;
  std::vector<epoll_event> events(256);
  while (left > 0) {
    const int k = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), ms_until(deadline));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    for (int e = 0; e < k; ++e) {
      const std::size_t i = events[e].data.u64;
      if (!still[i] || !ready(i)) continue;
      still[i] = false;
      watch(i, 0);
      --left;
    }
  }
  for (std::size_t i = 0; i < conns_.size(); ++i)
    if (still[i]) watch(i, 0);
}

Peers::Peers(const std::string &addr, std::size_t n, Clock::time_point deadline) {
  const sockaddr_in sa = loopback(addr);
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  conns_.resize(n);
  std::vector<bool> connecting(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket " + std::to_string(i) + ": " + std::strerror(errno));
    conns_[i].fd = fd;
    epoll_event ev{};
    ev.data.u64 = i;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0)
      throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0) continue;
    if (errno != EINPROGRESS) throw std::runtime_error("connect " + std::to_string(i) + ": " + std::strerror(errno));
    watch(i, EPOLLOUT);
    connecting[i] = true;
  }
  std::string failure;
  std::size_t done = 0;
  drive(deadline, connecting, [&](std::size_t i) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(conns_[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 && failure.empty()) failure = std::string("connect: ") + std::strerror(err);
    ++done;
    return true;
  });
  const auto pending = static_cast<std::size_t>(std::count(connecting.begin(), connecting.end(), true));
  if (!failure.empty()) throw std::runtime_error(failure);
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
  if (bytes.size() != conns_.size()) throw std::logic_error("Peers::send: one byte string per connection");
  return send_each([&](std::size_t i) -> const std::vector<unsigned char> & { return bytes[i]; }, deadline);
}

std::size_t Peers::send_each(const std::function<const std::vector<unsigned char> &(std::size_t)> &bytes,
                             Clock::time_point deadline) {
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
      gone[i] = true;
      return true;
    }
    return true;
  };
  std::vector<bool> blocked(conns_.size(), false);
  for (std::size_t i = 0; i < conns_.size(); ++i) {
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
    Conn &c = conns_[i];
    if (c.in.size() < wire::kHeaderSize) return false;
    wire::Header h;
    std::string why;
    if (!wire::parse_header(c.in.data(), h, why)) return true;
    const auto end = static_cast<long>(wire::kHeaderSize + h.length);
    if (c.in.size() < static_cast<std::size_t>(end)) return false;
    out[i] = Frame{h, std::vector<unsigned char>(c.in.begin() + wire::kHeaderSize, c.in.begin() + end)};
    c.in.erase(c.in.begin(), c.in.begin() + end);
    return true;
  };
  std::vector<bool> waiting(conns_.size(), false);
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    if (take(i)) continue;
    watch(i, EPOLLIN);
    waiting[i] = true;
  }
  std::vector<unsigned char> chunk(64 * 1024);
  drive(deadline, waiting, [&](std::size_t i) {
    const ssize_t r = recv(conns_[i].fd, chunk.data(), chunk.size(), 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // Closed, or more than a frame and a header: a peer cannot make a test
    // hold more.
    if (r <= 0 || conns_[i].in.size() > wire::kHeaderSize + wire::kMaxPayload) return true;
    conns_[i].in.insert(conns_[i].in.end(), chunk.begin(), chunk.begin() + r);
    return take(i);
  });
  return out;
}

bool Peers::wait_taken(Clock::time_point deadline) {
  for (;;) {
    bool all = true;
    for (const Conn &c : conns_) {
      // A connection the peer has closed keeps what it could not send.
      pollfd p{c.fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) continue;
      int queued = 0;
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
  drive(deadline, std::vector<bool>(conns_.size(), true), [&](std::size_t i) {
    const ssize_t r = recv(conns_[i].fd, sink, sizeof sink, 0);
    if (r > 0 || (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) return false;
    closed[i] = true;  // end of stream, or reset
    return true;
  });
  return closed;
}

// ---- Crowd -------------------------------------------------------------------

Crowd::Crowd(const std::string &addr, CrowdPlan plan) : plan_(std::move(plan)) {
  const std::uint16_t port = ntohs(loopback(addr).sin_port);
  thread_ = std::thread([this, port] { run(port); });
}

Crowd::~Crowd() {
  stop_ = true;
  thread_.join();
}

void Crowd::run(std::uint16_t port) {
  struct Member {
    int fd = -1;
    bool connected = false;
    std::size_t sent = 0;    // of the hello
    Clock::time_point next;  // the next keep-alive, or the next try to connect
  };
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return;
  std::vector<Member> m(plan_.n);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint32_t open_events = (plan_.reads ? EPOLLIN : 0u) | EPOLLRDHUP;
  auto set = [&](std::size_t i, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    epoll_ctl(epfd, EPOLL_CTL_MOD, m[i].fd, &ev);
  };
  auto open_one = [&](std::size_t i) {
    Member &c = m[i];
    c = Member{};
    c.next = Clock::now() + 10ms;  // a socket that cannot be had is tried again then
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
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
    c.fd = fd;
  };
  auto drop = [&](std::size_t i) {
    if (m[i].connected && m[i].sent == plan_.hello.size()) --greeted_;
    close(m[i].fd);
    m[i] = Member{};
    m[i].next = Clock::now() + plan_.reopen_after;
    ++reopened_;
    if (plan_.reopen_after.count() == 0) open_one(i);
  };
  // Sends what is left of the hello; false when the peer has gone.
  auto greet = [&](std::size_t i) {
    Member &c = m[i];
    while (c.sent < plan_.hello.size()) {
      const ssize_t w = ::send(c.fd, plan_.hello.data() + c.sent, plan_.hello.size() - c.sent, MSG_NOSIGNAL);
      if (w > 0) {
        c.sent += static_cast<std::size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        set(i, EPOLLOUT | open_events);
        return true;
      }
      return false;
    }
    ++greeted_;
    set(i, open_events);
    // The first keep-alives are spread over the period, as those of
    // clients that came one by one would be.
    c.next = Clock::now() + plan_.period * static_cast<long>(i + 1) / static_cast<long>(plan_.n);
    return true;
  };
  for (std::size_t i = 0; i < m.size(); ++i) open_one(i);
  std::vector<epoll_event> events(256);
  std::vector<unsigned char> sink(64 * 1024);
  const auto until = Clock::now() + plan_.for_at_most;
  while (!stop_ && Clock::now() < until) {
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
        if (!greet(i)) drop(i);
        continue;
      }
      if ((ev & EPOLLOUT) != 0 && c.sent < plan_.hello.size() && !greet(i)) {
        drop(i);
        continue;
      }
      if (plan_.reads && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        const ssize_t r = recv(c.fd, sink.data(), sink.size(), 0);
        if (r > 0 || (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        drop(i);
        continue;
      }
      // A reader of nothing hears of the end only as a hang-up, and epoll
      // reports one now and then on a socket that is still established.
      if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
      tcp_info ti{};
      socklen_t len = sizeof ti;
      if (getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 && ti.tcpi_state == TCP_ESTABLISHED) continue;
      drop(i);
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < m.size(); ++i) {
      Member &c = m[i];
      if (c.fd < 0) {
        if (now >= c.next) open_one(i);
        continue;
      }
      if (plan_.period.count() == 0 || !c.connected || c.sent < plan_.hello.size() || now < c.next) continue;
      c.next = now + plan_.period;
      // A keep-alive that does not fit now is left for the next one; one
      // that went out in part would leave the peer a frame cut short.
      const ssize_t w = ::send(c.fd, plan_.every.data(), plan_.every.size(), MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (w != static_cast<ssize_t>(plan_.every.size())) drop(i);
    }
  }
  for (const Member &c : m)
    if (c.fd >= 0) close(c.fd);
  close(epfd);
}

// ---- frames ------------------------------------------------------------------

std::vector<unsigned char> join_frame(const std::string &password, const std::string &client) {
  wire::Join j;
  j.usrname = "load";
  j.cltname = client;
  j.passwd = password;
  j.data = {'l', 'o', 'a', 'd'};
  return wire::encode(j);
}

std::vector<unsigned char> tmib_call_frame() {
  Buffer b(tpalloc("FML32", nullptr, 1024));
  if (!b || Fadd32(fml(b), TA_OPERATION, "GET", 0) < 0 || Fadd32(fml(b), TA_CLASS, "T_SERVER", 0) < 0)
    throw std::runtime_error("cannot build the .TMIB request");
  wire::Call c;
  c.service = ".TMIB";
  c.buftype = wire::kBuftypeFml32;
  if (!fml32::encode(fml(b), c.buffer)) throw std::runtime_error("cannot encode the .TMIB request");
  return wire::encode(c);
}

std::vector<unsigned char> leave_frame() { return wire::encode(wire::Leave{}); }

std::optional<std::int32_t> join_status(const Frame &f, std::string &why) {
  if (f.header.type != wire::Type::JOIN_REPLY) {
    why = "expected JOIN_REPLY, got " + wire::type_name(static_cast<std::uint8_t>(f.header.type));
    return std::nullopt;
  }
  wire::JoinReply r;
  if (!wire::decode(f.payload.data(), f.payload.size(), r, why)) return std::nullopt;
  return r.status;
}

bool join_one(Peers &one, const std::string &password, const std::string &client, Clock::time_point deadline,
              std::string &why) {
  if (one.send_all(join_frame(password, client), deadline) != 0) {
    why = "JOIN not sent";
    return false;
  }
  const auto reply = one.read_frames(deadline)[0];
  if (!reply) {
    why = "no JOIN_REPLY by the deadline";
    return false;
  }
  const auto status = join_status(*reply, why);
  if (status && *status != 0) why = "JOIN refused with status " + std::to_string(*status);
  return status && *status == 0;
}

std::optional<std::vector<Server>> list_one(Peers &one, Clock::time_point deadline, std::string &why) {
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

std::optional<std::vector<Server>> tmib_servers(const Frame &f, std::string &why) {
  if (f.header.type != wire::Type::REPLY) {
    why = "expected REPLY, got " + wire::type_name(static_cast<std::uint8_t>(f.header.type));
    return std::nullopt;
  }
  wire::Reply r;
  if (!wire::decode(f.payload.data(), f.payload.size(), r, why)) return std::nullopt;
  if (r.status != 0) {
    why = "REPLY status " + std::to_string(r.status) + ": " + r.text;
    return std::nullopt;
  }
  if (r.buftype != wire::kBuftypeFml32) {
    why = "REPLY carries no FML32 buffer";
    return std::nullopt;
  }
  fml32::Checked enc;
  if (!fml32::check(r.buffer.data(), r.buffer.size(), enc)) {
    why = "REPLY buffer is not a well-formed encoding";
    return std::nullopt;
  }
  Buffer b(tpalloc("FML32", nullptr, enc.size()));
  if (!b || !fml32::decode(enc, fml(b))) {
    why = "REPLY buffer does not decode";
    return std::nullopt;
  }
  long occurs = 0;
  if (Fget32(fml(b), TA_OCCURS, 0, reinterpret_cast<char *>(&occurs), nullptr) < 0) {
    why = "REPLY has no TA_OCCURS";
    return std::nullopt;
  }
  if (occurs < 0 || occurs != Foccur32(fml(b), TA_SRVID)) {
    why = "TA_OCCURS " + std::to_string(occurs) + " but " + std::to_string(Foccur32(fml(b), TA_SRVID)) + " TA_SRVID";
    return std::nullopt;
  }
  std::vector<Server> rows;
  for (FLDOCC32 i = 0; i < static_cast<FLDOCC32>(occurs); ++i) {
    Server s{};
    if (Fget32(fml(b), TA_SRVID, i, reinterpret_cast<char *>(&s.srvid), nullptr) < 0 ||
        !get_string(fml(b), TA_SERVERNAME, i, s.name) || !get_string(fml(b), TA_SRVGRP, i, s.group) ||
        !get_string(fml(b), TA_STATE, i, s.state) || !get_string(fml(b), TA_LMID, i, s.lmid)) {
      why = "row " + std::to_string(i) + " lacks a field";
      return std::nullopt;
    }
    rows.push_back(std::move(s));
  }
  return rows;
}

// ---- processes --------------------------------------------------------------

std::vector<Outcome> run_all(const std::vector<std::vector<std::string>> &argvs, const std::vector<std::string> &env,
                             Clock::time_point deadline) {
  std::vector<std::string> envs;
  for (char **e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const std::string &add : env) {
    const std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(envs, [&](const std::string &e) { return e.rfind(name, 0) == 0; });
    envs.push_back(add);
  }
  std::vector<char *> envp;
  for (std::string &e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
  };
  std::vector<Child> kids(argvs.size());
  std::vector<Outcome> res(argvs.size());
  for (std::size_t i = 0; i < argvs.size(); ++i) {
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    if (pipe2(e, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // nothing the caller inherited
    std::vector<std::string> args = argvs[i];
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&kids[i].pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    close(e[1]);
    kids[i].out = o[0];
    kids[i].err = e[0];
    if (rc != 0) {
      kids[i].pid = -1;
      res[i].status = 127;
      res[i].err = std::string("posix_spawn: ") + std::strerror(rc);
    }
  }

  // Read every pipe to its end so that no child blocks on a full one.
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::string *> sinks;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (kids[i].out >= 0) {
        fds.push_back({kids[i].out, POLLIN, 0});
        sinks.push_back(&res[i].out);
      }
      if (kids[i].err >= 0) {
        fds.push_back({kids[i].err, POLLIN, 0});
        sinks.push_back(&res[i].err);
      }
    }
    if (fds.empty()) break;
    const int k = poll(fds.data(), fds.size(), ms_until(deadline));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    for (std::size_t f = 0; f < fds.size(); ++f) {
      if (fds[f].revents == 0) continue;
      char buf[4096];
      const ssize_t r = read(fds[f].fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) {
        sinks[f]->append(buf, static_cast<std::size_t>(r));
        continue;
      }
      for (Child &c : kids) {
        if (c.out == fds[f].fd) c.out = -1;
        if (c.err == fds[f].fd) c.err = -1;
      }
      close(fds[f].fd);
    }
  }
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].out >= 0) close(kids[i].out);
    if (kids[i].err >= 0) close(kids[i].err);
    if (kids[i].pid < 0) continue;
    int ws = 0;
    pid_t r;
    // A child may close its pipes and still run: the wait is bounded too,
    // and whoever is still running at the deadline goes.
    while ((r = waitpid(kids[i].pid, &ws, WNOHANG)) == 0 && Clock::now() < deadline) usleep(2000);
    if (r < 0) {
      res[i].status = -1;
      res[i].err += std::string("waitpid: ") + std::strerror(errno);
      continue;
    }
    if (r == 0) {
      kill(kids[i].pid, SIGKILL);
      while (waitpid(kids[i].pid, &ws, 0) < 0 && errno == EINTR) {
      }
    }
    res[i].status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  return res;
}

Listings run_srvlist(const std::string &addr, const std::string &password, int tries, int block_seconds,
                     const std::function<bool(const support::Result &)> &good,
                     const std::function<void()> &before_each) {
  Listings l;
  for (int i = 0; i < tries; ++i) {
    if (before_each) before_each();
    const auto start = Clock::now();
    const support::Result r = support::run({support::bin("srvlist"), "admin", "good", password, "ops"},
                                           {"WSNADDR=" + addr, "WSBLOCKTIME=" + std::to_string(block_seconds)},
                                           std::chrono::seconds(3 * block_seconds + 1));
    l.took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    l.ok.push_back(good(r));
    if (l.ok.back()) {
      ++l.good;
    } else if (l.failure.empty()) {
      // Its lines joined, made printable and cut: whatever srvlist said.
      std::string said = r.err.substr(0, 300);
      while (!said.empty() && said.back() == '\n') said.pop_back();
      for (char &c : said)
        if (c == '\n')
          c = '|';
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
          c = '?';
      l.failure =
          "status " + std::to_string(r.status) + " after " + std::to_string(l.took.back().count()) + " ms: " + said;
    }
  }
  return l;
}

std::chrono::milliseconds Listings::longest() const {
  return took.empty() ? 0ms : *std::max_element(took.begin(), took.end());
}

std::chrono::milliseconds Listings::median() const {
  if (took.empty()) return 0ms;
  std::vector<std::chrono::milliseconds> t = took;
  std::nth_element(t.begin(), t.begin() + static_cast<long>(t.size() / 2), t.end());
  return t[t.size() / 2];
}

long tcp_kernel_kib() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const auto at = line.find(" mem ");
    if (at == std::string::npos) return -1;
    return std::strtol(line.c_str() + at + 5, nullptr, 10) * (sysconf(_SC_PAGESIZE) / 1024);
  }
  return -1;
}

// A line of /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", the
// addresses "HEXADDR:HEXPORT".
Queues tcp_queues(std::uint16_t port, bool local) {
  Queues q;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, laddr, raddr, st, queues;
    if (!(f >> sl >> laddr >> raddr >> st >> queues) || st != "01") continue;  // established only
    const std::string &side = local ? laddr : raddr;
    const auto colon = side.find(':');
    const auto qc = queues.find(':');
    if (colon == std::string::npos || qc == std::string::npos ||
        std::strtol(side.c_str() + colon + 1, nullptr, 16) != port)
      continue;
    const long tx = std::strtol(queues.substr(0, qc).c_str(), nullptr, 16);
    ++q.sockets;
    q.send_q += tx;
    q.recv_q += std::strtol(queues.c_str() + qc + 1, nullptr, 16);
    q.max_send_q = std::max(q.max_send_q, tx);
  }
  return q;
}

std::uint16_t port_of(const std::string &addr) { return ntohs(loopback(addr).sin_port); }

long raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<long>(rl.rlim_cur);
}

}  // namespace load
