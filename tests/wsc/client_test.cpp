// The workstation client against a real appsim process, and against
// test-side servers that stall or answer with broken frames; with its
// system calls made to fail through libwsc's private table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atmi.h"
#include "fml32.h"
#include "frame_header.h"
#include "proc.h"
#include "tpadm.h"
#include "wire.h"
#include "wsc_sys.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The block time of the tests that time the client, and the most a step
// may take past it on a loaded 2-core machine: well under twice the block
// time, so that a deadline counted twice or thrice is seen.
constexpr const char *kBlockSeconds = "2";
constexpr auto kBlock = 2s;
constexpr auto kBlockAndMargin = 4500ms;

// Where appsim puts the reason of a failed .TMIB call.
constexpr FLDID32 kStatusText = Fmkfldid32(FLD_STRING, 6036);

std::string description(int servers) {
  std::ostringstream d;
  for (int i = 1; i <= servers; ++i)
    d << i << " /apps/bin/server_with_a_long_name_" << i << " GROUP" << (i % 3) << " ACTIVE SITE1\n";
  return d.str();
}

std::string last_error() { return tpstrerror(tperrno); }

// A loopback port nothing listens on: bound, then closed.
int free_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    ADD_FAILURE() << "cannot bind a loopback socket";
  close(s);
  return ntohs(a.sin_port);
}

bool have_ipv6_loopback() {
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Every test starts unjoined with a clean environment and leaves the same way.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("WSNADDR");
    unsetenv("WSBLOCKTIME");
    wsc::sys::calls = wsc::sys::kSystem;
    info_ = reinterpret_cast<TPINIT *>(tpalloc("TPINIT", nullptr, TPINITNEED(16)));
    ASSERT_NE(info_, nullptr);
    std::strcpy(info_->usrname, "tester");
    std::strcpy(info_->cltname, "wsc_test");
    std::strcpy(info_->passwd, "secret");
    request_ = tpalloc("FML32", nullptr, 1024);
    reply_ = tpalloc("FML32", nullptr, 4096);
    ASSERT_NE(request_, nullptr);
    ASSERT_NE(reply_, nullptr);
    ASSERT_EQ(Fadd32(fb(request_), TA_OPERATION, "GET", 0), 0);
    ASSERT_EQ(Fadd32(fb(request_), TA_CLASS, "T_SERVER", 0), 0);
  }
  void TearDown() override {
    wsc::sys::calls = wsc::sys::kSystem;
    tpterm();
    tpfree(reinterpret_cast<char *>(info_));
    tpfree(request_);
    tpfree(reply_);
  }

  static FBFR32 *fb(char *p) { return reinterpret_cast<FBFR32 *>(p); }

  int join(const std::string &addr) {
    setenv("WSNADDR", addr.c_str(), 1);
    return tpinit(info_);
  }
  int call_tmib(const char *svc = ".TMIB") { return tpcall(svc, request_, 0, &reply_, &olen_, 0); }
  long occurs() {
    long n = -99;
    if (Fget32(fb(reply_), TA_OCCURS, 0, reinterpret_cast<char *>(&n), nullptr) < 0) return -100;
    return n;
  }

  TPINIT *info_ = nullptr;
  char *request_ = nullptr;
  char *reply_ = nullptr;
  long olen_ = -1;
};

TEST_F(Client, JoinsAndListsTheServers) {
  support::TempFile d(description(3));
  support::Appsim app(d.path());
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  ASSERT_EQ(call_tmib(), 0) << last_error();
  EXPECT_EQ(olen_, Fused32(fb(reply_)));
  EXPECT_EQ(occurs(), 3);
  EXPECT_EQ(Foccur32(fb(reply_), TA_SRVID), 3);
  char name[128];
  ASSERT_EQ(Fget32(fb(reply_), TA_SERVERNAME, 2, name, nullptr), 0);
  EXPECT_STREQ(name, "/apps/bin/server_with_a_long_name_3");
  EXPECT_EQ(tpterm(), 0);
  app.stop();
  EXPECT_NE(app.log().find("tester"), std::string::npos) << "appsim saw no join from the user: " << app.log();
}

// appsim always wants a password, so an anonymous join reaches it and is
// refused there, with empty names rather than whatever memory held.
TEST_F(Client, JoinWithoutAJoinRecordIsAnonymous) {
  support::TempFile d(description(1));
  support::Appsim app(d.path());
  setenv("WSNADDR", app.addr().c_str(), 1);
  EXPECT_EQ(tpinit(nullptr), -1);
  EXPECT_EQ(tperrno, TPEPERM) << last_error();
  app.stop();
  EXPECT_NE(app.log().find("user= client= "), std::string::npos) << app.log();
}

TEST_F(Client, WrongPasswordIsRefusedWithTheServersTextAndNoPassword) {
  support::TempFile d(description(1));
  support::Appsim app(d.path(), {}, "other");
  std::strcpy(info_->passwd, "secret");
  EXPECT_EQ(join(app.addr()), -1);
  EXPECT_EQ(tperrno, TPEPERM);
  const std::string e = last_error();
  EXPECT_NE(e.find("join refused: "), std::string::npos) << e;
  EXPECT_EQ(e.find("secret"), std::string::npos) << e;
  EXPECT_EQ(e.find("other"), std::string::npos) << e;
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_EQ(tperrno, TPEPROTO) << "a refused join must leave the client unjoined";
}

TEST_F(Client, NothingListeningNamesTheAddress) {
  const std::string addr = "//127.0.0.1:" + std::to_string(free_port());
  EXPECT_EQ(join(addr), -1);
  EXPECT_TRUE(tperrno == TPEOS || tperrno == TPESYSTEM) << tperrno;
  const std::string e = last_error();
  EXPECT_NE(e.find("connection refused at " + addr + " (is the application listening there?)"), std::string::npos) << e;
}

