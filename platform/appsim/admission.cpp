/*
 * Keeps each connection on one of two lists in time order, waiting to join or joined, so that the
 * front is the first to expire and the first asked to give way; this needs a now that never goes
 * back. intake() charges a frame's bytes to the budgets, and frame_read() or closed() returns
 * them. During a shortage, short_of_room(), make_room() and end_round() share a flag and counters,
 * and the flag also shortens the join deadline in due() and next_deadline(). A chosen victim stays
 * on the books until closed() is called.
 */
#include "admission.h"

#include <algorithm>

namespace appsim {

void Budget::set(std::uint64_t &order, std::size_t &n_held, int id, std::size_t n) {
  if (n_held > 0) holders_.erase({n_held, ~order, id});
  held = held - n_held + n;
  n_held = n;
  // Orders 0 and 1 are stored as the largest 64-bit value and one less, so among equal sizes a
  // walk from the back meets order 0, the older, first.
  if (n > 0) holders_.emplace(n, ~(order = seq_++), id);
}

// Closing the victim alone makes n fit, since it held more than n: with limit 100, held 90 and n
// 20, a holder of 30 leaves 60 + 20.
int Budget::victim(int asker, std::size_t n) const {
  for (auto it = holders_.rbegin(); it != holders_.rend() && std::get<0>(*it) > n; ++it)
    if (std::get<2>(*it) != asker) return std::get<2>(*it);
  return -1;
}

void Admission::accepted(int id, Ms now) { conns_[id] = {false, now, join_order_.insert(join_order_.end(), id)}; }

void Admission::joined(int id, Ms now) {
  Conn &c = conns_.at(id);
  unjoined_.set(c.unjoined_order, c.unjoined, id, 0);
  c.joined = true;
  c.since = now;
  idle_order_.splice(idle_order_.end(), join_order_, c.in_order);
}

void Admission::frame(int id, Ms now) {
  Conn &c = conns_.at(id);
  if (!c.joined) return;  // its JOIN joins it or closes it
  c.since = now;
  idle_order_.splice(idle_order_.end(), idle_order_, c.in_order);
}

void Admission::frame_read(int id) {
  Conn &c = conns_.at(id);
  intake_.set(c.intake_order, c.intake, id, 0);
  unjoined_.set(c.unjoined_order, c.unjoined, id, 0);
}

void Admission::closed(int id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // Must come before the erase: the budgets find their entries by the sizes and orders kept in
  // Conn.
  frame_read(id);
  (it->second.joined ? idle_order_ : join_order_).erase(it->second.in_order);
  conns_.erase(it);
  paused_ = false;  // a descriptor is free: accept again at once
}

int Admission::intake(int id, std::size_t n, const Budget **budget) {
  Conn &c = conns_.at(id);
  // Both budgets are checked before either is charged, so a refusal leaves nothing to undo.
  for (Budget *b : {&unjoined_, &intake_}) {
    if ((b == &unjoined_ && c.joined) || b->held + n <= b->limit) continue;
    if (budget) *budget = b;
    const int v = b->victim(id, n);
    return v < 0 ? id : v;
  }
  intake_.set(c.intake_order, c.intake, id, n);
  if (!c.joined) unjoined_.set(c.unjoined_order, c.unjoined, id, n);
  return -1;
}

int Admission::oldest_unjoined(int other) const {
  for (int id : join_order_)
    if (id != other) return id;
  return -1;
}

int Admission::idle_victim(int other, Ms now) const {
  for (int id : idle_order_)
    if (id != other) return now - conns_.at(id).since >= limits_.idle_grace_ms ? id : -1;
  return -1;
}

bool Admission::room_possible(int newcomer, Ms now) const {
  return oldest_unjoined(newcomer) >= 0 || idle_victim(newcomer, now) >= 0;
}

// With the defaults, an oldest unjoined connection of 150 ms is within its 200 ms grace. If no
// joined one has been idle for 1000 ms, it still gives way to a newcomer that has joined, while an
// unjoined newcomer is refused.
int Admission::make_room(int newcomer, Ms now) {
  const int oldest = oldest_unjoined(newcomer);
  int v = newcomer;
  if (oldest >= 0 && now - conns_.at(oldest).since >= limits_.join_grace_ms)
    v = oldest;  // (a)
  else if (const int idle = idle_victim(newcomer, now); idle >= 0)
    v = idle;  // (b)
  else if (oldest >= 0 && conns_.at(newcomer).joined)
    v = oldest;  // (c)
  ++(v == newcomer ? refused_ : made_room_);
  return v;
}

bool Admission::short_of_room(Ms now) {
  round_short_ = true;
  if (short_) return false;
  short_ = true;
  // Whatever make_room() counted before the episode began is dropped here.
  refused_ = made_room_ = 0;
  next_report_ = now + limits::kShortageReportMs;
  return true;
}

std::string Admission::counts(const char *head, const char *tail) const {
  return std::string(head) + "; " + std::to_string(refused_) + " refused and " + std::to_string(made_room_) +
         " closed to make room " + tail;
}

std::string Admission::end_round(bool took_newcomers, Ms now) {
  std::string line;
  // A round that took no newcomers does not show that there is room, so the episode goes on.
  if (short_ && took_newcomers && !round_short_) {
    line = counts("room for newcomers again", "meanwhile");
    short_ = false;
  } else if (short_ && now >= next_report_) {
    line = counts("still no room for newcomers", "so far");
    next_report_ = now + limits::kShortageReportMs;
  }
  round_short_ = false;
  return line;
}

std::string Admission::stop() const { return short_ ? counts("stopping without room for newcomers", "meanwhile") : ""; }

void Admission::pause_accepting(Ms now) {
  paused_ = true;
  resume_at_ = now + limits::kAcceptPauseMs;
}

Ms Admission::join_ms() const {
  const Ms ms = std::min<Ms>(1000LL * limits_.join_seconds, idle_ms_);
  return short_ ? std::min<Ms>(ms, limits_.short_join_ms) : ms;
}

Admission::Due Admission::due(Ms now) {
  if (!join_order_.empty() && conns_.at(join_order_.front()).since + join_ms() <= now) {
    // Adds 1 during a shortage, and again on each call that returns the same id, so report it
    // closed before calling due() again.
    made_room_ += short_;
    return {join_order_.front(), true, short_, join_ms()};
  }
  if (!idle_order_.empty() && conns_.at(idle_order_.front()).since + idle_ms_ <= now)
    return {idle_order_.front(), false, false, idle_ms_};
  return {};
}

Ms Admission::next_deadline() const {
  Ms wake = -1;
  auto at = [&](Ms t) { wake = wake < 0 ? t : std::min(wake, t); };
  if (!join_order_.empty()) at(conns_.at(join_order_.front()).since + join_ms());
  if (!idle_order_.empty()) at(conns_.at(idle_order_.front()).since + idle_ms_);
  // Once passed, resume_at_ is still returned until accepting() or closed() clears paused_.
  if (paused_) at(resume_at_);
  if (short_) at(next_report_);
  return wake;
}

}  // namespace appsim
