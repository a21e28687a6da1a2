// Who is taken in, who gives way and whose time is up: the Admission unit
// driven by a script of events at simulated times, with no socket, no
// clock and no sleep, one row per rule (the rules are appsim(1)'s
// ADMISSION).  Then, through the loop on socket pairs, that a newcomer
// closed for its own fault makes nobody give way.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "admission.h"
#include "frame_header.h"
#include "loop.h"
#include "wire.h"

namespace {

using appsim::Admission;
using appsim::Limits;
using Bytes = std::vector<unsigned char>;

// Small limits, so that a row reads in round numbers: the graces and
// times to join are the defaults.
Limits small() {
  Limits l;
  l.intake_budget = 1000;
  l.unjoined_budget = 400;
  return l;
}

// Runs script on an Admission and returns what it answered, one word per
// question, separated by blanks.  Words of the script:
//   t=N     the time is now N ms        aK  K accepted      jK  K joined
//   fK      a frame of K came in         xK  K closed        rK  K's frame read
//   iK:N    K's header asks N bytes: -1 taken, else who is closed
//   pK      room_possible(K): 1 or 0     mK  make_room(K): who is closed
//   s       short_of_room: 1 when an episode begins, else 0
//   e0, e1  end_round without, with newcomers: "-" or "again:R/M" or
//           "still:R/M" (R refused, M closed to make room)
//   S       stop: "-" or "stop:R/M"
//   d       due: who, with "q" when quiet, or -1
//   P       pause_accepting              A   may_accept: 1 or 0
//   n       next_deadline
std::string play(const std::string &script, Limits l, int idle_seconds = 30) {
  l.idle_seconds = idle_seconds;
  Admission a(l);
  appsim::Ms now = 0;
  std::istringstream in(script);
  std::vector<std::string> out;
  auto line = [](const std::string &s) {
    std::smatch m;
    if (s.empty()) return std::string("-");
    if (!std::regex_search(s, m,
                           std::regex("^(room for newcomers again|still no room for newcomers|stopping without "
                                      "room for newcomers); ([0-9]+) refused and ([0-9]+) closed to make room")))
      return "?" + s;
    const std::string what = m[1] == "room for newcomers again"      ? "again"
                             : m[1] == "still no room for newcomers" ? "still"
                                                                     : "stop";
    return what + ":" + m[2].str() + "/" + m[3].str();
  };
  for (std::string w; in >> w;) {
    const char op = w[0];
    const int k = w.size() > 1 && std::isdigit(static_cast<unsigned char>(w[1])) ? std::stoi(w.substr(1)) : 0;
    switch (op) {
      case 't': now = std::stoll(w.substr(2)); break;
      case 'a': a.accepted(k, now); break;
      case 'j': a.joined(k, now); break;
      case 'f': a.frame(k, now); break;
      case 'x': a.closed(k); break;
      case 'r': a.frame_read(k); break;
      case 'i': out.push_back(std::to_string(a.intake(k, std::stoul(w.substr(w.find(':') + 1))))); break;
      case 'p': out.push_back(a.room_possible(k, now) ? "1" : "0"); break;
      case 'm': out.push_back(std::to_string(a.make_room(k, now))); break;
      case 's': out.push_back(a.short_of_room(now) ? "1" : "0"); break;
      case 'e': out.push_back(line(a.end_round(w == "e1", now))); break;
      case 'S': out.push_back(line(a.stop())); break;
      case 'd': {
        const Admission::Due d = a.due(now);
        out.push_back(std::to_string(d.id) + (d.quiet ? "q" : ""));
        break;
      }
      case 'P': a.pause_accepting(now); break;
      case 'A': out.push_back(a.may_accept(now) ? "1" : "0"); break;
      case 'n': out.push_back(std::to_string(a.next_deadline())); break;
      default: ADD_FAILURE() << "bad word " << w;
    }
  }
  std::string s;
  for (const auto &o : out) s += (s.empty() ? "" : " ") + o;
  return s;
}

struct Row {
  const char *rule;
  const char *script;
  const char *answers;
  void (*tweak)(Limits &) = nullptr;
  int idle_seconds = 30;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.rule; }

class Rules : public ::testing::TestWithParam<Row> {};

TEST_P(Rules, AnswerAsThePolicySays) {
  const Row &r = GetParam();
  Limits l = small();
  if (r.tweak) r.tweak(l);
  EXPECT_EQ(play(r.script, l, r.idle_seconds), r.answers) << r.script;
}

const Row kRows[] = {
    // Deadlines.
    {"join_deadline_is_join_seconds", "a1 t=4999 d t=5000 d", "-1 1"},
    {"join_deadline_is_the_idle_time_when_shorter", "a1 t=1999 d t=2000 d", "-1 1", nullptr, 2},
    {"join_deadline_is_short_join_ms_during_a_shortage_and_quiet", "a1 s t=999 d t=1000 d", "1 -1 1q"},
    {"short_join_ms_never_lengthens_the_time_to_join", "a1 s n t=999 d t=1000 d", "1 1000 -1 1q",
     [](Limits &l) {
       l.join_seconds = 1;
       l.short_join_ms = 3000;
     }},
    {"short_join_ms_never_lengthens_the_idle_time_to_join", "a1 s n t=1999 d t=2000 d", "1 2000 -1 1q",
     [](Limits &l) { l.short_join_ms = 3000; }, 2},
    {"joined_idle_timeout_counts_from_the_last_frame", "a1 j1 t=20000 f1 t=49999 d t=50000 d", "-1 1"},
    {"joined_idle_timeout_counts_from_the_join_not_the_accept", "a1 t=4000 j1 n t=33999 d t=34000 d", "34000 -1 1"},
    {"the_connection_idle_longest_times_out_first", "a1 j1 a2 j2 t=10 f1 t=30000 d", "2"},
    {"next_deadline_is_the_soonest_and_shortened_in_a_shortage", "t=100 a1 n s n", "5100 1 1100"},
    {"the_still_no_room_report_is_a_deadline_of_its_own", "t=100 s n t=5099 e0 t=5100 e0 n",
     "1 5100 - still:0/0 10100"},
    // No room for a newcomer.
    {"a_unjoined_past_its_grace_gives_way_oldest_first", "a1 a2 t=200 a3 p3 m3", "1 1"},
    {"a_before_b_unjoined_past_its_grace_before_an_idle_joined", "a1 j1 a2 t=2000 a3 m3", "2"},
    {"b_joined_idle_past_its_grace_idle_longest_first", "a1 j1 t=100 a2 j2 t=1500 a3 m3", "1"},
    {"b_joined_idle_exactly_its_grace_gives_way", "a1 j1 t=1000 a2 p2 m2", "1 1"},
    {"b_idle_grace_counts_from_the_join_not_the_accept", "a1 t=4000 j1 t=4999 a2 p2 m2", "0 2"},
    {"b_a_frame_makes_a_joined_connection_busy_again", "a1 j1 t=100 a2 j2 t=200 f1 t=1500 a3 m3", "2"},
    {"b_joined_within_its_idle_grace_stay_newcomer_refused_unread", "a1 j1 t=999 a2 p2 m2", "0 2"},
    {"c_a_newcomer_that_joined_takes_the_oldest_unjoined_within_its_grace", "a1 t=100 a2 j2 m2", "1"},
    {"d_a_silent_newcomer_never_closes_an_unjoined_within_its_grace", "a1 t=100 a2 p2 m2", "1 2"},
    {"d_full_of_busy_joined_even_a_joined_newcomer_is_refused", "a1 j1 t=500 a2 j2 m2", "2"},
    {"d_the_newcomer_alone_is_refused_not_its_own_oldest", "a1 t=300 p1 m1", "0 1"},
    {"graces_of_zero_make_every_other_unjoined_give_way", "a1 a2 m2", "1", [](Limits &l) { l.join_grace_ms = 0; }},
    // The intake budgets (intake 1000, unjoined share 400).
    {"a_header_within_the_budget_is_taken", "a1 j1 i1:1000", "-1"},
    {"only_a_holder_of_more_gives_way_the_largest_first", "a1 j1 a2 j2 a3 j3 a4 j4 i1:300 i2:500 i3:150 i4:400",
     "-1 -1 -1 2"},
    {"a_holder_of_as_much_does_not_give_way_the_frame_is_refused", "a1 j1 a2 j2 a3 j3 i1:500 i2:500 i3:500", "-1 -1 3"},
    {"of_equal_holds_the_oldest_gives_way", "a1 j1 a2 j2 a3 j3 i1:400 i2:400 i3:300", "-1 -1 1"},
    {"a_new_frame_holds_anew_and_is_young", "a1 j1 a2 j2 a3 j3 i1:400 i2:400 r1 i1:400 i3:300", "-1 -1 -1 2"},
    {"a_frame_read_gives_its_bytes_back", "a1 j1 a2 j2 i1:900 r1 i2:900", "-1 -1"},
    {"a_closed_connection_gives_its_bytes_back", "a1 j1 a2 j2 i1:900 x1 i2:900", "-1 -1"},
    {"unjoined_share_only_unjoined_holders_give_way_to_a_join", "a1 i1:300 a2 j2 i2:500 a3 i3:200", "-1 -1 1"},
    {"unjoined_share_refuses_a_join_nobody_unjoined_holds_more_than", "a1 i1:200 a2 i2:200 a3 i3:200", "-1 -1 3"},
    {"both_full_an_unjoined_frame_makes_an_unjoined_holder_give_way_never_a_call",
     "a1 j1 i1:600 a2 i2:400 a3 i3:300 x2 i3:300", "-1 -1 2 -1"},
    {"unjoined_share_does_not_count_joined_holders", "a1 j1 i1:390 a2 i2:300", "-1 -1"},
    {"unjoined_share_does_not_hold_back_a_joined_caller", "a1 i1:350 a2 j2 i2:300", "-1 -1"},
    {"joining_gives_the_unjoined_share_back", "a1 i1:350 j1 a2 i2:300", "-1 -1"},
    // Shortage episodes.
    {"an_episode_begins_once", "s s", "1 0"},
    {"an_episode_ends_with_a_round_whose_newcomers_all_found_room", "a1 t=300 s a2 m2 e1 e1", "1 1 - again:0/1"},
    {"a_round_without_newcomers_does_not_end_an_episode", "s e0 e0 e1", "1 - - again:0/0"},
    {"each_episode_counts_from_nothing", "s a1 a2 m2 e1 e1 s e1 e1", "1 2 - again:1/0 1 - again:0/0"},
    {"a_long_episode_is_reported_every_few_seconds_and_at_the_stop",
     "s a1 m1 t=4999 e0 t=5000 e0 t=9999 e0 t=10000 e0 S", "1 1 - still:1/0 - still:1/0 stop:1/0"},
    {"no_line_at_the_stop_without_a_shortage", "S", "-"},
    {"quiet_expiries_in_a_shortage_count_as_made_room", "a1 s t=1000 d x1 S", "1 1q stop:0/1"},
    // The accept pause.
    {"accepting_waits_out_the_pause", "P A t=499 A t=500 A", "0 0 1"},
    {"a_connection_leaving_ends_the_pause_at_once", "a1 P A x1 A", "0 1"},
    {"the_end_of_the_pause_is_a_deadline", "t=10 P n", "510"},
};

INSTANTIATE_TEST_SUITE_P(Admission, Rules, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.rule); });

