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
  bool closed = false;                                // appsim closed it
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
  void send(int id, const Bytes &b) {
    Peer &p = peers[id];
    if (p.closed) return;
    p.pending.insert(p.pending.end(), b.begin(), b.end());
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
  void read_once(int id) {
    Peer &p = peers[id];
    const auto space = core.space(id);
    if (space.empty()) {
      core.would_block(id, now);
    } else if (p.waiting() > 0) {
      const std::size_t n = std::min(space.size(), p.waiting());
      std::memcpy(space.data(), p.pending.data() + p.read_at, n);
      p.read_at += n;
      p.read += n;
      if (p.read_at == p.pending.size()) {
        p.pending.clear();
        p.read_at = 0;
      }
      core.received(id, n, now);
    } else if (p.end == Peer::End::fin) {
      core.ended(id, now);
    } else if (p.end == Peer::End::rst) {
      core.failed(id, "read", "Connection reset by peer", now);
    } else {
      core.would_block(id, now);
    }
    flush(id);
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
