// appsim as a process, reached over loopback: good clients get the server
// table, and a misbehaving client costs only its own connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "appsim_limits.h"
#include "atmi.h"
#include "frame_header.h"
#include "proc.h"
#include "raw_client.h"

namespace {

using appsim_test::RawClient;
using appsim_test::ServerRow;
using appsim_test::tmib_call;
using support::frame_header;
using namespace std::chrono_literals;

const char kPassword[] = "pw-Kx81zQ";

const char kApp[] =
    "# three servers\n"
    "20 /u/app/bin/billsrv BILLGRP ACTIVE SITE2\n"
    "-1 /u/app/bin/ordsrv ORDGRP INACTIVE SITE1\n"
    "7 /u/app/bin/stocksrv STOCKGRP RESTARTING SITE2\n";

const std::vector<ServerRow> kRows = {
    {20, "/u/app/bin/billsrv", "BILLGRP", "ACTIVE", "SITE2"},
    {-1, "/u/app/bin/ordsrv", "ORDGRP", "INACTIVE", "SITE1"},
    {7, "/u/app/bin/stocksrv", "STOCKGRP", "RESTARTING", "SITE2"},
};

// One appsim per test, with the three-server application.
class Served : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    sim_ = std::make_unique<support::Appsim>(app_.path(), std::move(args), kPassword);
  }
  void SetUp() override { start(); }
  // Whatever a test did, appsim must still stop cleanly: a crash, or a
  // sanitizer report, shows here as a bad status.
  void TearDown() override {
    if (sim_) {
      EXPECT_EQ(sim_->stop(), 0) << sim_->log();
    }
  }
  const std::string &addr() const { return sim_->addr(); }

  // A client that joins, calls ".TMIB" GET T_SERVER and checks the table.
  void expect_good_client() {
    RawClient c(addr());
    auto j = c.join(kPassword);
    ASSERT_TRUE(j);
    ASSERT_EQ(j->status, 0) << j->text;
    auto r = c.call(tmib_call("GET", "T_SERVER"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 0) << r->text;
    auto t = appsim_test::decode_tmib(*r);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->occurs, 3);
    EXPECT_EQ(t->rows, kRows);
  }

  support::TempFile app_{kApp};
  std::unique_ptr<support::Appsim> sim_;
};

TEST_F(Served, PrintedAddressServesTheTableInDescriptionOrder) { expect_good_client(); }

TEST_F(Served, ListensOnIpv6LoopbackWhenAsked) {
  sim_.reset();
  start({"--listen", "[::1]:0"});
  ASSERT_EQ(addr().rfind("//[::1]:", 0), 0u) << addr();
  expect_good_client();
}

// --listen also takes the address in the form appsim prints.
TEST_F(Served, ListensWhereTheSlashedFormSays) {
  for (const std::string family : {"127.0.0.1", "[::1]"}) {
    sim_.reset();
    start({"--listen", "//" + family + ":0"});
    ASSERT_EQ(addr().rfind("//" + family + ":", 0), 0u) << addr();
    expect_good_client();
  }
}

TEST_F(Served, ClientCanCallRepeatedlyThenLeave) {
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword)->status, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = c.call(tmib_call("GET", "T_SERVER"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
  }
  ASSERT_TRUE(c.send_bytes(wire::encode(wire::Leave{})));
  EXPECT_TRUE(c.closed_by_peer());
  sim_->stop();
  EXPECT_NE(sim_->log().find("leave user=admin client=appsim_test"), std::string::npos) << sim_->log();
}

std::vector<unsigned char> join_frame_with_trailing_byte() {
  wire::Join j;
  j.usrname = "u";
  j.passwd = kPassword;
  auto f = wire::encode(j);
  f.push_back(0);
  f[7] = static_cast<unsigned char>(f[7] + 1);  // the length covers the extra byte
  return f;
}

// Bytes no client sends, each on a connection of its own; appsim must
// close that connection on sight, say why in its log, and go on serving.
struct GarbageCase {
  const char *what;
  std::vector<unsigned char> bytes;
  bool join_first;
  const char *logged;  // a piece of appsim's line on closing it
};

