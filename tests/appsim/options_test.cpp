// Starting appsim: the command line, where the password comes from, and
// the password comparison itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "appsim_limits.h"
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
        CommandCase{"password_on_command_line", {"--password", "x", "APP"}, "unknown option", true},
        CommandCase{"idle_zero_equals", {"--idle-timeout=0", "APP"}, "--idle-timeout \"0\"", false},
        CommandCase{"abbreviation", {"--fa=hangup", "APP"}, "unknown option \"--fa\"", true}),
    [](const auto &info) { return std::string(info.param.what); });

// The C library's parser says nothing of its own: the one line is appsim's.
TEST(RefusedCommandLineWords, OneLineOfAppsimsThenTheUsage) {
  support::TempFile app(kApp);
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {{{"--verbose", app.path()}, "unknown option \"--verbose\""},
               {{"-x", app.path()}, "unknown option \"-x\""},
               {{"--help=1"}, "--help takes no value"},
               {{app.path(), "--fault"}, "--fault needs KIND"},
               {{app.path(), "--idle-timeout"}, "--idle-timeout needs SECONDS"}};
  for (const auto &c : cases) {
    std::vector<std::string> argv{support::bin("appsim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = support::run(argv, {"APPSIM_PASSWORD=secret"});
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(r.err, "appsim: " + c.line + "\n" + appsim::kUsage + "\n");
  }
}

// The parser on its own: an argument vector, and what it makes of it.
struct ParseCase {
  const char *what;
  std::vector<std::string> args;  // after the program name
  // Taken: the fields that matter.  Refused: err, word for word.
  std::string description = "app.txt";
  std::string host = "127.0.0.1", port = "0", password_file;
  appsim::Fault fault = appsim::Fault::none;
  int idle = appsim::limits::kDefaultIdleSeconds;
  bool help = false;
  std::optional<std::string> err = std::nullopt;
  bool usage = false;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.what; }

struct Parsed {
  bool ok;
  appsim::Options opts;
  std::string err;
  bool usage;
};

// argv as main() gets it, copied so that nothing the parser keeps can
// point into the caller's strings once the call is over.
Parsed parse(const std::vector<std::string> &args) {
  std::vector<std::string> copy{"appsim"};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p{};
  p.err = "untouched";
  p.ok = appsim::parse_options(static_cast<int>(copy.size()), argv.data(), p.opts, p.err, p.usage);
  return p;
}

ParseCase taken(const char *what, std::vector<std::string> args) {
  ParseCase c;
  c.what = what;
  c.args = std::move(args);
  return c;
}

ParseCase refused(const char *what, std::vector<std::string> args, std::string err, bool usage) {
  ParseCase c = taken(what, std::move(args));
  c.err = std::move(err);
  c.usage = usage;
  return c;
}

template <class F> ParseCase with(ParseCase c, F change) {
  change(c);
  return c;
}

class ParseOptions : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseOptions, TakesOrRefusesTheVector) {
  const ParseCase &c = GetParam();
  const Parsed p = parse(c.args);
  if (c.err) {
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, *c.err);
    EXPECT_EQ(p.usage, c.usage);
    return;
  }
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.opts.help, c.help);
  if (c.help) return;
  EXPECT_EQ(p.opts.description, c.description);
  EXPECT_EQ(p.opts.listen_host, c.host);
  EXPECT_EQ(p.opts.listen_port, c.port);
  EXPECT_EQ(p.opts.password_file, c.password_file);
  EXPECT_EQ(p.opts.fault, c.fault);
  EXPECT_EQ(p.opts.idle_seconds, c.idle);
}

