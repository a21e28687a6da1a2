// Starting appsim: the command line, where the password comes from, and
// the password comparison itself.
#include <gtest/gtest.h>

#include "atmi.h"
#include "options.h"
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

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.what; }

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
        CommandCase{"listen_slashes_only", {"--listen", "//", "APP"}, "--listen \"//\": expected HOST:PORT", false},
        CommandCase{"listen_slashes_without_port", {"--listen", "//127.0.0.1", "APP"}, "expected HOST:PORT", false},
        CommandCase{"listen_slashes_bare_ipv6", {"--listen", "//::1:0", "APP"}, "in brackets", false},
        CommandCase{"password_on_command_line", {"--password", "x", "APP"}, "unknown option", true}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Help, GoesToStdoutWithStatus0) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "app.txt"}, {"--idle-timeout", "5", "--help"}}) {
        std::vector<std::string> argv{support::bin("appsim")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = support::run(argv, {"APPSIM_PASSWORD"});
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_EQ(r.out, appsim::help_text()) << args[0];
    }
    const std::string help = appsim::help_text();
    EXPECT_EQ(help.rfind(std::string(appsim::kUsage) + "\n", 0), 0u) << help;
    for (const char *word : {"--listen", "//HOST:PORT", "--password-file", "APPSIM_PASSWORD", "--fault",
                             "svcfail", "hangup", "--idle-timeout", "--help", "SIGTERM"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

// What --listen takes: the HOST:PORT forms, each also as appsim prints it.
TEST(Listen, AcceptsTheFormsAppsimPrints) {
    const struct {
        std::string text, host, port;
    } good[] = {{"127.0.0.1:4000", "127.0.0.1", "4000"}, {"//127.0.0.1:4000", "127.0.0.1", "4000"},
                {"[::1]:0", "::1", "0"},                 {"//[::1]:65535", "::1", "65535"},
                {"localhost:80", "localhost", "80"},     {"//localhost:80", "localhost", "80"}};
    for (const auto &g : good) {
        std::string host, port, err;
        ASSERT_TRUE(appsim::split_host_port(g.text, host, port, err)) << g.text << ": " << err;
        EXPECT_EQ(host, g.host) << g.text;
        EXPECT_EQ(port, g.port) << g.text;
    }
    for (const std::string bad : {"//", "///127.0.0.1:1", "//:80", "//[::1]", "//[::1]80", "/127.0.0.1:1",
                                  "//127.0.0.1:", "//127.0.0.1:-1"}) {
        std::string host = "kept", port = "kept", err;
        EXPECT_FALSE(appsim::split_host_port(bad, host, port, err)) << bad;
        EXPECT_NE(err.find("--listen \"" + bad + "\""), std::string::npos) << err;
        EXPECT_EQ(host, "kept") << bad;
    }
}

TEST(Listen, PortAlreadyInUseRefusesToStart) {
    support::TempFile app(kApp);
    support::Appsim first(app.path());
    const std::string hostport = first.addr().substr(2);  // "127.0.0.1:PORT"
    // Also as printed: "//127.0.0.1:PORT" reaches the same bind.
    for (const std::string &given : {hostport, first.addr()}) {
        auto r = support::run({support::bin("appsim"), "--listen", given, app.path()},
                              {"APPSIM_PASSWORD=secret"});
        EXPECT_EQ(r.status, 2) << given;
        EXPECT_EQ(r.out, "") << given;
        EXPECT_EQ(r.err, "appsim: cannot listen on " + hostport + ": Address already in use\n") << given;
    }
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
    support::TempFile too_long(std::string(wire::MAX_NAME + 1, 'p') + "\n");
    struct {
        std::string path, message;
    } cases[] = {{"/nonexistent/pw", "cannot read password file /nonexistent/pw"},
                 {empty_first_line.path(), "has an empty first line"},
                 {too_long.path(), "password of 32 bytes is longer than a join can carry (31)"}};
    for (const auto &c : cases) {
        auto r = support::run({support::bin("appsim"), "--password-file", c.path, app.path()},
                              {"APPSIM_PASSWORD=fromenv"});
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A password no join can carry would make a server that refuses every
// client: refused at start instead, from either source.
TEST(Password, LongerThanAJoinCarriesRefusesToStartTheLongestServes) {
    support::TempFile app(kApp);
    const std::string longest(wire::MAX_NAME, 'k');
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

TEST(PasswordCompare, MatchesOnlyTheWholePassword) {
    const std::string pw = "s3cret";
    EXPECT_TRUE(appsim::password_matches(pw, "s3cret"));
    for (const std::string &other : std::vector<std::string>{"", "s3cre", "s3crett", "S3cret", std::string("s3cret\0", 7),
                                    std::string(300, 'x')})
        EXPECT_FALSE(appsim::password_matches(pw, other)) << other.size();
}

}  // namespace
