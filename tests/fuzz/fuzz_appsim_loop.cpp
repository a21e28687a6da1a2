// appsim's own connection handling, fed as peers feed it: a Loop with no
// listener adopts one end of socket pairs, and the input is a script of
// what the peers at the other ends do.  The bytes reach appsim split
// wherever the script and the socket buffers split them, and a peer may
// close or half-close at any point.  Besides the sanitizers' checks, the
// heap appsim holds for the peers of one input is bounded, whatever they
// announce, and no descriptor outlives an input.
//
// The rules across connections (who is read, who gives way, whose time
// is up) are fuzz_appsim_core's, which plays the same scripts without
// sockets a few dozen times faster: this target keeps to what only the
// sockets reach, the bytes as the kernel splits them, closes and
// half-closes, replies held back by real buffers, the loop's epoll set
// and descriptors, with a few peers.
//
// The script, one step after another (an operand past the end is 0):
//   op % 10 = 0 OPEN n        n+1 more peers (at most kMaxPeers in all)
//             1 SEND p len .. len bytes from the script to peer p
//             2 SEND_ALL len ..  the same to every peer
//             3 FILL p u b    (u+1) * 4 KiB bytes of value b to peer p
//             4 FILL_ALL u b  the same to every peer
//             5 FRAME p k     a frame a client sends (k % 5: a JOIN with
//                             the password, one without, a .TMIB CALL, a
//                             CALL of an unknown service, a LEAVE)
//             6 FRAME_ALL k   the same to every peer
//             7 CLOSE p       peer p closes its end
//             8 SHUT p        peer p shuts down its writing half
//             9 TURN          the loop runs until the peers' bytes are in
// p picks among the open peers (p modulo their number).  Peers read and
// drop whatever appsim answers.  At the end the loop runs once more.
#include <dirent.h>
#include <linux/sockios.h>
#include <sanitizer/allocator_interface.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "logging.h"
#include "loop.h"
#include "peer_script.h"
#include "wire.h"

namespace {

constexpr std::size_t kMaxPeers = 16;
constexpr std::size_t kFillUnit = 4096;
// What appsim may hold for the peers of one input, over what it held with
// none: their partly read frames (at most the intake budget, config())
// and one reply each.  A quarter of what 16 peers can announce (16 MiB).
constexpr std::size_t kMaxHeld = 4u << 20;
// Rounds of the loop in one TURN: enough for every byte a script can send
// (1 MiB a peer through socket buffers of a few hundred KiB), bounded so
// that a peer appsim no longer reads cannot make an input spin.
constexpr int kMaxRounds = 4096;

using fuzz::Bytes;
using fuzz::frames;
using fuzz::Script;

const appsim::ServerConfig &config() {
  static const appsim::ServerConfig c = [] {
    appsim::ServerConfig cfg = fuzz::script_config();
    cfg.limits.idle_seconds = 3600;  // nothing expires within an input
    cfg.limits.join_seconds = 3600;
    // Below what the peers can announce, so that the heap bound tells a
    // loop that keeps to it from one that keeps what is announced.
    cfg.limits.intake_budget = 2u << 20;
    cfg.limits.unjoined_budget = 256u << 10;
    return cfg;
  }();
  return c;
}

// Bytes a peer still has to send, in order: script bytes, or a run of one
// value that is never spelled out, so that the harness holds next to
// nothing of what appsim is fed.
struct Segment {
  Bytes bytes;
  std::size_t run = 0;  // when bytes is empty: this many of value
  unsigned char value = 0;
  std::size_t size() const { return bytes.empty() ? run : bytes.size(); }
};

struct Peer {
  int fd = -1;
  std::deque<Segment> out;
  std::size_t sent = 0;  // of out.front()
  bool gone = false;     // appsim closed its end, or this one shut it: nothing more is sent
};

class Harness {
 public:
  Harness() : loop_(config()) {
    FUZZ_CHECK(loop_.prepare(-1) == 0, "the loop did not start");
    base_ = __sanitizer_get_current_allocated_bytes();
  }
  ~Harness() {
    for (Peer &p : peers_)
      if (p.fd >= 0) ::close(p.fd);
  }

  void open(std::size_t n) {
    for (std::size_t k = 0; k < n && peers_.size() < kMaxPeers; ++k) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
      Peer p;
      p.fd = sv[1];
      if (!loop_.adopt(sv[0], "peer" + std::to_string(peers_.size()))) p.gone = true;
      peers_.push_back(std::move(p));
    }
  }
  bool empty() const { return peers_.empty(); }
  Peer &pick(std::uint8_t p) { return peers_[p % peers_.size()]; }
  template <class F> void each(F f) {
    for (Peer &p : peers_) f(p);
  }

  static void queue(Peer &p, const Bytes &b) {
    if (p.fd >= 0 && !p.gone && !b.empty()) p.out.push_back(Segment{b, 0, 0});
  }
  static void queue_run(Peer &p, std::size_t n, unsigned char value) {
    if (p.fd >= 0 && !p.gone && n > 0) p.out.push_back(Segment{{}, n, value});
  }
  static void close(Peer &p) {
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }
  static void shut(Peer &p) {
    if (p.fd >= 0) ::shutdown(p.fd, SHUT_WR);
    p.gone = true;
  }

  // Runs the loop until every queued byte is in appsim or cannot get
  // there: appsim has closed that peer, or stopped reading it.
  void turn() {
    std::size_t last_waiting = 0;
    int still = 0;
    for (int round = 0; round < kMaxRounds; ++round) {
      std::size_t waiting = 0;
      for (Peer &p : peers_) waiting += push(p);
      for (Peer &p : peers_) drain(p);
      FUZZ_CHECK(loop_.turn(0) == 0, "the loop's wait failed");
      check_held();
      if (waiting == 0) return;
      still = waiting == last_waiting ? still + 1 : 0;
      if (still == 8) return;
      last_waiting = waiting;
    }
  }

