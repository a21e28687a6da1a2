// The decisions appsim makes across connections, in simulated time: its
// Connections driven as the loop drives them (sim_net.h), by peers of
// the test's own and a clock that moves only when a row says so.  Each
// row pins what is closed, for whom, and the line that says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_header.h"
#include "raw_client.h"
#include "sim_net.h"
#include "wire.h"

namespace {

using appsim::Limits;
using appsim::Rate;
using appsim_sim::Bytes;
using appsim_sim::Net;
using End = appsim_sim::Peer::End;
using appsim_test::join_frame;

const char kPassword[] = "pw-core-8Hv";

appsim::ServerConfig config(void (*tweak)(appsim::ServerConfig &) = nullptr) {
  appsim::ServerConfig c;
  c.password = kPassword;
  c.servers = {{1, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1"}};
  if (tweak) tweak(c);
  return c;
}

Bytes join(const std::string &client = "c", const std::string &password = kPassword) {
  return join_frame(password, "admin", client);
}

Bytes prefix(const Bytes &b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

bool logged(const Net &net, const std::string &line) {
  for (const auto &r : net.log)
    if (r.text == line) return true;
  return false;
}

// No line that begins with what.
bool none_begins(const Net &net, const std::string &what) {
  for (const auto &r : net.log)
    if (r.text.rfind(what, 0) == 0) return false;
  return true;
}

// ---------------------------------------------------------------------
// No room, and only idle joined connections could make it: the newcomer
// is read first.  One that its own bytes close makes none of them give
// way; one that joins, or sends nothing wrong, takes the place of the
// one idle longest.

struct NewcomerCase {
  const char *what;
  Bytes first;  // what it sent before it was taken
  End end;
  bool kept;
  const char *line;  // logged about it
};

void PrintTo(const NewcomerCase &c, std::ostream *os) { *os << c.what; }

class NewcomerAmongIdle : public ::testing::TestWithParam<NewcomerCase> {};

TEST_P(NewcomerAmongIdle, IsReadFirstAndOnlyAnInnocentOneMakesAnIdleOneGiveWay) {
  const NewcomerCase &c = GetParam();
  const auto cfg = config([](appsim::ServerConfig &s) { s.limits.max_connections = 2; });
  Net net(cfg);
  for (int id : {1, 2}) {
    ASSERT_TRUE(net.connect(id));
    net.send(id, join("idle" + std::to_string(id)));
  }
  net.at(Limits{}.idle_grace_ms);
  EXPECT_EQ(net.connect(3, c.first, c.end), c.kept);
  EXPECT_TRUE(logged(net, c.line)) << net.log_text();
  // The idle one to go is the one silent longest: the first.
  EXPECT_EQ(net.peers[1].closed, c.kept) << net.log_text();
  EXPECT_FALSE(net.peers[2].closed) << net.log_text();
  EXPECT_EQ(net.core.size(), 2u);
}

Bytes malformed_join() {
  // A user name of 9 bytes announced, 1 there.
  Bytes b = support::frame_header(wire::Type::JOIN, 3);
  b.resize(wire::kHeaderSize + 3);
  b[wire::kHeaderSize + 1] = 9;
  b[wire::kHeaderSize + 2] = 'a';
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewcomerAmongIdle,
    ::testing::Values(
        NewcomerCase{"joins", join("newcomer"), End::open, true, "join user=admin client=newcomer from peer3"},
        NewcomerCase{
            "sends_nothing_yet", {}, End::open, true, "at the limit of 2 connections: making room for newcomers"},
        NewcomerCase{"wrong_password", join("newcomer", "guess"), End::open, false,
                     "join refused user=admin client=newcomer from peer3: bad password"},
        NewcomerCase{"bad_header", Bytes(wire::kHeaderSize, 0xff), End::open, false,
                     "closed peer3: bad frame: bad magic 0xffff"},
        NewcomerCase{"join_over_its_limit", support::frame_header(wire::Type::JOIN, wire::kMaxJoinPayload + 1),
                     End::open, false,
                     "closed peer3: bad frame: JOIN: payload of 65677 bytes exceeds the limit of 65676"},
        NewcomerCase{"malformed_join", malformed_join(), End::open, false,
                     "closed peer3: malformed JOIN: JOIN: usrname runs past the end of the payload"},
        NewcomerCase{"fin", {}, End::fin, false, "closed peer3: disconnected"},
        NewcomerCase{"rst", {}, End::rst, false, "closed peer3: read: Connection reset by peer"}),
    [](const auto &info) { return std::string(info.param.what); });

// A JOIN that takes three reads (a header and two chunks) is read whole
// before room is made: joined, it may take the place of a connection
// that has not joined, within that one's grace.
TEST(NewcomerReads, AJoinOfAHeaderAndTwoChunksIsReadWholeFirst) {
  const auto cfg = config([](appsim::ServerConfig &s) { s.limits.max_connections = 2; });
  Net net(cfg);
  ASSERT_TRUE(net.connect(1));
  ASSERT_TRUE(net.connect(2));
  net.send(2, join("busy"));
  net.at(100);
  const Bytes big = join_frame(kPassword, "admin", "newcomer", Bytes(wire::kMaxJoinData, 'd'));
  ASSERT_GT(big.size(), wire::kHeaderSize + appsim::limits::kReadChunk);
  EXPECT_TRUE(net.connect(3, big)) << net.log_text();
  EXPECT_TRUE(net.peers[1].closed);
  EXPECT_FALSE(net.peers[2].closed);
}

// A newcomer whose JOIN made a partly read frame give way for its intake
// has made its own room: nobody else gives way for it.
TEST(NewcomerReads, RoomItsFrameMadeIsItsPlace) {
  const auto cfg = config([](appsim::ServerConfig &s) {
    s.limits.max_connections = 2;
    s.limits.unjoined_budget = 100;
  });
  Net net(cfg);
  ASSERT_TRUE(net.connect(1));
  net.send(1, join("busy"));
  ASSERT_TRUE(net.connect(2));
  net.send(2, support::frame_header(wire::Type::JOIN, 90));
  net.at(Limits{}.join_grace_ms + 100);
  EXPECT_TRUE(net.connect(3, join("newcomer"))) << net.log_text();
  EXPECT_TRUE(logged(net,
                     "closed peer2: partly read frame of 90 bytes gives way to a JOIN of 40 bytes: partly read "
                     "frames of connections not yet joined at their limit of 100 bytes"))
      << net.log_text();
  EXPECT_FALSE(net.peers[1].closed);
}

// ---------------------------------------------------------------------
// A newcomer for whom no room can be made is closed without a byte sent
// to it: unread when nobody could give way, read but unanswered when
// nobody would.

struct UnansweredCase {
  const char *what;
  bool first_joins;  // the one connection there is
  appsim::Ms at;     // when the newcomer comes
  Bytes first;       // what the newcomer sent
  std::size_t read;  // how much of it appsim took
};

void PrintTo(const UnansweredCase &c, std::ostream *os) { *os << c.what; }

class NoRoomForNewcomer : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(NoRoomForNewcomer, TheNewcomerIsClosedUnanswered) {
  const UnansweredCase &c = GetParam();
  const auto cfg = config([](appsim::ServerConfig &s) { s.limits.max_connections = 1; });
  Net net(cfg);
  ASSERT_TRUE(net.connect(1));
  if (c.first_joins) net.send(1, join("busy"));
  net.at(c.at);
  EXPECT_FALSE(net.connect(2, c.first));
  EXPECT_EQ(net.peers[2].got, 0u) << "bytes went to a newcomer refused";
  EXPECT_EQ(net.peers[2].read, c.read);
  EXPECT_FALSE(net.peers[1].closed);
  EXPECT_TRUE(none_begins(net, "join user=admin client=newcomer")) << net.log_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, NoRoomForNewcomer,
                         ::testing::Values(
                             // A joined one within its idle grace: nobody could give way.
                             UnansweredCase{"beside_a_busy_joined_one_unread", true, Limits{}.idle_grace_ms - 1,
                                            join("newcomer"), 0},
                             // One not joined, within its grace: read, in case it joins.
                             UnansweredCase{"beside_one_not_yet_joined_read", false, Limits{}.join_grace_ms - 1,
                                            prefix(join("newcomer"), 20), 20}),
                         [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------
// Whose time is up, when, and what its close says.

struct ExpiryCase {
  const char *what;
  void (*tweak)(appsim::ServerConfig &);
  void (*setup)(Net &);  // at time 0
  appsim::Ms due;        // the first time it is closed
  const char *line;      // "" for none
};

void PrintTo(const ExpiryCase &c, std::ostream *os) { *os << c.what; }

class Expiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(Expiry, ClosesAtItsDeadlineSayingWhy) {
  const ExpiryCase &c = GetParam();
  const auto cfg = config(c.tweak);
  Net net(cfg);
  c.setup(net);
  const std::size_t lines = net.log.size();
  net.at(c.due - 1);
  ASSERT_FALSE(net.peers[1].closed) << net.log_text();
  net.at(c.due);
  EXPECT_TRUE(net.peers[1].closed);
  if (*c.line)
    EXPECT_TRUE(logged(net, c.line)) << net.log_text();
  else
    EXPECT_EQ(net.log.size(), lines) << "a quiet close logged: " << net.log_text();
}

void silent(Net &n) { n.connect(1); }
void half_join(Net &n) {
  n.connect(1);
  n.send(1, prefix(join(), 10));
}
void joined(Net &n) {
  n.connect(1);
  n.send(1, join());
}
void half_call(Net &n) {
  joined(n);
  n.send(1, prefix(appsim_test::tmib_call_frame(), 12));
}
// Its JOIN_REPLY read, then nothing of the reply to a call.
void not_reading(Net &n) {
  n.connect(1);
  n.peers[1].window = wire::encode(wire::JoinReply{}).size();
  n.send(1, join());
  n.send(1, appsim_test::tmib_call_frame());
}
// A shortage: the one connection there is keeps a newcomer out.
void short_of_room(Net &n) {
  n.connect(1);
  n.connect(2);
}
void one_connection(appsim::ServerConfig &c) { c.limits.max_connections = 1; }

INSTANTIATE_TEST_SUITE_P(Cases, Expiry,
                         ::testing::Values(ExpiryCase{"not_joined", nullptr, silent, 5000,
                                                      "closed peer1: no JOIN within 5 s"},
                                           ExpiryCase{"not_joined_mid_frame", nullptr, half_join, 5000,
                                                      "closed peer1: no JOIN within 5 s (stalled mid-frame)"},
                                           ExpiryCase{"time_to_join_is_the_idle_time_when_shorter",
                                                      [](appsim::ServerConfig &c) { c.limits.idle_seconds = 2; },
                                                      silent, 2000, "closed peer1: no JOIN within 2 s"},
                                           ExpiryCase{"idle_from_its_join", nullptr, joined, 30000,
                                                      "closed peer1 user=admin client=c: idle"},
                                           ExpiryCase{"joined_mid_frame", nullptr, half_call, 30000,
                                                      "closed peer1 user=admin client=c: stalled mid-frame"},
                                           ExpiryCase{"not_reading_its_replies", nullptr, not_reading, 30000,
                                                      "closed peer1 user=admin client=c: not reading its replies"},
                                           ExpiryCase{"short_time_to_join_in_a_shortage_quietly", one_connection,
                                                      short_of_room, Limits{}.short_join_ms, ""},
                                           ExpiryCase{"short_join_ms_never_lengthens_the_time_to_join",
                                                      [](appsim::ServerConfig &c) {
                                                        one_connection(c);
                                                        c.limits.join_seconds = 1;
                                                        c.limits.short_join_ms = 3000;
                                                      },
                                                      short_of_room, 1000, ""}),
                         [](const auto &info) { return std::string(info.param.what); });

// A connection's idle time counts from its JOIN, not from its accept.
TEST(IdleTime, CountsFromTheJoinNotTheAccept) {
  const auto cfg = config();
  Net net(cfg);
  net.connect(1);
  net.at(4000);
  net.send(1, join());
  net.at(4000 + 30000 - 1);
  EXPECT_FALSE(net.peers[1].closed);
  net.at(4000 + 30000);
  EXPECT_TRUE(logged(net, "closed peer1 user=admin client=c: idle")) << net.log_text();
}

// How a peer went, as its close says.
TEST(PeerEnds, TheCloseSaysHowThePeerWent) {
  const struct {
    const char *what;
    bool join_first;
    Bytes then;  // sent before it goes
    End end;     // End::open: it hangs up while a reply is out
    const char *line;
  } cases[] = {
      {"fin", false, {}, End::fin, "closed peer1: disconnected"},
      {"fin_mid_frame", false, prefix(join(), 3), End::fin, "closed peer1: disconnected mid-frame"},
      {"fin_joined", true, {}, End::fin, "closed peer1 user=admin client=c: left without LEAVE"},
      {"rst", true, {}, End::rst, "closed peer1 user=admin client=c: read: Connection reset by peer"},
      {"hang_up_joined", true, appsim_test::tmib_call_frame(), End::open,
       "closed peer1 user=admin client=c: left without LEAVE"},
      {"hang_up_not_joined", false, {}, End::open, "closed peer1: disconnected"},
  };
  for (const auto &c : cases) {
    const auto cfg = config();
    Net net(cfg);
    net.connect(1);
    if (c.join_first) net.send(1, join());
    net.peers[1].window = 0;
    net.send(1, c.then);
    if (c.end == End::open)
      net.hang_up(1);
    else
      net.end(1, c.end);
    EXPECT_TRUE(net.peers[1].closed) << c.what;
    EXPECT_TRUE(logged(net, c.line)) << c.what << ":\n" << net.log_text();
  }
}

// ---------------------------------------------------------------------
// Who gives way for a frame's intake, and the lines that say so (intake
// budget 1000 bytes, 400 of them for connections not joined).

struct IntakeCase {
  const char *what;
  std::vector<std::pair<int, Bytes>> frames;  // peer, header; peers 1 and 2 have joined
  int closed;                                 // the peer closed
  const char *line;
};

void PrintTo(const IntakeCase &c, std::ostream *os) { *os << c.what; }

class Intake : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(Intake, GivesWayOrRefusesSayingWhichBudget) {
  const auto cfg = config([](appsim::ServerConfig &c) {
    c.limits.intake_budget = 1000;
    c.limits.unjoined_budget = 400;
  });
  Net net(cfg);
  for (int id : {1, 2, 3, 4}) net.connect(id);
  net.send(1, join("c1"));
  net.send(2, join("c2"));
  for (const auto &[id, bytes] : GetParam().frames) net.send(id, bytes);
  for (int id : {1, 2, 3, 4}) {
    EXPECT_EQ(net.peers[id].closed, id == GetParam().closed) << id << "\n" << net.log_text();
    // Room given, the payload is read on.
    EXPECT_TRUE(net.peers[id].closed || net.core.wants(id) > 0) << id;
  }
  EXPECT_TRUE(logged(net, GetParam().line)) << net.log_text();
}

Bytes call_of(std::uint32_t n) { return support::frame_header(wire::Type::CALL, n); }
Bytes join_of(std::uint32_t n) { return support::frame_header(wire::Type::JOIN, n); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Intake,
    ::testing::Values(
        IntakeCase{
            "a_holder_of_more_gives_way",
            {{1, call_of(600)}, {2, call_of(500)}},
            1,
            "closed peer1 user=admin client=c1: partly read frame of 600 bytes gives way to a CALL of 500 bytes: "
            "partly read frames at their limit of 1000 bytes"},
        IntakeCase{"none_holds_more_the_frame_is_refused",
                   {{1, call_of(500)}, {2, call_of(600)}},
                   2,
                   "closed peer2 user=admin client=c2: CALL of 600 bytes would take partly read frames past their "
                   "limit of 1000 bytes"},
        IntakeCase{"the_unjoined_share_refuses_a_join",
                   {{3, join_of(200)}, {4, join_of(250)}},
                   4,
                   "closed peer4: JOIN of 250 bytes would take partly read frames of connections not yet joined past "
                   "their limit of 400 bytes"},
        // Both budgets full: the unjoined holder gives way, not the
        // joined client's CALL, though that holds more.
        IntakeCase{"both_full_an_unjoined_holder_gives_way_not_a_joined_call",
                   {{1, call_of(600)}, {3, join_of(350)}, {4, join_of(300)}},
                   3,
                   "closed peer3: partly read frame of 350 bytes gives way to a JOIN of 300 bytes: partly read frames "
                   "of connections not yet joined at their limit of 400 bytes"}),
    [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------
// A refused join is closed once its answer is out, quietly; when the
// peer does not take the answer, the close says so.
TEST(RefusedJoinClose, ClosesQuietlyOnceAnsweredAndSaysSoWhenTheAnswerIsNotTaken) {
  const struct {
    std::size_t window;
    bool answered;
  } cases[] = {{static_cast<std::size_t>(-1), true}, {0, false}};
  for (const auto &c : cases) {
    const auto cfg = config();
    Net net(cfg);
    net.connect(1);
    net.peers[1].window = c.window;
    net.send(1, join("guesser", "guess"));
    EXPECT_TRUE(net.peers[1].closed);
    EXPECT_EQ(net.peers[1].got > 0, c.answered);
    EXPECT_EQ(logged(net, "closed peer1: refused join not read"), !c.answered) << net.log_text();
    EXPECT_TRUE(none_begins(net, "closed peer1: ") || !c.answered) << net.log_text();
  }
}

// ---------------------------------------------------------------------
// A shortage's lines: when it begins, for each way it can begin, then
// when it ends, and at a stop during one.
TEST(Shortage, LogsWhenItBeginsEndsAndAtTheStop) {
  const struct {
    const char *what;
    void (*act)(Net &);
    std::vector<const char *> lines;
  } cases[] = {
      {"at_the_connection_limit",
       [](Net &n) {
         n.connect(1);
         n.connect(2);
       },
       {"at the limit of 1 connections: making room for newcomers"}},
      {"out_of_descriptors",
       [](Net &n) { n.connect(1, {}, End::open, true); },
       {"out of file descriptors: making room for newcomers"}},
      {"accept_out_of_descriptors",
       [](Net &n) { n.core.accept_failed(true, "Too many open files", n.now); },
       {"out of file descriptors: not accepting connections for now"}},
      {"accept_fails_otherwise",
       [](Net &n) { n.core.accept_failed(false, "Too many open files in system", n.now); },
       {"accept: Too many open files in system: not accepting connections for now"}},
      {"ends_with_a_round_whose_newcomers_found_room",
       [](Net &n) {
         n.connect(1);
         n.connect(2);  // refused
         n.end_round();
         n.at(Limits{}.short_join_ms);  // 1 closed, quietly
         n.connect(3);
         n.end_round();
       },
       {"room for newcomers again; 1 refused and 1 closed to make room meanwhile"}},
      {"a_stop_during_one",
       [](Net &n) {
         n.connect(1);
         n.connect(2);
         n.stop();
       },
       {"stopping without room for newcomers; 1 refused and 0 closed to make room meanwhile",
        "stopping: closing 1 connections"}},
  };
  for (const auto &c : cases) {
    const auto cfg = config(one_connection);
    Net net(cfg);
    c.act(net);
    net.end_round();
    for (const char *line : c.lines) EXPECT_TRUE(logged(net, line)) << c.what << ":\n" << net.log_text();
  }
}

// A joined client's own acts count against a budget of their own;
// everything else a peer can cause, against the shared one; the stop is
// not limited.
TEST(LogRates, EachLineCountsAgainstItsBudget) {
  const auto cfg = config();
  Net net(cfg);
  net.connect(1);
  net.send(1, join());
  net.send(1, appsim_test::tmib_call_frame());
  net.send(1, appsim_test::leave_frame());
  net.connect(2);
  net.send(2, join("guesser", "guess"));
  net.connect(3);
  net.send(3, Bytes(wire::kHeaderSize, 0));
  net.connect(4);
  net.stop();
  const struct {
    const char *line;
    Rate rate;
  } rows[] = {
      {"join user=admin client=c from peer1", Rate::client},
      {"call .TMIB GET T_SERVER -> 1 servers (user=admin client=c)", Rate::client},
      {"leave user=admin client=c", Rate::client},
      {"join refused user=admin client=guesser from peer2: bad password", Rate::limited},
      {"closed peer3: bad frame: bad magic 0x0000", Rate::limited},
      {"stopping: closing 1 connections", Rate::exempt},
  };
  for (const auto &r : rows) {
    bool found = false;
    for (const auto &got : net.log)
      if (got.text == r.line) {
        found = true;
        EXPECT_EQ(static_cast<int>(got.rate), static_cast<int>(r.rate)) << r.line;
      }
    EXPECT_TRUE(found) << r.line << " in\n" << net.log_text();
  }
}

}  // namespace
