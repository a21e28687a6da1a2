// srvlist run as a user runs it: appsim on a free loopback port, srvlist
// pointed at it through WSNADDR, stdout, stderr and exit status compared
// exactly.
#include "proc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Given both to appsim at its start and to srvlist inside IDENTITY: the two must agree, or the
// join is refused as in ReportsAJoinThatFails.
const char *const PASSWORD = "s3cret-pw";
// The four arguments in the order of the usage line: USRNAME, CLTNAME, PASSWD, DATA. The log
// searches for "user=admin client=srvlist" further down depend on the first two.
const std::vector<std::string> IDENTITY = {"admin", "srvlist", PASSWORD, "ops"};

// Runs srvlist with args after the program's own path. WSNADDR and WSBLOCKTIME are added behind
// whatever env the caller gives, so a test that needs WSNADDR unset cannot go through here and
// calls support::run itself. With WSBLOCKTIME at 5 a step that hangs ends sooner than at the
// default of 20 seconds.
support::Result srvlist(const std::string &addr, const std::vector<std::string> &args,
                        std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {support::bin("srvlist")};
  argv.insert(argv.end(), args.begin(), args.end());
  env.push_back("WSNADDR=" + addr);
  env.push_back("WSBLOCKTIME=5");
  return support::run(argv, env);
}

// One application and its exact listing: description is the text appsim reads its servers from,
// out and err are compared byte for byte.
struct Listing {
  const char *name;
  std::string description;
  std::string out;
  std::string err;
};