const auto listen_4000 = [](ParseCase &c) { c.port = "4000"; };
const auto idle_5 = [](ParseCase &c) { c.idle = 5; };
const auto help = [](ParseCase &c) { c.help = true; };
const auto described = [](const char *d) { return [d](ParseCase &c) { c.description = d; }; };
const std::string usage_missing = "missing DESCRIPTION";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseOptions,
    ::testing::Values(
        taken("description_only", {"app.txt"}),
        with(taken("listen_separate", {"--listen", "127.0.0.1:4000", "app.txt"}), listen_4000),
        with(taken("listen_equals", {"--listen=127.0.0.1:4000", "app.txt"}), listen_4000),
        with(taken("listen_equals_as_printed", {"--listen=//127.0.0.1:4000", "app.txt"}), listen_4000),
        with(taken("idle_separate", {"--idle-timeout", "5", "app.txt"}), idle_5),
        with(taken("idle_equals", {"--idle-timeout=5", "app.txt"}), idle_5),
        with(taken("options_after_description", {"app.txt", "--idle-timeout=5"}), idle_5),
        with(taken("value_with_equals_sign", {"--password-file=a=b", "app.txt"}),
             [](ParseCase &c) { c.password_file = "a=b"; }),
        with(taken("every_option", {"--fault=hangup", "--password-file", "pw", "--listen=[::1]:0", "--idle-timeout",
                                    "86400", "app.txt"}),
             [](ParseCase &c) {
               c.fault = appsim::Fault::hangup;
               c.password_file = "pw";
               c.host = "::1";
               c.idle = 86400;
             }),
        with(taken("last_of_a_repeated_option_wins", {"--fault", "svcfail", "--fault=more", "app.txt"}),
             [](ParseCase &c) { c.fault = appsim::Fault::more; }),
        with(taken("dashdash_then_dash_x", {"--", "-x"}), described("-x")),
        with(taken("dashdash_then_listen", {"--idle-timeout=5", "--", "--listen"}),
             [](ParseCase &c) {
               c.description = "--listen";
               c.idle = 5;
             }),
        with(taken("dashdash_then_dashdash", {"--", "--"}), described("--")),
        with(taken("dashdash_then_help_is_a_file", {"--", "-h"}), described("-h")),
        with(taken("lone_dash_is_a_file", {"-"}), described("-")), with(taken("help_long", {"--help"}), help),
        with(taken("help_short", {"-h"}), help), with(taken("help_after_a_description", {"app.txt", "--help"}), help),
        with(taken("help_after_good_options", {"--idle-timeout=5", "-h"}), help),
        refused("nothing", {}, usage_missing, true), refused("dashdash_only", {"--"}, usage_missing, true),
        refused("two_descriptions", {"app.txt", "more"}, "unexpected argument \"more\"", true),
        refused("two_after_dashdash", {"--", "app.txt", "-x"}, "unexpected argument \"-x\"", true),
        refused("missing_value_at_end", {"app.txt", "--fault"}, "--fault needs KIND", true),
        refused("missing_listen_at_end", {"app.txt", "--listen"}, "--listen needs HOST:PORT", true),
        refused("missing_idle_at_end", {"app.txt", "--idle-timeout"}, "--idle-timeout needs SECONDS", true),
        refused("missing_file_at_end", {"app.txt", "--password-file"}, "--password-file needs FILE", true),
        refused("empty_file_after_equals", {"--password-file=", "app.txt"}, "--password-file needs FILE", true),
        refused("unknown_long", {"--verbose", "app.txt"}, "unknown option \"--verbose\"", true),
        refused("unknown_long_with_value", {"--verbose=2", "app.txt"}, "unknown option \"--verbose\"", true),
        refused("unknown_short", {"-x", "app.txt"}, "unknown option \"-x\"", true),
        refused("unknown_short_before_help", {"-xh"}, "unknown option \"-x\"", true),
        refused("three_dashes", {"---listen", "app.txt"}, "unknown option \"---listen\"", true),
        refused("unknown_name_escaped", {"--\x1b[2J", "app.txt"}, "unknown option \"--\\x1b[2J\"", true),
        // Names are taken in full only.
        refused("abbreviated_listen", {"--list=127.0.0.1:4000", "app.txt"}, "unknown option \"--list\"", true),
        refused("abbreviated_idle", {"--idle", "5", "app.txt"}, "unknown option \"--idle\"", true),
        refused("abbreviated_help", {"--he"}, "unknown option \"--he\"", true),
        refused("password_is_not_password_file", {"--password", "x", "app.txt"}, "unknown option \"--password\"", true),
        // The value is never shown: it may be the password itself.
        refused("password_value_not_echoed", {"--password=hunter2", "app.txt"}, "unknown option \"--password\"", true),
        refused("help_with_a_value", {"--help=yes"}, "--help takes no value", true),
        refused("bad_idle_equals", {"--idle-timeout=1s", "app.txt"}, "--idle-timeout \"1s\": expected 1..86400 seconds",
                false),
        refused("bad_idle_separate", {"--idle-timeout", "0", "app.txt"},
                "--idle-timeout \"0\": expected 1..86400 seconds", false),
        refused("empty_idle_after_equals", {"--idle-timeout=", "app.txt"},
                "--idle-timeout \"\": expected 1..86400 seconds", false),
        refused("bad_listen_equals", {"--listen=127.0.0.1", "app.txt"}, "--listen \"127.0.0.1\": expected HOST:PORT",
                false),
        // As GNU tools do, a required value is the next argument whatever
        // it looks like.
        refused("option_taken_as_a_value", {"--listen", "--idle-timeout=5", "app.txt"},
                "--listen \"--idle-timeout=5\": expected HOST:PORT", false),
        refused("bad_fault_equals", {"--fault=crash", "app.txt"},
                "unknown fault \"crash\"; known kinds: svcfail no-occurs negative-occurs extra-occurs "
                "hangup more two-occurs",
                false),
        refused("error_before_help", {"--idle-timeout=0", "--help"}, "--idle-timeout \"0\": expected 1..86400 seconds",
                false)),
    [](const auto &info) { return std::string(info.param.what); });

