// The password a join must present: where appsim takes it from, what it
// refuses at start, and the comparison itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atmi.h"
#include "password.h"
#include "proc.h"
#include "raw_client.h"
#include "wire.h"

namespace {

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
  support::TempFile too_long(std::string(wire::kMaxName + 1, 'p') + "\n");
  struct {
    std::string path, message;
  } cases[] = {{"/nonexistent/pw", "cannot read password file /nonexistent/pw"},
               {empty_first_line.path(), "has an empty first line"},
               {too_long.path(), "password of 32 bytes is longer than a join can carry (31)"}};
  for (const auto &c : cases) {
    auto r = support::run({support::bin("appsim"), "--password-file", c.path, app.path()}, {"APPSIM_PASSWORD=fromenv"});
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// A file that cannot be read is refused with the reason; one without a
// line end is read no further than a line a person could write.
TEST(Password, UnreadablePasswordFileSaysWhy) {
  support::TempFile app(kApp);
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
  for (const std::string wrong : {"fromenv", "line-two", "line-one\n", "line-on"}) {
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

TEST(PasswordCompare, MatchesOnlyTheWholePassword) {
  const std::string pw = "s3cret";
  EXPECT_TRUE(appsim::password_matches(pw, "s3cret"));
  for (const std::string &other :
       std::vector<std::string>{"", "s3cre", "s3crett", "S3cret", std::string("s3cret\0", 7), std::string(300, 'x')})
    EXPECT_FALSE(appsim::password_matches(pw, other)) << other.size();
}

}  // namespace
