// appsim's command line: what it takes, what it refuses and in what words.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>

#include "appsim_limits.h"
#include "logging.h"
#include "options.h"
#include "proc.h"

namespace {

// One well-formed description line of five fields, the number the DashDash test's refusal
// "expected 5 fields, got 1" asks for. Tests that need a good file write this one, so that a
// refusal has to come from the command line.
const char kApp[] = "1 /u/app/bin/ordsrv ORDGRP ACTIVE SITE1\n";

// One command line for the real program and what its stderr must hold. The message is matched as a
// part of stderr, so a case may give just the words that matter, as "in brackets" does.
struct CommandCase {
  const char *what;
  // An argument that is exactly "APP" stands for the path of a description file. The table is
  // built before a test runs and its file exists, so the path cannot be written here.
  std::vector<std::string> args;  // after the program name
  std::string message;            // a line stderr must contain
  bool usage;                     // the usage line follows
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CommandCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.what; }

class RefusedCommandLine : public ::testing::TestWithParam<CommandCase> {};

TEST_P(RefusedCommandLine, ExitsWithStatus2AndSaysWhy) {
  // Has to outlive the run below, since the program is handed its path.
  support::TempFile app(kApp);
  std::vector<std::string> argv{support::bin("appsim")};
  // Just a whole argument is replaced: "APP" becomes the path, while a value such as
  // "--listen=APP" would be passed on as it stands.
  for (auto a : GetParam().args) argv.push_back(a == "APP" ? app.path() : a);
  // The password is supplied so that a missing one cannot be what the program complains of.
  auto r = support::run(argv, {"APPSIM_PASSWORD=secret"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // Compares two truths, so it works both ways: a case with usage false fails when the usage line
  // is printed, and one with usage true fails when it is not.
  EXPECT_EQ(r.err.find("usage: appsim") != std::string::npos, GetParam().usage) << r.err;
}

// The lambda at the end makes the test's name from what, which therefore has to be unique here and
// hold just letters, digits and underscores. The unknown_fault case gives the start of the list of
// kinds and passes as a part of the message; the full list is compared in ParseOptions, case
// bad_fault_equals.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCommandLine,
    ::testing::Values(
        CommandCase{"no_description", {}, "missing DESCRIPTION", true},
        // A stray argument may be a password typed by mistake: its place
        // is shown, never its value, whichever of the two came first.
        CommandCase{"stray_argument", {"APP", "hunter2"}, "unexpected argument 2 (DESCRIPTION was argument 1)", true},
        CommandCase{
            "stray_argument_first", {"hunter2", "APP"}, "unexpected argument 2 (DESCRIPTION was argument 1)", true},
        CommandCase{"repeated_listen",
                    {"--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0", "APP"},
                    "--listen given twice",
                    false},
        CommandCase{"limit_out_of_range",
                    {"--limit", "connections=0", "APP"},
                    "--limit \"connections=0\": expected connections=1..65536",
                    false},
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
  // Built inside the test, after the file was made, so the path can stand in the table itself and
  // no placeholder is needed. The "--help=1" case gives no description: the option is refused
  // before a missing one could matter.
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
    // Compares the whole of stderr. A message printed by getopt itself, or a second one from
    // appsim, would add a line and fail here, where a search for the words would still pass.
    EXPECT_EQ(r.err, "appsim: " + c.line + "\n" + appsim::kUsage + "\n");
  }
}

// The parser on its own: an argument vector, and what it makes of it.
struct ParseCase {
  const char *what;
  std::vector<std::string> args;  // after the program name
  // Taken: the fields that matter.  Refused: err, word for word.
  std::string description = "app.txt";
  // These are the values expected when the options are not given, so a case names just what its
  // arguments change. An empty password_file stands for no --password-file.
  std::string host = "127.0.0.1", port = "0", password_file;
  appsim::Fault fault = appsim::Fault::none;
  // Taken from a fresh Limits instead of a written number, so that a changed default does not
  // break cases that are about something else. LimitDefaults is where the number itself is pinned.
  int idle = appsim::Limits{}.idle_seconds;
  // When help or version is set, the fields above are not compared.
  bool help = false;
  bool version = false;
  // Decides which half of the test applies. With a value the vector must be refused and the
  // expected fields are ignored; with nullopt it must be taken and usage is not looked at.
  std::optional<std::string> err = std::nullopt;
  bool usage = false;
};

void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.what; }

// Everything is held by value, so a result can be examined after the argument strings of its call
// are gone.
struct Parsed {
  bool ok;
  appsim::Options opts;
  std::string err;
  bool usage;
};

// argv as main() gets it, copied so that nothing the parser keeps can
// point into the caller's strings once the call is over.
Parsed parse(const std::vector<std::string> &args) {
  // The program's name takes place 0, so the first of args is argument 1, which is how the
  // refusals count.
  std::vector<std::string> copy{"appsim"};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers are taken once copy has its final size. A later push_back could move the strings
  // and leave argv pointing at freed memory.
  for (auto &a : copy) argv.push_back(a.data());
  // Ends the vector as main()'s is ended. It is not counted: the argc passed below is copy.size(),
  // so argv[argc] is this null.
  argv.push_back(nullptr);
  Parsed p{};
  // A mark: if the parser refuses without giving a reason, the failure shows this word instead of
  // an empty string.
  p.err = "untouched";
  p.ok = appsim::parse_options(static_cast<int>(copy.size()), argv.data(), p.opts, p.err, p.usage);
  return p;
}

// A case with the defaults of ParseCase for all but its name and arguments. Since err stays
// nullopt, it is expected to be taken.
ParseCase taken(const char *what, std::vector<std::string> args) {
  ParseCase c;
  c.what = what;
  c.args = std::move(args);
  return c;
}

// Builds on taken() and then sets err, which is what turns the case into an expected refusal.
ParseCase refused(const char *what, std::vector<std::string> args, std::string err, bool usage) {
  ParseCase c = taken(what, std::move(args));
  c.err = std::move(err);
  c.usage = usage;
  return c;
}

// Lets a case be written as one expression in the table. The case is passed by value, changed and
// returned: with(taken("idle_equals", ...), idle_5) is the default case except that idle is 5.
template <class F> ParseCase with(ParseCase c, F change) {
  change(c);
  return c;
}

class ParseOptions : public ::testing::TestWithParam<ParseCase> {};

// Calls the parser inside the test process, so a refusal can be compared word for word and the
// resulting options field by field, which a run of the program would not show.
TEST_P(ParseOptions, TakesOrRefusesTheVector) {
  const ParseCase &c = GetParam();
  const Parsed p = parse(c.args);
  // A refusal ends the check here: what the parser may have stored in the options before it
  // stopped is not part of what is tested.
  if (c.err) {
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, *c.err);
    EXPECT_EQ(p.usage, c.usage);
    return;
  }
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.opts.help, c.help);
  EXPECT_EQ(p.opts.version, c.version);
  // Help and version end the parse early, so the other fields need not be filled. For {"--help"}
  // the case still expects the description "app.txt", which was not given, and comparing on would
  // fail.
  if (c.help || c.version) return;
  EXPECT_EQ(p.opts.description, c.description);
  EXPECT_EQ(p.opts.config.host, c.host);
  // The port is compared as text, not as a number, so a changed spelling such as dropped zeros
  // would show.
  EXPECT_EQ(p.opts.config.port, c.port);
  EXPECT_EQ(p.opts.password_file, c.password_file);
  EXPECT_EQ(p.opts.config.fault, c.fault);
  EXPECT_EQ(p.opts.config.limits.idle_seconds, c.idle);
}