// The parser's place in argv lives in the C library's globals; each call
// starts afresh, even after one that stopped inside "-xh" (whose strings
// are gone by now).
TEST(ParseOptionsAgain, EachCallStartsAfresh) {
  for (int round = 0; round < 3; ++round) {
    Parsed p = parse({"-xh"});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, "unknown option \"-x\"");
    p = parse({"app.txt", "--listen"});
    EXPECT_FALSE(p.ok);
    p = parse({"--fault=more", "--", "-h"});
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_FALSE(p.opts.help);
    EXPECT_EQ(p.opts.description, "-h");
    EXPECT_EQ(p.opts.fault, appsim::Fault::more);
    p = parse({"app.txt"});
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.opts.fault, appsim::Fault::none);
    EXPECT_EQ(p.opts.idle_seconds, appsim::limits::kDefaultIdleSeconds);
  }
}

// Options after the description are taken even where the environment
// asks the C library for POSIX order, and argv is left as it came.
TEST(ParseOptionsAgain, OptionsAfterTheDescriptionWhateverTheEnvironmentSays) {
  for (const bool posix : {false, true}) {
    if (posix) ::setenv("POSIXLY_CORRECT", "1", 1);
    std::string a0 = "appsim", a1 = "app.txt", a2 = "--idle-timeout", a3 = "5", a4 = "--fault=more";
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    char *const before[] = {argv[0], argv[1], argv[2], argv[3], argv[4]};
    appsim::Options o;
    std::string err;
    bool usage = false;
    const bool ok = appsim::parse_options(5, argv, o, err, usage);
    ::unsetenv("POSIXLY_CORRECT");
    ASSERT_TRUE(ok) << posix << ": " << err;
    EXPECT_EQ(o.description, "app.txt");
    EXPECT_EQ(o.idle_seconds, 5);
    EXPECT_EQ(o.fault, appsim::Fault::more);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(argv[i], before[i]) << posix << ": argv[" << i << "] moved";
  }
}

// A program started with no arguments at all, not even its name.
TEST(ParseOptionsAgain, EmptyArgumentVector) {
  char *argv[] = {nullptr};
  appsim::Options o;
  std::string err;
  bool usage = false;
  EXPECT_FALSE(appsim::parse_options(0, argv, o, err, usage));
  EXPECT_EQ(err, usage_missing);
}

// A description whose name looks like an option, read as a file once
// "--" ends the options: its refusal names the file.
TEST(DashDash, EndsTheOptionsForTheProgram) {
  char dir_template[] = "/tmp/appsim-opts-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  for (const std::string name : {"-x", "--listen", "--help"}) {
    const std::string path = dir + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("oops\n", f);
    std::fclose(f);
    auto r = support::run({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" -- \"$2\"", support::bin("appsim"), dir, name},
                          {"APPSIM_PASSWORD=secret"});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(r.err, name + ":1: expected 5 fields, got 1\n") << name;
    ::unlink(path.c_str());
  }
  ::rmdir(dir.c_str());
}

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
  for (const char *word :
       {"--listen", "//HOST:PORT", "--password-file", "APPSIM_PASSWORD", "--fault", "svcfail", "hangup",
        "--idle-timeout", "--help", "SIGTERM", "--listen=HOST:PORT", "\"--\" ends the options"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

// The help that could not be written is an error, not a help shown.
TEST(Help, ToAFullDiskIsAnError) {
  for (const char *flag : {"--help", "-h"}) {
    auto r = support::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", support::bin("appsim"), flag},
                          {"APPSIM_PASSWORD"});
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, "appsim: cannot write the help: No space left on device\n") << flag;
  }
}

