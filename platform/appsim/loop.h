// The server's event loop: one thread, one epoll set, every connection
// independent.  It makes the system calls and does what its Connections
// (core.h) answer, which decide everything else.  Declared here so that a
// test or a fuzz target can drive it a turn at a time.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core.h"
#include "server.h"

namespace appsim {

class Loop {
 public:
  explicit Loop(const ServerConfig &c);
  ~Loop();
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;

  // Takes in listen_fd (-1 for none) and sets up everything the loop
  // holds, so that once it succeeds the server is ready for clients; 0 or 1.
  int prepare(int listen_fd);
  // Serves until SIGINT or SIGTERM; 0 or 1.
  int run();
  // One round: waits at most max_wait_ms (or until the nearest deadline)
  // for events, with wait_mask as the signal mask while waiting (null:
  // the current one), handles them and closes what has expired.  0, or 1
  // when the wait itself failed.
  int turn(int max_wait_ms, const sigset_t *wait_mask = nullptr);
  // Serves a connected, non-blocking socket as a newcomer accepted from
  // the listener (out_of_fds: taken through the spare descriptor), at the
  // connection cap included; the loop owns fd from here on.  False (fd
  // closed) when it was not kept.
  bool adopt(int fd, std::string peer, bool out_of_fds = false);
  std::size_t connections() const { return core_.size(); }
  // Events of connections the epoll set has reported so far.
  std::uint64_t events_seen() const { return events_seen_; }

 private:
  void accept_all();
  bool watch_listener();
  void watch_log();
  void after_round();
  void on_event(int fd, std::uint32_t events);
  void read_once(int fd);
  void flush(int fd, Ms now);
  void watch(int fd);
  void apply();
  int next_timeout_ms() const;

  const Limits &limits_;
  Connections core_;
  int epfd_ = -1, listen_fd_ = -1;
  // Kept for the moment accept() runs out of descriptors: closing it
  // frees one to take the waiting newcomer and settle who stays.
  int spare_fd_ = -1;
  // What the epoll set watches each connection for.
  std::unordered_map<int, std::uint32_t> watched_;
  // The listener in the epoll set; a connection closed.
  bool listening_ = false, freed_ = false;
  // The log's descriptor while watched for room to write its queue;
  // log_unwatchable_ when epoll would not take it (retried on a timer).
  int log_watched_ = -1;
  bool log_unwatchable_ = false;
  std::uint64_t events_seen_ = 0;
};

}  // namespace appsim
