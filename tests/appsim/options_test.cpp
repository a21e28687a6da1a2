// Starting appsim: the command line, where the password comes from, and
// the password comparison itself.
#include <gtest/gtest.h>

#include "atmi.h"
#include "password.h"
#include "proc.h"
#include "raw_client.h"

namespace {

const char kApp[] = "1 /u/app/bin/ordsrv ORDGRP ACTIVE SITE1\n";

struct CommandCase {
    const char *what;
    std::vector<std::string> args;  // after the program name
    std::string message;            // a line stderr must contain
    bool usage;                     // the usage line follows
};

class RefusedCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RefusedCommandLine, ExitsWithStatus2AndSaysWhy) {
    support::TempFile app(kApp);
    std::vector<std::string> argv{support::bin("appsim")};
    for (auto a : GetParam().args) argv.push_back(a == "APP" ? app.path() : a);
    auto r = support::run(argv, {"APPSIM_PASSWORD=secret"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage: appsim") != std::string::npos, GetParam().usage) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLine,
    ::testing::Values(
        CommandCase{"no_description", {}, "missing DESCRIPTION", true},
        CommandCase{"extra_argument", {"APP", "more"}, "unexpected argument \"more\"", true},
        CommandCase{"unknown_option", {"--verbose", "APP"}, "unknown option \"--verbose\"", true},
        CommandCase{"option_without_value", {"APP", "--fault"}, "--fault needs KIND", true},
        CommandCase{"unknown_fault",
                    {"--fault", "crash", "APP"},
                    "unknown fault \"crash\"; known kinds: svcfail no-occurs negative-occurs "
                    "extra-occurs hangup",
                    false},
        CommandCase{"idle_not_a_number", {"--idle-timeout", "1s", "APP"}, "--idle-timeout \"1s\"", false},
        CommandCase{"idle_zero", {"--idle-timeout", "0", "APP"}, "--idle-timeout \"0\"", false},
        CommandCase{"listen_without_port", {"--listen", "127.0.0.1", "APP"}, "expected HOST:PORT", false},
        CommandCase{"listen_bad_port", {"--listen", "127.0.0.1:99999", "APP"}, "PORT 0..65535", false},
        CommandCase{"listen_bare_ipv6", {"--listen", "::1:0", "APP"}, "in brackets", false},
        CommandCase{"password_on_command_line", {"--password", "x", "APP"}, "unknown option", true}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Listen, PortAlreadyInUseRefusesToStart) {
    support::TempFile app(kApp);
    support::Appsim first(app.path());
    const std::string hostport = first.addr().substr(2);  // "127.0.0.1:PORT"
    auto r = support::run({support::bin("appsim"), "--listen", hostport, app.path()},
                          {"APPSIM_PASSWORD=secret"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot listen on " + hostport), std::string::npos) << r.err;
}

TEST(Password, NoneGivenRefusesToStart) {
    support::TempFile app(kApp);
    auto r = support::run({support::bin("appsim"), app.path()}, {"APPSIM_PASSWORD"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "appsim: no password: give --password-file FILE or set APPSIM_PASSWORD\n");
}

TEST(Password, UnusablePasswordFileRefusesToStart) {
    support::TempFile app(kApp);
    support::TempFile empty_first_line("\nsecond\n");
    struct {
        std::string path, message;
    } cases[] = {{"/nonexistent/pw", "cannot read password file /nonexistent/pw"},
                 {empty_first_line.path(), "has an empty first line"}};
    for (const auto &c : cases) {
        auto r = support::run({support::bin("appsim"), "--password-file", c.path, app.path()},
                              {"APPSIM_PASSWORD=fromenv"});
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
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

TEST(PasswordCompare, MatchesOnlyTheWholePassword) {
    const std::string pw = "s3cret";
    EXPECT_TRUE(appsim::password_matches(pw, "s3cret"));
    for (const std::string &other : std::vector<std::string>{"", "s3cre", "s3crett", "S3cret", std::string("s3cret\0", 7),
                                    std::string(300, 'x')})
        EXPECT_FALSE(appsim::password_matches(pw, other)) << other.size();
}

}  // namespace