// The case's name, not a byte dump of it, in test listings.
void PrintTo(const GarbageCase &c, std::ostream *os) { *os << c.what; }

class Garbage : public Served, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(Garbage, ClosesThatConnectionOnlyAndKeepsServing) {
  RawClient idle_bystander(addr());
  RawClient bad(addr());
  if (GetParam().join_first) {
    ASSERT_EQ(bad.join(kPassword)->status, 0);
  }
  bad.send_bytes(GetParam().bytes);
  EXPECT_TRUE(bad.closed_by_peer());
  expect_good_client();
  // The bystander connected before the bad client and is still usable.
  auto j = idle_bystander.join(kPassword);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, 0);
  sim_->stop();
  const std::string log = sim_->log();
  EXPECT_NE(log.find(GetParam().logged), std::string::npos) << "no \"" << GetParam().logged << "\" in:\n" << log;
  EXPECT_EQ(log.find("join user=garbage"), std::string::npos) << "appsim let a garbage JOIN in:\n" << log;
}

std::vector<unsigned char> random_bytes() {
  std::mt19937 rng(20261222);
  std::vector<unsigned char> noise(512);
  for (auto &b : noise) b = static_cast<unsigned char>(rng());
  noise[0] = 0x00;  // never the magic's first byte
  return noise;
}

// The longest client name, then one byte more.
std::vector<unsigned char> join_with_a_client_name_too_long() {
  wire::Join j;
  j.usrname = "garbage";
  j.cltname = std::string(wire::kMaxName, 'c');
  j.passwd = kPassword;
  auto f = wire::encode(j);
  f[wire::kHeaderSize + 2 + j.usrname.size() + 1] += 1;
  f.insert(f.begin() + static_cast<long>(wire::kHeaderSize + 2 + j.usrname.size() + 2), 'c');
  f[7] += 1;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Garbage,
    ::testing::Values(
        GarbageCase{"bad_magic", frame_header(0x1234, 1, 1, 0), false, "bad frame: bad magic 0x1234"},
        GarbageCase{"bad_version", frame_header(0x5753, 2, 1, 0), false, "bad frame: unsupported protocol version 2"},
        GarbageCase{"unknown_type", frame_header(0x5753, 1, 9, 0), false, "bad frame: unknown frame type 9"},
        GarbageCase{"server_only_type", frame_header(0x5753, 1, 4, 0), true, "unexpected REPLY from a client"},
        GarbageCase{"oversized_header", frame_header(0x5753, 1, 3, wire::kMaxPayload + 1), true,
                    "bad frame: CALL: payload of 1048577 bytes exceeds the limit of 1048576"},
        GarbageCase{"huge_header", frame_header(0x5753, 1, 1, 0xffffffffu), false,
                    "bad frame: JOIN: payload of 4294967295 bytes exceeds the limit of 65676"},
        GarbageCase{"join_of_a_mib", frame_header(0x5753, 1, 1, wire::kMaxPayload), false,
                    "bad frame: JOIN: payload of 1048576 bytes exceeds the limit of 65676"},
        GarbageCase{"join_with_trailing_byte", join_frame_with_trailing_byte(), false,
                    "malformed JOIN: JOIN: 1 trailing bytes after the last field"},
        GarbageCase{"truncated_join_payload",
                    [] {
                      auto h = frame_header(0x5753, 1, 1, 3);
                      h.insert(h.end(), {0, 9, 'a'});
                      return h;
                    }(),
                    false, "malformed JOIN: JOIN: usrname"},
        GarbageCase{"client_name_too_long", join_with_a_client_name_too_long(), false,
                    "malformed JOIN: JOIN: cltname of 32 bytes exceeds 31"},
        GarbageCase{"call_before_join", wire::encode(tmib_call("GET", "T_SERVER")), false,
                    "CALL before a successful JOIN"},
        // Closed on the header, not once a MiB has come.
        GarbageCase{"largest_call_header_before_join", frame_header(0x5753, 1, 3, wire::kMaxPayload), false,
                    "CALL before a successful JOIN"},
        GarbageCase{"second_join", wire::encode(wire::Join{"a", "b", kPassword, "", 0, {}}), true,
                    "JOIN on a joined connection"},
        GarbageCase{"random_bytes", random_bytes(), false, "bad frame: bad magic 0x00"},
        GarbageCase{"text_not_a_frame",
                    std::vector<unsigned char>{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '\r', '\n'}, false,
                    "bad frame: bad magic 0x4745"}),
    [](const auto &info) { return std::string(info.param.what); });