const auto listen_4000 = [](ParseCase &c) { c.port = "4000"; };
const auto idle_5 = [](ParseCase &c) { c.idle = 5; };
const auto help = [](ParseCase &c) { c.help = true; };
const auto version = [](ParseCase &c) { c.version = true; };
// Returns a change to hand to with(). It keeps the pointer and not a copy of the text, so d has to
// live until the change is applied; the callers pass string literals.
const auto described = [](const char *d) { return [d](ParseCase &c) { c.description = d; }; };
// Shared by the table below and the EmptyArgumentVector test, so that both expect the same words.
const std::string usage_missing = "missing DESCRIPTION";

// Places in the refusals count every argument after the program's name, option values and "--"
// included. In stray_after_options, --fault=more is 1, app.txt 2, --idle-timeout 3, its value 4
// and hunter2 5, hence "argument 5 (DESCRIPTION was argument 2)". The last flag of refused()
// follows a pattern: a vector of the wrong shape (an unknown option, a missing value, a stray
// argument) brings the usage line, while a bad value or a repeated option does not.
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
               // Each value set here differs from the default, so an option that was read but not
               // stored shows. The host loses its brackets, the port 0 is the default already, and
               // 86400 is the top of the range that the refusals give as 1..86400.
               c.fault = appsim::Fault::hangup;
               c.password_file = "pw";
               c.host = "::1";
               c.idle = 86400;
             }),
        with(taken("dashdash_then_dash_x", {"--", "-x"}), described("-x")),
        with(taken("dashdash_then_listen", {"--idle-timeout=5", "--", "--listen"}),
             [](ParseCase &c) {
               // The option before "--" still counts, while "--listen" after it is a plain file
               // name and does not ask for a value.
               c.description = "--listen";
               c.idle = 5;
             }),
        with(taken("dashdash_then_dashdash", {"--", "--"}), described("--")),
        with(taken("dashdash_then_help_is_a_file", {"--", "-h"}), described("-h")),
        with(taken("lone_dash_is_a_file", {"-"}), described("-")), with(taken("help_long", {"--help"}), help),
        with(taken("help_short", {"-h"}), help), with(taken("help_after_a_description", {"app.txt", "--help"}), help),
        with(taken("help_after_good_options", {"--idle-timeout=5", "-h"}), help),
        with(taken("version", {"--version"}), version),
        with(taken("version_after_a_description", {"app.txt", "--version"}), version),
        with(taken("version_ends_the_parse_as_help_does", {"--version", "--help", "--bogus"}), version),
        with(taken("dashdash_then_version_is_a_file", {"--", "--version"}), described("--version")),
        refused("nothing", {}, usage_missing, true), refused("dashdash_only", {"--"}, usage_missing, true),
        refused("two_descriptions", {"app.txt", "hunter2"}, "unexpected argument 2 (DESCRIPTION was argument 1)", true),
        refused("stray_after_options", {"--fault=more", "app.txt", "--idle-timeout", "5", "hunter2"},
                "unexpected argument 5 (DESCRIPTION was argument 2)", true),
        refused("two_after_dashdash", {"--", "app.txt", "-x"}, "unexpected argument 3 (DESCRIPTION was argument 2)",
                true),
        refused("stray_before_dashdash", {"app.txt", "--", "hunter2"},
                "unexpected argument 3 (DESCRIPTION was argument 1)", true),
        // Each option once: the last would otherwise win without a word.
        refused("repeated_listen", {"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2", "app.txt"},
                "--listen given twice", false),
        refused("repeated_fault", {"--fault", "more", "--fault", "svcfail", "app.txt"}, "--fault given twice", false),
        refused("repeated_fault_same_kind", {"--fault=more", "app.txt", "--fault=more"}, "--fault given twice", false),
        refused("repeated_password_file", {"--password-file", "a", "--password-file=b", "app.txt"},
                "--password-file given twice", false),
        refused("repeated_idle_timeout", {"--idle-timeout", "5", "--idle-timeout=5", "app.txt"},
                "--idle-timeout given twice", false),
        // --idle-timeout is --limit idle-timeout: either form, once.
        with(taken("idle_as_a_limit", {"--limit", "idle-timeout=5", "app.txt"}), idle_5),
        refused("idle_then_idle_as_a_limit", {"--idle-timeout=5", "--limit", "idle-timeout=5", "app.txt"},
                "--limit idle-timeout given twice (--idle-timeout sets it too)", false),
        refused("idle_as_a_limit_then_idle", {"--limit=idle-timeout=5", "app.txt", "--idle-timeout", "6"},
                "--idle-timeout given twice (--limit idle-timeout sets it too)", false),
        refused("idle_as_a_limit_twice", {"--limit=idle-timeout=5", "--limit=idle-timeout=6", "app.txt"},
                "--limit idle-timeout given twice", false),
        refused("repeated_limit_name", {"--limit", "connections=3", "--limit=connections=4", "app.txt"},
                "--limit connections given twice", false),
        refused("repeated_limit_name_same_value", {"--limit=join-seconds=9", "app.txt", "--limit", "join-seconds=9"},
                "--limit join-seconds given twice", false),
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
        refused("version_with_a_value", {"--version=1"}, "--version takes no value", true),
        refused("abbreviated_version", {"--vers"}, "unknown option \"--vers\"", true),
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
  // Later rounds run after successful calls too, so every step is met with whatever the steps
  // before it may have left behind.
  for (int round = 0; round < 3; ++round) {
    // The parser stops at "x" with "h" of the same argument unread. Were that position kept, the
    // next call would go on inside a string that no longer exists.
    Parsed p = parse({"-xh"});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, "unknown option \"-x\"");
    p = parse({"app.txt", "--listen"});
    EXPECT_FALSE(p.ok);
    // A parser that remembered its options between calls would refuse this in the second round as
    // "--fault given twice".
    p = parse({"--fault=more", "--", "-h"});
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_FALSE(p.opts.help);
    EXPECT_EQ(p.opts.description, "-h");
    EXPECT_EQ(p.opts.config.fault, appsim::Fault::more);
    // Nothing but a description: the fault and the idle time must be back at their defaults
    // although the call before set --fault=more.
    p = parse({"app.txt"});
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.opts.config.fault, appsim::Fault::none);
    EXPECT_EQ(p.opts.config.limits.idle_seconds, appsim::Limits{}.idle_seconds);
  }
}