// The rules at the defaults (their values: options_test.cpp,
// LimitDefaults): the short time to join, and the grace of one not joined.
TEST(Defaults, ShortJoinAndJoinGrace) {
  const Limits l;
  EXPECT_EQ(play("a1 s t=999 d t=1000 d", l), "1 -1 1q");
  EXPECT_EQ(play("a1 a2 t=199 m2 x2 t=200 a3 m3", l), "2 1");
}

// ---------------------------------------------------------------------
// No room, and the newcomer's first read closes it for its own fault:
// nobody else gives way, even a connection past its grace.

struct OwnFault {
  const char *what;
  Bytes first;
};

void PrintTo(const OwnFault &c, std::ostream *os) { *os << c.what; }

class NoRoom : public ::testing::TestWithParam<OwnFault> {};

const char kPassword[] = "pw-admit-3Kd";

TEST_P(NoRoom, ANewcomerClosedForItsOwnFaultMakesNobodyGiveWay) {
  appsim::ServerConfig c;
  c.password = kPassword;
  c.limits.idle_seconds = 3600;
  c.limits.max_connections = 2;
  c.limits.join_grace_ms = 0;
  c.limits.join_seconds = 3600;
  appsim::Loop loop(c);
  ASSERT_EQ(loop.prepare(-1), 0);
  std::vector<int> peers;
  auto take = [&](const Bytes &first) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    if (!first.empty()) {
      EXPECT_EQ(::send(sv[1], first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    }
    peers.push_back(sv[1]);
    return loop.adopt(sv[0], "peer" + std::to_string(peers.size()));
  };
  ASSERT_TRUE(take({}));
  ASSERT_TRUE(take({}));
  EXPECT_FALSE(take(GetParam().first));
  EXPECT_EQ(loop.connections(), 2u) << "a connection gave way to a newcomer that closed itself";
  for (int fd : peers) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoRoom,
                         ::testing::Values(OwnFault{"bad_frame_header", Bytes(wire::kHeaderSize, 0xff)},
                                           OwnFault{"wrong_password",
                                                    wire::encode(wire::Join{"admin", "x", "wrong", "", 0, {}})},
                                           OwnFault{"frame_over_its_limit",
                                                    support::frame_header(wire::Type::JOIN, wire::kMaxJoinPayload + 1)},
                                           OwnFault{"call_before_join", wire::encode(wire::Call{".TMIB", 0, "", {}})}),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