// Every proper prefix of a good payload, announced as a whole frame, runs
// out before its fields do.
TEST_F(Served, EveryTruncatedPayloadIsRefusedAndClosed) {
  const std::vector<std::pair<bool, std::vector<unsigned char>>> frames = {
      {false, wire::encode(wire::Join{"admin", "srvlist", kPassword, "grp", 0, {1, 2, 3}})},
      {true, wire::encode(tmib_call("GET", "T_SERVER"))},
  };
  for (const auto &[join_first, frame] : frames) {
    for (std::size_t cut = 0; cut + wire::kHeaderSize < frame.size(); ++cut) {
      RawClient c(addr());
      if (join_first) {
        ASSERT_EQ(c.join(kPassword)->status, 0);
      }
      std::vector<unsigned char> bytes(frame.begin(), frame.begin() + wire::kHeaderSize + cut);
      bytes[4] = static_cast<unsigned char>(cut >> 24);
      bytes[5] = static_cast<unsigned char>(cut >> 16);
      bytes[6] = static_cast<unsigned char>(cut >> 8);
      bytes[7] = static_cast<unsigned char>(cut);
      ASSERT_TRUE(c.send_bytes(bytes));
      ASSERT_TRUE(c.closed_by_peer()) << "payload cut to " << cut << " bytes";
    }
  }
  expect_good_client();
}

TEST_F(Served, MalformedFml32InACallFailsTheServiceNotTheConnection) {
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword)->status, 0);
  auto call = tmib_call("GET", "T_SERVER");
  ASSERT_FALSE(call.buffer.empty());
  call.buffer.resize(call.buffer.size() - 1);
  auto r = c.call(call);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, TPESVCFAIL);
  auto again = c.call(tmib_call("GET", "T_SERVER"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 0);
}

struct RequestCase {
  const char *what;
  std::string operation, cls;
  std::string text;  // part of the error text
};

// The case's name, not a byte dump of it, in test listings.
void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.what; }

class BadRequest : public Served, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(BadRequest, IsAServiceFailureWithAnErrorText) {
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword)->status, 0);
  auto r = c.call(tmib_call(GetParam().operation, GetParam().cls));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, TPESVCFAIL);
  auto t = appsim_test::decode_tmib(*r);
  ASSERT_TRUE(t);
  EXPECT_NE(t->status_text.find(GetParam().text), std::string::npos) << t->status_text;
  EXPECT_FALSE(t->occurs);
  EXPECT_TRUE(t->rows.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadRequest,
                         ::testing::Values(RequestCase{"set_operation", "SET", "T_SERVER", "TA_OPERATION \"SET\""},
                                           RequestCase{"other_class", "GET", "T_MACHINE", "TA_CLASS \"T_MACHINE\""},
                                           RequestCase{"lowercase", "get", "T_SERVER", "TA_OPERATION"},
                                           RequestCase{"no_operation", "", "T_SERVER", "no TA_OPERATION"},
                                           RequestCase{"no_class", "GET", "", "no TA_CLASS"},
                                           RequestCase{"long_operation", std::string(500, 'G'), "T_SERVER",
                                                       "TA_OPERATION"}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Served, CallWithoutBufferFailsTheService) {
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword)->status, 0);
  wire::Call call;
  call.service = ".TMIB";
  auto r = c.call(call);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, TPESVCFAIL);
}