// Options after the description are taken even where the environment
// asks the C library for POSIX order, and argv is left as it came.
TEST(ParseOptionsAgain, OptionsAfterTheDescriptionWhateverTheEnvironmentSays) {
  // The plain environment comes first, then POSIX order, in which getopt would stop at app.txt and
  // leave both options after it unread.
  for (const bool posix : {false, true}) {
    if (posix) ::setenv("POSIXLY_CORRECT", "1", 1);
    std::string a0 = "appsim", a1 = "app.txt", a2 = "--idle-timeout", a3 = "5", a4 = "--fault=more";
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    // getopt_long may reorder the argv it is given, moving operands behind options, so the
    // pointers are noted here to be compared after the call.
    char *const before[] = {argv[0], argv[1], argv[2], argv[3], argv[4]};
    appsim::Options o;
    std::string err;
    bool usage = false;
    // The result is kept instead of asserted at once. A failing ASSERT returns from the test, and
    // the variable has to be unset before that or it would reach the tests that follow.
    const bool ok = appsim::parse_options(5, argv, o, err, usage);
    ::unsetenv("POSIXLY_CORRECT");
    ASSERT_TRUE(ok) << posix << ": " << err;
    EXPECT_EQ(o.description, "app.txt");
    EXPECT_EQ(o.config.limits.idle_seconds, 5);
    EXPECT_EQ(o.config.fault, appsim::Fault::more);
    // Both sides are char pointers, so this compares addresses and not text: it fails if two
    // entries changed places even where the strings are intact.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(argv[i], before[i]) << posix << ": argv[" << i << "] moved";
  }
}

