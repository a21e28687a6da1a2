// appsim_load - how many joins, each with one .TMIB call, appsim serves per
// second, and how long each one waits.
//
// usage: WSNADDR=//127.0.0.1:PORT APPSIM_PASSWORD=... appsim_load
//          [--threads N] [--seconds S] | [--once]
//
// Each thread plays srvlist's conversation over a raw socket, built from
// the same wire frames the client library sends: connect, JOIN, CALL .TMIB
// (GET T_SERVER), LEAVE, close; then again, until the time is up.  One
// conversation's latency runs from connect() to the reply's last byte.
// Every socket wait is bounded, so a stalled appsim ends the run with an
// error instead of hanging it.
//
// --once holds one conversation in this process and exits, printing
// nothing: bench/run's check that appsim serves this load at all.
//
// Prints one line:
//   threads=T seconds=S joins=N rate_per_s=R p50_us=.. p90_us=.. p99_us=.. max_us=.. errors=E
// Exit status 0 when every conversation succeeded, 2 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "fml32.h"
#include "fml32_codec.h"
#include "tpadm.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxThreads = 256;
constexpr int kMaxSeconds = 600;
constexpr int kSocketTimeoutSeconds = 5;
constexpr int kFailed = 2;

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// WSNADDR as the client takes it, with a numeric host only, //A.B.C.D:PORT
// or //[IPv6]:PORT: the resolver is not what is measured.
bool parse_target(const char *s, Target &t) {
  wire::Address a;
  if (wire::parse_address(s, wire::AddressForm::client, a) != wire::AddressFault::none) return false;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&t.addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&t.addr);
  if (inet_pton(AF_INET, a.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port_number);
    t.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, a.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.port_number);
    t.len = sizeof *v6;
  } else {
    return false;
  }
  return true;
}

bool parse_count(const char *s, int lo, int hi, int &out) {
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int>(v);
  return true;
}

// The frames every conversation sends, encoded once.
struct Script {
  std::vector<unsigned char> join, call, leave;
};

bool make_script(const std::string &password, Script &s, std::string &why) {
  wire::Join j;
  j.usrname = "bench";
  j.cltname = "appsim_load";
  j.passwd = password;
  if (!wire::check(j, why)) return false;
  s.join = wire::encode(j);

  alignas(16) static char mem[1024];
  auto *f = reinterpret_cast<FBFR32 *>(mem);
  if (Fneeded32(2, 64) > static_cast<long>(sizeof mem) || Finit32(f, sizeof mem) < 0 ||
      Fadd32(f, TA_OPERATION, "GET", 0) < 0 || Fadd32(f, TA_CLASS, "T_SERVER", 0) < 0) {
    why = "cannot build the GET T_SERVER request";
    return false;
  }
  wire::Call c;
  c.service = ".TMIB";
  c.buftype = wire::kBuftypeFml32;
  if (!fml32::encode(f, c.buffer)) {
    why = "cannot encode the GET T_SERVER request";
    return false;
  }
  if (!wire::check(c, why)) return false;
  s.call = wire::encode(c);
  s.leave = wire::encode(wire::Leave{});
  return true;
}

bool send_all(int fd, const std::vector<unsigned char> &b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t w = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

bool recv_all(int fd, unsigned char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // closed, or SO_RCVTIMEO ran out
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads one frame of type want into payload; false on anything else.
bool read_frame(int fd, wire::Type want, std::vector<unsigned char> &payload, std::string &why) {
  unsigned char h[wire::kHeaderSize];
  if (!recv_all(fd, h, sizeof h)) {
    why = "connection closed or timed out";
    return false;
  }
  wire::Header hdr;
  if (!wire::parse_header(h, hdr, why)) return false;
  if (hdr.type != want) {
    why = "unexpected " + wire::type_name(static_cast<std::uint8_t>(hdr.type));
    return false;
  }
  payload.resize(hdr.length);
  if (!recv_all(fd, payload.data(), payload.size())) {
    why = "connection closed or timed out in a payload";
    return false;
  }
  return true;
}

// Sends one frame and reads and decodes the answer of type want.
template <typename Frame>
bool exchange(int fd, const std::vector<unsigned char> &frame, wire::Type want, Frame &out,
              std::vector<unsigned char> &payload, std::string &why) {
  if (!send_all(fd, frame)) {
    why = "cannot send to appsim";
    return false;
  }
  return read_frame(fd, want, payload, why) && wire::decode(payload.data(), payload.size(), out, why);
}

// One conversation on fd; false with why set on any failure.
bool converse_on(int fd, const Target &t, const Script &s, std::vector<unsigned char> &payload, std::string &why) {
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&t.addr), t.len) != 0) {
    why = std::string("connect: ") + std::strerror(errno);
    return false;
  }
  wire::JoinReply joined;
  if (!exchange(fd, s.join, wire::Type::JOIN_REPLY, joined, payload, why)) return false;
  if (joined.status != 0) {
    why = "join refused: " + joined.text;
    return false;
  }
  wire::Reply reply;
  if (!exchange(fd, s.call, wire::Type::REPLY, reply, payload, why)) return false;
  if (reply.status != 0) {
    why = ".TMIB failed: " + reply.text;
    return false;
  }
  if (fml32::Checked enc; !fml32::check(reply.buffer.data(), reply.buffer.size(), enc)) {
    why = ".TMIB reply is not a well-formed FML32 buffer";
    return false;
  }
  send_all(fd, s.leave);  // no answer to wait for
  return true;
}