TEST(SrvlistEndToEnd, ListsTheServersOfTheApplication) {
  // A row is five columns padded to 15 bytes, with one blank between them and the last one padded
  // too: 5 * 15 + 4 blanks + the newline make 80 bytes. The name is shown from its last '/' on,
  // slash included, so /u/app/bin/ordsrv gives "/ordsrv" and 8 blanks of padding, then the
  // separating blank.
  const Listing cases[] = {
      {"worked example", "7 /u/app/bin/ordsrv GRP1 ACTIVE SITE1\n",
       "7               /ordsrv         GRP1            ACTIVE          SITE1          \n", ""},
      {"description order is kept",
       "30 /u/app/bin/paysrv GRP2 ACTIVE SITE2\n"
       "# a comment\n"
       "2 /u/app/bin/ordsrv GRP1 INACTIVE SITE1\n"
       "\n"
       "17 /opt/bin/evtlogsrv ADMGRP ACTIVE SITE1\n",
       "30              /paysrv         GRP2            ACTIVE          SITE2          \n"
       "2               /ordsrv         GRP1            INACTIVE        SITE1          \n"
       "17              /evtlogsrv      ADMGRP          ACTIVE          SITE1          \n",
       ""},
      {"empty application", "# no servers\n", "", ""},
      {"name without a slash is shown whole", "1 ordsrv G S L\n",
       "1               ordsrv          G               S               L              \n", ""},
      {"name ending in a slash shows the slash", "1 /u/app/ G S L\n",
       "1               /               G               S               L              \n", ""},
      {"negative server id", "-5 /bin/x G S L\n",
       "-5              /x              G               S               L              \n", ""},
      // Control bytes would act on the terminal: each shows as one '?'.
      {"control bytes are shown as '?'", "3 /bin/a\x1b[2Jb G\x7f S\x08\x08 \x01L\n",
       "3               /a?[2Jb         G?              S??             ?L             \n", ""},
  };
  // The servers are fixed when appsim starts, so each case starts its own. desc is declared before
  // app and therefore destroyed after it: the file is there for as long as app is.
  for (const auto &c : cases) {
    support::TempFile desc(c.description);
    support::Appsim app(desc.path(), {}, PASSWORD);
    auto r = srvlist(app.addr(), IDENTITY);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// Two limits are at work here: the name is held in 255 bytes and the other text columns in 15. A
// name between the two, such as the 24 bytes of "/a_very_long_server_name", is printed whole
// without a warning and pushes the rest of its row to the right.
TEST(SrvlistEndToEnd, LongValuesArePrintedWholeOrCutToTheTable) {
  const std::string name300 = "/" + std::string(299, 'n');
  // What remains of the 300 bytes: the slash and 254 letters.
  const std::string cut = name300.substr(0, 255);
  // 14 letters and an e acute: 16 bytes, of which the 15 that fit would
  // split the e acute.
  const std::string g14e = std::string(14, 'g') + "\xc3\xa9";
  // The ids are the largest and the smallest 32-bit integers. GRP_15_CHARS_XX fills its column
  // exactly and must pass without a warning. Server 5 has a path of 305 bytes, yet its part from
  // the last '/' is just "/exe", so there the warning says "shown whole" instead of "cut".
  support::TempFile desc(
      "2147483647 /u/bin/a_very_long_server_name GRP_15_CHARS_XX MIGRATING SITE1\n"
      "-2147483648 " +
      name300 +
      " GROUP_OF_20_CHARS_XX ACTIVE MACHINE_OF_16_CHR\n"
      "5 /" +
      std::string(300, 'd') + "/exe G S L\n" + "6 /bin/x " + g14e + " \xc3\xa9t\xc3\xa9 L\n");
  support::Appsim app(desc.path(), {}, PASSWORD);
  auto r = srvlist(app.addr(), IDENTITY);
  // A cut value is a warning, not a failure: the listing is written and the status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  // Each column is 15 bytes wide: a value cut to 14 is padded to 15, and
  // a UTF-8 value is padded by its bytes.
  const std::string rows[] = {
      "2147483647      /a_very_long_server_name GRP_15_CHARS_XX MIGRATING       SITE1          \n",
      "-2147483648     " + cut + " GROUP_OF_20_CHA ACTIVE          MACHINE_OF_16_C\n",
      "5               /exe            G               S               L              \n",
      // "été" is 5 bytes, padded with 10 blanks.
      "6               /x              gggggggggggggg  \xc3\xa9t\xc3\xa9           L              \n",
  };
  EXPECT_EQ(r.out, rows[0] + rows[1] + rows[2] + rows[3]);
  // The warnings come in the order of the servers, and within a server in the order of the
  // columns. For server 6 the figure is 14, not 15: the two-byte letter that would straddle the
  // limit is dropped whole, and the message gives the length really kept.
  EXPECT_EQ(r.err,
            "Warning : TA_SERVERNAME of server -2147483648 is longer than the 255 bytes this tool holds: only its part "
            "from the last '/' is kept, cut to 255 bytes\n"
            "Warning : TA_SRVGRP of server -2147483648 is longer than the 15 bytes this tool holds: cut to 15 bytes\n"
            "Warning : TA_LMID of server -2147483648 is longer than the 15 bytes this tool holds: cut to 15 bytes\n"
            "Warning : TA_SERVERNAME of server 5 is longer than the 255 bytes this tool holds: only its part from the "
            "last '/' is kept, and shown whole\n"
            "Warning : TA_SRVGRP of server 6 is longer than the 15 bytes this tool holds: cut to 14 bytes\n");
}

// Description text for n servers with ids 1 to n. Group and site follow from the id, so that
// neighbouring rows differ and a mixed-up row shows: server 7 is "7 /u/app/bin/srv7 GRP1 ACTIVE
// SITE2", from 7 % 3 = 1 and 7 % 2 + 1 = 2. For n = 0 the text is empty.
std::string servers(int n) {
  std::string s;
  for (int i = 1; i <= n; i++)
    s += std::to_string(i) + " /u/app/bin/srv" + std::to_string(i) + " GRP" + std::to_string(i % 3) + " ACTIVE SITE" +
         std::to_string(i % 2 + 1) + "\n";
  return s;
}

// Server i of servers(n) as listed, one row for each length of its id:
// '#' stands for the id's digits (in the id and in the name), '@' for the
// group's, '$' for the site's.
const char *const ROW_OF_ID_LENGTH[] = {
    "",
    "#               /srv#           GRP@            ACTIVE          SITE$          \n",
    "##              /srv##          GRP@            ACTIVE          SITE$          \n",
    "###             /srv###         GRP@            ACTIVE          SITE$          \n",
};

// The row expected for server i of servers(n). The template is chosen by the number of digits in
// the id, so i must lie in 1..999; the empty entry at index 0 just keeps the index equal to the
// length. Group and site use the same formulas as servers(), and the two functions have to change
// together.
std::string listed(int i) {
  const std::string id = std::to_string(i);
  std::string row = ROW_OF_ID_LENGTH[id.size()];
  size_t digit = 0;
  for (char &c : row) {
    // The id's digits are used twice, once in the id column and once in the name; the modulo
    // starts them over for the name. For 42 the four '#' become 4, 2, 4, 2. A digit put in here
    // matches neither of the tests below, so no character is replaced twice.
    if (c == '#') c = id[digit++ % id.size()];
    if (c == '@') c = static_cast<char>('0' + i % 3);
    if (c == '$') c = static_cast<char>('0' + i % 2 + 1);
  }
  return row;
}

// The largest reply srvlist accepts; the next test takes one server more.
TEST(SrvlistEndToEnd, HoldsUpTo256Servers) {
  support::TempFile desc(servers(256));
  support::Appsim app(desc.path(), {}, PASSWORD);
  auto r = srvlist(app.addr(), IDENTITY);
  // The whole expected output is computed by listed(). The literal rows checked further down do
  // not depend on it, so a mistake shared by listed() and srvlist would still be noticed there.
  std::string want;
  for (int i = 1; i <= 256; i++) want += listed(i);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  // A few rows in full, as a reader would see them.
  EXPECT_TRUE(
      r.out.starts_with("1               /srv1           GRP1            ACTIVE          SITE2          \n"
                        "2               /srv2           GRP2            ACTIVE          SITE1          \n"));
  // The step from 99 to 100 is where the id gains a digit and the padding of both the id and the
  // name loses a blank.
  EXPECT_NE(r.out.find("\n99              /srv99          GRP0            ACTIVE          SITE2          \n"
                       "100             /srv100         GRP1            ACTIVE          SITE1          \n"),
            std::string::npos);
  // The leading newline ties the match to the start of a row, and ends_with shows that nothing
  // follows the last server.
  EXPECT_TRUE(r.out.ends_with("\n256             /srv256         GRP1            ACTIVE          SITE1          \n"));
}

// One server beyond the limit refuses the reply as a whole: no row is printed, not even for the
// 256 that would fit.
TEST(SrvlistEndToEnd, RefusesAReplyOfMoreThan256ServersAndLeaves) {
  support::TempFile desc(servers(257));
  support::Appsim app(desc.path(), {}, PASSWORD);
  auto r = srvlist(app.addr(), IDENTITY);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error : reply of .TMIB counts 257 servers, more than the 256 this tool can hold\n");
  // appsim is stopped before its log is read, so that the search does not run ahead of the line
  // about the client's leave.
  app.stop();
  EXPECT_NE(app.log().find("leave"), std::string::npos) << app.log();
}

// A command line srvlist must turn down, with args not counting the program's name. Status 2 and
// an empty standard output are common to the cases and so are not fields.
struct Refusal {
  const char *name;
  std::vector<std::string> args;
  std::string err;
};

// s written n times over; empty when n is zero or negative. Used to build arguments whose length
// in bytes differs from their length in letters.
std::string repeat(const std::string &s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// Shared by the error for a wrong argument count and by the first line of the help, which
// therefore must stay the same text.
const char *const USAGE = "usage: srvlist USRNAME CLTNAME PASSWD DATA\n";

TEST(SrvlistEndToEnd, RefusesBadCommandLinesBeforeJoining) {
  const std::string usage = std::string("Error : too few or too many arguments \n") + USAGE +
                            "(WSNADDR=//HOST:PORT names the application; srvlist -h tells more)\n";
  // Two groups: wrong argument counts, where an option in the company of other arguments does not
  // count as an option, and arguments one byte beyond their limit (32 for 31, 18 for 17).
  // AcceptsArgumentsOfTheLongestLengths covers the limits themselves.
  const Refusal cases[] = {
      {"no argument", {}, usage},
      {"three arguments", {"admin", "srvlist", PASSWORD}, usage},
      {"five arguments", {"admin", "srvlist", PASSWORD, "ops", "extra"}, usage},
      {"-h with another argument", {"-h", "admin"}, usage},
      {"--help among five", {"--help", "admin", "srvlist", PASSWORD, "ops"}, usage},
      {"--version with another argument", {"--version", "admin"}, usage},
      {"--version among five", {"admin", "srvlist", PASSWORD, "ops", "--version"}, usage},
      {"user name of 32",
       {std::string(32, 'u'), "srvlist", PASSWORD, "ops"},
       "Error : argument 1 (user name) is longer than 31 bytes\n"},
      {"client name of 32",
       {"admin", std::string(32, 'c'), PASSWORD, "ops"},
       "Error : argument 2 (client name) is longer than 31 bytes\n"},
      {"password of 32",
       {"admin", "srvlist", std::string(32, 'p'), "ops"},
       "Error : argument 3 (application password) is longer than 31 bytes\n"},
      {"data of 18",
       {"admin", "srvlist", PASSWORD, std::string(18, 'd')},
       "Error : argument 4 (application data) is longer than 17 bytes\n"},
      // The fields hold bytes: 16 two-byte letters are 32 of them.
      {"user name of 16 two-byte letters",
       {repeat("\xc3\xa9", 16), "srvlist", PASSWORD, "ops"},
       "Error : argument 1 (user name) is longer than 31 bytes\n"},
      {"data of 9 two-byte letters",
       {"admin", "srvlist", PASSWORD, repeat("\xc3\xa9", 9)},
       "Error : argument 4 (application data) is longer than 17 bytes\n"},
  };
  // A single appsim serves the whole table, since no case should get as far as connecting. It is
  // running nonetheless, so that a join made by mistake would succeed and leave its trace in the
  // log.
  support::TempFile desc("1 /bin/a G S L\n");
  support::Appsim app(desc.path(), {}, PASSWORD);
  for (const auto &c : cases) {
    auto r = srvlist(app.addr(), c.args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  app.stop();
  // One search after the loop covers every case: a join from any of them would be found.
  EXPECT_EQ(app.log().find("join"), std::string::npos) << "no join was attempted:\n" << app.log();
}

// A run through sh, so that the command can also redirect srvlist's standard output.
struct HelpCase {
  const char *name;
  std::string command;  // run by sh, "$0" standing for srvlist
  int status;
  std::string out, err;
};

TEST(SrvlistEndToEnd, HelpGoesToStandardOutputWithoutJoining) {
  // The complete help text, compared exactly: a change of wording, limits or defaults in srvlist's
  // help has to be made here too.
  const std::string help = std::string(USAGE) +
                           "\n"
                           "Joins the application named by WSNADDR, asks its .TMIB service for the\n"
                           "servers and prints one line per server: id, executable, group, state\n"
                           "and logical machine.\n"
                           "\n"
                           "  USRNAME      user name, at most 31 bytes\n"
                           "  CLTNAME      client name, at most 31 bytes\n"
                           "  PASSWD       application password, at most 31 bytes\n"
                           "  -            in PASSWD's place: the password is read from the\n"
                           "               terminal, not echoed, or from the first line of\n"
                           "               standard input when that is not a terminal\n"
                           "  DATA         application data, at most 17 bytes, of which the\n"
                           "               application sees the first 9\n"
                           "\n"
                           "Environment:\n"
                           "  WSNADDR      the application's address, //HOST:PORT\n"
                           "  WSBLOCKTIME  seconds each step (join, call) may wait, 1..3600,\n"
                           "               default 20\n"
                           "\n"
                           "srvlist --version prints the version.\n"
                           "\n"
                           "Exit status: 0 when the listing was written, 2 on every failure.\n";
  // Writes to /dev/full fail with ENOSPC, so help that could not be written must end with status 2
  // and not 0. SRVLIST_VERSION has to be a string literal, as it is joined to its neighbours by
  // the compiler.
  const HelpCase cases[] = {
      {"-h", "exec \"$0\" -h", 0, help, ""},
      {"--help", "exec \"$0\" --help", 0, help, ""},
      {"help to a full disk", "exec \"$0\" --help >/dev/full", 2, "",
       "Error writing the help : No space left on device\n"},
      // The project's version, the one its package carries.
      {"--version", "exec \"$0\" --version", 0, "srvlist " SRVLIST_VERSION "\n", ""},
      {"version to a full disk", "exec \"$0\" --version >/dev/full", 2, "",
       "Error writing the version : No space left on device\n"},
  };
  support::TempFile desc("1 /bin/a G S L\n");
  support::Appsim app(desc.path(), {}, PASSWORD);
  for (const auto &c : cases) {
    // The argument after the command text becomes "$0" in sh -c, which is how the path of srvlist
    // reaches the command without quoting. The exec replaces the shell, so the status seen is
    // srvlist's own.
    auto r = support::run({"/bin/sh", "-c", c.command, support::bin("srvlist")}, {"WSNADDR=" + app.addr()});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  app.stop();
  EXPECT_EQ(app.log().find("join"), std::string::npos) << "no join was attempted:\n" << app.log();
}

// Only alone is "--version" an option: among four arguments it is what
// it always was, an argument, here the user name joined with.
TEST(SrvlistEndToEnd, VersionAmongFourArgumentsIsAnArgument) {
  support::TempFile desc("1 /bin/a G S L\n");
  support::Appsim app(desc.path(), {}, PASSWORD);
  auto r = srvlist(app.addr(), {"--version", "srvlist", PASSWORD, "ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1               /a              G               S               L              \n");
  EXPECT_EQ(r.err, "");
  app.stop();
  // The log shows the user name appsim was given, proof that "--version" went through as plain
  // data.
  EXPECT_NE(app.log().find("user=--version client=srvlist"), std::string::npos) << app.log();
}

// The accepting side of the limits tested in RefusesBadCommandLinesBeforeJoining: 31, 31, 31 and
// 17 bytes.
TEST(SrvlistEndToEnd, AcceptsArgumentsOfTheLongestLengths) {
  const std::string pw(31, 'p');
  support::TempFile desc("1 /bin/a G S L\n");
  // appsim expects the full 31 bytes, so a password that lost its last byte on the way would fail
  // the join.
  support::Appsim app(desc.path(), {}, pw);
  auto r = srvlist(app.addr(), {std::string(31, 'u'), std::string(31, 'c'), pw, std::string(17, 'd')});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1               /a              G               S               L              \n");
}

// A fault that appsim is told to simulate through appsim_args, and what srvlist must make of it.
struct Failure {
  const char *name;
  std::vector<std::string> appsim_args;
  std::string out;
  std::string err;  // "ADDR" stands for appsim's address
  int status;
  bool leaves;  // appsim logs the client's leave
};

// Puts the real address in place of each "ADDR". The search starts again from the front after
// every replacement, so it ends only because an address of the form //HOST:PORT does not itself
// contain "ADDR".
std::string with_addr(std::string s, const std::string &addr) {
  for (size_t at; (at = s.find("ADDR")) != std::string::npos;) s.replace(at, 4, addr);
  return s;
}

TEST(SrvlistEndToEnd, ReportsWhatTheApplicationGetsWrong) {
  // This line follows when no usable count of servers was obtained: the call failed, or TA_OCCURS
  // is missing or negative. Where a count arrived but contradicts the rest of the reply, the
  // specific error stands alone.
  const std::string nb_occur = "Erreur dans la recuperation de nb occur \n";
  const std::string call_failed = "Erreur tpadmcall ou service interne .TMIB\n";
  const Failure cases[] = {
      {"service failure",
       {"--fault", "svcfail"},
       "",
       call_failed +
           "tperrno=11 : TPESVCFAIL - service routine failed: service .TMIB failed: simulated service failure\n" +
           nb_occur,
       2,
       true},
      {"reply without TA_OCCURS",
       {"--fault", "no-occurs"},
       "",
       "Error : reply of .TMIB without TA_OCCURS\n" + nb_occur,
       2,
       true},
      {"negative TA_OCCURS", {"--fault", "negative-occurs"}, "", nb_occur, 2, true},
      // A server counted but not sent is no server: the reply is refused.
      {"TA_OCCURS beyond the rows sent",
       {"--fault", "extra-occurs"},
       "",
       "Error : reply of .TMIB lacks TA_SRVID of server 3 of 3\n",
       2,
       true},
      {"two counts that disagree",
       {"--fault", "two-occurs"},
       "",
       "Error : reply of .TMIB holds a TA_OCCURS of 2 and one of 5\n",
       2,
       true},
      {"servers left out (TA_MORE)",
       {"--fault", "more"},
       "",
       "Error : reply of .TMIB leaves out 1 more server(s)\n",
       2,
       true},
      {"connection closed instead of a reply",
       {"--fault", "hangup"},
       "",
       call_failed + "tperrno=12 : TPESYSTEM - internal system error: connection to ADDR lost\n" + nb_occur,
       2,
       false},
  };
  // The numbers in the expected messages rest on there being two servers here: one counted too
  // many gives "server 3 of 3", and the disagreeing counts are 2 and 5. Adding a server means
  // changing those messages.
  support::TempFile desc("7 /u/app/bin/ordsrv GRP1 ACTIVE SITE1\n8 /u/app/bin/x G S L\n");
  for (const auto &c : cases) {
    support::Appsim app(desc.path(), c.appsim_args, PASSWORD);
    auto r = srvlist(app.addr(), IDENTITY);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // The port is known only once appsim is running, so the address is filled in here and not in
    // the table.
    EXPECT_EQ(r.err, with_addr(c.err, app.addr())) << c.name;
    app.stop();
    // Checked in both directions. After a faulty reply srvlist must still leave the application
    // properly; after the hangup the connection is gone and no leave can arrive.
    EXPECT_EQ(app.log().find("leave user=admin client=srvlist") != std::string::npos, c.leaves) << c.name << "\n"
                                                                                                << app.log();
  }
}

// Failures of the join itself, in turn: a refused password, nobody listening, no address at all,
// and addresses that cannot be parsed. Each is reported by a single line starting with "Tpinit
// failed".
TEST(SrvlistEndToEnd, ReportsAJoinThatFails) {
  support::TempFile desc("1 /bin/a G S L\n");
  support::Appsim app(desc.path(), {}, PASSWORD);
  auto wrong = srvlist(app.addr(), {"admin", "srvlist", "not-the-password", "ops"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "Tpinit failed : TPEPERM - permission denied: join refused: bad password\n");

  // The address is copied while appsim runs and used after it has stopped, which gives a
  // well-formed address where the connection is refused.
  const std::string gone = app.addr();
  app.stop();
  auto nobody = srvlist(gone, IDENTITY);
  EXPECT_EQ(nobody.status, 2);
  EXPECT_EQ(nobody.out, "");
  EXPECT_EQ(nobody.err, "Tpinit failed : TPEOS - operating system error: connection refused at " + gone +
                            " (is the application listening there?)\n");

  // The entry is the bare name without '=', and the expected message requires the variable to be
  // absent, not empty. The helper srvlist() would set it again.
  auto unset = support::run({support::bin("srvlist"), "admin", "srvlist", PASSWORD, "ops"}, {"WSNADDR"});
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.out, "");
  EXPECT_EQ(unset.err, "Tpinit failed : TPEINVAL - invalid argument: WSNADDR is not set\n");

  // Addresses refused before anything is opened.
  const struct {
    // 65536 is the first number beyond the range of ports. In "//::1:4000" the colons of the
    // address cannot be told from the one before the port, hence the request for brackets.
    const char *addr;
    const char *err;
  } refused[] = {
      {"//127.0.0.1:65536",
       "Tpinit failed : TPEINVAL - invalid argument: WSNADDR \"//127.0.0.1:65536\" has a port out of range "
       "1..65535\n"},
      {"//::1:4000",
       "Tpinit failed : TPEINVAL - invalid argument: WSNADDR \"//::1:4000\" is not of the form //HOST:PORT (an "
       "IPv6 address goes in brackets, as in //[::1]:4000)\n"},
  };
  // No appsim is running any more, and none is needed: the error depends on the text of the
  // address alone.
  for (const auto &c : refused) {
    auto r = srvlist(c.addr, IDENTITY);
    EXPECT_EQ(r.status, 2) << c.addr;
    EXPECT_EQ(r.out, "") << c.addr;
    EXPECT_EQ(r.err, c.err);
  }
}

// Where srvlist's output goes, and what it must make of it: a failed
// write is a failure like any other, reported, with the application left.
struct Sink {
  const char *name;
  int servers;           // in the application
  std::string redirect;  // for sh; PIPE stands for a pipe nobody reads any more
  int status;
  std::string out, err;
  // Left out by the rows that do not need it, which makes it false there.
  bool long_group = false;  // server 1's group is cut, with a warning
};

TEST(SrvlistEndToEnd, OutputThatIsFullOrClosed) {
  const std::string enospc = "Error writing the server list : No space left on device\n";
  // Server 1's group in this listing is GRP1_OF_MORE_THAN_15 cut to its first 15 bytes,
  // GRP1_OF_MORE_TH. The text goes with the long_group case and its three servers.
  const std::string listing =
      "1               /srv1           GRP1_OF_MORE_TH ACTIVE          SITE2          \n"
      "2               /srv2           GRP2            ACTIVE          SITE1          \n"
      "3               /srv3           GRP0            ACTIVE          SITE2          \n";
  const Sink sinks[] = {
      {"full disk", 1, ">/dev/full", 2, "", enospc},
      // stdio drops a buffer it failed to write: with 52 or 104 lines of 80
      // bytes the last flush then has nothing left to fail on.
      {"full disk, 52 lines", 52, ">/dev/full", 2, "", enospc},
      {"full disk, 104 lines", 104, ">/dev/full", 2, "", enospc},
      {"full disk, 256 lines", 256, ">/dev/full", 2, "", enospc},
      {"closed output", 1, ">&-", 2, "", "Error writing the server list : Bad file descriptor\n"},
      {"pipe without a reader", 1, ">&PIPE", 2, "", "Error writing the server list : Broken pipe\n"},
      {"pipe without a reader, 256 lines", 256, ">&PIPE", 2, "", "Error writing the server list : Broken pipe\n"},
      // With its standard error closed the tool still talks to the
      // application on a descriptor of its own: a warning written to
      // descriptor 2 must not end up in the connection.
      {"closed error output and a cut warning", 3, "2>&-", 0, listing, "", true},
  };
  for (const auto &s : sinks) {
    std::string desc_text = servers(s.servers);
    // Only the first match is replaced, which is server 1. The blanks on both sides are part of
    // the match and of the replacement, so the fields stay separated. It needs at least one
    // server: without a match, replace() would throw.
    if (s.long_group) desc_text.replace(desc_text.find(" GRP1 "), 6, " GRP1_OF_MORE_THAN_15 ");
    support::TempFile desc(desc_text);
    support::Appsim app(desc.path(), {}, PASSWORD);
    // A pipe whose read end is closed before srvlist starts: every write to
    // it fails, and would raise SIGPIPE.
    int gone[2] = {-1, -1};
    // A copy, because the descriptor's number differs from run to run and the table is const.
    std::string redirect = s.redirect;
    if (auto at = redirect.find("PIPE"); at != std::string::npos) {
      ASSERT_EQ(pipe(gone), 0);
      close(gone[0]);
      ASSERT_LT(gone[1], 10) << "sh names descriptors by one digit";
      // With descriptor 7, ">&PIPE" becomes ">&7 7>&-": standard output is first made a copy of
      // the pipe, then the spare descriptor is closed. The shell works from left to right, so the
      // other order would leave nothing to copy.
      redirect.replace(at, 4, std::to_string(gone[1]) + " " + std::to_string(gone[1]) + ">&-");
    }
    // The redirection is part of the command text, for sh to interpret, while the path and the
    // arguments come in through "$0" and "$@" and are quoted, so sh does not split them.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect, support::bin("srvlist")};
    argv.insert(argv.end(), IDENTITY.begin(), IDENTITY.end());
    // The write end is named to run() because the command refers to it by number: sh must find it
    // open under that same number.
    auto r = support::run(argv, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"}, std::chrono::seconds(30),
                          gone[1] >= 0 ? std::vector<int>{gone[1]} : std::vector<int>{});
    // Closing this process's copy after each case keeps the next pipe's number low, as the
    // one-digit check above requires.
    if (gone[1] >= 0) close(gone[1]);
    // For the pipe cases a status of 2 together with the message shows that srvlist lived through
    // the failed write and was not ended by SIGPIPE.
    EXPECT_EQ(r.status, s.status) << s.name;
    EXPECT_EQ(r.out, s.out) << s.name;
    EXPECT_EQ(r.err, s.err) << s.name;
    app.stop();
    const std::string log = app.log();
    // Whatever became of the output, srvlist must have said goodbye to the application: a failed
    // write may not cut the session short.
    EXPECT_NE(log.find("leave user=admin client=srvlist"), std::string::npos) << s.name << ": not left\n" << log;
    EXPECT_EQ(log.find("without LEAVE"), std::string::npos) << s.name << "\n" << log;
    EXPECT_EQ(log.find("bad frame"), std::string::npos) << s.name << ": output went to the connection\n" << log;
  }
}

}  // namespace