// A program started with no arguments at all, not even its name.
TEST(ParseOptionsAgain, EmptyArgumentVector) {
  // With argc 0 even argv[0] is null, so the parser may neither read a program name nor begin at
  // index 1.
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
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's
  // in place.
  char dir_template[] = "/tmp/appsim-opts-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  for (const std::string name : {"-x", "--listen", "--help"}) {
    // The full path is for making the file here; the program is given the bare name, the form that
    // looks like an option.
    const std::string path = dir + "/" + name;
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("oops\n", f);
    std::fclose(f);
    // After -c and its script, sh takes the next operands as $0, $1 and $2: the program, the
    // directory and the name. Passed this way and quoted, none of them is read as shell text. The
    // exec makes the status the program's own.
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
  // Help wins on its own, before a description, and after an option that was good. The parser's
  // table has the counterpart, error_before_help, where the bad option comes first and is reported
  // instead.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "app.txt"}, {"--idle-timeout", "5", "--help"}}) {
    std::vector<std::string> argv{support::bin("appsim")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = support::run(argv, {"APPSIM_PASSWORD"});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    // The text the program prints is compared with that of the function linked into this test, so
    // the words are not written out twice.
    EXPECT_EQ(r.out, appsim::help_text()) << args[0];
  }
  const std::string help = appsim::help_text();
  // rfind with position 0 can match just at the start, so the result 0 means that the help begins
  // with the usage line.
  EXPECT_EQ(help.rfind(std::string(appsim::kUsage) + "\n", 0), 0u) << help;
  // A sample of what a reader must be able to find. The rows of the limits are checked in full by
  // LimitRows.
  for (const char *word :
       {"--listen", "//HOST:PORT", "--password-file", "APPSIM_PASSWORD", "--fault", "svcfail", "hangup",
        "--idle-timeout", "--help", "--version", "SIGTERM", "--listen=HOST:PORT", "\"--\" ends the options"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
}

// The help that could not be written is an error, not a help shown.
TEST(Help, ToAFullDiskIsAnError) {
  for (const char *flag : {"--help", "-h"}) {
    // On Linux each write to /dev/full fails with ENOSPC, which gives the words "No space left on
    // device". A buffered write can seem to succeed and fail only when flushed, so the program has
    // to check that too. The shell does the redirection, which is why r.out is empty.
    auto r = support::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", support::bin("appsim"), flag},
                          {"APPSIM_PASSWORD"});
    EXPECT_EQ(r.status, 2) << flag;
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_EQ(r.err, "appsim: cannot write the help: No space left on device\n") << flag;
  }
}

// One line, the project's version, the one its package carries; like the
// help, an error when it could not be written.
TEST(Version, GoesToStdoutInOneLine) {
  // The second case names an app.txt that this test does not create: the version is expected
  // without the file being needed. SRVLIST_VERSION is joined to the literals around it at compile
  // time, so it has to be a string literal.
  const struct {
    const char *command;  // run by sh, "$0" standing for appsim
    int status;
    std::string out, err;
  } cases[] = {
      {"exec \"$0\" --version", 0, "appsim " SRVLIST_VERSION "\n", ""},
      {"exec \"$0\" --idle-timeout 5 app.txt --version", 0, "appsim " SRVLIST_VERSION "\n", ""},
      {"exec \"$0\" --version >/dev/full", 2, "", "appsim: cannot write the version: No space left on device\n"},
  };
  for (const auto &c : cases) {
    auto r = support::run({"/bin/sh", "-c", c.command, support::bin("appsim")}, {"APPSIM_PASSWORD"});
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.err, c.err) << c.command;
  }
}

