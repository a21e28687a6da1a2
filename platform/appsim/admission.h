// Who is taken in, who gives way and whose time is up (the policy of
// appsim(1), ADMISSION), decided without a socket or a clock: the loop
// tells it what happened and when (ms of its steady clock), and does
// what it answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "appsim_limits.h"

namespace appsim {

using Ms = std::int64_t;

// Bytes of partly read frames counted against a limit, with their holders
// in the order they give way: the largest last, of equal ones the oldest.
class Budget {
 public:
  Budget(std::size_t limit, const char *what) : limit(limit), what(what) {}
  const std::size_t limit;
  const char *const what;  // what the bytes are, for log lines
  std::size_t held = 0;
  // Sets what id holds to n bytes (0: nothing); hold is its place.
  void set(std::uint64_t &hold, std::size_t &n_held, int id, std::size_t n);
  // The holder of strictly more than n bytes to give way, other than
  // asker; -1 for none.
  int victim(int asker, std::size_t n) const;

 private:
  std::set<std::tuple<std::size_t, std::uint64_t, int>> holders_;  // (bytes, ~order, id)
  std::uint64_t seq_ = 0;
};

class Admission {
 public:
  explicit Admission(const Limits &l) : limits_(l), idle_ms_(1000LL * l.idle_seconds) {}

  // What happened to connection id at time now.
  void accepted(int id, Ms now);
  void joined(int id, Ms now);
  void frame(int id, Ms now);  // a whole frame came in: its idle time starts again
  void closed(int id);

  // A header of id asks room for a payload of n bytes.  The answer: -1
  // taken; id refused (close it); another id, which gives way (close it,
  // then ask again).  budget names the budget that was full.
  int intake(int id, std::size_t n, const Budget **budget = nullptr);
  void frame_read(int id);  // its frame is in: its bytes are given back

  // No room for a newcomer: whether one taken now could make room at all
  // (if not it is refused unread), and, once what it sent was read
  // without closing it, the one to close to make room (newcomer itself:
  // refused).  The caller closes that one and reports it closed.
  bool room_possible(int newcomer, Ms now) const;
  int make_room(int newcomer, Ms now);

  // Shortage episodes: short_of_room() marks the round short, true when
  // an episode begins; end_round() and stop() give lines to log or "".
  bool short_of_room(Ms now);
  std::string end_round(bool took_newcomers, Ms now);
  std::string stop() const;

  // The accept pause, until its time or a connection closes.
  void pause_accepting(Ms now);
  bool may_accept(Ms now) const { return !paused_ || now >= resume_at_; }
  void accepting() { paused_ = false; }

  // A join or idle deadline passed (id -1: none); quiet when it goes to
  // make room (counted, not logged).
  struct Due {
    int id = -1;
    bool unjoined = false, quiet = false;
    Ms allowed_ms = 0;
  };
  Due due(Ms now);
  // When due(), the pause or a report next has something to say; -1: never.
  Ms next_deadline() const;
  Ms join_ms() const;

 private:
  struct Conn {
    bool joined = false;
    Ms since = 0;  // accepted, then its last frame
    std::list<int>::iterator in_order;
    std::uint64_t intake_order = 0, unjoined_order = 0;
    std::size_t intake = 0, unjoined = 0;
  };
  int idle_victim(int other, Ms now) const;
  int oldest_unjoined(int other) const;
  std::string counts(const char *head, const char *tail) const;

  const Limits &limits_;
  const Ms idle_ms_;
  std::unordered_map<int, Conn> conns_;
  // Not joined, by when accepted; joined, by their last frame.
  std::list<int> join_order_, idle_order_;
  Budget intake_{limits_.intake_budget, "partly read frames"};
  Budget unjoined_{limits_.unjoined_budget, "partly read frames of connections not yet joined"};
  bool short_ = false, round_short_ = false;
  std::size_t refused_ = 0, made_room_ = 0;
  Ms next_report_ = 0;
  bool paused_ = false;
  Ms resume_at_ = 0;
};

}  // namespace appsim
