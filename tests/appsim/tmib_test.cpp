// The ".TMIB" service on its own: replies that only a large or unusual
// application produces.
#include <gtest/gtest.h>

#include "appsim_limits.h"
#include "atmi.h"
#include "logging.h"
#include "raw_client.h"
#include "tmib.h"

namespace {

constexpr std::size_t kRoom = wire::kMaxPayload - 512;

// Every call is answered with a whole REPLY frame: taken apart here.
wire::Reply as_reply(const appsim::CallResult &r) {
  wire::Reply reply;
  std::string why;
  const auto &f = r.frame();
  EXPECT_TRUE(f.size() >= wire::kHeaderSize &&
              wire::decode(f.data() + wire::kHeaderSize, f.size() - wire::kHeaderSize, reply, why))
      << why << r.close;
  return reply;
}

wire::Reply get_servers(const std::vector<appsim::Server> &servers) {
  auto call = appsim_test::tmib_call("GET", "T_SERVER");
  appsim::Services services(servers, appsim::Fault::none, kRoom);
  return as_reply(services.call(call.service, call.buftype, call.buffer));
}

// A second call is answered with the very bytes of the first.
TEST(Tmib, TheTablesReplyIsEncodedOnceAndShared) {
  auto call = appsim_test::tmib_call("GET", "T_SERVER");
  appsim::Services services({{1, "/a", "G", "ACTIVE", "SITE1"}}, appsim::Fault::none, kRoom);
  const auto first = services.call(call.service, call.buftype, call.buffer);
  const auto second = services.call(call.service, call.buftype, call.buffer);
  ASSERT_TRUE(first.shared);
  EXPECT_EQ(first.shared, second.shared);
  EXPECT_EQ(second.log, "call .TMIB GET T_SERVER -> 1 servers");
}

TEST(Tmib, NamesAtTheDescriptionsFieldCapComeBackWhole) {
  const std::string longest(appsim::limits::kMaxFieldBytes, 'x');
  std::vector<appsim::Server> servers = {{INT32_MIN, longest, longest, longest, longest},
                                         {INT32_MAX, "/a", "G", "ACTIVE", "SITE1"}};
  auto r = get_servers(servers);
  ASSERT_EQ(r.status, 0) << r.text;
  auto t = appsim_test::decode_tmib(r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->occurs, 2);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(t->rows[0], (appsim_test::ServerRow{INT32_MIN, longest, longest, longest, longest}));
  EXPECT_EQ(t->rows[1].srvid, INT32_MAX);
}

TEST(Tmib, EmptyApplicationReportsZeroServers) {
  auto r = get_servers({});
  ASSERT_EQ(r.status, 0) << r.text;
  auto t = appsim_test::decode_tmib(r);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->occurs, 0);
  EXPECT_TRUE(t->rows.empty());
}

TEST(Tmib, TableTooLargeForOneFrameIsAServiceFailure) {
  std::vector<appsim::Server> servers(4000, appsim::Server{1, std::string(300, 'n'), "G", "ACTIVE", "SITE1"});
  auto r = get_servers(servers);
  EXPECT_EQ(r.status, TPESVCFAIL);
  EXPECT_LE(r.buffer.size(), kRoom);
  auto t = appsim_test::decode_tmib(r);
  ASSERT_TRUE(t);
  EXPECT_NE(t->status_text.find("too large"), std::string::npos) << t->status_text;
}