// What --listen takes: the HOST:PORT forms, each also as appsim prints it.
TEST(Listen, AcceptsTheFormsAppsimPrints) {
  // The leading "//" and the brackets of an IPv6 address are dropped, while the port stays text:
  // "//[::1]:65535" gives "::1" and "65535".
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
  // Among the refused are one slash or three where two are allowed, an empty host, brackets with
  // no port or no colon after them, an empty port and blanks in the host. "-0" and "+80" are here
  // because a conversion such as strtol would accept their signs; PORT is digits alone.
  for (const std::string bad : {"//", "///127.0.0.1:1", "//:80", "//[::1]", "//[::1]80", "/127.0.0.1:1", "//127.0.0.1:",
                                "//127.0.0.1:-1", "127.0.0.1:-0", "127.0.0.1:+80", "local host:0", "[::1 ]:0"}) {
    // Marks that show whether a refusal wrote to its outputs.
    std::string host = "kept", port = "kept", err;
    EXPECT_FALSE(appsim::split_host_port(bad, host, port, err)) << bad;
    EXPECT_NE(err.find("--listen \"" + bad + "\""), std::string::npos) << err;
    EXPECT_EQ(host, "kept") << bad;
  }
}

// PORT's digits are counted as the client counts them, zeros in front
// included, so that --listen takes what WSNADDR would.
TEST(Listen, APortOfAtMostFiveDigits) {
  // Length is judged apart from value: "00080" is taken and kept with its zeros, while "000080" is
  // refused although it is the same number, and so is "065535" although 65535 is in range.
  const struct {
    std::string text, port;  // port empty: refused
  } cases[] = {
      {"127.0.0.1:0", "0"},         {"127.0.0.1:00000", "00000"},
      {"127.0.0.1:00080", "00080"}, {"//127.0.0.1:00080", "00080"},
      {"[::1]:65535", "65535"},     {"127.0.0.1:000000", ""},
      {"127.0.0.1:000080", ""},     {"//127.0.0.1:065535", ""},
      {"[::1]:000000", ""},         {"127.0.0.1:00000000000000000000000080", ""},
  };
  for (const auto &c : cases) {
    std::string host = "kept", port = "kept", err;
    const bool ok = appsim::split_host_port(c.text, host, port, err);
    EXPECT_EQ(ok, !c.port.empty()) << c.text << ": " << err;
    // On refusal the port must still hold the mark it was given above.
    EXPECT_EQ(port, c.port.empty() ? "kept" : c.port) << c.text;
    if (c.port.empty()) {
      EXPECT_EQ(err, "--listen \"" + c.text + "\": expected PORT in at most 5 digits");
    }
  }
}

// An address longer than any is named by its start only.
TEST(Listen, AnOverLongAddressIsNamedByItsStart) {
  // 2 + 1100 + 2 = 1104 bytes, over the limit of 1024 that the message names.
  const std::string text = "//" + std::string(1100, 'h') + ":0";
  std::string host, port, err;
  EXPECT_FALSE(appsim::split_host_port(text, host, port, err));
  // The start shown is 80 characters of what was given: the two slashes and 78 of the letters.
  // Three dots mark the cut.
  EXPECT_EQ(err, "--listen \"//" + std::string(78, 'h') + "...\": longer than 1024 bytes");
}

