#include "listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "appsim_limits.h"

namespace appsim {
namespace {

// "HOST:PORT" or "[HOST]:PORT", for log lines; "?" for what is not one.
std::string format_address(const sockaddr *sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  if (len <= 0 || static_cast<std::size_t>(len) > sizeof(sockaddr_storage) ||
      getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + port;
  return std::string(host) + ":" + port;
}

// Errors accept() reports for a connection that went wrong before it was
// taken: that one is gone, the next may be fine.
bool peer_gone(int err) {
  return err == ECONNABORTED || err == EPROTO || err == EPERM || err == ENETDOWN || err == ENETUNREACH ||
         err == EHOSTDOWN || err == EHOSTUNREACH || err == ENONET || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace

Accept accept_peer(int listen_fd, int &fd, std::string &peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  fd = ::accept4(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    // Named from what accept() gave: a peer that has reset its
    // connection by then has no name to ask for.
    peer = format_address(reinterpret_cast<const sockaddr *>(&addr), len);
    return Accept::taken;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Accept::none;
  if (errno == EINTR || peer_gone(errno)) return Accept::again;
  return errno == EMFILE || errno == ENFILE ? Accept::no_descriptor : Accept::failed;
}

int open_listener(const std::string &host, const std::string &port, std::string &addr, std::string &err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    err = "cannot resolve " + host + ": " + gai_strerror(rc);
    return -1;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo *)> hold(found, freeaddrinfo);
  err = "no address for " + host;
  for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A connection that has sent nothing is not handed to accept() for
    // a second (appsim(1), ADMISSION).
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, limits::kListenBacklog) != 0) {
      err = "cannot listen on " + format_address(ai->ai_addr, ai->ai_addrlen) + ": " + std::strerror(errno);
    } else if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0) {
      err = std::string("getsockname: ") + std::strerror(errno);
    } else {
      addr = "//" + format_address(reinterpret_cast<sockaddr *>(&bound), len);
      err.clear();
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

void raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace appsim
