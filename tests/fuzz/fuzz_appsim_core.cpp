// appsim's connections without sockets: its Connections (every Session,
// Admission and Services) driven as the loop drives them, by scripted
// peers and a clock of the script's own (tests/appsim/sim_net.h).  What
// the socket-level target (fuzz_appsim_loop) reaches through the kernel,
// this one reaches at the speed of the code, and further: time passes,
// connections run short, peers stop reading.  Besides the sanitizers'
// checks: the heap appsim holds for the peers of one input is bounded
// whatever they announce, there are never more connections than the
// limit, and every log line is one printable line.
//
// The script, one step after another (an operand past the end is 0):
//   op % 16 = 0 OPEN n        n+1 more peers (at most kMaxPeers in all)
//             1 SEND p len .. len bytes from the script to peer p
//             2 SEND_ALL len ..  the same to every peer
//             3 FILL p u b    (u+1) * 4 KiB bytes of value b to peer p
//             4 FILL_ALL u b  the same to every peer
//             5 FRAME p k     a frame a client sends (peer_script.h)
//             6 FRAME_ALL k   the same to every peer
//             7 CLOSE p       peer p closes its end (FIN)
//             8 SHUT p        the same, as the core sees it
//             9 TURN          the round ends
//            10 TIME d        d * 50 ms pass, and what is due expires
//            11 WINDOW p w    peer p reads w KiB more of what it was sent
//                             (0: it stops reading)
//            12 NEWCOMER k    one more peer, with frame k sent before it
//                             is taken
//            13 RESET p       peer p resets its connection
//            14 HANGUP p      peer p goes while a reply is out
//            15 ACCEPT_FAIL m accept fails, out of descriptors when m is odd
// p picks among the peers (p modulo their number).  Steps 0 to 9 mean
// what they mean to fuzz_appsim_loop, so its seeds serve here too.
#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "peer_script.h"
#include "sim_net.h"

namespace {

using appsim_sim::Peer;
using fuzz::Bytes;
using fuzz::frames;

// Past the connection limit (config()) by half as many again: enough to
// run short of room, few enough that an input runs in microseconds.
constexpr int kMaxPeers = 6;
constexpr std::size_t kFillUnit = 4096;
// What a peer's socket holds on its way to appsim, as a kernel's would.
constexpr std::size_t kSocketBytes = 64u << 10;
// What appsim may hold for the peers of one input, over what it held
// with none, beside what the harness holds for them (kMaxPeers sockets
// of kSocketBytes): the intake budget (config()) and a reply each, half
// of what the peers can announce (6 MiB).
constexpr std::size_t kMaxHeld = 3u << 20;

const appsim::ServerConfig &config() {
  static const appsim::ServerConfig c = [] {
    appsim::ServerConfig cfg = fuzz::script_config();
    // Small enough that a script runs short of connections and budgets.
    cfg.limits.max_connections = 4;
    cfg.limits.intake_budget = 2u << 20;
    cfg.limits.unjoined_budget = 128u << 10;
    return cfg;
  }();
  return c;
}

class Harness {
 public:
  Harness() : net_(config()) { base_ = __sanitizer_get_current_allocated_bytes(); }

  void open(std::size_t n, const Bytes &first = {}) {
    for (std::size_t k = 0; k < n && next_ < kMaxPeers; ++k) {
      const int id = next_++;
      ids_.push_back(id);
      net_.connect(id, first);
      Peer &p = net_.peers[id];
      p.keep = false;
      p.capacity = kSocketBytes;
      FUZZ_CHECK(net_.core.size() <= config().limits.max_connections,
                 std::to_string(net_.core.size()) + " connections, past the limit");
    }
    check();
  }
  bool empty() const { return ids_.empty(); }
  int pick(std::uint8_t p) const { return ids_[p % ids_.size()]; }
  template <class F> void each(F f) {
    for (int id : ids_) f(id);
  }
  void send(int id, std::span<const unsigned char> b) {
    if (net_.peers[id].closed) return;
    net_.send(id, b);
    check(id);
  }
  // n bytes of value, sent as a socket takes them: what appsim reads
  // straight away, then what the socket holds; the rest is not sent.
  void fill(int id, std::size_t n, unsigned char value) {
    static Bytes run(kSocketBytes);
    static int run_value = -1;
    if (run_value != value) std::memset(run.data(), value, run.size());
    run_value = value;
    const Peer &p = net_.peers[id];
    for (std::size_t k = 0; n > 0 && !p.closed && p.waiting() < p.capacity; n -= k) {
      k = std::min(n, run.size());
      send(id, std::span<const unsigned char>(run.data(), k));
    }
  }
  void end(int id, Peer::End how) {
    net_.end(id, how);
    check(id);
  }
  void window(int id, std::size_t n) {
    if (n == 0)
      net_.peers[id].window = 0;
    else
      net_.take(id, n);
    check(id);
  }
  void hang_up(int id) {
    net_.hang_up(id);
    check(id);
  }
  void turn() {
    net_.end_round();
    check();
  }
  void pass(appsim::Ms ms) {
    net_.at(net_.now + ms);
    net_.end_round();
    check();
  }
  void accept_failed(bool out_of_fds) {
    net_.core.accept_failed(out_of_fds, "Too many open files in system", net_.now);
    turn();
  }
  void stop() {
    net_.stop();
    check();
    FUZZ_CHECK(net_.core.size() == 0, "connections left after the stop");
  }