TEST_F(Served, UnknownServiceIsNoEntryWithoutBuffer) {
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword)->status, 0);
  auto call = tmib_call("GET", "T_SERVER");
  call.service = "ORDSTAT";
  auto r = c.call(call);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, TPENOENT);
  EXPECT_EQ(r->buftype, "");
  EXPECT_TRUE(r->buffer.empty());
}

TEST_F(Served, WrongPasswordIsRefusedAndLoggedWithoutIt) {
  {
    RawClient c(addr());
    auto j = c.join("guess-Q7", "mallory", "probe");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, TPEPERM);
    EXPECT_TRUE(c.closed_by_peer());
  }
  sim_->stop();
  const std::string log = sim_->log();
  EXPECT_NE(log.find("join refused user=mallory client=probe"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess-Q7"), std::string::npos) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
}

// A refused JOIN ends its connection, so that one connection cannot
// guess again: neither with a JOIN sent right behind the refused one nor
// with one sent once the refusal has been read.
struct GuessCase {
  const char *what;
  bool read_refusal_first;
};

void PrintTo(const GuessCase &c, std::ostream *os) { *os << c.what; }

class RefusedJoin : public Served, public ::testing::WithParamInterface<GuessCase> {};

TEST_P(RefusedJoin, EndsTheConnectionSoNoFurtherGuessIsTakenOnIt) {
  RawClient c(addr());
  const auto wrong = wire::encode(wire::Join{"mallory", "guess1", "guess-Q7", "", 0, {}});
  const auto right = wire::encode(wire::Join{"mallory", "guess2", kPassword, "", 0, {}});
  const auto start = std::chrono::steady_clock::now();
  if (GetParam().read_refusal_first) {
    ASSERT_TRUE(c.send_bytes(wrong));
  } else {
    auto both = wrong;
    both.insert(both.end(), right.begin(), right.end());
    ASSERT_TRUE(c.send_bytes(both));
  }
  const auto refusal = c.read_frame();
  ASSERT_TRUE(refusal);
  std::string why;
  EXPECT_EQ(appsim_test::join_status(*refusal, why), TPEPERM) << why;
  // The connection may be gone already.
  if (GetParam().read_refusal_first) c.send_bytes(right);
  const auto next = c.read_frame(3s);
  EXPECT_FALSE(next) << "a frame of type " << static_cast<int>(next->header.type)
                     << " on the connection of a refused JOIN";
  EXPECT_TRUE(c.closed_by_peer(1s));
  // Closed for the refusal, not at the end of its time to join.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  sim_->stop();
  const std::string log = sim_->log();
  EXPECT_NE(log.find("join refused user=mallory client=guess1"), std::string::npos) << log;
  EXPECT_EQ(log.find("client=guess2"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedJoin,
                         ::testing::Values(GuessCase{"right_behind", false}, GuessCase{"after_the_refusal", true}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(Served, LogHasNoPasswordNorApplicationDataAndEscapesNames) {
  const std::string data = "APPDATA-9f3e-private";
  {
    RawClient c(addr());
    auto j = c.join(kPassword, "ad\x1bmin\n", "cli\"ent", std::vector<unsigned char>(data.begin(), data.end()));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, 0);
    ASSERT_TRUE(c.call(tmib_call("GET", "T_SERVER")));
  }
  sim_->stop();
  const std::string log = sim_->log();
  EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
  EXPECT_EQ(log.find(data), std::string::npos) << log;
  EXPECT_NE(log.find("join user=ad\\x1bmin\\x0a client=cli\\x22ent from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("call .TMIB GET T_SERVER -> 3 servers"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(Served, ClientStalledMidFrameIsClosedAfterIdleTimeout) {
  sim_.reset();
  start({"--idle-timeout", "1"});
  RawClient stalled(addr());
  auto frame = wire::encode(wire::Join{"u", "c", kPassword, "", 0, {}});
  frame.resize(frame.size() / 2);
  ASSERT_TRUE(stalled.send_bytes(frame));
  RawClient silent(addr());
  EXPECT_TRUE(stalled.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
  expect_good_client();
  sim_->stop();
  EXPECT_NE(sim_->log().find("stalled mid-frame"), std::string::npos) << sim_->log();
}

// A connection that has not joined has a deadline of its own, shorter
// than the idle time of a joined one; a frame short of a JOIN does not
// push it back.
TEST_F(Served, ConnectionThatDoesNotJoinIsClosedAtTheJoinDeadline) {
  constexpr auto kJoin = std::chrono::seconds(appsim::Limits{}.join_seconds);
  RawClient joined(addr());
  ASSERT_EQ(joined.join(kPassword)->status, 0);
  const auto start = std::chrono::steady_clock::now();
  RawClient silent(addr());
  RawClient trickling(addr());
  auto frame = wire::encode(wire::Join{"u", "c", kPassword, "", 0, {}});
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(trickling.send_bytes({frame[i]}));
    std::this_thread::sleep_for(kJoin / 4);
  }
  EXPECT_TRUE(silent.closed_by_peer(kJoin * 3));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(trickling.closed_by_peer(2s));
  EXPECT_GE(waited, kJoin - 500ms);
  EXPECT_LT(waited, kJoin + 3s);
  // The joined one, accepted first, is still served.
  auto r = joined.call(tmib_call("GET", "T_SERVER"));
  ASSERT_TRUE(r) << sim_->log();
  EXPECT_EQ(r->status, 0);
  sim_->stop();
  const std::string log = sim_->log();
  EXPECT_NE(log.find(": no JOIN within " + std::to_string(appsim::Limits{}.join_seconds) + " s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(": no JOIN within " + std::to_string(appsim::Limits{}.join_seconds) + " s (stalled mid-frame)\n"),
            std::string::npos)
      << log;
}

// The time to join is the idle time when that is shorter: with an idle
// time of 1 s a connection that sends nothing is closed after about 1 s,
// not after the time to join that it would have otherwise.
TEST_F(Served, TimeToJoinIsTheIdleTimeWhenThatIsShorter) {
  sim_.reset();
  start({"--idle-timeout", "1"});
  const auto start = std::chrono::steady_clock::now();
  RawClient silent(addr());
  EXPECT_TRUE(silent.closed_by_peer(10s));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 700ms);
  EXPECT_LT(waited, 3500ms);
  sim_->stop();
  EXPECT_NE(sim_->log().find(": no JOIN within 1 s\n"), std::string::npos) << sim_->log();
}

// Each frame pushes the idle deadline back: a client calling every half
// second is served for twice its two-second timeout, and is then closed
// only once it stays silent for the timeout.
TEST_F(Served, ClientThatKeepsCallingInsideTheIdleTimeoutIsKeptOpen) {
  sim_.reset();
  start({"--idle-timeout", "2"});
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword)->status, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(500ms);
    auto r = c.call(tmib_call("GET", "T_SERVER"));
    ASSERT_TRUE(r) << "closed at call " << i << ": " << sim_->log();
    EXPECT_EQ(r->status, 0);
  }
  ASSERT_GE(std::chrono::steady_clock::now() - start, 4s);
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_peer(10s));
  const auto waited = std::chrono::steady_clock::now() - silent;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(sim_->log().find(": idle"), sim_->log().rfind(": idle")) << sim_->log();
  EXPECT_NE(sim_->log().find(": idle"), std::string::npos) << sim_->log();
}

// A peer that resets its connection before appsim has taken it is still
// named in the log by its address, not as "?".
TEST_F(Served, PeerThatResetsBeforeItIsAcceptedIsLoggedByItsAddress) {
  // Stopped, appsim takes nothing from its queue while the peer goes.
  ASSERT_EQ(::kill(sim_->pid(), SIGSTOP), 0);
  std::string port;
  {
    // A byte sent first: the kernel hands a connection that has sent
    // nothing to appsim only later (appsim(1), ADMISSION).
    RawClient c(addr());
    ASSERT_TRUE(c.send_bytes({wire::kMagic >> 8}));
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr *>(&self), &len), 0);
    port = std::to_string(ntohs(self.sin_port));
    const linger reset{1, 0};  // close() sends a reset
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  }
  ASSERT_EQ(::kill(sim_->pid(), SIGCONT), 0);
  const std::string named = "closed 127.0.0.1:" + port + ": ";
  for (auto until = std::chrono::steady_clock::now() + 10s;
       sim_->log().find(named) == std::string::npos && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(sim_->log().find(named), std::string::npos) << sim_->log();
  EXPECT_EQ(sim_->log().find("closed ?"), std::string::npos) << sim_->log();
  expect_good_client();
}

TEST_F(Served, SigtermWithClientsConnectedExitsWithStatus0) {
  RawClient joined(addr());
  ASSERT_EQ(joined.join(kPassword)->status, 0);
  RawClient fresh(addr());  // with a byte of a JOIN, not joined yet
  ASSERT_TRUE(fresh.send_bytes({wire::kMagic >> 8}));
  EXPECT_EQ(sim_->stop(), 0);
  EXPECT_TRUE(joined.closed_by_peer());
  EXPECT_TRUE(fresh.closed_by_peer());
}

TEST_F(Served, SigintExitsWithStatus0) {
  ASSERT_EQ(::kill(sim_->pid(), SIGINT), 0);
  EXPECT_EQ(sim_->stop(), 0);
}

// The state letter of /proc/PID/stat ('S' sleeping, 'T' stopped, ...).
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// What had arrived when the stop came is taken in before the connections
// close: a LEAVE that reached appsim before SIGTERM, both while appsim
// could not act on either, is logged as a leave.
TEST_F(Served, LeaveThatArrivedBeforeTheStopIsLogged) {
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword, "leaver", "early")->status, 0);
  ASSERT_EQ(::kill(sim_->pid(), SIGSTOP), 0);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       process_state(sim_->pid()) != 'T' && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(process_state(sim_->pid()), 'T');
  // Over loopback the bytes are in appsim's socket when send() returns.
  ASSERT_TRUE(c.send_bytes(wire::encode(wire::Leave{})));
  ASSERT_EQ(::kill(sim_->pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(sim_->pid(), SIGCONT), 0);
  EXPECT_EQ(sim_->stop(), 0);
  EXPECT_NE(sim_->log().find("leave user=leaver client=early\n"), std::string::npos) << sim_->log();
}

// Faults: what a misbehaving application looks like to the tool.
struct FaultCase {
  const char *kind;
  std::int32_t status;
  std::optional<long> occurs;
  std::size_t rows;
};

// The case's name, not a byte dump of it, in test listings.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.kind; }

class Faulty : public Served, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void SetUp() override { start({"--fault", GetParam().kind}); }
};

