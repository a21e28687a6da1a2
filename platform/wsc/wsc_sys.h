// Private to libwsc and its tests, never installed beside atmi.h: the
// system calls libwsc makes for its connection, in a table that a test may
// change to make them fail as a busy system can (a signal's EINTR, a
// lookup's EAI_SYSTEM), and a watch on the wiping of the password.
//
// libwsc reads the table on every call and never writes it; a test sets
// entries before it calls tpinit/tpcall/tpterm and puts kSystem back after.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace wsc::sys {

struct Calls {
  int (*connect)(int fd, const sockaddr *addr, socklen_t len);
  ssize_t (*send)(int fd, const void *buf, std::size_t n, int flags);
  ssize_t (*recv)(int fd, void *buf, std::size_t n, int flags);
  int (*poll)(pollfd *fds, nfds_t n, int timeout_ms);
  int (*getaddrinfo)(const char *host, const char *port, const addrinfo *hints, addrinfo **res);
  // Shown each region holding a copy of the password right after it has
  // been wiped; null when nobody looks.
  void (*wiped)(const void *p, std::size_t n);
};

// The system's own functions and no watch.
extern const Calls kSystem;
// What libwsc calls: kSystem unless a test changed it.
extern Calls calls;

}  // namespace wsc::sys