// What --listen takes: the HOST:PORT forms, each also as appsim prints it.
TEST(Listen, AcceptsTheFormsAppsimPrints) {
  const struct {
    std::string text, host, port;
  } good[] = {{"127.0.0.1:4000", "127.0.0.1", "4000"},
              {"//127.0.0.1:4000", "127.0.0.1", "4000"},
              {"[::1]:0", "::1", "0"},
              {"//[::1]:65535", "::1", "65535"},
              {"localhost:80", "localhost", "80"},
              {"//localhost:80", "localhost", "80"}};
  for (const auto &g : good) {
    std::string host, port, err;
    ASSERT_TRUE(appsim::split_host_port(g.text, host, port, err)) << g.text << ": " << err;
    EXPECT_EQ(host, g.host) << g.text;
    EXPECT_EQ(port, g.port) << g.text;
  }
  for (const std::string bad : {"//", "///127.0.0.1:1", "//:80", "//[::1]", "//[::1]80", "/127.0.0.1:1", "//127.0.0.1:",
                                "//127.0.0.1:-1", "127.0.0.1:-0", "127.0.0.1:+80", "local host:0", "[::1 ]:0"}) {
    std::string host = "kept", port = "kept", err;
    EXPECT_FALSE(appsim::split_host_port(bad, host, port, err)) << bad;
    EXPECT_NE(err.find("--listen \"" + bad + "\""), std::string::npos) << err;
    EXPECT_EQ(host, "kept") << bad;
  }
}

// An address longer than any is named by its start only.
TEST(Listen, AnOverLongAddressIsNamedByItsStart) {
  const std::string text = "//" + std::string(1100, 'h') + ":0";
  std::string host, port, err;
  EXPECT_FALSE(appsim::split_host_port(text, host, port, err));
  EXPECT_EQ(err, "--listen \"//" + std::string(78, 'h') + "...\": longer than 1024 bytes");
}

TEST(Listen, PortAlreadyInUseRefusesToStart) {
  support::TempFile app(kApp);
  support::Appsim first(app.path());
  const std::string hostport = first.addr().substr(2);  // "127.0.0.1:PORT"
  // Also as printed: "//127.0.0.1:PORT" reaches the same bind.
  for (const std::string &given : {hostport, first.addr()}) {
    auto r = support::run({support::bin("appsim"), "--listen", given, app.path()}, {"APPSIM_PASSWORD=secret"});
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

TEST(PasswordCompare, MatchesOnlyTheWholePassword) {
  const std::string pw = "s3cret";
  EXPECT_TRUE(appsim::password_matches(pw, "s3cret"));
  for (const std::string &other :
       std::vector<std::string>{"", "s3cre", "s3crett", "S3cret", std::string("s3cret\0", 7), std::string(300, 'x')})
    EXPECT_FALSE(appsim::password_matches(pw, other)) << other.size();
}

}  // namespace

// --limit sets one limit of admission by name, within its range; the
// others keep their defaults.
TEST(LimitOption, SetsTheLimitNamedWithinItsRangeAndRefusesTheRest) {
  const appsim::Limits defaults;
  {
    const Parsed p =
        parse({"--limit", "connections=4", "--limit=reply-budget=1048576", "--limit", "join-grace-ms=0", "app.txt"});
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.opts.limits.max_connections, 4u);
    EXPECT_EQ(p.opts.limits.reply_budget, 1048576u);
    EXPECT_EQ(p.opts.limits.join_grace_ms, 0);
    EXPECT_EQ(p.opts.limits.intake_budget, defaults.intake_budget);
    EXPECT_EQ(p.opts.limits.short_join_ms, defaults.short_join_ms);
  }
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"--limit", "connections=0", "app.txt"}, "--limit \"connections=0\": expected connections=1..65536"},
      {{"--limit", "connections=65537", "app.txt"}, "--limit \"connections=65537\": expected connections=1..65536"},
      {{"--limit", "send-buffer=4k", "app.txt"}, "--limit \"send-buffer=4k\": expected send-buffer=4096..268435456"},
      {{"--limit", "intake-budget=1000", "app.txt"},
       "--limit \"intake-budget=1000\": expected intake-budget=1048576..68719476736"},
      {{"--limit", "drain-check-ms=", "app.txt"}, "--limit \"drain-check-ms=\": expected drain-check-ms=1..1000"},
      {{"--limit", "connections", "app.txt"},
       "--limit \"connections\": expected NAME=VALUE, NAME one of: connections join-seconds short-join-ms "
       "join-grace-ms idle-grace-ms progress-ms intake-budget unjoined-budget reply-budget send-buffer "
       "unacked-bytes drain-check-ms"},
      {{"--limit", "\x1b=1", "app.txt"},
       "--limit \"\\x1b=1\": expected NAME=VALUE, NAME one of: connections join-seconds short-join-ms "
       "join-grace-ms idle-grace-ms progress-ms intake-budget unjoined-budget reply-budget send-buffer "
       "unacked-bytes drain-check-ms"},
      {{"--limit", "intake-budget=1048576", "app.txt"},
       "--limit unjoined-budget=4194304 is more than intake-budget=1048576"},
  };
  for (const auto &c : refused) {
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.ok) << c.args[1];
    EXPECT_EQ(p.err, c.err);
    EXPECT_FALSE(p.usage) << c.args[1];
  }
}