 private:
  // After a step of peer id (-1: of every peer).
  void check(int id = -1) {
    if (id >= 0)
      FUZZ_CHECK(net_.core.wants(id) == 0 || net_.core.output(id).empty(), "reading a peer whose reply is out");
    for (const auto &r : net_.log)
      FUZZ_CHECK(fuzz::one_line(r.text), "a log line that is not one line: [" + r.text + "]");
    net_.log.clear();
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    FUZZ_CHECK(
        now < base_ || now - base_ <= kMaxHeld + kMaxPeers * kSocketBytes,
        "appsim holds " + std::to_string((now - base_) >> 10) + " KiB for " + std::to_string(ids_.size()) + " peers");
  }

  appsim_sim::Net net_;
  std::vector<int> ids_;
  int next_ = 0;
  std::size_t base_ = 0;
};

void run(const std::uint8_t *data, std::size_t size) {
  Harness h;
  fuzz::Script s(data, size);
  const auto frame = [&](std::uint8_t k) -> const Bytes & { return frames()[k % frames().size()]; };
  const auto fill_size = [&] { return (static_cast<std::size_t>(s.byte()) + 1) * kFillUnit; };
  while (s.more()) {
    const std::uint8_t op = s.byte() % 16;
    if (op == 0) {
      h.open(static_cast<std::size_t>(s.byte()) + 1);
      continue;
    }
    if (op == 9 || op == 10 || op == 12 || op == 15) {
      if (op == 9) h.turn();
      if (op == 10) h.pass(50 * appsim::Ms{s.byte()});
      if (op == 12) h.open(1, frame(s.byte()));
      if (op == 15) h.accept_failed(s.byte() % 2 == 1);
      continue;
    }
    if (h.empty()) continue;
    switch (op) {
      case 1: {
        const int id = h.pick(s.byte());
        h.send(id, s.view(s.byte()));
        break;
      }
      case 2: {
        const auto b = s.view(s.byte());
        h.each([&](int id) { h.send(id, b); });
        break;
      }
      case 3: {
        const int id = h.pick(s.byte());
        const std::size_t n = fill_size();
        h.fill(id, n, s.byte());
        break;
      }
      case 4: {
        const std::size_t n = fill_size();
        const std::uint8_t b = s.byte();
        h.each([&](int id) { h.fill(id, n, b); });
        break;
      }
      case 5: {
        const int id = h.pick(s.byte());
        h.send(id, frame(s.byte()));
        break;
      }
      case 6: {
        const Bytes &f = frame(s.byte());
        h.each([&](int id) { h.send(id, f); });
        break;
      }
      case 7:
      case 8: h.end(h.pick(s.byte()), Peer::End::fin); break;
      case 11: {
        const int id = h.pick(s.byte());
        h.window(id, std::size_t{s.byte()} << 10);
        break;
      }
      case 13: h.end(h.pick(s.byte()), Peer::End::rst); break;
      case 14: h.hang_up(h.pick(s.byte())); break;
    }
  }
  h.stop();
}

}  // namespace

// As in fuzz_appsim_loop: a small quarantine still catches a use right
// after a close, without holding megabytes of freed frames.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=8"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  run(data, size);
  return 0;
}
