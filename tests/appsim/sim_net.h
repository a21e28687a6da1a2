// appsim's Connections driven as the loop drives them, with peers and a
// clock of the test's own: no socket, no real time.  A peer's bytes wait
// here until the core wants them, and are read as a socket would hand
// them over (at most what it asks for at a time); what the core sends
// goes to the peer while the peer's window has room.  Shared by the
// core's tests and its fuzz target, so it uses no test framework.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core.h"

namespace appsim_sim {

using Bytes = std::vector<unsigned char>;

struct Peer {
  Bytes pending;            // sent to appsim, not yet read by it
  std::size_t read_at = 0;  // of pending
  std::size_t read = 0;     // bytes appsim took, in all
  enum class End { open, fin, rst } end = End::open;
  // What appsim sent it: counted, and kept when keep is set.
  std::size_t got = 0;
  Bytes kept;
  bool keep = true;
  std::size_t window = static_cast<std::size_t>(-1);  // bytes it takes before its socket is full
  // Bytes its socket holds on the way to appsim: what it sends past
  // them is not sent.
  std::size_t capacity = static_cast<std::size_t>(-1);
  bool closed = false;  // appsim closed it
  std::size_t waiting() const { return pending.size() - read_at; }
};

class Net {
 public:
  explicit Net(const appsim::ServerConfig &c) : core(c) {}

  // A connection from the listener, with first already sent; the loop's
  // adopt().  Whether appsim kept it.
  bool connect(int id, const Bytes &first = {}, Peer::End end = Peer::End::open, bool out_of_fds = false) {
    Peer &p = peers[id] = Peer{};
    p.pending = first;
    p.end = end;
    core.accepted(id, "peer" + std::to_string(id), out_of_fds, now);
    while (core.settling(id)) read_once(id);
    drain();
    return core.has(id);
  }

  // The peer sends b, or ends; appsim reads as far as it will.
  void send(int id, std::span<const unsigned char> b) {
    Peer &p = peers[id];
    if (p.closed) return;
    std::size_t at = 0;
    // Straight from b while nothing waits before it, as a socket would.
    for (std::size_t n = 1; n > 0 && p.waiting() == 0 && at < b.size() && core.has(id) && core.wants(id) > 0; at += n)
      n = read_once(id, b.data() + at, b.size() - at);
    const std::size_t n = std::min(b.size() - at, p.capacity - std::min(p.capacity, p.waiting()));
    p.pending.insert(p.pending.end(), b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    deliver(id);
  }
  void end(int id, Peer::End how) {
    peers[id].end = how;
    deliver(id);
  }
  // The peer goes while a reply of its is out (the loop sees a hang-up).
  void hang_up(int id) {
    core.hung_up(id);
    drain();
  }
  // The peer reads n bytes more of its socket: appsim sends on.
  void take(int id, std::size_t n) {
    Peer &p = peers[id];
    p.window = p.window + n < p.window ? static_cast<std::size_t>(-1) : p.window + n;
    if (!core.has(id)) return;
    flush(id);
    deliver(id);
  }

  // Time passes to t: what expires is closed, and the round ends.
  void at(appsim::Ms t) {
    now = t;
    core.expire(now);
    drain();
  }
  void stop() {
    core.stop();
    drain();
  }
  void end_round() {
    core.end_round(now);
    drain();
  }

  // Reads id while it has bytes waiting and appsim wants them (a
  // readable socket's events, one round after another).
  void deliver(int id) {
    for (int guard = 0; guard < 1 << 20 && core.has(id) && core.wants(id) > 0; ++guard) {
      Peer &p = peers[id];
      if (p.waiting() == 0 && p.end == Peer::End::open) break;
      read_once(id);
    }
    drain();
  }

  std::string log_text() const {
    std::string s;
    for (const auto &r : log) s += r.text + "\n";
    return s;
  }

  appsim::Connections core;
  std::map<int, Peer> peers;
  std::vector<appsim::LogRecord> log;
  appsim::Ms now = 0;

 private:
  // One read of id: from src (len bytes) when given, else what waits.
  std::size_t read_once(int id, const unsigned char *src = nullptr, std::size_t len = 0) {
    Peer &p = peers[id];
    const bool waiting = !src;
    if (waiting) {
      src = p.pending.data() + p.read_at;
      len = p.waiting();
    }
    const auto space = core.space(id);
    std::size_t n = 0;
    if (space.empty()) {
      core.would_block(id, now);
    } else if (len > 0) {
      n = std::min(space.size(), len);
      std::memcpy(space.data(), src, n);
      p.read += n;
      core.received(id, n, now);
    } else if (p.end == Peer::End::fin) {
      core.ended(id, now);
    } else if (p.end == Peer::End::rst) {
      core.failed(id, "read", "Connection reset by peer", now);
    } else {
      core.would_block(id, now);
    }
    if (waiting && n > 0) {
      p.read_at += n;
      // What was read goes once it is at least as much as what waits.
      if (p.read_at >= p.waiting()) {
        p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<long>(p.read_at));
        p.read_at = 0;
      }
    }
    flush(id);
    return n;
  }
  void flush(int id) {
    Peer &p = peers[id];
    for (auto out = core.output(id); !out.empty() && p.window > 0; out = core.output(id)) {
      const std::size_t n = std::min(out.size(), p.window);
      if (p.keep) p.kept.insert(p.kept.end(), out.begin(), out.begin() + static_cast<long>(n));
      p.got += n;
      p.window -= n;
      core.sent(id, n);
    }
    core.flushed(id, now);
  }
  void drain() {
    for (auto &r : core.log()) log.push_back(std::move(r));
    core.log().clear();
    for (int id : core.closed()) peers[id].closed = true;
    core.closed().clear();
  }
};

}  // namespace appsim_sim