 private:
  // Writes what the socket takes; returns the bytes not yet read by appsim,
  // those queued here and those in the socket.
  static std::size_t push(Peer &p) {
    static Bytes run_buf(64u << 10);
    static int run_value = -1;
    while (p.fd >= 0 && !p.gone && !p.out.empty()) {
      const Segment &seg = p.out.front();
      const unsigned char *src;
      std::size_t len = seg.size() - p.sent;
      if (!seg.bytes.empty()) {
        src = seg.bytes.data() + p.sent;
      } else {
        if (run_value != seg.value) std::memset(run_buf.data(), seg.value, run_buf.size());
        run_value = seg.value;
        src = run_buf.data();
        if (len > run_buf.size()) len = run_buf.size();
      }
      const ssize_t w = ::send(p.fd, src, len, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (w <= 0) {
        p.gone = true;  // appsim closed its end
        break;
      }
      p.sent += static_cast<std::size_t>(w);
      if (p.sent == seg.size()) {
        p.out.pop_front();
        p.sent = 0;
      }
    }
    if (p.fd < 0) return 0;
    if (p.gone) {
      p.out.clear();
      p.sent = 0;
    }
    std::size_t queued = 0;
    for (const Segment &seg : p.out) queued += seg.size();
    int in_socket = 0;
    if (::ioctl(p.fd, SIOCOUTQ, &in_socket) != 0 || in_socket < 0) in_socket = 0;
    return queued - p.sent + static_cast<std::size_t>(in_socket);
  }
  static void drain(Peer &p) {
    static unsigned char sink[64u << 10];
    while (p.fd >= 0) {
      const ssize_t r = ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
      if (r > 0) continue;
      if (r == 0) p.gone = true;
      break;
    }
  }
  void check_held() const {
    const std::size_t now = __sanitizer_get_current_allocated_bytes();
    FUZZ_CHECK(now < base_ || now - base_ <= kMaxHeld,
               "appsim holds " + std::to_string((now - base_) >> 10) + " KiB for " + std::to_string(peers_.size()) +
                   " peers, more than " + std::to_string(kMaxHeld >> 10) + " KiB");
  }

  appsim::Loop loop_;
  std::vector<Peer> peers_;
  std::size_t base_ = 0;
};

std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

std::size_t g_fds_at_start = 0;

}  // namespace

// The run script's RSS limit is to see what appsim holds, not the
// megabytes of freed frames AddressSanitizer keeps back to catch late uses;
// a small quarantine still catches a use right after a close.
extern "C" const char *__asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Two descriptors a peer, and the fuzzer's own.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  frames();
  return 0;
}

namespace {

void run(const std::uint8_t *data, std::size_t size) {
  Harness h;
  Script s(data, size);
  while (s.more()) {
    const std::uint8_t op = s.byte() % 10;
    if (op == 0) {
      h.open(static_cast<std::size_t>(s.byte()) + 1);
      continue;
    }
    if (op == 9) {
      h.turn();
      continue;
    }
    if (h.empty()) continue;
    switch (op) {
      case 1: {
        Peer &p = h.pick(s.byte());
        Harness::queue(p, s.bytes(s.byte()));
        break;
      }
      case 2: {
        const Bytes b = s.bytes(s.byte());
        h.each([&](Peer &p) { Harness::queue(p, b); });
        break;
      }
      case 3: {
        Peer &p = h.pick(s.byte());
        const std::size_t n = (static_cast<std::size_t>(s.byte()) + 1) * kFillUnit;
        Harness::queue_run(p, n, s.byte());
        break;
      }
      case 4: {
        const std::size_t n = (static_cast<std::size_t>(s.byte()) + 1) * kFillUnit;
        const std::uint8_t b = s.byte();
        h.each([&](Peer &p) { Harness::queue_run(p, n, b); });
        break;
      }
      case 5: {
        Peer &p = h.pick(s.byte());
        Harness::queue(p, frames()[s.byte() % frames().size()]);
        break;
      }
      case 6: {
        const Bytes &f = frames()[s.byte() % frames().size()];
        h.each([&](Peer &p) { Harness::queue(p, f); });
        break;
      }
      case 7:  // what is still queued is lost, what is in the socket stays
        Harness::close(h.pick(s.byte()));
        break;
      case 8: Harness::shut(h.pick(s.byte())); break;
    }
  }
  h.turn();
}

}  // namespace

// Every input runs in a harness of its own, and the next starts where the
// last began: what a Loop is handed, it closes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Counted at the first input: libFuzzer moves its descriptors around
  // after LLVMFuzzerInitialize.  The log opens a descriptor of its own on
  // its first record and keeps it; that one is the process's, not a peer's.
  if (g_fds_at_start == 0) {
    appsim::log_line("fuzz_appsim_loop: counting descriptors");
    g_fds_at_start = open_fds();
  }
  run(data, size);
  const std::size_t fds = open_fds();
  FUZZ_CHECK(fds == g_fds_at_start, std::to_string(fds) + " descriptors open after an input, " +
                                        std::to_string(g_fds_at_start) + " before the first");
  // What this input freed goes back to the system before the next one
  // starts: the quarantine, and the free chunks the allocator keeps of
  // each size.  Kept, they add up over inputs that use different sizes,
  // and the process's peak RSS, which the run script limits, grows over a
  // campaign of hours though nothing is held.
  __sanitizer_purge_allocator();
  return 0;
}
