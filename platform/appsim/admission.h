// Who is taken in, who gives way and whose time is up, decided without a
// socket or a clock: the loop (loop.h) tells it what happened and the
// time, in milliseconds of its steady clock, and does what it answers.
// The policy is described in appsim(1), ADMISSION; what follows names
// the parts.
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
  Admission(const Limits &l, int idle_seconds) : limits_(l), idle_ms_(1000LL * idle_seconds) {}

  // Events, as they happen to connection id at time now.
  void accepted(int id, Ms now);
  void joined(int id, Ms now);
  void frame(int id, Ms now);  // a whole frame came in: its idle time starts again
  void closed(int id);
  std::size_t size() const { return conns_.size(); }
  bool is_joined(int id) const { return conns_.at(id).joined; }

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

  // Shortage episodes.  short_of_room() marks this round short and, at
  // the start of an episode, answers true (the loop logs why); the
  // answers of end_round() and stop() are lines to log (empty: none).
  bool short_of_room(Ms now);
  std::string end_round(bool took_newcomers, Ms now);
  std::string stop() const;
  bool shortage() const { return short_; }

  // The accept pause: the listener unwatched until resume or until a
  // connection closes.
  void pause_accepting(Ms now);
  bool may_accept(Ms now) const { return !paused_ || now >= resume_at_; }
  void accepting() { paused_ = false; }

  // The join or idle deadline that has passed, soonest first: the
  // connection (-1: none) and whether it had not joined; quiet when it
  // goes to make room (counted, not logged one by one).
  struct Due {
    int id = -1;
    bool unjoined = false, quiet = false;
    Ms allowed_ms = 0;
  };
  Due due(Ms now);
  // When due() or the end of the pause or of a report next has something
  // to say; -1 for never.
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
