// The workstation client against a real appsim process, and against
// test-side servers that stall or answer with broken frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "atmi.h"
#include "fml32.h"
#include "proc.h"
#include "tpadm.h"
#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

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
  EXPECT_NE(e.find("connection refused at " + addr), std::string::npos) << e;
}

TEST_F(Client, UnsetWsnaddrIsInvalid) {
  EXPECT_EQ(tpinit(info_), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  EXPECT_NE(last_error().find("WSNADDR is not set"), std::string::npos) << last_error();
}

class BadWsnaddr : public Client, public ::testing::WithParamInterface<const char *> {};

TEST_P(BadWsnaddr, IsInvalidAndQuoted) {
  EXPECT_EQ(join(GetParam()), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
  const std::string e = last_error();
  EXPECT_NE(e.find("is not of the form //HOST:PORT"), std::string::npos) << e;
  EXPECT_EQ(e.find('\n'), std::string::npos) << e;
}

INSTANTIATE_TEST_SUITE_P(Forms, BadWsnaddr,
                         ::testing::Values("", "127.0.0.1:1", "//host", "//host:", "//host:99999", "//host:0",
                                           "//[::1:80", "//[]:80", "//[::1]80", "//h:1x", "//h:-1", "//:80",
                                           "///:80", "//h:1:2", "//h:000000080", "tcp://h:80", "//h :80",
                                           "//h:80\n"));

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

INSTANTIATE_TEST_SUITE_P(Kinds, OutputBuffer, ::testing::Values("none", "FML32", "TPINIT"));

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
  for (int32_t bad : {-1, static_cast<int32_t>(wire::MAX_JOIN_DATA) + 1, 17 /* past the 16 allocated */}) {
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
  int err;          // tperrno when rc is -1
  long occurs;      // TA_OCCURS of the delivered reply; -100 = absent
  bool still_joined;
};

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

// A test-side server for one connection: it answers the JOIN with join_answer
// and the first CALL with call_answer.  No answer (nullopt) means it reads on
// and stays silent; an empty answer means it closes the connection.  It
// stops by itself when the client leaves or after 30 s.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::optional<Bytes> join_answer, std::optional<Bytes> call_answer = std::nullopt) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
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
    Bytes h(wire::HEADER_SIZE);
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
  bool answer(int fd, const std::optional<Bytes> &a) {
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
    if (read_frame(fd, join_payload_) && answer(fd, join_answer) && read_frame(fd, call)) answer(fd, call_answer);
    close(fd);
  }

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
  EXPECT_NE(last_error().find("within 1 s"), std::string::npos) << last_error();
}

TEST_F(Client, CallReplyThatNeverComesTimesOutAndEndsTheMembership) {
  ScriptedServer s(joined(), std::nullopt);
  setenv("WSBLOCKTIME", "1", 1);
  ASSERT_EQ(join(s.addr()), 0) << last_error();
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_EQ(tperrno, TPETIME);
  const std::string e = last_error();
  EXPECT_NE(e.find("no reply from " + s.addr() + " within 1 s"), std::string::npos) << e;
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
  unsigned char *data = reinterpret_cast<unsigned char *>(info_) + offsetof(TPINIT, data);  // the data runs past the member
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

// A listener that never accepts, its one-place queue already taken: the
// kernel then drops further connection attempts, and connect() just waits.
TEST_F(Client, ConnectThatNeverCompletesTimesOut) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 0), 0);
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
  pollfd last{fillers.back(), POLLOUT, 0};
  if (poll(&last, 1, 200) != 0) {
    for (int fd : fillers) close(fd);
    close(l);
    GTEST_SKIP() << "this kernel completes or refuses connections past a full accept queue";
  }
  setenv("WSBLOCKTIME", "1", 1);
  const std::string addr = "//127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_EQ(join(addr), -1);
  EXPECT_EQ(tperrno, TPETIME) << last_error();
  EXPECT_NE(last_error().find("cannot connect to " + addr + " within 1 s"), std::string::npos) << last_error();
  for (int fd : fillers) close(fd);
  close(l);
}

// Well-formed replies appsim does not send: the client takes each at its
// word and stays joined.
struct UnusualReply {
  const char *name;
  wire::Reply reply;
  int rc;
  int err;
};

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
    [](const auto &info) { return std::string(info.param.name); });

Bytes with_header(unsigned type, const Bytes &payload, std::uint32_t claimed) {
  Bytes f;
  f.reserve(wire::HEADER_SIZE + payload.size());
  for (unsigned b : {0x57u, 0x53u, 1u, type, claimed >> 24, claimed >> 16, claimed >> 8, claimed})
    f.push_back(static_cast<unsigned char>(b));
  for (unsigned char b : payload) f.push_back(b);
  return f;
}

Bytes fml_reply(Bytes fml) {
  wire::Reply r;
  r.buftype = wire::BUFTYPE_FML32;
  r.buffer = std::move(fml);
  return wire::encode(r);
}

struct BrokenAnswer {
  const char *name;
  bool at_call;  // false: answers the JOIN this way
  Bytes answer;
  const char *detail;
};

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
  EXPECT_EQ(call_tmib(), -1);
  EXPECT_EQ(tperrno, TPEPROTO);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BrokenServer,
    ::testing::Values(
        BrokenAnswer{"join_hangup", false, {}, "lost"},
        BrokenAnswer{"join_bad_magic", false, {0, 0, 1, 2, 0, 0, 0, 0}, "magic"},
        BrokenAnswer{"join_wrong_type", false, wire::encode(wire::Reply{}), "expected JOIN_REPLY"},
        BrokenAnswer{"join_huge_length", false, with_header(2, {}, 0x7fffffffu), "exceeds"},
        BrokenAnswer{"join_trailing", false, with_header(2, {0, 0, 0, 0, 0, 0, 9}, 7), "trailing"},
        BrokenAnswer{"call_hangup", true, {}, "lost"},
        BrokenAnswer{"call_wrong_type", true, joined(), "expected REPLY"},
        BrokenAnswer{"call_bad_fml32", true, fml_reply({1, 2, 3, 4, 5, 6, 7}), "FML32"},
        BrokenAnswer{"call_unknown_status", true, with_header(4, {0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12),
                     "status"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
