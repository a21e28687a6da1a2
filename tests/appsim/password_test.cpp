// The password a join must present: where appsim takes it from, what it
// refuses at start, and the comparison itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "atmi.h"
#include "password.h"
#include "proc.h"
#include "raw_client.h"
#include "wire.h"

namespace {

// Runs appsim as a child process with different password sources and checks its exit status and
// exact error text, then joins over a socket to see which password a started server takes. The
// refusal tests expect status 2 before any client is involved. The last test skips the process and
// calls the comparison directly. The tests share only this one-server description, which each
// process test writes to its own temporary file.
const char kApp[] = "1 /u/app/bin/ordsrv ORDGRP ACTIVE SITE1\n";

TEST(Password, NoneGivenRefusesToStart) {
  support::TempFile app(kApp);
  auto r = support::run({support::bin("appsim"), app.path()}, {"APPSIM_PASSWORD"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "appsim: no password: give --password-file FILE or set APPSIM_PASSWORD\n");
}

TEST(Password, UnusablePasswordFileRefusesToStart) {
  support::TempFile app(kApp);
  support::TempFile empty_first_line("\nsecond\n");
  // One byte over the limit: 31 + 1 = 32, the count the expected message gives.
  support::TempFile too_long(std::string(wire::kMaxName + 1, 'p') + "\n");
  struct {
    std::string path, message;
  } cases[] = {{"/nonexistent/pw", "cannot read password file /nonexistent/pw"},
               {empty_first_line.path(), "has an empty first line"},
               {too_long.path(), "password of 32 bytes is longer than a join can carry (31)"}};
  for (const auto &c : cases) {
    // The environment holds a usable password, so status 2 also shows that a bad file is not
    // passed over in favour of the variable.
    auto r = support::run({support::bin("appsim"), "--password-file", c.path, app.path()}, {"APPSIM_PASSWORD=fromenv"});
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A file that cannot be read is refused with the reason; one without a
// line end is read no further than a line a person could write.
TEST(Password, UnreadablePasswordFileSaysWhy) {
  support::TempFile app(kApp);
  // Exactly 4096 bytes with no line end still counts as a line, so it fails on the join limit of
  // 31; the endless /dev/zero fails on the line limit instead.
  support::TempFile longest_counted(std::string(4096, 'p'));
  const struct {
    std::string path, err;
  } cases[] = {
      {"/tmp", "appsim: cannot read password file /tmp: Is a directory\n"},
      {"/nonexistent/pw", "appsim: cannot read password file /nonexistent/pw: No such file or directory\n"},
      {"/dev/zero", "appsim: password file /dev/zero has a first line longer than 4096 bytes\n"},
      {longest_counted.path(), "appsim: password of 4096 bytes is longer than a join can carry (31)\n"},
  };
  for (const auto &c : cases) {
    auto r = support::run({support::bin("appsim"), "--password-file", c.path, app.path()}, {"APPSIM_PASSWORD=fromenv"});
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, c.err);
  }
}

// A password no join can carry would make a server that refuses every
// client: refused at start instead, from either source.
TEST(Password, LongerThanAJoinCarriesRefusesToStartTheLongestServes) {
  support::TempFile app(kApp);
  const std::string longest(wire::kMaxName, 'k');
  auto r = support::run({support::bin("appsim"), app.path()}, {"APPSIM_PASSWORD=" + longest + "!"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "appsim: password of 32 bytes is longer than a join can carry (31)\n");
  // The refused value is these 31 bytes plus "!", so the search finds it even if only its last
  // byte were dropped.
  EXPECT_EQ(r.err.find(longest), std::string::npos) << "the password itself is not shown";

  support::Appsim sim(app.path(), {}, longest);
  appsim_test::RawClient c(sim.addr());
  auto j = c.join(longest);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->status, 0) << j->text;
}

TEST(Password, FileFirstLineIsUsedOverTheEnvironment) {
  support::TempFile app(kApp);
  support::TempFile pw("line-one\nline-two\n");
  support::Appsim sim(app.path(), {"--password-file", pw.path()}, "fromenv");
  // In order: the overridden variable, the second line, the first line with its line end kept, and
  // a proper prefix.
  for (const std::string wrong : {"fromenv", "line-two", "line-one\n", "line-on"}) {
    // A refused join ends its connection, so each guess needs a new one.
    appsim_test::RawClient c(sim.addr());
    auto r = c.join(wrong);
    ASSERT_TRUE(r) << wrong;
    EXPECT_EQ(r->status, TPEPERM) << wrong;
  }
  appsim_test::RawClient c(sim.addr());
  auto r = c.join("line-one");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->text;
}

// Read on past the first line, a file would give another password, or
// be refused as too long, for what follows it; however long that is,
// the password is the first line.
TEST(PasswordFile, WhatFollowsTheFirstLineNeverChangesIt) {
  std::string lines;
  while (lines.size() < (1u << 20)) lines += "line-two\n";
  const struct {
    const char *what;
    std::string rest;
  } cases[] = {
      {"a_second_line_longer_than_any_first_line", "\n" + std::string(64u << 10, 'x')},
      {"a_megabyte_of_lines", "\n" + lines},
      {"crlf_then_a_long_line", "\r\n" + std::string(10000, 'y') + "\r\n"},
      {"bytes_no_password_may_hold", "\n" + std::string(5000, '\0') + "\r\r\n"},
  };
  for (const auto &c : cases) {
    support::TempFile pw("line-one" + c.rest);
    std::string got, err;
    EXPECT_TRUE(appsim::load_password(pw.path(), got, err)) << c.what << ": " << err;
    EXPECT_EQ(got, "line-one") << c.what;
  }
}

// The first line is counted as appsim(1) defines it: less one carriage
// return at its end, so 4096 bytes then "\r\n" is a line of 4096 bytes,
// refused for what it is, a password no join can carry.
TEST(PasswordFile, FirstLineCountedWithoutItsCarriageReturn) {
  const std::string longest(4096, 'p');
  const std::string cannot_carry = "password of 4096 bytes is longer than a join can carry (31)";
  const struct {
    const char *what;
    std::string content;
    bool too_long;  // else cannot_carry
  } cases[] = {
      {"crlf", longest + "\r\n", false},
      {"carriage_return_at_the_end_of_the_file", longest + "\r", false},
      {"newline", longest + "\n", false},
      {"one_byte_more", longest + "p\n", true},
      {"only_one_carriage_return_is_left_out", longest + "\r\r\n", true},
      {"a_carriage_return_inside_the_line_counts", longest + "\rp\n", true},
  };
  for (const auto &c : cases) {
    support::TempFile pw(c.content);
    std::string got, err;
    EXPECT_FALSE(appsim::load_password(pw.path(), got, err)) << c.what;
    EXPECT_EQ(err,
              c.too_long ? "password file " + pw.path() + " has a first line longer than 4096 bytes" : cannot_carry)
        << c.what;
  }
}

// A line that comes in pieces (a pipe) is counted whole: a carriage
// return that was the last byte so far is not taken for its end.
TEST(PasswordFile, CarriageReturnAtTheEndOfAPieceIsNotTakenForTheLineEnd) {
  support::TempFile slot("");
  ASSERT_EQ(::unlink(slot.path().c_str()), 0);
  ASSERT_EQ(::mkfifo(slot.path().c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open(slot.path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string first = std::string(4096, 'p') + "\r", rest = "p\n";
    EXPECT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    // The rest only once the reader has taken all of the first piece.
    int queued = 1;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         queued > 0 && std::chrono::steady_clock::now() < until;)
      if (::ioctl(fd, FIONREAD, &queued) != 0 || queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(queued, 0) << "the reader never took the first piece";
    // A reader that stopped at the carriage return has closed its end.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    if (::write(fd, rest.data(), rest.size()) < 0) {
      const timespec now{};
      sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fd);
  });
  std::string got, err;
  EXPECT_FALSE(appsim::load_password(slot.path(), got, err));
  writer.join();
  EXPECT_EQ(err, "password file " + slot.path() + " has a first line longer than 4096 bytes");
}

TEST(PasswordCompare, MatchesOnlyTheWholePassword) {
  const std::string pw = "s3cret";
  EXPECT_TRUE(appsim::password_matches(pw, "s3cret"));
  // The explicit length 7 keeps the zero byte; without it the string would stop there and equal
  // the password.
  for (const std::string &other :
       std::vector<std::string>{"", "s3cre", "s3crett", "S3cret", std::string("s3cret\0", 7), std::string(300, 'x')})
    EXPECT_FALSE(appsim::password_matches(pw, other)) << other.size();
}

}  // namespace