TEST(Listen, PortAlreadyInUseRefusesToStart) {
  support::TempFile app(kApp);
  // Holds its port for as long as it lives, so it must last until the loop is done; otherwise the
  // runs below could bind the port and start.
  support::Appsim first(app.path());
  const std::string hostport = first.addr().substr(2);  // "127.0.0.1:PORT"
  // Also as printed: "//127.0.0.1:PORT" reaches the same bind.
  for (const std::string &given : {hostport, first.addr()}) {
    auto r = support::run({support::bin("appsim"), "--listen", given, app.path()}, {"APPSIM_PASSWORD=secret"});
    EXPECT_EQ(r.status, 2) << given;
    EXPECT_EQ(r.out, "") << given;
    // The message gives the address without slashes for both forms, which is why hostport is
    // expected even when first.addr() was given.
    EXPECT_EQ(r.err, "appsim: cannot listen on " + hostport + ": Address already in use\n") << given;
  }
}

}  // namespace

// The limits of admission are one table, limits::kLimitRows: what follows
// is what each of its rows promises, whatever rows it holds.
using appsim::Limits;
using appsim::limits::kLimitRows;
using appsim::limits::LimitRow;

namespace appsim::limits {
// Stands in the namespace of LimitRow because GoogleTest looks it up there through the argument's
// type.
void PrintTo(const LimitRow &l, std::ostream *os) { *os << l.name; }
}  // namespace appsim::limits

// The value is passed as text so that input that is no number can be quoted too. For the row
// connections and "0" it gives: --limit "connections=0": expected connections=1..65536.
std::string range_error(const LimitRow &l, const std::string &value) {
  return "--limit \"" + std::string(l.name) + "=" + value + "\": expected " + l.name + "=" + std::to_string(l.lo) +
         ".." + std::to_string(l.hi);
}

// One test per row. The parameter is a copy of the row, so its address is not that of the entry in
// kLimitRows.
class LimitRows : public ::testing::TestWithParam<LimitRow> {};

// A fresh Limits holds the row's default, as the help says.
TEST_P(LimitRows, DefaultIsTheRowsAndTheHelpShowsItWithTheRange) {
  const LimitRow &l = GetParam();
  EXPECT_EQ(l.get(Limits{}), l.def);
  // The help's two lines for a row, with their exact indents and breaks. For connections the first
  // reads "  connections=1..65536, default 12288", and the row's meaning follows on the second.
  const std::string line = std::string("\n  ") + l.name + "=" + std::to_string(l.lo) + ".." + std::to_string(l.hi) +
                           ", default " + std::to_string(l.def) + "\n      " + l.meaning + "\n";
  EXPECT_NE(appsim::help_text().find(line), std::string::npos) << appsim::help_text();
}

// Each bound is taken and sets this row's member only; one past it is
// refused in one line that gives the range, and leaves the limits as
// they were.
TEST_P(LimitRows, TakesItsBoundsAndRefusesOnePastThem) {
  // parse_limit judges a value by its own row alone. The rule between the two budgets shows in
  // parse_options, so here either budget can be taken to the ends of its range while the other
  // keeps its default.
  const LimitRow &l = GetParam();
  for (const long v : {l.lo, l.hi}) {
    Limits got;
    std::string err;
    // Gives the index of the row that was set, or -1 when the value is refused.
    const int row = appsim::parse_limit(std::string(l.name) + "=" + std::to_string(v), got, err);
    // Must be an ASSERT: the index is used on the table next, and -1 would read before its start.
    ASSERT_GE(row, 0) << v << ": " << err;
    EXPECT_STREQ(kLimitRows[row].name, l.name);
    // Rows are told apart by their address in kLimitRows. The row named by the index must hold v
    // and all others their defaults, so two rows tied to one member would show.
    for (const LimitRow &other : kLimitRows)
      EXPECT_EQ(other.get(got), &other == &kLimitRows[row] ? v : other.def) << v << ": " << other.name;
  }
  // Besides the two numbers just outside the range there are four faults of form: no value, a unit
  // after the digits, a blank and a sign in front. The form faults are refused with the same words
  // as a number out of range.
  for (const std::string &v : {std::to_string(l.lo - 1), std::to_string(l.hi + 1), std::string(), std::string("1k"),
                               std::string(" 1"), std::string("+1")}) {
    Limits got;
    std::string err;
    EXPECT_EQ(appsim::parse_limit(std::string(l.name) + "=" + v, got, err), -1) << v;
    EXPECT_EQ(err, range_error(l, v));
    for (const LimitRow &other : kLimitRows) EXPECT_EQ(other.get(got), other.def) << v << ": " << other.name;
  }
}

