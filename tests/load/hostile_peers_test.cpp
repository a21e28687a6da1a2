// Peers that stall mid-frame or send garbage must not cost a well-behaved
// client its service, nor appsim its memory: garbage is dropped at once,
// stalls when the idle timeout runs out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <iostream>
#include <random>

#include "frame_header.h"
#include "load_support.h"
#include "proc.h"

namespace {

using namespace load;
using support::frame_header;

constexpr std::size_t kStalled = 200;
constexpr std::size_t kGarbage = 200;
const std::string kPassword = "hostile-secret";

std::vector<unsigned char> first_half(std::vector<unsigned char> v) {
  v.resize(v.size() / 2);
  return v;
}

std::vector<unsigned char> with_data(std::size_t n) {
  return appsim_test::join_frame(kPassword, "staller", "staller", std::vector<unsigned char>(n, 'd'));
}

// Beginnings of frames that never end.
struct Stall {
  const char *what;
  std::vector<unsigned char> bytes;
};
std::vector<Stall> stalls() {
  std::vector<unsigned char> big = frame_header(wire::kMagic, wire::kVersion, 1, wire::kMaxJoinPayload);
  big.resize(big.size() + 4096, 0);
  return {
      {"half a header",
       [] {
         auto f = join_frame(kPassword, "staller");
         f.resize(wire::kHeaderSize / 2);
         return f;
       }()},
      {"a JOIN cut inside its payload",
       [] {
         auto f = join_frame(kPassword, "staller");
         f.resize(wire::kHeaderSize + (f.size() - wire::kHeaderSize) / 2);
         return f;
       }()},
      {"half of a JOIN with 60 KiB of data", first_half(with_data(60 * 1024))},
      {"4 KiB of a JOIN announcing the largest payload", big},
  };
}

// Bytes no client sends, which appsim drops on sight: noise, a request of
// another protocol, and the headers that announce the most.  (Each kind of
// garbage, and what appsim logs for it, is in tests/appsim/serve_test.cpp.)
struct Garbage {
  const char *what;
  std::vector<unsigned char> bytes;
};
std::vector<Garbage> garbage() {
  std::mt19937 rng(20261222);
  std::vector<unsigned char> noise(512);
  for (auto &b : noise) b = static_cast<unsigned char>(rng());
  noise[0] = 0x00;  // never the magic's first byte
  const char *http = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  return {
      {"random bytes", noise},
      {"an HTTP request", std::vector<unsigned char>(http, http + std::strlen(http))},
      {"the header of a CALL of the largest payload before any JOIN",
       frame_header(wire::kMagic, wire::kVersion, 3, wire::kMaxPayload)},
      {"a JOIN announcing a MiB", frame_header(wire::kMagic, wire::kVersion, 1, wire::kMaxPayload)},
  };
}

TEST(HostilePeers, StallsAndGarbageNeitherBlockAGoodClientNorGrowAppsim) {
  ASSERT_GE(raise_fd_limit(), static_cast<long>(kStalled + kGarbage + 100));
  support::TempFile desc(description());
  const RealFrees frees;  // appsim's peak is the figure under test
  support::Appsim app(desc.path(), {"--idle-timeout", "2"}, kPassword);
  const Memory before = memory_of(app.pid());
  ASSERT_GT(before.hwm_kib, 0) << "no VmHWM in /proc/" << app.pid() << "/status";

  const auto deadline = Clock::now() + 60s;
  const auto stall_kinds = stalls();
  const auto garbage_kinds = garbage();
  Peers stalled(app.addr(), kStalled, deadline);
  Peers noisy(app.addr(), kGarbage, deadline);
  std::vector<std::vector<unsigned char>> stall_bytes, garbage_bytes;
  for (std::size_t i = 0; i < kStalled; ++i) stall_bytes.push_back(stall_kinds[i % stall_kinds.size()].bytes);
  for (std::size_t i = 0; i < kGarbage; ++i) garbage_bytes.push_back(garbage_kinds[i % garbage_kinds.size()].bytes);
  ASSERT_EQ(stalled.send(stall_bytes, deadline), 0u);
  // appsim may drop a garbage peer before all of its bytes are in.
  noisy.send(garbage_bytes, deadline);

  {
    // The well-behaved client, bounded by the block time a client would use.
    const auto block = Clock::now() + 5s;
    Peers good(app.addr(), 1, block);
    std::string why;
    ASSERT_TRUE(join_one(good, kPassword, "good", block, why)) << why << " (within the block time)";
    const auto rows = list_one(good, block, why);
    ASSERT_TRUE(rows) << why;
    EXPECT_EQ(*rows, servers());
  }
  {
    // And the tool itself, over the client library.
    const support::Result r = support::run({support::bin("srvlist"), "admin", "good", kPassword, "ops"},
                                           {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"}, 30s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, listing());
    EXPECT_EQ(r.err, "");
  }

  const auto noisy_closed = noisy.wait_closed(Clock::now() + 20s);
  for (std::size_t i = 0; i < kGarbage; ++i)
    EXPECT_TRUE(noisy_closed[i]) << "still open after " << garbage_kinds[i % garbage_kinds.size()].what;
  // Well past the 2 s idle timeout, yet bounded.
  const auto stalled_closed = stalled.wait_closed(Clock::now() + 30s);
  for (std::size_t i = 0; i < kStalled; ++i)
    EXPECT_TRUE(stalled_closed[i]) << "not closed after " << stall_kinds[i % stall_kinds.size()].what;

  const Memory after = memory_of(app.pid());
  std::cout << "appsim memory: at start VmRSS " << before.rss_kib << " KiB VmHWM " << before.hwm_kib << " KiB; after "
            << kStalled << " stalled and " << kGarbage << " garbage peers VmRSS " << after.rss_kib << " KiB VmHWM "
            << after.hwm_kib << " KiB\n";
  EXPECT_LT(after.hwm_kib - before.hwm_kib, 64L * 1024) << "hostile peers grew appsim's peak by 64 MiB or more";
  EXPECT_EQ(app.stop(), 0);
  const std::string log = app.log();
  EXPECT_NE(log.find("stalled mid-frame"), std::string::npos) << log.substr(0, 2000);
}

}  // namespace
