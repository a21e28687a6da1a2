// The server's event loop: one thread, one epoll set, every connection
// independent; it does the I/O and asks its Admission (admission.h) who
// is taken in, who gives way and whose time is up.  Declared here so that
// a test or a fuzz target can drive it a turn at a time.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "admission.h"
#include "server.h"
#include "session.h"
#include "wire.h"

namespace appsim {

struct Connection {
  Connection(int fd, std::string peer, const ServerConfig &c, Services &services)
      : fd(fd), session(std::move(peer), c.password, services) {}
  int fd;
  Session session;
  std::uint32_t events = 0;  // what the epoll set watches for
};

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
  std::size_t connections() const { return conns_.size(); }
  // Events of connections the epoll set has reported so far.
  std::uint64_t events_seen() const { return events_seen_; }

 private:
  void accept_all();
  bool watch_listener();
  void watch_log();
  void after_round();
  void on_event(int fd, std::uint32_t events);
  bool on_readable(Connection &c);
  bool act(Connection &c, Session::Answer a);
  bool admit(Connection &c);
  bool flush(Connection &c);
  void watch(Connection &c);
  bool close_conn(Connection &c, const std::string &why);  // false
  void expire();
  int next_timeout_ms() const;

  const ServerConfig &config_;
  const Limits &limits_;
  Services services_;
  Admission admission_;
  int epfd_ = -1, listen_fd_ = -1;
  // Kept for the moment accept() runs out of descriptors: closing it
  // frees one to take the waiting newcomer and settle who stays.
  int spare_fd_ = -1;
  std::unordered_map<int, std::unique_ptr<Connection>> conns_;
  // The listener in the epoll set; a connection closed, one taken in.
  bool listening_ = false, freed_ = false, took_ = false;
  // The log's descriptor while watched for room to write its queue;
  // log_unwatchable_ when epoll would not take it (retried on a timer).
  int log_watched_ = -1;
  bool log_unwatchable_ = false;
  std::uint64_t events_seen_ = 0;
};

}  // namespace appsim