// On the command line: the name set once is taken, a second time for
// the same name refused, in either of the option's forms.
TEST_P(LimitRows, OnTheCommandLineOnceForItsName) {
  const LimitRow &l = GetParam();
  // The default is a value that suits any row: it lies in the row's range, and it leaves the two
  // budgets in their allowed relation, so the first parse can fail on nothing else.
  const std::string given = std::string(l.name) + "=" + std::to_string(l.def);
  Parsed p = parse({"--limit", given, "app.txt"});
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(l.get(p.opts.config.limits), l.def);
  // Repeats the same value on purpose: it is the second naming that is refused, not a conflict
  // between values.
  p = parse({"--limit", given, "app.txt", "--limit=" + given});
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err, std::string("--limit ") + l.name + " given twice");
  EXPECT_FALSE(p.usage);
}

// A new row in the table gets its tests with no change here. GoogleTest allows no dash in a test's
// name, so short-join-ms becomes short_join_ms.
INSTANTIATE_TEST_SUITE_P(Table, LimitRows, ::testing::ValuesIn(kLimitRows), [](const auto &info) {
  std::string name = info.param.name;
  for (char &ch : name)
    if (ch == '-') ch = '_';
  return name;
});

// The defaults that matter most, written out: a row's default changed by
// mistake shows here, where the tests that set every limit cannot see it.
TEST(LimitDefaults, AsTheManualGivesThem) {
  const Limits d;
  EXPECT_EQ(d.max_connections, 12288u);
  EXPECT_EQ(d.idle_seconds, 30);
  EXPECT_EQ(d.join_seconds, 5);
  EXPECT_EQ(d.short_join_ms, 1000);
  EXPECT_EQ(d.join_grace_ms, 200);
  EXPECT_EQ(d.idle_grace_ms, 1000);
  // 16 times 1048576, that is 16777216; the line below is 4194304. The unjoined budget's default
  // is thus within the intake budget's, as the rule between them asks.
  EXPECT_EQ(d.intake_budget, 16u << 20);
  EXPECT_EQ(d.unjoined_budget, 4u << 20);
}

// --limit with other names: each sets its own, the rest keep their
// defaults; a name not in the table is refused with the table's names.
TEST(LimitOption, SetsEachNameGivenAndRefusesAnUnknownOneWithTheNames) {
  const Limits defaults;
  // The option appears before and after the description and in both its forms, with a different
  // name each time, so none of them counts as a repetition.
  const Parsed p =
      parse({"--limit", "connections=4", "--limit=join-grace-ms=0", "app.txt", "--limit", "short-join-ms=7"});
  ASSERT_TRUE(p.ok) << p.err;
  EXPECT_EQ(p.opts.config.limits.max_connections, 4u);
  // Zero is a value like others for this row and must not be taken for "not given", which would
  // leave the default of 200.
  EXPECT_EQ(p.opts.config.limits.join_grace_ms, 0);
  EXPECT_EQ(p.opts.config.limits.short_join_ms, 7);
  EXPECT_EQ(p.opts.config.limits.intake_budget, defaults.intake_budget);
  EXPECT_EQ(p.opts.config.limits.join_seconds, defaults.join_seconds);

  // The names in table order, each with a blank before it, which also supplies the blank after
  // "one of:" in the message.
  std::string names;
  for (const LimitRow &l : kLimitRows) names += std::string(" ") + l.name;
  // No equals sign, no name, a name one letter short, one with a dash too many, and one that
  // starts with an escape character. The near misses show that a name has to match in full.
  for (const std::string text : {"connections", "=4", "connection=4", "connections-=4", "\x1b[2J=1"}) {
    const Parsed q = parse({"--limit", text, "app.txt"});
    EXPECT_FALSE(q.ok) << text;
    EXPECT_EQ(q.err, "--limit \"" + appsim::printable(text) + "\": expected NAME=VALUE, NAME one of:" + names);
    EXPECT_EQ(q.err.find('\x1b'), std::string::npos) << "the name reaches the terminal escaped";
    EXPECT_FALSE(q.usage) << text;
  }
}

