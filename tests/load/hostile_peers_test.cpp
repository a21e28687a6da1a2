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
  wire::Join j;
  j.usrname = "staller";
  j.cltname = "staller";
  j.passwd = kPassword;
  j.data.assign(n, 'd');
  return wire::encode(j);
}

// Beginnings of frames that never end.
struct Stall {
  const char *what;
  std::vector<unsigned char> bytes;
};
std::vector<Stall> stalls() {
  std::vector<unsigned char> big = frame_header(wire::MAGIC, wire::VERSION, 1, wire::MAX_JOIN_PAYLOAD);
  big.resize(big.size() + 4096, 0);
  return {
      {"half a header", [] {
         auto f = join_frame(kPassword, "staller");
         f.resize(wire::HEADER_SIZE / 2);
         return f;
       }()},
      {"a JOIN cut inside its payload", [] {
         auto f = join_frame(kPassword, "staller");
         f.resize(wire::HEADER_SIZE + (f.size() - wire::HEADER_SIZE) / 2);
         return f;
       }()},
      {"half of a JOIN with 60 KiB of data", first_half(with_data(60 * 1024))},
      {"4 KiB of a JOIN announcing the largest payload", big},
  };
}

// Bytes no client sends; appsim must drop each connection on sight and
// say why.
struct Garbage {
  const char *what;
  std::vector<unsigned char> bytes;
  const char *logged;  // a piece of appsim's line on closing it
};
std::vector<Garbage> garbage() {
  std::mt19937 rng(20261222);
  std::vector<unsigned char> noise(512);
  for (auto &b : noise) b = static_cast<unsigned char>(rng());
  noise[0] = 0x00;  // never the magic's first byte
  std::vector<unsigned char> bad_join = frame_header(wire::MAGIC, wire::VERSION, 1, 16);
  bad_join.insert(bad_join.end(), 16, 0xff);
  return {
      {"bad magic", frame_header(0x1234, wire::VERSION, 1, 0), "bad frame: bad magic 0x1234"},
      {"unknown version", frame_header(wire::MAGIC, 99, 1, 0), "bad frame: unsupported protocol version 99"},
      {"unknown frame type", frame_header(wire::MAGIC, wire::VERSION, 42, 0), "bad frame: unknown frame type 42"},
      {"a REPLY from a client", frame_header(wire::MAGIC, wire::VERSION, 4, 0), "unexpected REPLY from a client"},
      {"a payload over the limit", frame_header(wire::MAGIC, wire::VERSION, 3, wire::MAX_PAYLOAD + 1),
       "bad frame: CALL: payload of 1048577 bytes exceeds the limit of 1048576"},
      {"a JOIN whose fields run past its payload", bad_join, "malformed JOIN: JOIN: usrname"},
      {"a CALL before any JOIN", tmib_call_frame(), "CALL before a successful JOIN"},
      {"the header of a CALL of the largest payload before any JOIN",
       frame_header(wire::MAGIC, wire::VERSION, 3, wire::MAX_PAYLOAD), "CALL before a successful JOIN"},
      {"a JOIN announcing a MiB", frame_header(wire::MAGIC, wire::VERSION, 1, wire::MAX_PAYLOAD),
       "bad frame: JOIN: payload of 1048576 bytes exceeds the limit of 65676"},
      {"a JOIN whose client name is one byte too long", [] {
         wire::Join j;
         j.usrname = "garbage";
         j.cltname = std::string(wire::MAX_NAME, 'c');
         j.passwd = kPassword;
         auto f = wire::encode(j);  // the longest client name, then one byte more
         f[wire::HEADER_SIZE + 2 + j.usrname.size() + 1] += 1;
         f.insert(f.begin() + static_cast<long>(wire::HEADER_SIZE + 2 + j.usrname.size() + 2), 'c');
         f[7] += 1;
         return f;
       }(), "malformed JOIN: JOIN: cltname of 32 bytes exceeds 31"},
      {"random bytes", noise, "bad frame: bad magic 0x00"},
      {"an HTTP request", [] {
         const char *r = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
         return std::vector<unsigned char>(r, r + std::strlen(r));
       }(), "bad frame: bad magic 0x4745"},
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
    ASSERT_EQ(good.send_all(join_frame(kPassword, "good"), block), 0u);
    auto reply = good.read_frames(block)[0];
    ASSERT_TRUE(reply) << "no JOIN_REPLY within the block time";
    std::string why;
    const auto status = join_status(*reply, why);
    ASSERT_TRUE(status) << why;
    ASSERT_EQ(*status, 0);
    ASSERT_EQ(good.send_all(tmib_call_frame(), block), 0u);
    reply = good.read_frames(block)[0];
    ASSERT_TRUE(reply) << "no REPLY within the block time";
    const auto rows = tmib_servers(*reply, why);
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
  std::cout << "appsim memory: at start VmRSS " << before.rss_kib << " KiB VmHWM " << before.hwm_kib
            << " KiB; after " << kStalled << " stalled and " << kGarbage << " garbage peers VmRSS "
            << after.rss_kib << " KiB VmHWM " << after.hwm_kib << " KiB\n";
  EXPECT_LT(after.hwm_kib - before.hwm_kib, 64L * 1024) << "hostile peers grew appsim's peak by 64 MiB or more";
  EXPECT_EQ(app.stop(), 0);
  const std::string log = app.log();
  EXPECT_NE(log.find("stalled mid-frame"), std::string::npos) << log.substr(0, 2000);
  for (const Garbage &g : garbage_kinds)
    EXPECT_NE(log.find(g.logged), std::string::npos) << "no \"" << g.logged << "\" for " << g.what;
  EXPECT_EQ(log.find("join user=garbage"), std::string::npos) << "appsim let a garbage JOIN in";
}

}  // namespace