TEST_F(Client, UnsetWsnaddrIsInvalid) {
  EXPECT_EQ(tpinit(info_), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_NE(last_error().find("WSNADDR is not set"), std::string::npos) << last_error();
}

struct Addr {
  const char *name;
  const char *value;
};
void PrintTo(const Addr &a, std::ostream *os) { *os << a.name; }

// A row's name as the test's: the parameter types print their row's name.
template <typename Info> std::string row_name(const Info &info) {
  std::ostringstream s;
  PrintTo(info.param, &s);
  return s.str();
}

class BadWsnaddr : public Client, public ::testing::WithParamInterface<Addr> {};

TEST_P(BadWsnaddr, IsInvalidAndQuoted) {
  EXPECT_EQ(join(GetParam().value), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  const std::string e = last_error();
  EXPECT_NE(e.find("is not of the form //HOST:PORT"), std::string::npos) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos) << e;
}

// A port of digits that no port can be, or of more digits than a port
// has: said so, not that the form is wrong.
struct BadPortCase {
  const char *name;
  const char *value;
  const char *what;
};
void PrintTo(const BadPortCase &c, std::ostream *os) { *os << c.name; }

class BadPort : public Client, public ::testing::WithParamInterface<BadPortCase> {};

TEST_P(BadPort, IsInvalidAndSaysWhatIsWrongWithThePort) {
  EXPECT_EQ(join(GetParam().value), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_EQ(last_error(),
            std::string("TPEINVAL - invalid argument: WSNADDR \"") + GetParam().value + "\" " + GetParam().what);
}

constexpr const char *kOutOfRange = "has a port out of range 1..65535";
constexpr const char *kTooManyDigits = "has a port of more than 5 digits";
INSTANTIATE_TEST_SUITE_P(Ports, BadPort,
                         ::testing::Values(BadPortCase{"zero", "//host:0", kOutOfRange},
                                           BadPortCase{"zeros", "//host:00000", kOutOfRange},
                                           BadPortCase{"one_past_the_largest", "//127.0.0.1:65536", kOutOfRange},
                                           BadPortCase{"five_nines", "//host:99999", kOutOfRange},
                                           BadPortCase{"ipv6", "//[::1]:70000", kOutOfRange},
                                           BadPortCase{"beyond_a_long", "//h:99999999999999999999999", kOutOfRange},
                                           BadPortCase{"six_zeros", "//h:000000", kOutOfRange},
                                           BadPortCase{"zero_before_five_digits", "//127.0.0.1:033655", kTooManyDigits},
                                           BadPortCase{"port_of_nine_digits", "//h:000000080", kTooManyDigits}),
                         row_name<::testing::TestParamInfo<BadPortCase>>);

TEST_F(Client, LargestPortAndLeadingZerosAreAPort) {
  // Whatever is there, the address itself is taken.
  for (const char *a : {"//127.0.0.1:65535", "//127.0.0.1:00001"}) {
    if (join(a) == -1) {
      EXPECT_NE(tperrno, TPEINVAL) << a << ": " << last_error();
    }
    tpterm();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, BadWsnaddr,
                         ::testing::Values(Addr{"empty", ""}, Addr{"no_slashes", "127.0.0.1:1"},
                                           Addr{"no_port", "//host"}, Addr{"empty_port", "//host:"},
                                           Addr{"bracket_not_closed", "//[::1:80"}, Addr{"empty_brackets", "//[]:80"},
                                           Addr{"no_colon_after_brackets", "//[::1]80"},
                                           Addr{"letter_in_port", "//h:1x"}, Addr{"negative_port", "//h:-1"},
                                           Addr{"no_host", "//:80"}, Addr{"slash_as_host", "///:80"},
                                           Addr{"two_ports", "//h:1:2"}, Addr{"scheme", "tcp://h:80"},
                                           Addr{"space_in_host", "//h :80"}, Addr{"newline_at_the_end", "//h:80\n"}),
                         row_name<::testing::TestParamInfo<Addr>>);

TEST_F(Client, JoinsByHostName) {
  support::TempFile d(description(1));
  support::Appsim app(d.path());
  const std::string port = app.addr().substr(app.addr().rfind(':') + 1);
  ASSERT_EQ(join("//localhost:" + port), 0) << last_error();
  ASSERT_EQ(call_tmib(), 0) << last_error();
  EXPECT_EQ(occurs(), 1);
}

TEST_F(Client, JoinsOverIpv6Loopback) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  support::TempFile d(description(2));
  support::Appsim app(d.path(), {"--listen", "[::1]:0"});
  ASSERT_EQ(app.addr().rfind("//[::1]:", 0), 0u) << app.addr();
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  ASSERT_EQ(call_tmib(), 0) << last_error();
  EXPECT_EQ(occurs(), 2);
}

// Whatever output buffer the caller hands over (none, an FML32 one far too
// small, one of another type), the reply ends up in an FML32 buffer at
// *odata that holds all of it, and the caller's buffer is not leaked.
class OutputBuffer : public Client, public ::testing::WithParamInterface<const char *> {};

TEST_P(OutputBuffer, IsGrownOrReplacedToHoldTheWholeReply) {
  support::TempFile d(description(500));
  support::Appsim app(d.path());
  const std::string kind = GetParam();
  char *out = kind == "none" ? nullptr : tpalloc(kind.c_str(), nullptr, kind == "TPINIT" ? TPINITNEED(0) : 64);
  ASSERT_TRUE(kind == "none" || out != nullptr);
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  long len = -1;
  ASSERT_EQ(tpcall(".TMIB", request_, 0, &out, &len, 0), 0) << last_error();
  char type[16] = "";
  ASSERT_GE(tptypes(out, type, nullptr), len);
  EXPECT_STREQ(type, "FML32");
  EXPECT_EQ(len, Fused32(fb(out)));
  EXPECT_EQ(Foccur32(fb(out), TA_SRVID), 500);
  char name[128];
  ASSERT_EQ(Fget32(fb(out), TA_SERVERNAME, 499, name, nullptr), 0);
  EXPECT_STREQ(name, "/apps/bin/server_with_a_long_name_500");
  tpfree(out);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputBuffer, ::testing::Values("none", "FML32", "TPINIT"),
                         [](const auto &info) { return std::string(info.param); });

TEST_F(Client, ReplyMayReplaceTheRequestInTheSameBuffer) {
  support::TempFile d(description(300));
  support::Appsim app(d.path());
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  char *buf = request_;
  request_ = nullptr;  // owned by buf from here on; tpcall may move it
  long len = 0;
  EXPECT_EQ(tpcall(".TMIB", buf, 0, &buf, &len, 0), 0) << last_error();
  EXPECT_EQ(Foccur32(fb(buf), TA_SRVID), 300);
  EXPECT_EQ(Foccur32(fb(buf), TA_OPERATION), 0) << "the request's fields must be gone";
  tpfree(buf);
}

// One connection per process: calls from several threads must take turns
// on it, or replies would land with the wrong caller or the stream tear.
TEST_F(Client, CallsFromSeveralThreadsEachGetTheirWholeReply) {
  support::TempFile d(description(50));
  support::Appsim app(d.path());
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      char *out = tpalloc("FML32", nullptr, 256);
      for (int i = 0; i < kCalls; ++i) {
        long len = 0;
        if (tpcall(".TMIB", request_, 0, &out, &len, 0) == 0 && Foccur32(fb(out), TA_SRVID) == 50 &&
            len == Fused32(fb(out)))
          ++good;
      }
      tpfree(out);
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(good, kThreads * kCalls);
}

TEST_F(Client, CallBeforeJoinIsAProtocolError) {
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_EQ(tperrno, TPEPROTO);
}

TEST_F(Client, ArgumentsAreCheckedBeforeAnythingIsSent) {
  support::TempFile d(description(1));
  support::Appsim app(d.path());
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  EXPECT_EQ(tpcall(nullptr, request_, 0, &reply_, &olen_, 0), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_EQ(tpcall(".TMIB", request_, 0, nullptr, &olen_, 0), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_EQ(tpcall(".TMIB", request_, 0, &reply_, nullptr, 0), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  char local[64] = {};
  EXPECT_EQ(tpcall(".TMIB", local, 0, &reply_, &olen_, 0), -1) << "a buffer not from tpalloc";
  EXPECT_EQ(tperrno, TPEINVAL);
  char *foreign = local;
  EXPECT_EQ(tpcall(".TMIB", request_, 0, &foreign, &olen_, 0), -1) << "an output buffer not from tpalloc";
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_EQ(foreign, local);
  EXPECT_EQ(call_tmib(), 0) << "the refused calls must not disturb the membership: " << last_error();
}

TEST_F(Client, JoinDataLengthOutsideItsBoundsIsInvalid) {
  support::TempFile d(description(1));
  support::Appsim app(d.path());
  setenv("WSNADDR", app.addr().c_str(), 1);
  for (int32_t bad : {-1, static_cast<int32_t>(wire::kMaxJoinData) + 1, 17 /* past the 16 allocated */}) {
    info_->datalen = bad;
    EXPECT_EQ(tpinit(info_), -1) << bad;
    EXPECT_EQ(tperrno, TPEINVAL) << bad;
  }
  info_->datalen = 16;
  EXPECT_EQ(tpinit(info_), 0) << last_error();
}

TEST_F(Client, JoiningTwiceKeepsTheMembership) {
  support::TempFile d(description(1));
  support::Appsim app(d.path());
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  unsetenv("WSNADDR");  // a second join must not even look
  EXPECT_EQ(tpinit(info_), 0) << last_error();
  EXPECT_EQ(call_tmib(), 0) << last_error();
}

TEST_F(Client, LeavingTwiceIsHarmlessAndEndsTheMembership) {
  support::TempFile d(description(1));
  support::Appsim app(d.path());
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  EXPECT_EQ(tpterm(), 0);
  EXPECT_EQ(tpterm(), 0);
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_EQ(tperrno, TPEPROTO);
  EXPECT_EQ(join(app.addr()), 0) << "joining again after leaving: " << last_error();
  EXPECT_EQ(call_tmib(), 0) << last_error();
}

TEST_F(Client, UnknownServiceKeepsTheMembership) {
  support::TempFile d(description(2));
  support::Appsim app(d.path());
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  EXPECT_EQ(call_tmib("NOSUCH"), -1);
  EXPECT_EQ(tperrno, TPENOENT);
  EXPECT_NE(last_error().find("NOSUCH"), std::string::npos) << last_error();
  EXPECT_EQ(call_tmib(), 0) << last_error();
  EXPECT_EQ(occurs(), 2);
}

// What each appsim fault looks like from the client's side.
struct FaultCase {
  const char *kind;
  int rc;
  int err;      // tperrno when rc is -1
  long occurs;  // TA_OCCURS of the delivered reply; -100 = absent
  bool still_joined;
};
void PrintTo(const FaultCase &f, std::ostream *os) { *os << f.kind; }

class Fault : public Client, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, IsSeenByTheClientAsExpected) {
  const FaultCase &f = GetParam();
  support::TempFile d(description(4));
  support::Appsim app(d.path(), {"--fault", f.kind});
  ASSERT_EQ(join(app.addr()), 0) << last_error();
  const int rc = call_tmib();
  ASSERT_EQ(rc, f.rc) << last_error();
  if (rc == -1 && f.err == TPESYSTEM) {
    EXPECT_TRUE(tperrno == TPESYSTEM || tperrno == TPEOS) << last_error();
  } else if (rc == -1) {
    EXPECT_EQ(tperrno, f.err) << last_error();
  }
  if (f.err != TPESYSTEM) {
    EXPECT_EQ(occurs(), f.occurs);
  }
  if (std::string(f.kind) == "svcfail") {
    EXPECT_EQ(olen_, Fused32(fb(reply_)));
    EXPECT_GT(Flen32(fb(reply_), kStatusText, 0), 0) << "the failed reply must still be delivered";
  }
  if (std::string(f.kind) == "negative-occurs") {
    EXPECT_EQ(Foccur32(fb(reply_), TA_SRVID), 0);
  }
  if (!f.still_joined) {
    EXPECT_EQ(call_tmib(), -1);
    EXPECT_EQ(tperrno, TPEPROTO) << "a lost connection must end the membership";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fault,
                         ::testing::Values(FaultCase{"svcfail", -1, TPESVCFAIL, -100, true},
                                           FaultCase{"no-occurs", 0, 0, -100, true},
                                           FaultCase{"negative-occurs", 0, 0, -1, true},
                                           FaultCase{"extra-occurs", 0, 0, 5, true},
                                           FaultCase{"hangup", -1, TPESYSTEM, 0, false}),
                         [](const auto &info) {
                           std::string n = info.param.kind;
                           for (char &c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// A socket listening on a free loopback port with the given backlog, its
// address in a; -1 (and a failure) when there is none.
int listen_on_loopback(int backlog, sockaddr_in &a) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, backlog) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    if (l >= 0) close(l);
    return -1;
  }
  return l;
}

// A test-side server for one connection: it answers the JOIN with join_answer
// and the first CALL with call_answer, each after its delay.  No answer
// (nullopt) means it reads on and stays silent; an empty answer means it
// closes the connection.  It stops by itself when the client leaves or
// after 30 s.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::optional<Bytes> join_answer, std::optional<Bytes> call_answer = std::nullopt,
                          milliseconds join_delay = 0ms, milliseconds call_delay = 0ms)
      : join_delay_(join_delay), call_delay_(call_delay) {
    sockaddr_in a{};
    listener_ = listen_on_loopback(4, a);
    addr_ = "//127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this, j = std::move(join_answer), c = std::move(call_answer)] { serve(j, c); });
  }
  ~ScriptedServer() {
    finish();
    close(listener_);
  }
  const std::string &addr() const { return addr_; }
  // Stops serving; afterwards join_payload() holds the JOIN as received.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const Bytes &join_payload() const { return join_payload_; }

 private:
  bool wait_readable(int fd) {
    while (!stop_ && Clock::now() < deadline_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // One whole frame's payload, or false when the client went away.
  bool read_frame(int fd, Bytes &payload) {
    Bytes h(wire::kHeaderSize);
    if (!read_n(fd, h.data(), h.size())) return false;
    wire::Header hdr;
    std::string why;
    if (!wire::parse_header(h.data(), hdr, why)) return false;
    payload.resize(hdr.length);
    return read_n(fd, payload.data(), payload.size());
  }
  bool read_n(int fd, unsigned char *p, std::size_t n) {
    while (n > 0) {
      if (!wait_readable(fd)) return false;
      const ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Answers, or closes (empty), or lingers until the client goes (none).
  bool answer(int fd, const std::optional<Bytes> &a, milliseconds delay) {
    for (const auto until = Clock::now() + delay; !stop_ && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    if (!a) {
      unsigned char sink[256];
      while (wait_readable(fd) && recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return false;
    }
    if (a->empty()) return false;
    return send(fd, a->data(), a->size(), MSG_NOSIGNAL) == static_cast<ssize_t>(a->size());
  }
  void serve(const std::optional<Bytes> &join_answer, const std::optional<Bytes> &call_answer) {
    if (!wait_readable(listener_)) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    Bytes call;
    if (read_frame(fd, join_payload_) && answer(fd, join_answer, join_delay_) && read_frame(fd, call))
      answer(fd, call_answer, call_delay_);
    close(fd);
  }

  milliseconds join_delay_, call_delay_;
  int listener_ = -1;
  std::string addr_;
  std::atomic<bool> stop_{false};
  Bytes join_payload_;
  Clock::time_point deadline_ = Clock::now() + std::chrono::seconds(30);
  std::thread thread_;
};

Bytes joined() { return wire::encode(wire::JoinReply{}); }

TEST_F(Client, JoinAnswerThatNeverComesTimesOut) {
  ScriptedServer s(std::nullopt);
  setenv("WSBLOCKTIME", "1", 1);
  EXPECT_EQ(join(s.addr()), -1);
  EXPECT_EQ(tperrno, TPETIME);
  EXPECT_NE(last_error().find("no answer from " + s.addr() + " within 1 s (WSBLOCKTIME sets the wait)"),
            std::string::npos)
      << last_error();
}

TEST_F(Client, CallReplyThatNeverComesTimesOutAndEndsTheMembership) {
  ScriptedServer s(joined(), std::nullopt);
  setenv("WSBLOCKTIME", "1", 1);
  ASSERT_EQ(join(s.addr()), 0) << last_error();
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_EQ(tperrno, TPETIME);
  const std::string e = last_error();
  EXPECT_NE(e.find("no reply from " + s.addr() + " within 1 s (WSBLOCKTIME sets the wait)"), std::string::npos) << e;
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_EQ(tperrno, TPEPROTO);
}

TEST_F(Client, JoinCarriesTheWholeRecordWithNamesCutAtTheirField) {
  ScriptedServer s(joined());
  std::memset(info_->usrname, 'u', sizeof info_->usrname);  // no terminator at all
  std::memset(info_->cltname, 'c', sizeof info_->cltname);
  std::strcpy(info_->grpname, "GRP");
  info_->flags = TPU_DIP;
  info_->datalen = 16;
  unsigned char *data =
      reinterpret_cast<unsigned char *>(info_) + offsetof(TPINIT, data);  // the data runs past the member
  for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(0xf0 + i);
  ASSERT_EQ(join(s.addr()), 0) << last_error();
  ASSERT_EQ(tpterm(), 0);
  s.finish();
  wire::Join got;
  std::string why;
  ASSERT_TRUE(wire::decode(s.join_payload().data(), s.join_payload().size(), got, why)) << why;
  EXPECT_EQ(got.usrname, std::string(31, 'u'));
  EXPECT_EQ(got.cltname, std::string(31, 'c'));
  EXPECT_EQ(got.passwd, "secret");
  EXPECT_EQ(got.grpname, "GRP");
  EXPECT_EQ(got.flags, TPU_DIP);
  ASSERT_EQ(got.data.size(), 16u);
  EXPECT_EQ(got.data.front(), 0xf0);
  EXPECT_EQ(got.data.back(), 0xff);
}

TEST_F(Client, RefusalTextFromTheServerIsKeptToOneLine) {
  wire::JoinReply no{TPEPERM, "not\nnow\r\tplease"};
  ScriptedServer s(wire::encode(no));
  EXPECT_EQ(join(s.addr()), -1);
  EXPECT_EQ(tperrno, TPEPERM);
  const std::string e = last_error();
  EXPECT_NE(e.find("join refused: not\\x0anow\\x0d\\x09please"), std::string::npos) << e;
}

// A refusal without a text ends where the client's own words do.
TEST_F(Client, RefusalWithoutATextEndsTheDetailThere) {
  ScriptedServer s(wire::encode(wire::JoinReply{TPEPERM, ""}));
  EXPECT_EQ(join(s.addr()), -1);
  EXPECT_EQ(tperrno, TPEPERM);
  const std::string e = last_error();
  ASSERT_GE(e.size(), std::strlen("join refused"));
  EXPECT_EQ(e.substr(e.size() - std::strlen("join refused")), "join refused") << e;
}

// The longest answer a JOIN_REPLY can be: a status and a text of the most
// a text may hold.
TEST_F(Client, LongestRefusalTextIsTakenWhole) {
  const std::string text(wire::kMaxText, 'x');
  ScriptedServer s(wire::encode(wire::JoinReply{TPEPERM, text}));
  EXPECT_EQ(join(s.addr()), -1);
  EXPECT_EQ(tperrno, TPEPERM) << last_error();
  EXPECT_NE(last_error().find("join refused: " + text), std::string::npos) << last_error();
}

// A loopback listener that never accepts, its one-place queue already
// taken by connections made to it: the kernel then drops further
// connection attempts, and a connect() to it stays under way.
class FullListener {
 public:
  FullListener() {
    sockaddr_in a{};
    listener_ = listen_on_loopback(0, a);
    if (listener_ < 0) return;
    addr_ = "//127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    for (int i = 0; i < 4; ++i) {
      fillers_.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      connect(fillers_.back(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    pollfd last{fillers_.back(), POLLOUT, 0};
    full_ = poll(&last, 1, 200) == 0;
  }
  FullListener(const FullListener &) = delete;
  FullListener &operator=(const FullListener &) = delete;
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  // Whether a connection attempt to it now stays unanswered.
  bool full() const { return full_; }
  const std::string &addr() const { return addr_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  bool full_ = false;
  std::string addr_;
};

TEST_F(Client, ConnectThatNeverCompletesTimesOut) {
  FullListener l;
  if (!l.full()) GTEST_SKIP() << "this kernel completes or refuses connections past a full accept queue";
  setenv("WSBLOCKTIME", "1", 1);
  EXPECT_EQ(join(l.addr()), -1);
  EXPECT_EQ(tperrno, TPETIME) << last_error();
  EXPECT_NE(last_error().find("cannot connect to " + l.addr() + " within 1 s (WSBLOCKTIME sets the wait)"),
            std::string::npos)
      << last_error();
}

// Well-formed replies appsim does not send: the client takes each at its
// word and stays joined.
struct UnusualReply {
  const char *name;
  wire::Reply reply;
  int rc;
  int err;
};
void PrintTo(const UnusualReply &u, std::ostream *os) { *os << u.name; }

class UnusualServerReply : public Client, public ::testing::WithParamInterface<UnusualReply> {};

TEST_P(UnusualServerReply, IsReportedAsTheServerSaysAndKeepsTheMembership) {
  const UnusualReply &u = GetParam();
  ScriptedServer s(joined(), wire::encode(u.reply));
  ASSERT_EQ(join(s.addr()), 0) << last_error();
  ASSERT_EQ(Fadd32(fb(reply_), TA_LMID, "KEPT", 0), 0);
  EXPECT_EQ(call_tmib(), u.rc) << last_error();
  if (u.rc == -1) {
    EXPECT_EQ(tperrno, u.err) << last_error();
  }
  EXPECT_EQ(olen_, 0) << "a reply without a buffer has no length";
  EXPECT_EQ(Foccur32(fb(reply_), TA_LMID), 1) << "a reply without a buffer leaves *odata alone";
  // Still joined: the next call goes out (and finds the scripted server gone).
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_NE(tperrno, TPEPROTO) << last_error();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, UnusualServerReply,
    ::testing::Values(UnusualReply{"ok_without_buffer", {0, "", "", {}}, 0, 0},
                      UnusualReply{"svcfail_without_buffer", {TPESVCFAIL, "down", "", {}}, -1, TPESVCFAIL},
                      UnusualReply{"other_error_code", {TPELIMIT, "too many", "", {}}, -1, TPELIMIT}),
    row_name<::testing::TestParamInfo<UnusualReply>>);

Bytes with_header(unsigned type, const Bytes &payload, std::uint32_t claimed) {
  Bytes f;
  f.reserve(wire::kHeaderSize + payload.size());
  for (unsigned char b : support::frame_header(wire::kMagic, wire::kVersion, static_cast<std::uint8_t>(type), claimed))
    f.push_back(b);
  for (unsigned char b : payload) f.push_back(b);
  return f;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes fml_reply(Bytes fml) {
  wire::Reply r;
  r.buftype = wire::kBuftypeFml32;
  r.buffer = std::move(fml);
  return wire::encode(r);
}

struct BrokenAnswer {
  const char *name;
  bool at_call;  // false: answers the JOIN this way
  Bytes answer;
  const char *detail;
};
void PrintTo(const BrokenAnswer &b, std::ostream *os) { *os << b.name; }

class BrokenServer : public Client, public ::testing::WithParamInterface<BrokenAnswer> {};

TEST_P(BrokenServer, IsASystemErrorThatEndsTheMembership) {
  const BrokenAnswer &b = GetParam();
  ScriptedServer s(b.at_call ? joined() : b.answer, b.at_call ? std::optional<Bytes>(b.answer) : std::nullopt);
  setenv("WSBLOCKTIME", "5", 1);
  const int rc = join(s.addr());
  if (b.at_call) {
    ASSERT_EQ(rc, 0) << last_error();
    EXPECT_EQ(call_tmib(), -1);
  } else {
    EXPECT_EQ(rc, -1);
  }
  EXPECT_TRUE(tperrno == TPESYSTEM || tperrno == TPEOS) << last_error();
  EXPECT_NE(last_error().find(b.detail), std::string::npos) << last_error();
  // Whatever came, *odata is still a sound fielded buffer.
  EXPECT_EQ(Fielded32(fb(reply_)), 1);
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_EQ(tperrno, TPEPROTO);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BrokenServer,
    ::testing::Values(BrokenAnswer{"join_hangup", false, {}, "lost"},
                      BrokenAnswer{"join_bad_magic",
                                   false,
                                   {0, 0, 1, 2, 0, 0, 0, 0},
                                   ": bad magic 0x0000 (the peer does not speak this client's protocol)"},
                      // A web server at the address answers the JOIN's bytes in its own way.
                      BrokenAnswer{"join_answered_by_a_web_server", false, bytes_of("HTTP/1.1 400 Bad Request\r\n\r\n"),
                                   ": bad magic 0x4854 (the peer does not speak this client's protocol)"},
                      BrokenAnswer{"join_wrong_type", false, wire::encode(wire::Reply{}), "expected JOIN_REPLY"},
                      BrokenAnswer{"join_huge_length", false, with_header(2, {}, 0x7fffffffu), "exceeds"},
                      // More than a status and the longest text, though within any frame's limit.
                      BrokenAnswer{"join_longer_than_an_answer_can_be", false, with_header(2, {0, 0, 0, 0}, 262),
                                   "JOIN_REPLY: payload of 262 bytes exceeds the limit of 261"},
                      BrokenAnswer{"join_trailing", false, with_header(2, {0, 0, 0, 0, 0, 0, 9}, 7), "trailing"},
                      BrokenAnswer{"call_hangup", true, {}, "lost"},
                      BrokenAnswer{"call_wrong_type", true, joined(), "expected REPLY"},
                      BrokenAnswer{"call_bad_fml32", true, fml_reply({1, 2, 3, 4, 5, 6, 7}), "FML32"},
                      // A sound head and a long field, then a string without its zero.
                      BrokenAnswer{
                          "call_fml32_bad_after_a_good_field", true,
                          fml_reply({'F', 'M', 'L', 'E', 0, 0, 0, 2,    0x02, 0,    0x17, 0x7b, 0, 0, 0, 8,   0,
                                     0,   0,   0,   0,   0, 0, 1, 0x0a, 0,    0x17, 0x7c, 0,    0, 0, 2, 'a', 'b'}),
                          ": REPLY: the FML32 buffer is not well formed"},
                      BrokenAnswer{"call_unknown_status", true,
                                   with_header(4, {0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12), "status"}),
    row_name<::testing::TestParamInfo<BrokenAnswer>>);

// ---- time ---------------------------------------------------------------

// A peer that answers late but inside the block time is served; one that
// never answers costs the block time and not much more.
struct Pace {
  const char *name;
  bool at_call;                              // the CALL's answer, else the JOIN's
  std::optional<milliseconds> answer_after;  // nullopt: never
};
void PrintTo(const Pace &p, std::ostream *os) { *os << p.name; }

class Paced : public Client, public ::testing::WithParamInterface<Pace> {};

TEST_P(Paced, AnAnswerInsideTheBlockTimeIsTakenAndSilenceEndsSoonAfterIt) {
  const Pace &p = GetParam();
  const milliseconds delay = p.answer_after.value_or(0ms);
  std::optional<Bytes> join_answer = joined(), call_answer = wire::encode(wire::Reply{});
  if (!p.answer_after) (p.at_call ? call_answer : join_answer) = std::nullopt;
  ScriptedServer s(join_answer, call_answer, p.at_call ? 0ms : delay, p.at_call ? delay : 0ms);
  setenv("WSBLOCKTIME", kBlockSeconds, 1);
  auto start = Clock::now();
  int rc = join(s.addr());
  if (p.at_call) {
    ASSERT_EQ(rc, 0) << last_error();
    start = Clock::now();
    rc = call_tmib();
  }
  const auto took = Clock::now() - start;
  if (p.answer_after) {
    EXPECT_EQ(rc, 0) << last_error();
    EXPECT_GE(took, delay) << "the answer was not waited for";
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(tperrno, TPETIME) << last_error();
    EXPECT_NE(last_error().find(std::string("within ") + kBlockSeconds + " s"), std::string::npos) << last_error();
    EXPECT_GE(took, kBlock);
    EXPECT_LT(took, kBlockAndMargin);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, Paced,
                         ::testing::Values(Pace{"join_answered_after_1s", false, 1000ms},
                                           Pace{"call_answered_after_1s", true, 1000ms},
                                           Pace{"join_never_answered", false, std::nullopt},
                                           Pace{"call_never_answered", true, std::nullopt}),
                         row_name<::testing::TestParamInfo<Pace>>);

// ---- interrupted system calls ---------------------------------------------

// One system call of libwsc's made to fail with EINTR: on its first call,
// on every call but the first, or always.  A connect may be interrupted
// before its attempt began (nothing under way) or after.  After 10 s the
// calls go through again, so that a client that ignores its deadline
// ends the test by being served rather than by hanging.
enum class Sys { connect, send, recv, poll };
enum class When { first, after_first, always };

struct Interruption {
  const char *name;
  Sys call;
  When when;
  bool at_call;         // starting after the join, else from the start
  bool before_attempt;  // connect: nothing under way when it fails
  bool served;          // else TPETIME within the block time
};
void PrintTo(const Interruption &i, std::ostream *os) { *os << i.name; }

struct {
  Interruption what;
  std::atomic<int> calls{0};
  Clock::time_point give_up;
} g_eintr;

bool interrupt_now(Sys call) {
  if (call != g_eintr.what.call || Clock::now() > g_eintr.give_up) return false;
  const int n = g_eintr.calls++;
  const When w = g_eintr.what.when;
  if (w == When::first ? n == 0 : w == When::after_first ? n > 0 : true) {
    errno = EINTR;
    return true;
  }
  return false;
}

int eintr_connect(int fd, const sockaddr *a, socklen_t len) {
  if (g_eintr.what.call == Sys::connect && !g_eintr.what.before_attempt && Clock::now() <= g_eintr.give_up) {
    const int r = wsc::sys::kSystem.connect(fd, a, len);
    if (r == 0 || !interrupt_now(Sys::connect)) return r;
    return -1;
  }
  return interrupt_now(Sys::connect) ? -1 : wsc::sys::kSystem.connect(fd, a, len);
}
ssize_t eintr_send(int fd, const void *p, std::size_t n, int flags) {
  return interrupt_now(Sys::send) ? -1 : wsc::sys::kSystem.send(fd, p, n, flags);
}
ssize_t eintr_recv(int fd, void *p, std::size_t n, int flags) {
  return interrupt_now(Sys::recv) ? -1 : wsc::sys::kSystem.recv(fd, p, n, flags);
}
int eintr_poll(pollfd *fds, nfds_t n, int ms) {
  return interrupt_now(Sys::poll) ? -1 : wsc::sys::kSystem.poll(fds, n, ms);
}

class Interrupted : public Client, public ::testing::WithParamInterface<Interruption> {};

TEST_P(Interrupted, CallsAreTriedAgainWithinTheBlockTime) {
  const Interruption &i = GetParam();
  ScriptedServer s(joined(), wire::encode(wire::Reply{}));
  setenv("WSBLOCKTIME", kBlockSeconds, 1);
  g_eintr.what = i;
  g_eintr.calls = 0;
  g_eintr.give_up = Clock::now() + 10s;
  auto inject = [] {
    wsc::sys::calls.connect = eintr_connect;
    wsc::sys::calls.send = eintr_send;
    wsc::sys::calls.recv = eintr_recv;
    wsc::sys::calls.poll = eintr_poll;
  };
  if (!i.at_call) inject();
  auto start = Clock::now();
  int rc = join(s.addr());
  if (i.at_call) {
    ASSERT_EQ(rc, 0) << last_error();
    inject();
    start = Clock::now();
    rc = call_tmib();
  }
  const auto took = Clock::now() - start;
  EXPECT_GT(g_eintr.calls, 0) << "the call was never made";
  if (i.served) {
    EXPECT_EQ(rc, 0) << last_error();
    if (!i.at_call) {
      EXPECT_EQ(call_tmib(), 0) << last_error();
    }
  } else {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(tperrno, TPETIME) << last_error();
    EXPECT_NE(last_error().find(std::string("within ") + kBlockSeconds + " s"), std::string::npos) << last_error();
    EXPECT_GE(took, kBlock);
    EXPECT_LT(took, kBlockAndMargin);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Eintr, Interrupted,
    ::testing::Values(Interruption{"connect_before_its_attempt", Sys::connect, When::first, false, true, true},
                      Interruption{"connect_while_under_way", Sys::connect, When::first, false, false, true},
                      Interruption{"connect_every_time", Sys::connect, When::always, false, true, false},
                      Interruption{"join_send_once", Sys::send, When::first, false, false, true},
                      Interruption{"join_send_every_time", Sys::send, When::always, false, false, false},
                      Interruption{"join_recv_once", Sys::recv, When::first, false, false, true},
                      Interruption{"join_recv_after_the_first", Sys::recv, When::after_first, false, false, false},
                      Interruption{"join_poll_every_time", Sys::poll, When::always, false, false, false},
                      Interruption{"call_send_every_time", Sys::send, When::always, true, false, false},
                      Interruption{"call_recv_every_time", Sys::recv, When::always, true, false, false}),
    row_name<::testing::TestParamInfo<Interruption>>);

// A connect interrupted while its handshake is still under way: asked
// again, connect says EALREADY, and the client must go on waiting for the
// attempt rather than give up.  On loopback the handshake is over before
// the retry: against a full listener the client's attempt stays under way
// until the block time runs out.
struct {
  int calls = 0;
  std::vector<int> retry_errnos;  // what each connect after the first said
} g_pending;

int pending_connect(int fd, const sockaddr *a, socklen_t len) {
  const int r = wsc::sys::kSystem.connect(fd, a, len);
  const int e = errno;
  if (g_pending.calls++ == 0) {
    if (r == 0) return 0;  // the queue was not full after all: seen below
    errno = EINTR;
    return -1;
  }
  g_pending.retry_errnos.push_back(r == 0 ? 0 : e);
  errno = e;
  return r;
}

TEST_F(Client, ConnectInterruptedWhileUnderWayIsWaitedOnToTheBlockTime) {
  FullListener l;
  if (!l.full()) GTEST_SKIP() << "this kernel completes or refuses connections past a full accept queue";
  setenv("WSBLOCKTIME", kBlockSeconds, 1);
  g_pending.calls = 0;
  g_pending.retry_errnos.clear();
  wsc::sys::calls.connect = pending_connect;
  const auto start = Clock::now();
  const int rc = join(l.addr());
  const auto took = Clock::now() - start;
  wsc::sys::calls = wsc::sys::kSystem;

  ASSERT_FALSE(g_pending.retry_errnos.empty()) << "connect was not asked again after EINTR";
  EXPECT_EQ(g_pending.retry_errnos.front(), EALREADY) << std::strerror(g_pending.retry_errnos.front());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(tperrno, TPETIME) << last_error();
  EXPECT_NE(last_error().find(std::string("within ") + kBlockSeconds + " s"), std::string::npos) << last_error();
  EXPECT_GE(took, kBlock);
  EXPECT_LT(took, kBlockAndMargin);
}

// ---- WSBLOCKTIME ----------------------------------------------------------

struct BlockTime {
  const char *name;
  const char *value;  // nullptr: unset
  int seconds;        // what is used; 0: refused, and shown as shown
  const char *shown = "";
};
void PrintTo(const BlockTime &b, std::ostream *os) { *os << b.name; }

// The longest wait libwsc asks of poll, which is the block time (in ms)
// at the first wait.
std::atomic<int> g_longest_poll{0};
int measuring_poll(pollfd *fds, nfds_t n, int ms) {
  if (ms > g_longest_poll) g_longest_poll = ms;
  return wsc::sys::kSystem.poll(fds, n, ms);
}

class BlockTimeVariable : public Client, public ::testing::WithParamInterface<BlockTime> {};

TEST_P(BlockTimeVariable, IsWholeSecondsInRangeOrRefusedNamingItsValue) {
  const BlockTime &b = GetParam();
  if (b.value != nullptr) setenv("WSBLOCKTIME", b.value, 1);
  if (b.seconds == 0) {
    // Refused before any connection: nothing needs to listen.
    EXPECT_EQ(join("//127.0.0.1:" + std::to_string(free_port())), -1);
    EXPECT_EQ(tperrno, TPEINVAL);
    EXPECT_EQ(last_error(), std::string("TPEINVAL - invalid argument: WSBLOCKTIME \"") + b.shown +
                                "\" is not a whole number of seconds in 1..3600");
    return;
  }
  // The join's answer comes late enough that the client surely waits.
  ScriptedServer s(joined(), std::nullopt, 100ms);
  g_longest_poll = 0;
  wsc::sys::calls.poll = measuring_poll;
  ASSERT_EQ(join(s.addr()), 0) << last_error();
  // libwsc waits at most 1000 s at a time, in turn, up to the deadline.
  const int want = std::min(b.seconds * 1000, 1000000);
  EXPECT_GT(g_longest_poll, want - 1000);
  EXPECT_LE(g_longest_poll, want + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BlockTimeVariable,
    ::testing::Values(
        BlockTime{"unset", nullptr, 20}, BlockTime{"empty", "", 20}, BlockTime{"one", "1", 1},
        BlockTime{"leading_zeros", "0007", 7}, BlockTime{"many_leading_zeros", "000000000000000000003", 3},
        BlockTime{"largest", "3600", 3600}, BlockTime{"zero", "0", 0, "0"},
        BlockTime{"above_the_largest", "3601", 0, "3601"}, BlockTime{"negative", "-1", 0, "-1"},
        BlockTime{"plus_sign", "+5", 0, "+5"}, BlockTime{"leading_space", " 5", 0, " 5"},
        BlockTime{"trailing_space", "5 ", 0, "5 "}, BlockTime{"fraction", "1.5", 0, "1.5"},
        BlockTime{"unit", "5s", 0, "5s"}, BlockTime{"hex", "0x10", 0, "0x10"}, BlockTime{"letters", "abc", 0, "abc"},
        BlockTime{"overflowing", "99999999999999999999", 0, "99999999999999999999"},
        BlockTime{"control_bytes", "\x1b[2J\n", 0, "\\x1b[2J\\x0a"},
        BlockTime{"long", "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
                  0, "10000000000000000000000000000000000000000000000000000000000000000000000000000000..."}),
    row_name<::testing::TestParamInfo<BlockTime>>);

// ---- descriptors ----------------------------------------------------------

// A caller started with some of descriptors 0 to 2 closed: the socket must
// take none of them, or the caller's next write to that stream would go
// into the connection.  Run in a child, whose descriptors may be closed.
struct ClosedStdio {
  const char *name;
  std::vector<int> closed;
};
void PrintTo(const ClosedStdio &c, std::ostream *os) { *os << c.name; }

int g_connected_fd = -1;
int recording_connect(int fd, const sockaddr *a, socklen_t len) {
  g_connected_fd = fd;
  return wsc::sys::kSystem.connect(fd, a, len);
}

class ClosedStandardStream : public Client, public ::testing::WithParamInterface<ClosedStdio> {};

TEST_P(ClosedStandardStream, IsNotTakenByTheSocket) {
  ScriptedServer s(joined());
  setenv("WSNADDR", s.addr().c_str(), 1);
  setenv("WSBLOCKTIME", "5", 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int fd : GetParam().closed) close(fd);
    wsc::sys::calls.connect = recording_connect;
    const int rc = tpinit(info_);
    // 0 good; 1 the socket took a closed stream's number; 2 no connect; 3 no join.
    _exit(g_connected_fd < 0 ? 2 : g_connected_fd <= STDERR_FILENO ? 1 : rc != 0 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the socket is one of 0..2; 2: no connect; 3: no join";
}

INSTANTIATE_TEST_SUITE_P(Closed, ClosedStandardStream,
                         ::testing::Values(ClosedStdio{"stdin", {0}}, ClosedStdio{"stdout", {1}},
                                           ClosedStdio{"stderr", {2}}, ClosedStdio{"all_three", {0, 1, 2}}),
                         row_name<::testing::TestParamInfo<ClosedStdio>>);

// ---- the password ---------------------------------------------------------

// Every copy libwsc makes of the password is wiped before tpinit returns,
// however it returns, and the frame's as soon as it is sent.  The watch
// sees each wiped region just after; the send seam shows where the JOIN
// frame was, the recv seam when the wait for the answer began.
struct Wiped {
  const void *at;
  std::size_t n;
  bool zero;
  bool before_answer;  // wiped before the answer was read for
};
struct {
  std::vector<Wiped> regions;
  bool reading = false;
  const unsigned char *frame = nullptr;
  std::size_t frame_size = 0;
  bool frame_had_password = false;
  bool fail_send = false;
  std::string password;
} g_wipe;

void watch_wipe(const void *p, std::size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  g_wipe.regions.push_back({p, n, std::all_of(b, b + n, [](unsigned char c) { return c == 0; }), !g_wipe.reading});
}
ssize_t watching_recv(int fd, void *p, std::size_t n, int flags) {
  g_wipe.reading = true;
  return wsc::sys::kSystem.recv(fd, p, n, flags);
}
ssize_t watching_send(int fd, const void *p, std::size_t n, int flags) {
  if (g_wipe.frame == nullptr) {
    g_wipe.frame = static_cast<const unsigned char *>(p);
    g_wipe.frame_size = n;
    const std::string_view bytes(static_cast<const char *>(p), n);
    g_wipe.frame_had_password = bytes.find(g_wipe.password) != std::string_view::npos;
    if (g_wipe.fail_send) {
      errno = EPIPE;
      return -1;
    }
  }
  return wsc::sys::kSystem.send(fd, p, n, flags);
}

struct JoinEnd {
  const char *name;
  const char *password;
  enum Peer { joins, refuses, hangs_up, nobody } peer;
  bool fail_send;
  int rc;
};
void PrintTo(const JoinEnd &j, std::ostream *os) { *os << j.name; }

class PasswordCopies : public Client, public ::testing::WithParamInterface<JoinEnd> {};

TEST_P(PasswordCopies, AreWipedHoweverTheJoinEnds) {
  const JoinEnd &j = GetParam();
  std::optional<ScriptedServer> s;
  if (j.peer == JoinEnd::joins) s.emplace(joined());
  if (j.peer == JoinEnd::refuses) s.emplace(wire::encode(wire::JoinReply{TPEPERM, "no"}));
  if (j.peer == JoinEnd::hangs_up) s.emplace(Bytes{});
  const std::string addr = s ? s->addr() : "//127.0.0.1:" + std::to_string(free_port());
  // Long names put the frame past the encoder's first buffer.
  std::memset(info_->usrname, 'u', wire::kMaxName);
  std::memset(info_->cltname, 'c', wire::kMaxName);
  std::strcpy(info_->passwd, j.password);
  g_wipe = {};
  g_wipe.password = j.password;
  g_wipe.fail_send = j.fail_send;
  wsc::sys::calls.send = watching_send;
  wsc::sys::calls.recv = watching_recv;
  wsc::sys::calls.wiped = watch_wipe;
  EXPECT_EQ(join(addr), j.rc) << last_error();
  wsc::sys::calls = wsc::sys::kSystem;

  for (const Wiped &w : g_wipe.regions) EXPECT_TRUE(w.zero) << w.n << " bytes not wiped";
  const auto *frame = g_wipe.frame;
  auto is_frame = [&](const Wiped &w) { return w.at == frame && w.n == g_wipe.frame_size && w.before_answer; };
  auto outside_frame = [&](const Wiped &w) {
    const auto *p = static_cast<const unsigned char *>(w.at);
    return frame == nullptr || p + w.n <= frame || p >= frame + g_wipe.frame_size;
  };
  EXPECT_TRUE(std::any_of(g_wipe.regions.begin(), g_wipe.regions.end(), [&](const Wiped &w) {
    return outside_frame(w) && w.n > std::strlen(j.password);
  })) << "the join's own copy was not wiped";
  if (j.peer == JoinEnd::nobody) {
    EXPECT_EQ(frame, nullptr);
  } else {
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(g_wipe.frame_had_password);
    // The whole buffer and nothing more: one that had grown would be bigger
    // than the frame, and would have left a copy where it was before.
    EXPECT_TRUE(std::any_of(g_wipe.regions.begin(), g_wipe.regions.end(), is_frame))
        << "the frame of " << g_wipe.frame_size << " bytes was not wiped as a whole as soon as it was sent";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PasswordCopies,
    ::testing::Values(JoinEnd{"joined", "secret", JoinEnd::joins, false, 0},
                      JoinEnd{"joined_longest_password", "ppppppppppppppppppppppppppppppp", JoinEnd::joins, false, 0},
                      JoinEnd{"refused", "secret", JoinEnd::refuses, false, -1},
                      JoinEnd{"peer_hangs_up", "ppppppppppppppppppppppppppppppp", JoinEnd::hangs_up, false, -1},
                      JoinEnd{"send_fails", "ppppppppppppppppppppppppppppppp", JoinEnd::joins, true, -1},
                      JoinEnd{"nothing_listening", "secret", JoinEnd::nobody, false, -1}),
    row_name<::testing::TestParamInfo<JoinEnd>>);

// ---- sessions and descriptors -------------------------------------------

// Each session ends with its socket closed, however it ends: a leave, a
// refusal, a join or a call that times out, a malformed frame, a peer that
// is not there.  Rounds of each, the process's descriptors counted before
// and after every kind, so that the kind that keeps one is named.
TEST_F(Client, EverySessionClosesItsSocketHoweverItEnds) {
  support::TempFile d(description(2));
  support::Appsim app(d.path());
  const std::size_t before = support::open_fds(getpid());
  ASSERT_GT(before, 0u);

  // 200 rounds on appsim, every other one refused.
  setenv("WSBLOCKTIME", "5", 1);
  for (int i = 0; i < 200; ++i) {
    const bool refused = i % 2 == 1;
    std::strcpy(info_->passwd, refused ? "guess" : "secret");
    const int rc = join(app.addr());
    if (refused) {
      ASSERT_EQ(rc, -1) << "round " << i;
      ASSERT_EQ(tperrno, TPEPERM) << "round " << i << ": " << last_error();
    } else {
      ASSERT_EQ(rc, 0) << "round " << i << ": " << last_error();
      ASSERT_EQ(call_tmib(), 0) << "round " << i << ": " << last_error();
    }
    tpterm();
  }
  std::strcpy(info_->passwd, "secret");
  EXPECT_EQ(support::open_fds(getpid()), before) << "after 100 leaves and 100 refusals";

  struct Round {
    const char *name;
    std::optional<Bytes> join_answer;  // none: never answers
    std::optional<Bytes> call_answer;
    bool call;  // the session is joined, then ends in the call
  };
  const Round rounds[] = {
      {"join never answered", std::nullopt, std::nullopt, false},
      {"call never answered", joined(), std::nullopt, true},
      {"malformed answer to the join", Bytes{0, 0, 1, 2, 0, 0, 0, 0}, std::nullopt, false},
      {"malformed reply to the call", joined(), Bytes{0, 0, 1, 2, 0, 0, 0, 0}, true},
      {"join refused by a peer", wire::encode(wire::JoinReply{TPEPERM, "no"}), std::nullopt, false},
      {"peer hangs up at the join", Bytes{}, std::nullopt, false},
  };
  setenv("WSBLOCKTIME", "1", 1);
  for (const Round &r : rounds) {
    for (int i = 0; i < 2; ++i) {
      ScriptedServer s(r.join_answer, r.call_answer);
      const int rc = join(s.addr());
      if (r.call) {
        ASSERT_EQ(rc, 0) << r.name << ": " << last_error();
        EXPECT_EQ(call_tmib(), -1) << r.name;
      } else {
        EXPECT_EQ(rc, -1) << r.name;
      }
      tpterm();
    }
    EXPECT_EQ(support::open_fds(getpid()), before) << r.name;
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(join("//127.0.0.1:" + std::to_string(free_port())), -1);
    tpterm();
  }
  EXPECT_EQ(support::open_fds(getpid()), before) << "nothing listening";
}

// ---- name lookups ---------------------------------------------------------

// A lookup that fails with EAI_SYSTEM is reported with its own errno, also
// when it ran on the lookup's thread, whose errno the caller never sees.
bool g_numeric_lookup_fails = false;
int failing_getaddrinfo(const char *, const char *, const addrinfo *hints, addrinfo **) {
  if ((hints->ai_flags & AI_NUMERICHOST) != 0 && !g_numeric_lookup_fails) return EAI_NONAME;
  errno = EMFILE;
  return EAI_SYSTEM;
}

TEST_F(Client, LookupFailureIsReportedWithTheLookupsOwnErrno) {
  wsc::sys::calls.getaddrinfo = failing_getaddrinfo;
  for (const bool numeric : {false, true}) {
    SCOPED_TRACE(numeric ? "numeric host" : "host name on the lookup thread");
    g_numeric_lookup_fails = numeric;
    errno = 0;
    const std::string addr = numeric ? "//127.0.0.1:1" : "//lookup.test:1";
    EXPECT_EQ(join(addr), -1);
    EXPECT_EQ(tperrno, TPEOS);
    EXPECT_NE(last_error().find("cannot resolve the host of " + addr + ": too many open files"), std::string::npos)
        << last_error();
  }
}

// Every detail names WSNADDR as the first 80 bytes of it, escaped, also
// where the lookup fails: an error line stays bounded, and a host name's
// bytes from 0x7f up are shown as every other text from outside.
TEST_F(Client, WsnaddrIsCutAndEscapedWhereTheLookupFails) {
  wsc::sys::calls.getaddrinfo = failing_getaddrinfo;
  g_numeric_lookup_fails = false;
  const struct {
    const char *what;
    std::string addr, shown;
  } cases[] = {
      {"a 300-byte host name", "//" + std::string(300, 'h') + ":4000", "//" + std::string(78, 'h') + "..."},
      {"80 bytes in all", "//" + std::string(73, 'h') + ":4000", "//" + std::string(73, 'h') + ":4000"},
      {"81 bytes in all", "//" + std::string(74, 'h') + ":4000", "//" + std::string(74, 'h') + ":400..."},
      {"a UTF-8 host name", "//h\xc3\xa9te:4000", "//h\\xc3\\xa9te:4000"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(join(c.addr), -1) << c.what;
    EXPECT_EQ(last_error(),
              "TPEOS - operating system error: cannot resolve the host of " + c.shown + ": too many open files")
        << c.what;
    tpterm();
  }
}

}  // namespace