// unjoined-budget may equal intake-budget but not pass it, whether
// either value is given or the default; the message says which is which.
TEST(LimitOption, UnjoinedBudgetUpToTheIntakeBudget) {
  const std::string unjoined = std::to_string(Limits{}.unjoined_budget);
  const std::string intake = std::to_string(Limits{}.intake_budget);
  // The defaults are 4194304 for unjoined-budget and 16777216 for intake-budget. Giving
  // intake-budget=4194304 alone makes the two equal and is taken; 4194303 is refused. The message
  // starts with unjoined-budget even when that was not the one given, and "(the default)" follows
  // whichever was left out.
  const struct {
    std::vector<std::string> limits;
    std::string err;  // empty: taken
  } cases[] = {
      {{"intake-budget=" + unjoined}, ""},
      {{"unjoined-budget=" + intake}, ""},
      {{"unjoined-budget=2097152", "intake-budget=2097152"}, ""},
      {{"intake-budget=" + std::to_string(Limits{}.unjoined_budget - 1)},
       "--limit unjoined-budget=" + unjoined +
           " (the default) is more than intake-budget=" + std::to_string(Limits{}.unjoined_budget - 1)},
      {{"unjoined-budget=" + std::to_string(Limits{}.intake_budget + 1)},
       "--limit unjoined-budget=" + std::to_string(Limits{}.intake_budget + 1) +
           " is more than intake-budget=" + intake + " (the default)"},
      {{"unjoined-budget=2097153", "intake-budget=2097152"},
       "--limit unjoined-budget=2097153 is more than intake-budget=2097152"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args;
    for (const std::string &l : c.limits) args.insert(args.end(), {"--limit", l});
    args.push_back("app.txt");
    const Parsed p = parse(args);
    EXPECT_EQ(p.ok, c.err.empty()) << c.limits[0] << ": " << p.err;
    if (!c.err.empty()) {
      EXPECT_EQ(p.err, c.err);
    }
    // A broken rule between two values is no error of form, so the usage line is not asked for in
    // the refused cases either.
    EXPECT_FALSE(p.usage) << c.limits[0];
  }
}

// The help's ranges are each row's own; how far the two budgets go when
// one is given alone it says in a line of its own.  A user who reads the
// help finds each figure it gives taken, and one past it refused.
TEST(LimitOption, WhatTheHelpSaysOfTheTwoBudgetsHolds) {
  const std::string help = appsim::help_text();
  // The matches point into help, so that string has to stay alive and unchanged while they are
  // read.
  std::smatch alone, intake, unjoined;
  // The sentence is matched with its line breaks, so rewording or rewrapping it in the help means
  // changing it here too.
  ASSERT_TRUE(std::regex_search(help, alone,
                                std::regex("unjoined-budget may be at most intake-budget: given alone, intake-budget\n"
                                           "goes down to ([0-9]+) and unjoined-budget up to ([0-9]+); to go further,\n"
                                           "give both\\.\n")))
      << help;
  // The line break and two blanks tie the match to the row in the list, not to the sentence above
  // that also names this budget.
  ASSERT_TRUE(std::regex_search(help, intake, std::regex("\n  intake-budget=([0-9]+)\\.\\.([0-9]+),"))) << help;
  ASSERT_TRUE(std::regex_search(help, unjoined, std::regex("\n  unjoined-budget=([0-9]+)\\.\\.([0-9]+),"))) << help;
  const long intake_alone = std::stol(alone[1]), unjoined_alone = std::stol(alone[2]);
  const auto limit = [](const char *name, long v) { return std::string(name) + "=" + std::to_string(v); };
  // The pair at the intake budget's least value shows that the rule is applied once both are read:
  // intake-budget comes first, and checked at once it would fall below the default of
  // unjoined-budget and be refused.
  const struct {
    std::vector<std::string> limits;
    bool taken;
  } cases[] = {
      {{limit("intake-budget", intake_alone)}, true},
      {{limit("intake-budget", intake_alone - 1)}, false},
      {{limit("unjoined-budget", unjoined_alone)}, true},
      {{limit("unjoined-budget", unjoined_alone + 1)}, false},
      // Both given: each row's whole range, the two equal at its ends.
      {{limit("intake-budget", std::stol(intake[1])), limit("unjoined-budget", std::stol(intake[1]))}, true},
      {{limit("intake-budget", std::stol(unjoined[2])), limit("unjoined-budget", std::stol(unjoined[2]))}, true},
      {{limit("intake-budget", std::stol(intake[2])), limit("unjoined-budget", std::stol(unjoined[1]))}, true},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args;
    for (const std::string &l : c.limits) args.insert(args.end(), {"--limit", l});
    args.push_back("app.txt");
    const Parsed p = parse(args);
    EXPECT_EQ(p.ok, c.taken) << c.limits[0] << ": " << p.err;
    if (!c.taken) {
      // Makes sure the refusal comes from the rule between the budgets. A value outside its own
      // row's range would be refused with "expected" and the range instead, and the help's figure
      // would then not be what was tested.
      EXPECT_NE(p.err.find(" is more than intake-budget="), std::string::npos) << p.err;
    }
  }
}
