// The helpers every process-level test leans on: exit codes and signals,
// full capture of both streams, environment changes, the timeout kill.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "connect_error.h"
#include "loopback.h"
#include "proc.h"

namespace {

support::Result sh(const std::string &script, const std::vector<std::string> &env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return support::run({"/bin/sh", "-c", script}, env, timeout);
}

TEST(Run, ReportsExitCodeAndBothStreamsSeparately) {
  const auto r = sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Run, ReportsADeathBySignalAs128PlusTheSignal) { EXPECT_EQ(sh("kill -SEGV $$").status, 128 + 11); }

TEST(Run, CapturesMoreThanAPipeHoldsOnBothStreams) {
  // Both streams well past a pipe's buffer, written interleaved, so a
  // reader that drains one stream at a time would deadlock.
  const auto r =
      sh("i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
         "echo abcdefghijabcdefghijabcdefghijabcdefghij >&2; i=$((i+1)); done");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 2000u * 41);
  EXPECT_EQ(r.err.size(), 2000u * 41);
}

TEST(Run, SetsAndUnsetsEnvironmentVariables) {
  setenv("SUPPORT_TEST_GONE", "x", 1);
  const auto r =
      sh("echo \"${SUPPORT_TEST_SET}-${SUPPORT_TEST_GONE-unset}\"", {"SUPPORT_TEST_SET=a=b", "SUPPORT_TEST_GONE"});
  unsetenv("SUPPORT_TEST_GONE");
  EXPECT_EQ(r.out, "a=b-unset\n");
}

TEST(Run, GivesTheChildAnEmptyStdinSoReadersDoNotWait) {
  const auto r = sh("cat; echo done", {}, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(Run, KillsAProcessThatOutlivesItsTimeout) {
  const auto r = sh("echo started; exec sleep 60", {}, std::chrono::milliseconds(300));
  EXPECT_EQ(r.status, 128 + 9);
  EXPECT_EQ(r.out, "started\n");
}

// A descriptor the test itself inherited or opened (a make run under
// `time -o FILE` leaves one) must not reach the program: under a tight
// descriptor limit it would leave the loader none.  Both helpers start
// their programs the same way; appsim is started through a shell that
// reports what it was given.
TEST(Run, GivesTheChildDescriptorsZeroToTwoOnly) {
  const int low = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, on purpose
  ASSERT_GE(low, 3);
  const int high = ::dup2(low, 200);
  ASSERT_EQ(high, 200);
  const std::string probe =
      "for f in 0 1 2 " + std::to_string(low) + " 200; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done";
  const auto r = sh(probe + "; echo");
  EXPECT_EQ(r.out, "0 1 2 \n");
  EXPECT_EQ(r.status, 0);
  // One handed over on purpose, and only that one.
  EXPECT_EQ(support::run({"/bin/sh", "-c", probe + "; echo"}, {}, std::chrono::seconds(30), {200}).out, "0 1 2 200 \n");

  support::TempFile app("1 /bin/a G S L\n");
  support::Appsim sim(app.path(), {}, "secret", {"/bin/sh", "-c", "{ " + probe + "; echo; } >&2; exec \"$@\"", "sh"});
  sim.stop();
  EXPECT_EQ(sim.log().substr(0, 7), "0 1 2 \n") << sim.log();
  ::close(high);
  ::close(low);
}

TEST(Run, MissingProgramExitsWith127) { EXPECT_EQ(support::run({"/nonexistent/program"}).status, 127); }

TEST(TempFile, HoldsItsContentAndIsRemovedAtDestruction) {
  std::string path;
  {
    support::TempFile f(std::string("a\0b\n", 4));
    path = f.path();
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string("a\0b\n", 4));
  }
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST(Appsim, ThrowsWithAppsimsComplaintWhenItCannotStart) {
  try {
    support::Appsim app("/nonexistent/description");
    FAIL() << "appsim started without its description file";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/description"), std::string::npos) << e.what();
  }
}

// The count of sockets in TIME_WAIT that a note of the shortage of
// loopback ports gives; -1 when the note is not one.
long time_wait_counted(const std::string &note) {
  const std::string lead = "this machine has run out of loopback ports (";
  const std::string tail = " sockets in TIME_WAIT), not a fault of the code under test";
  if (note.size() <= lead.size() + tail.size() || note.rfind(lead, 0) != 0 ||
      note.compare(note.size() - tail.size(), tail.size(), tail) != 0)
    return -1;
  const std::string digits = note.substr(lead.size(), note.size() - lead.size() - tail.size());
  return digits.find_first_not_of("0123456789") == std::string::npos ? std::stol(digits) : -1;
}

// A connect that fails for want of loopback ports says so, with the
// sockets in TIME_WAIT counted, one of them this test's own; any other
// failure is only its errno's text.
TEST(ConnectError, NamesTheShortageOfLoopbackPortsAndCountsTimeWait) {
  EXPECT_EQ(support::connect_error(ECONNREFUSED), std::strerror(ECONNREFUSED));

  // The side that closes first keeps its end in TIME_WAIT.
  support::LoopbackPair pair;
  std::string why;
  ASSERT_TRUE(support::loopback_pair(pair, why)) << why;
  ::close(pair.peer);
  ::close(pair.served);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (support::sockets_in_time_wait() < 1 && std::chrono::steady_clock::now() < deadline) ::usleep(1000);

  const std::string prefix = std::string(std::strerror(EADDRNOTAVAIL)) + ": ";
  const std::string e = support::connect_error(EADDRNOTAVAIL);
  ASSERT_EQ(e.rfind(prefix, 0), 0u) << e;
  EXPECT_GE(time_wait_counted(e.substr(prefix.size())), 1) << e;
  // What srvlist says of the same errno, in its platform's words.
  const std::string said = support::port_shortage_in(
      "Tpinit failed : TPEOS - operating system error: cannot assign requested address at //127.0.0.1:4000\n");
  EXPECT_GE(time_wait_counted(said), 1) << said;
  EXPECT_EQ(support::port_shortage_in("Tpinit failed : TPEOS - operating system error: connection refused at "
                                      "//127.0.0.1:4000 (is the application listening there?)\n"),
            "");
}

}  // namespace
