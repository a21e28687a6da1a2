#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connect_error.h"

namespace support {
namespace {

bool failed(std::string &why, const std::string &what) {
  why = what;
  return false;
}

// The steps up to the accept; false with why at the first that fails.
bool connect_through(int lfd, LoopbackPair &out, std::string &why, int served_flags, int peer_buffer) {
  // The port stays 0, so bind lets the kernel pick a free one; getsockname then writes it into sa,
  // which connect uses.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  const char *step = "socket";
  if (lfd < 0) return failed(why, std::string(step) + ": " + std::strerror(errno));
  if (::bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    step = "bind";
  else if (::listen(lfd, 1) != 0)
    step = "listen";
  else if (::getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    step = "getsockname";
  else if ((out.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) < 0)
    step = "socket";
  else
    step = nullptr;
  if (step) return failed(why, std::string(step) + ": " + std::strerror(errno));
  if (peer_buffer > 0) {
    ::setsockopt(out.peer, SOL_SOCKET, SO_SNDBUF, &peer_buffer, sizeof peer_buffer);
    ::setsockopt(out.peer, SOL_SOCKET, SO_RCVBUF, &peer_buffer, sizeof peer_buffer);
  }
  // The kernel completes this connection from the listen backlog, so connect returns before
  // accept4 is called and no second thread is needed.
  if (::connect(out.peer, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
    return failed(why, "connect: " + connect_error(errno));
  if ((out.served = ::accept4(lfd, nullptr, nullptr, served_flags)) < 0)
    return failed(why, std::string("accept4: ") + std::strerror(errno));
  return true;
}

}  // namespace

bool loopback_pair(LoopbackPair &out, std::string &why, int served_flags, int peer_buffer) {
  out = {};
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = connect_through(lfd, out, why, served_flags, peer_buffer);
  if (lfd >= 0) ::close(lfd);
  if (ok) return true;
  if (out.peer >= 0) ::close(out.peer);
  // Back to -1, so that the caller cannot close a descriptor number already closed here.
  out = {};
  return false;
}

}  // namespace support
