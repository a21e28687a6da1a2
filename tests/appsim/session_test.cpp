// One connection's side of the protocol on its own: bytes handed to a
// Session, and what it answers, wants and sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "appsim_limits.h"
#include "frame_header.h"
#include "raw_client.h"
#include "session.h"
#include "wire.h"

namespace {

using appsim::Session;
using Step = Session::Step;
using Bytes = std::vector<unsigned char>;
using appsim_test::join_frame;

const std::string kPassword = "pw-session-2Rw";

class Sessions : public ::testing::Test {
 protected:
  appsim::Services services_{
      {{1, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1"}}, appsim::Fault::none, wire::kMaxReplyFml32};

  // Hands b to s as a socket would, as much as it wants at a time, and
  // grants every intake; the last answer.
  static Session::Answer feed(Session &s, const Bytes &b) {
    Session::Answer a;
    for (std::size_t at = 0; at < b.size() && s.wants() > 0;) {
      const auto space = s.space();
      const std::size_t n = std::min(space.size(), b.size() - at);
      std::memcpy(space.data(), b.data() + at, n);
      at += n;
      a = s.received(n);
      if (a.step == Step::intake) s.intake_granted();
    }
    return a;
  }
  static void send_all(Session &s) { s.sent(s.output().size()); }
  Session fresh() { return Session("peer", kPassword, services_); }
  static void join(Session &s) {
    EXPECT_EQ(feed(s, join_frame(kPassword, "admin", "c")).step, Step::joined);
    send_all(s);
  }
};

// The header alone decides whether a byte of the payload is read: none is
// wanted until its intake is granted, and then no byte past the frame.
TEST_F(Sessions, WantsNoBytePastTheHeaderNorPastTheFrame) {
  Session s = fresh();
  EXPECT_EQ(s.wants(), wire::kHeaderSize);
  const Bytes h = support::frame_header(wire::Type::JOIN, wire::kMaxJoinPayload);
  std::memcpy(s.space().data(), h.data(), h.size());
  EXPECT_EQ(s.received(h.size()).step, Step::intake);
  EXPECT_EQ(s.wants(), 0u) << "payload wanted before room was granted";
  s.intake_granted();
  EXPECT_EQ(s.wants(), appsim::limits::kReadChunk);
  EXPECT_EQ(s.space().size(), appsim::limits::kReadChunk);
  EXPECT_EQ(s.received(appsim::limits::kReadChunk).step, Step::reading);
  EXPECT_EQ(s.wants(), wire::kMaxJoinPayload - appsim::limits::kReadChunk);
}

// Which frame may come when: each refused on its header, with its reason.
TEST_F(Sessions, RefusesOnItsHeaderAFrameThatMayNotComeNow) {
  const struct {
    const char *what;
    bool join_first;
    Bytes header;
    const char *why;
  } cases[] = {
      {"join_reply", false, support::frame_header(wire::Type::JOIN_REPLY, 0), "unexpected JOIN_REPLY from a client"},
      {"reply", true, support::frame_header(wire::Type::REPLY, 10), "unexpected REPLY from a client"},
      {"call_before_join", false, support::frame_header(wire::Type::CALL, 10), "CALL before a successful JOIN"},
      {"second_join", true, support::frame_header(wire::Type::JOIN, 10), "JOIN on a joined connection"},
      {"bad_version", false, support::frame_header(wire::kMagic, 2, 1, 0), "bad frame: unsupported protocol version 2"},
  };
  for (const auto &c : cases) {
    Session s = fresh();
    if (c.join_first) join(s);
    const Session::Answer a = feed(s, c.header);
    EXPECT_EQ(a.step, Step::close) << c.what;
    EXPECT_EQ(a.why, c.why) << c.what;
  }
}

// Nothing is read while a reply is going out, however much of it went.
TEST_F(Sessions, WantsNothingWhileItsReplyIsOut) {
  Session s = fresh();
  join(s);
  EXPECT_EQ(feed(s, appsim_test::tmib_call_frame()).step, Step::answered);
  const std::size_t reply = s.output().size();
  ASSERT_GT(reply, 1u);
  EXPECT_EQ(s.wants(), 0u);
  s.sent(reply - 1);
  EXPECT_EQ(s.output().size(), 1u);
  EXPECT_EQ(s.wants(), 0u);
  s.sent(1);
  EXPECT_TRUE(s.output().empty());
  EXPECT_EQ(s.wants(), wire::kHeaderSize);
}

// The server table's reply is the same bytes for every connection.
TEST_F(Sessions, TheTablesReplyIsSharedNotCopied) {
  Session a = fresh(), b = fresh();
  join(a);
  join(b);
  feed(a, appsim_test::tmib_call_frame());
  feed(b, appsim_test::tmib_call_frame());
  ASSERT_FALSE(a.output().empty());
  EXPECT_EQ(a.output().data(), b.output().data());
}

// A refused join is answered, and then nothing more is read.
TEST_F(Sessions, ARefusedJoinReadsNothingMore) {
  Session s = fresh();
  const Session::Answer a = feed(s, join_frame("guess", "admin", "c"));
  EXPECT_EQ(a.step, Step::refused);
  EXPECT_EQ(a.log.text, "join refused user=admin client=c from peer: bad password");
  EXPECT_FALSE(s.output().empty());
  send_all(s);
  EXPECT_EQ(s.wants(), 0u);
}

// A LEAVE closes quietly; logged as a leave only from a joined client.
TEST_F(Sessions, LeaveIsLoggedOnlyFromAJoinedClient) {
  Session unjoined = fresh();
  Session::Answer a = feed(unjoined, appsim_test::leave_frame());
  EXPECT_EQ(a.step, Step::left);
  EXPECT_EQ(a.why, "");
  EXPECT_EQ(a.log.text, "");
  Session s = fresh();
  join(s);
  a = feed(s, appsim_test::leave_frame());
  EXPECT_EQ(a.step, Step::left);
  EXPECT_EQ(a.log.text, "leave user=admin client=c");
}

}  // namespace
