// appsim gone, or frozen, between a client's tpinit and its tpcall: the
// client library must fail the call cleanly within its block time and be
// able to join again afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "atmi.h"
#include "fml32.h"
#include "load_support.h"
#include "proc.h"
#include "tpadm.h"

namespace {

using namespace load;

const std::string kPassword = "death-secret";

struct TpFree {
  void operator()(char *p) const { tpfree(p); }
};
using Buffer = std::unique_ptr<char, TpFree>;

int join(const std::string &addr) {
  setenv("WSNADDR", addr.c_str(), 1);
  setenv("WSBLOCKTIME", "5", 1);
  Buffer rec(tpalloc("TPINIT", nullptr, TPINITNEED(0)));
  if (!rec) return -1;
  auto *info = reinterpret_cast<TPINIT *>(rec.get());
  std::strncpy(info->usrname, "admin", MAXTIDENT);
  std::strncpy(info->cltname, "death", MAXTIDENT);
  std::strncpy(info->passwd, kPassword.c_str(), MAXTIDENT);
  return tpinit(info);
}

// One ".TMIB" GET T_SERVER; -1 with tperrno set on failure.
int call_tmib(long &rows) {
  Buffer req(tpalloc("FML32", nullptr, 1024));
  Buffer rep(tpalloc("FML32", nullptr, 1024));
  if (!req || !rep) return -1;
  Fadd32(reinterpret_cast<FBFR32 *>(req.get()), TA_OPERATION, "GET", 0);
  Fadd32(reinterpret_cast<FBFR32 *>(req.get()), TA_CLASS, "T_SERVER", 0);
  char *out = rep.release();
  long olen = 0;
  const int rc = tpcall(".TMIB", req.get(), 0, &out, &olen, 0);
  rep.reset(out);
  rows = 0;
  if (rc == 0) Fget32(reinterpret_cast<FBFR32 *>(out), TA_OCCURS, 0, reinterpret_cast<char *>(&rows), nullptr);
  return rc;
}

// Sends appsim sig.  One that ends it is also waited for, so that its
// sockets are closed by the time the client goes on; a frozen one keeps
// them open.
void strike(support::Appsim &app, int sig) {
  ASSERT_EQ(kill(app.pid(), sig), 0);
  if (sig != SIGSTOP) app.stop();
}

struct Death {
  const char *name;
  int signal;
  std::set<int> errors;  // what tpcall may report
};

void PrintTo(const Death &d, std::ostream *os) { *os << d.name; }

class ServerDies : public ::testing::TestWithParam<Death> {};

TEST_P(ServerDies, BetweenJoinAndCallFailsTheCallCleanlyAndAllowsAFreshJoin) {
  const Death &d = GetParam();
  support::TempFile desc(description());
  {
    support::Appsim app(desc.path(), {}, kPassword);
    ASSERT_EQ(join(app.addr()), 0) << tpstrerror(tperrno);
    strike(app, d.signal);

    long rows = -1;
    EXPECT_EQ(call_tmib(rows), -1);
    const int err = tperrno;
    // Not TPETIME for a dead server: the loss is seen at once, not when the
    // block time runs out.
    EXPECT_TRUE(d.errors.count(err)) << "tperrno " << err << ": " << tpstrerror(err);
    EXPECT_NE(std::strlen(tpstrerror(err)), 0u);
    EXPECT_EQ(tpterm(), 0);
    if (d.signal == SIGSTOP) kill(app.pid(), SIGCONT);
  }
  // The failed membership is over: a new application can be joined.
  support::Appsim again(desc.path(), {}, kPassword);
  ASSERT_EQ(join(again.addr()), 0) << tpstrerror(tperrno);
  long rows = -1;
  ASSERT_EQ(call_tmib(rows), 0) << tpstrerror(tperrno);
  EXPECT_EQ(rows, static_cast<long>(servers().size()));
  EXPECT_EQ(tpterm(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerDies,
                         ::testing::Values(Death{"killed", SIGKILL, {TPESYSTEM, TPEOS}},
                                           Death{"terminated", SIGTERM, {TPESYSTEM, TPEOS}},
                                           // A frozen server still holds the connection:
                                           // only the block time ends the wait.
                                           Death{"frozen", SIGSTOP, {TPETIME}}),
                         [](const ::testing::TestParamInfo<Death> &i) { return std::string(i.param.name); });

// A joined client that stays silent past appsim's idle timeout is let go;
// its next call finds the connection gone, not a hang.
TEST(ServerIdlesOut, ASilentJoinedClientsNextCallFailsCleanlyAndItCanJoinAgain) {
  support::TempFile desc(description());
  support::Appsim app(desc.path(), {"--idle-timeout", "1"}, kPassword);
  ASSERT_EQ(join(app.addr()), 0) << tpstrerror(tperrno);
  bool let_go = false;
  for (const auto until = Clock::now() + 20s; !let_go && Clock::now() < until;) {
    let_go = app.log().find(": idle") != std::string::npos;
    if (!let_go) usleep(20000);
  }
  ASSERT_TRUE(let_go) << app.log();
  long rows = -1;
  EXPECT_EQ(call_tmib(rows), -1);
  EXPECT_TRUE(tperrno == TPESYSTEM || tperrno == TPEOS) << tpstrerror(tperrno);
  EXPECT_EQ(tpterm(), 0);
  ASSERT_EQ(join(app.addr()), 0) << tpstrerror(tperrno);
  ASSERT_EQ(call_tmib(rows), 0) << tpstrerror(tperrno);
  EXPECT_EQ(rows, static_cast<long>(servers().size()));
  EXPECT_EQ(tpterm(), 0);
}

// Joining a server that is not there, or not answering: tpinit itself
// fails, within the block time, and leaves nothing behind.
struct Absent {
  const char *name;
  int signal;  // what appsim gets before the join
  int error;
};

void PrintTo(const Absent &a, std::ostream *os) { *os << a.name; }

class ServerAbsent : public ::testing::TestWithParam<Absent> {};

TEST_P(ServerAbsent, JoinFailsWithoutWaitingPastTheBlockTime) {
  const Absent &a = GetParam();
  support::TempFile desc(description());
  support::Appsim app(desc.path(), {}, kPassword);
  const std::string addr = app.addr();
  strike(app, a.signal);
  EXPECT_EQ(join(addr), -1);
  EXPECT_EQ(tperrno, a.error) << tpstrerror(tperrno);
  long rows = -1;
  EXPECT_EQ(call_tmib(rows), -1) << "a call went through without a membership";
  EXPECT_EQ(tperrno, TPEPROTO) << tpstrerror(tperrno);
  EXPECT_EQ(tpterm(), 0);
  if (a.signal == SIGSTOP) kill(app.pid(), SIGCONT);
}

// The tool over the same library: one line on stderr, nothing on stdout,
// status 2, and no wait past its block time.
TEST_P(ServerAbsent, SrvlistGivesUpWithOneLineAndStatus2) {
  const Absent &a = GetParam();
  support::TempFile desc(description());
  support::Appsim app(desc.path(), {}, kPassword);
  const std::string addr = app.addr();
  strike(app, a.signal);
  const support::Result r = support::run({support::bin("srvlist"), "admin", "death", kPassword, "ops"},
                                         {"WSNADDR=" + addr, "WSBLOCKTIME=2"}, 30s);
  if (a.signal == SIGSTOP) kill(app.pid(), SIGCONT);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerAbsent,
                         ::testing::Values(Absent{"gone", SIGKILL, TPEOS},
                                           // Its listening socket still completes the
                                           // connection; only the answer never comes.
                                           Absent{"frozen", SIGSTOP, TPETIME}),
                         [](const ::testing::TestParamInfo<Absent> &i) { return std::string(i.param.name); });

}  // namespace