bool converse(const Target &t, const Script &s, std::vector<unsigned char> &payload, std::string &why) {
  const int fd = ::socket(t.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const bool ok = converse_on(fd, t, s, payload, why);
  ::close(fd);
  return ok;
}

struct Results {
  std::mutex m;
  std::vector<double> latency_us;
  long errors = 0;
  std::string first_error;
};

void worker(const Target &t, const Script &s, Clock::time_point end, Results &res) {
  std::vector<double> mine;
  std::vector<unsigned char> payload;
  long errors = 0;
  std::string first;
  while (Clock::now() < end) {
    std::string why;
    const auto t0 = Clock::now();
    if (converse(t, s, payload, why)) {
      mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    } else {
      if (errors++ == 0) first = why;
      // A refusing or stalled appsim fails fast; no point hammering it.
      if (errors >= 10) break;
    }
  }
  std::lock_guard lock(res.m);
  res.latency_us.insert(res.latency_us.end(), mine.begin(), mine.end());
  res.errors += errors;
  if (res.first_error.empty()) res.first_error = first;
}

double percentile(const std::vector<double> &sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

int usage(const char *why) {
  std::fprintf(stderr,
               "appsim_load: %s\nusage: WSNADDR=//HOST:PORT APPSIM_PASSWORD=... appsim_load [--threads N] [--seconds "
               "S] | [--once]\n",
               why);
  return kFailed;
}

}  // namespace

int main(int argc, char **argv) {
  int threads = 8;
  int seconds = 5;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--once") {
      once = true;
    } else if (a == "--threads" && i + 1 < argc) {
      if (!parse_count(argv[++i], 1, kMaxThreads, threads)) return usage("--threads must be 1..256");
    } else if (a == "--seconds" && i + 1 < argc) {
      if (!parse_count(argv[++i], 1, kMaxSeconds, seconds)) return usage("--seconds must be 1..600");
    } else {
      return usage(("unknown or incomplete argument: " + a).c_str());
    }
  }
  const char *addr = std::getenv("WSNADDR");
  if (addr == nullptr) return usage("WSNADDR is not set");
  Target target;
  if (!parse_target(addr, target)) return usage("WSNADDR is not //NUMERIC-HOST:PORT");
  const char *password = std::getenv("APPSIM_PASSWORD");
  if (password == nullptr) return usage("APPSIM_PASSWORD is not set");
  Script script;
  std::string why;
  if (!make_script(password, script, why)) return usage(why.c_str());
  if (once) {
    // One conversation and nothing else: the least any client of this
    // protocol can spend, for bench/run to set srvlist beside.
    std::vector<unsigned char> payload;
    if (converse(target, script, payload, why)) return 0;
    std::fprintf(stderr, "appsim_load: %s\n", why.c_str());
    return kFailed;
  }

  Results res;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker, std::cref(target), std::cref(script), end, std::ref(res));
  for (auto &th : pool) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::sort(res.latency_us.begin(), res.latency_us.end());
  const auto &l = res.latency_us;
  std::printf(
      "threads=%d seconds=%.1f joins=%zu rate_per_s=%.0f p50_us=%.0f p90_us=%.0f p99_us=%.0f max_us=%.0f errors=%ld\n",
      threads, elapsed, l.size(), static_cast<double>(l.size()) / elapsed, percentile(l, 0.50), percentile(l, 0.90),
      percentile(l, 0.99), l.empty() ? 0.0 : l.back(), res.errors);
  if (res.errors != 0) {
    std::fprintf(stderr, "appsim_load: %ld conversations failed; the first: %s\n", res.errors, res.first_error.c_str());
    return kFailed;
  }
  return l.empty() ? kFailed : 0;
}
