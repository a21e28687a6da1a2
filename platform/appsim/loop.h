// The server's event loop: one thread, one epoll set, every connection
// independent.  serve() in server.h is the way in; the loop is declared
// here so that a test or a fuzz target can drive it one turn at a time on
// connections it made itself.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "appsim_limits.h"
#include "server.h"
#include "tmib.h"
#include "wire.h"

namespace appsim {

using Clock = std::chrono::steady_clock;

// A connection's bytes in a Budget (n is 0 while it holds none), and when
// it began to hold them.
struct Hold {
  std::size_t n = 0;
  std::uint64_t since = 0;
};

// Bytes counted against a limit, and who holds them, in the order in
// which they give way: of two holders the one holding more, of equal
// holds the one holding longest, comes later.
class Budget {
 public:
  Budget(std::size_t limit, const char *what) : limit(limit), what(what) {}
  const std::size_t limit;
  const char *const what;  // what the bytes are, for log lines
  std::size_t held = 0;

  // Sets what fd holds to n bytes; a hold lowered stays as old as it was.
  void set(Hold &h, int fd, std::size_t n);
  // (bytes, complement of when the hold began, fd).
  const auto &holders() const { return holders_; }

 private:
  std::set<std::tuple<std::size_t, std::uint64_t, int>> holders_;
  std::uint64_t seq_ = 0;
};

struct Connection {
  int fd = -1;
  std::string peer;
  // Bytes of the frame being read: the header, then header + payload.
  std::vector<unsigned char> in;
  wire::Header header;  // once the header is in
  // The payload of the frame being read in the intake budget, and in the
  // share of connections not yet joined when it was begun before a join;
  // the bytes of the reply not yet sent in the reply budget.
  Hold intake, unjoined_intake, reply;
  std::vector<unsigned char> out;
  std::size_t out_sent = 0;
  // Its reply is sent but the peer's kernel has not acknowledged enough
  // of it; parked when a frame comes meanwhile: out of the epoll set's
  // reading until it has, and in the loop's parked_ list.
  bool draining = false, parked = false;
  std::list<int>::iterator in_parked;
  std::uint32_t events = 0;  // what the epoll set watches for
  bool joined = false;
  std::string who;  // "user=U client=C" from its JOIN, printable
  // When it was accepted, then when its last frame came in (a frame that
  // does not join a connection closes it): its deadline to join, then of
  // its idle time, counts from there; and when bytes last moved.
  Clock::time_point since, progress;
  // The connection's place in the loop's join_order_ until it joins, in
  // its idle_order_ from then on.
  std::list<int>::iterator in_order;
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

 private:
  void accept_all();
  bool make_room(int newcomer);
  int idle_victim(Clock::time_point now) const;
  void short_of_room(const std::string &why);
  bool watch_listener();
  void watch_log();
  void after_round();
  void on_event(int fd, std::uint32_t events);
  bool on_readable(Connection &c);
  bool admit(Connection &c);
  bool make_room_in(Budget &b, Connection &c, std::size_t n);
  bool stalled(int fd, Clock::time_point now) const;
  int victim(const Budget &b, int asker, std::size_t n) const;
  void give_back(Connection &c);
  bool on_frame(Connection &c);
  bool on_join(Connection &c, const unsigned char *p, std::size_t n);
  bool on_call(Connection &c, const unsigned char *p, std::size_t n);
  bool flush(Connection &c, bool answered);
  void watch(Connection &c);
  void check_parked();
  int join_ms() const;
  void close_conn(Connection &c, const std::string &why);
  void expire();
  int next_timeout_ms() const;

  const ServerConfig &config_;
  const Limits &limits_;
  Services services_;
  int epfd_ = -1;
  int listen_fd_ = -1;
  // Kept for the moment accept() runs out of descriptors: closing it
  // frees one to take the waiting newcomer and settle who stays.
  int spare_fd_ = -1;
  std::unordered_map<int, std::unique_ptr<Connection>> conns_;
  // Connections by deadline, soonest first, in two lists so that each
  // stays sorted: those that have not joined, in the order they were
  // accepted, and those that have, by their last frame (moving a
  // connection to the back on each frame keeps the list sorted).
  std::list<int> join_order_;
  std::list<int> idle_order_;
  // Connections parked until the kernel has sent their reply, looked at
  // every limits_.drain_check_ms from parked_check_.
  std::list<int> parked_;
  Clock::time_point parked_check_;
  // An episode without room for newcomers, logged when it begins and
  // when it ends, with the newcomers refused and the connections closed
  // to make room in between; this round's newcomers, and whether one
  // found no room.
  bool short_ = false;
  std::size_t refused_ = 0, made_room_ = 0;
  bool round_took_ = false, round_short_ = false;
  // Whether the listener is in the epoll set.  It leaves it while
  // accepting is paused (see limits::kAcceptPauseMs), until resume_at_
  // or until a connection closes (freed_ set by close_conn).
  bool listening_ = false;
  Clock::time_point resume_at_;
  bool freed_ = false;
  // The log's descriptor while it is in the epoll set for room to write
  // its queue; log_unwatchable_ when epoll would not take it, so that
  // the loop retries on a timer instead.
  int log_watched_ = -1;
  bool log_unwatchable_ = false;
  Budget intake_{limits_.intake_budget, "partly read frames"};
  Budget unjoined_{limits_.unjoined_budget, "partly read frames of connections not yet joined"};
  Budget replies_{limits_.reply_budget, "replies waiting to go out"};
};

}  // namespace appsim