// An error text quotes the request's value escaped; cut to what a REPLY
// carries, it keeps its escapes whole and says it was cut.
TEST(Tmib, ErrorTextCutToTheReplysRoomKeepsItsEscapesWhole) {
  // The longest value looked at is one byte short of kMaxRequestValue
  // with its terminating zero.
  for (std::size_t n = 59; n < appsim::limits::kMaxRequestValue; ++n) {
    const std::string esc(n, '\x1b');
    const auto call = appsim_test::tmib_call("GET", esc);
    appsim::Services services({}, appsim::Fault::none, kRoom);
    const auto res = services.call(call.service, call.buftype, call.buffer);
    const wire::Reply r = as_reply(res);
    ASSERT_EQ(r.status, TPESVCFAIL) << n;
    const std::string full = "unsupported TA_CLASS \"" + appsim::printable(esc) + "\"";
    ASSERT_GT(full.size(), wire::kMaxText) << n;
    EXPECT_LE(r.text.size(), wire::kMaxText) << n;
    ASSERT_GE(r.text.size(), 3u) << n;
    EXPECT_EQ(r.text.substr(r.text.size() - 3), "...") << n;
    // What is kept is the start of the full text, up to a whole escape.
    const std::string kept = r.text.substr(0, r.text.size() - 3);
    EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << n << ": " << r.text;
    EXPECT_EQ(kept.rfind("\\x1b"), kept.size() - 4) << n << ": " << r.text;
    std::string why;
    EXPECT_TRUE(wire::check(r, why)) << why;
  }
}

}  // namespace

namespace {

// A TA_OPERATION or TA_CLASS of kMaxRequestValue bytes or more is never
// read: no supported value is that long, and quoted, escaped, it could
// pass what a reply carries.  Both texts and the log say "..." for it;
// one byte shorter, it is quoted whole in TA_STATUS.
TEST(Tmib, ARequestValueTooLongToLookAtIsNotQuoted) {
  const std::size_t longest_read = appsim::limits::kMaxRequestValue - 1;
  const struct {
    std::size_t n;
    bool in_class;
  } cases[] = {{longest_read, true},  {longest_read + 1, true},  {100000, true},
               {longest_read, false}, {longest_read + 1, false}, {100000, false}};
  for (const auto &c : cases) {
    const std::string value(c.n, '\x1b');
    const char *field = c.in_class ? "TA_CLASS" : "TA_OPERATION";
    const auto call = c.in_class ? appsim_test::tmib_call("GET", value) : appsim_test::tmib_call(value, "T_SERVER");
    appsim::Services services({}, appsim::Fault::none, kRoom);
    const auto res = services.call(call.service, call.buftype, call.buffer);
    const wire::Reply r = as_reply(res);
    ASSERT_EQ(r.status, TPESVCFAIL) << field << " " << c.n;
    auto t = appsim_test::decode_tmib(r);
    ASSERT_TRUE(t) << field << " " << c.n;
    const std::string quoted = c.n < appsim::limits::kMaxRequestValue ? appsim::printable(value) : "...";
    const std::string why = std::string("unsupported ") + field + " \"" + quoted + "\"";
    EXPECT_EQ(t->status_text, why) << c.n;
    const std::string what =
        c.in_class ? "GET " + (c.n <= longest_read ? quoted : "-") : (c.n <= longest_read ? quoted : "-") + " T_SERVER";
    EXPECT_EQ(res.log, "call .TMIB " + what + " -> failed: " + why) << c.n;
    if (c.n > longest_read) {
      EXPECT_EQ(r.text, why) << c.n;
    }
  }
}

// The hangup fault acts on every call, of any service, before a byte of
// its request is looked at.
TEST(Tmib, HangupComesBeforeEveryCheck) {
  const auto good = appsim_test::tmib_call("GET", "T_SERVER");
  const std::vector<unsigned char> junk = {'F', 'M', 'L', 'E', 0xff};
  const struct {
    std::string service, buftype;
    std::vector<unsigned char> buffer;
  } calls[] = {{".TMIB", "FML32", good.buffer}, {"OTHER", "", {}},        {".TMIB", "", {}},
               {".TMIB", "STRING", {'x'}},      {".TMIB", "FML32", junk}, {"\x1b[2J", "FML32", junk}};
  for (const auto &c : calls) {
    appsim::Services services({}, appsim::Fault::hangup, kRoom);
    const auto r = services.call(c.service, c.buftype, c.buffer);
    EXPECT_EQ(r.close, "hanging up instead of replying") << c.service << " " << c.buftype;
    EXPECT_EQ(r.log, "call " + appsim::printable(c.service) + " -> hanging up (fault)");
  }
}

}  // namespace