TEST_P(Faulty, TmibReplyIsBrokenAsAsked) {
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword)->status, 0);
  auto r = c.call(tmib_call("GET", "T_SERVER"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, GetParam().status);
  auto t = appsim_test::decode_tmib(*r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->occurs, GetParam().occurs);
  ASSERT_EQ(t->rows.size(), GetParam().rows);
  if (GetParam().rows > 0) {
    EXPECT_EQ(t->rows, kRows);
  }
  if (GetParam().status != 0) {
    EXPECT_FALSE(t->status_text.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Faulty,
                         ::testing::Values(FaultCase{"svcfail", TPESVCFAIL, std::nullopt, 0},
                                           FaultCase{"no-occurs", 0, std::nullopt, 3},
                                           FaultCase{"negative-occurs", 0, -1, 0}, FaultCase{"extra-occurs", 0, 4, 3},
                                           FaultCase{"two-occurs", 0, 3, 3}),
                         [](const auto &info) {
                           std::string n = info.param.kind;
                           for (auto &ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST_F(Served, HangupFaultClosesInsteadOfAnswering) {
  sim_.reset();
  start({"--fault", "hangup"});
  RawClient c(addr());
  ASSERT_EQ(c.join(kPassword)->status, 0);
  ASSERT_TRUE(c.send_bytes(wire::encode(tmib_call("GET", "T_SERVER"))));
  EXPECT_TRUE(c.closed_by_peer());
  RawClient again(addr());
  EXPECT_EQ(again.join(kPassword)->status, 0) << "the server itself stays up";
}

}  // namespace
