#include "core.h"

namespace appsim {
namespace {

// Reads of a newcomer before room is made for it: a JOIN is a header
// and two chunks.
constexpr int kNewcomerReads = 4;

}  // namespace

Connections::Connections(const ServerConfig &c)
    : config_(c), services_(c.servers, c.fault, wire::kMaxReplyFml32), admission_(c.limits) {}

Session *Connections::find(int id) const {
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void Connections::close(int id, const std::string &why) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  const Session &s = *it->second;
  if (!why.empty()) note("closed " + s.peer() + (s.joined() ? " " + s.who() : "") + ": " + why);
  admission_.closed(id);
  sessions_.erase(it);
  closed_.push_back(id);
  // A newcomer closed while it is read, for its own fault or for room
  // its frame made: nobody gives way for it.
  if (settling_ == id) settling_ = -1;
}

// No room for a newcomer: see appsim(1), ADMISSION.
bool Connections::full(bool out_of_fds, Ms now) {
  took_ = true;
  const std::size_t max = config_.limits.max_connections;
  const bool full = out_of_fds || sessions_.size() >= max;
  if (full && admission_.short_of_room(now))
    note(out_of_fds ? "out of file descriptors: making room for newcomers"
                    : "at the limit of " + std::to_string(max) + " connections: making room for newcomers");
  return full;
}

void Connections::accepted(int id, std::string peer, bool out_of_fds, Ms now) {
  const bool no_room = full(out_of_fds, now);
  sessions_[id] = std::make_unique<Session>(std::move(peer), config_.password, services_);
  admission_.accepted(id, now);
  if (!no_room) return;
  settling_ = id;
  settling_since_ = now;
  settling_reads_ = 0;
  settling_held_ = sessions_.size();
  // Unread, when nobody could make room for it anyway.
  if (!admission_.room_possible(id, now)) settle();
}

void Connections::unserved(const std::string &peer, bool out_of_fds, const std::string &err, Ms now) {
  full(out_of_fds, now);
  note("refused " + peer + ": " + err);
}

// The newcomer has been read as far as it will be (had that closed it,
// close() would have ended this): unless its frame made room, one
// connection is closed for it, perhaps itself.
void Connections::settle() {
  const int id = settling_;
  settling_ = -1;
  if (sessions_.size() < settling_held_) return;
  close(admission_.make_room(id, settling_since_), "");
}

std::size_t Connections::wants(int id) const {
  const Session *s = find(id);
  return s ? s->wants() : 0;
}

std::span<unsigned char> Connections::space(int id) {
  Session *s = find(id);
  return s ? s->space() : std::span<unsigned char>();
}

// A header asks room for its payload before a byte of it is read.
void Connections::intake(int id, Session &s) {
  const std::size_t n = s.header().length;
  const std::string frame =
      wire::type_name(static_cast<std::uint8_t>(s.header().type)) + " of " + std::to_string(n) + " bytes";
  for (const Budget *b = nullptr;;) {
    const int victim = admission_.intake(id, n, &b);
    if (victim < 0) {
      s.intake_granted();
      return;
    }
    const std::string limit = "their limit of " + std::to_string(b->limit) + " bytes";
    if (victim == id) return close(id, frame + " would take " + b->what + " past " + limit);
    close(victim, "partly read frame of " + std::to_string(find(victim)->header().length) + " bytes gives way to a " +
                      frame + ": " + b->what + " at " + limit);
  }
}

void Connections::received(int id, std::size_t n, Ms now) {
  Session *s = find(id);
  if (!s) return;
  Session::Answer a = s->received(n);
  if (settling_ == id) ++settling_reads_;
  if (!a.log.text.empty()) note(std::move(a.log.text), a.log.rate);
  using Step = Session::Step;
  switch (a.step) {
    case Step::reading: return;
    case Step::intake: return intake(id, *s);
    case Step::close: return close(id, a.why);
    case Step::left: admission_.frame(id, now); return close(id, a.why);
    case Step::joined:
    case Step::refused:
    case Step::answered: break;
  }
  admission_.frame(id, now);
  if (a.step == Step::joined) admission_.joined(id, now);
  admission_.frame_read(id);
}

void Connections::would_block(int id, Ms) {
  if (settling_ == id) settle();
}

void Connections::ended(int id, Ms) {
  const Session *s = find(id);
  if (!s) return;
  close(id, s->mid_frame() ? "disconnected mid-frame" : s->joined() ? "left without LEAVE" : "disconnected");
}

void Connections::failed(int id, const char *what, const std::string &err, Ms) { close(id, what + (": " + err)); }

void Connections::hung_up(int id) {
  const Session *s = find(id);
  if (s) close(id, s->joined() ? "left without LEAVE" : "disconnected");
}

std::span<const unsigned char> Connections::output(int id) const {
  const Session *s = find(id);
  return s ? s->output() : std::span<const unsigned char>();
}

void Connections::sent(int id, std::size_t n) {
  if (Session *s = find(id)) s->sent(n);
}

void Connections::flushed(int id, Ms) {
  const Session *s = find(id);
  // A refused join is answered and closed: whether the peer took the
  // answer tells only how the close is logged.
  if (s && s->refused()) close(id, s->output().empty() ? "" : "refused join not read");
  if (settling_ != id) return;
  s = find(id);
  if (!s || s->joined() || s->wants() == 0 || settling_reads_ >= kNewcomerReads) settle();
}

void Connections::accept_failed(bool out_of_fds, const std::string &err, Ms now) {
  if (admission_.short_of_room(now))
    note((out_of_fds ? std::string("out of file descriptors") : "accept: " + err) +
         ": not accepting connections for now");
  admission_.pause_accepting(now);
}

void Connections::listening(bool ok, Ms now) {
  if (ok)
    admission_.accepting();
  else
    admission_.pause_accepting(now);
}

void Connections::end_round(Ms now) {
  if (std::string line = admission_.end_round(took_, now); !line.empty()) note(std::move(line));
  took_ = false;
}

void Connections::expire(Ms now) {
  for (Admission::Due d; (d = admission_.due(now)).id >= 0;) {
    const Session &s = *find(d.id);
    std::string why;
    if (d.unjoined)
      why = d.quiet ? ""
                    : "no JOIN within " + std::to_string(d.allowed_ms / 1000) + " s" +
                          (s.mid_frame() ? " (stalled mid-frame)" : "");
    else
      why = !s.output().empty() ? "not reading its replies" : s.mid_frame() ? "stalled mid-frame" : "idle";
    close(d.id, why);
  }
}

void Connections::stop() {
  if (std::string line = admission_.stop(); !line.empty()) note(std::move(line), Rate::exempt);
  note("stopping: closing " + std::to_string(sessions_.size()) + " connections", Rate::exempt);
  close_all();
}

void Connections::close_all() {
  while (!sessions_.empty()) close(sessions_.begin()->first, "");
}

}  // namespace appsim
