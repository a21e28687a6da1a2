// The description file: what a good one yields, and the exact one-line
// error a bad one is refused with.
#include <gtest/gtest.h>

#include <sstream>

#include "appsim_limits.h"
#include "description.h"
#include "proc.h"

namespace {

using appsim::Server;

// Parses text that must be accepted. The checks here are EXPECT, since gtest's ASSERT needs a
// function returning void, so a refusal does not stop the caller; callers that index the result
// assert its size first. "app.txt" only labels error messages, as the text comes from the string
// stream.
std::vector<Server> parse_ok(const std::string &text) {
  std::istringstream in(text);
  std::vector<Server> out;
  std::string err;
  EXPECT_TRUE(appsim::parse_description(in, "app.txt", out, err)) << err;
  return out;
}

// The ids 30, 10, 20 are in neither rising nor falling order, so sorting them in the parser would
// fail here. Seven lines yield three servers: two comments, an empty line and one of blanks and a
// tab yield none.
TEST(Description, KeepsServersInFileOrderSkippingCommentsAndBlankLines) {
  auto s = parse_ok(
      "# header comment\n"
      "\n"
      "   \t \n"
      "30 c g s m\n"
      "  # indented comment\n"
      "10 a g s m#comment glued to a field\n"
      "20 b g s m");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].srvid, 30);
  EXPECT_EQ(s[1].srvid, 10);
  // The '#' ends the field with no blank before it: "m#comment" yields "m", and the words after it
  // do not count as fields.
  EXPECT_EQ(s[1].lmid, "m");
  EXPECT_EQ(s[2].srvid, 20) << "a last line without newline counts";
}

// Blanks and tabs, single or in runs, separate fields alike. The ids are the two ends of the int32
// range, so together with above_int32 and below_int32 they show that the limits themselves are
// accepted.
TEST(Description, FieldsAndSignedIdsAreTakenAsWritten) {
  auto s = parse_ok(
      "7\t/u/app/bin/b  G2 ACTIVE SITE2   # trailing comment\n"
      "-2147483648 /u/app/bin/a G1\tINACTIVE SITE1\r\n"
      "+2147483647 n g s m");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].srvid, 7);
  EXPECT_EQ(s[0].name, "/u/app/bin/b");
  EXPECT_EQ(s[0].group, "G2");
  EXPECT_EQ(s[0].state, "ACTIVE");
  EXPECT_EQ(s[0].lmid, "SITE2");
  EXPECT_EQ(s[1].srvid, INT32_MIN);
  EXPECT_EQ(s[1].lmid, "SITE1") << "a CR before the newline is not part of the last field";
  EXPECT_EQ(s[2].srvid, INT32_MAX);
}

// Uniqueness is per pair of group and id: id 1 is in G1 and in G2, and G1 holds both 1 and 2.
TEST(Description, AnIdMayBeInSeveralGroups) {
  auto s = parse_ok("1 a G1 s m\n1 b G2 s m\n2 c G1 s m\n");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].group, "G2");
}

TEST(Description, EmptyOrCommentOnlyFileHasNoServers) {
  EXPECT_TRUE(parse_ok("").empty());
  EXPECT_TRUE(parse_ok("# nothing here\n\n").empty());
}

// A field of exactly kMaxFieldBytes passes, while kField, one byte longer, is refused. The line
// stays within its own limit: 2 + 1023 + 3 * 101 = 1328 bytes before the newline.
TEST(Description, NamesLongerThanThePlatformsOwnLimitsAreAccepted) {
  const std::string name(appsim::limits::kMaxFieldBytes, 'n');
  auto s = parse_ok("1 " + name + " " + std::string(100, 'g') + " " + std::string(100, 's') + " " +
                    std::string(100, 'm') + "\n");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, name);
}

struct BadCase {
  // Becomes part of the gtest test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char *what;
  std::string text;
  std::string error;
};

// The case's name, not a byte dump of it, in test listings.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.what; }

class BadDescription : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDescription, IsRefusedNamingFileAndLine) {
  std::istringstream in(GetParam().text);
  // Starts with one server, so that a parser that clears the output (size 0) or appends to it
  // before failing is noticed.
  std::vector<Server> out{Server{}};
  std::string err;
  EXPECT_FALSE(appsim::parse_description(in, "app.txt", out, err));
  EXPECT_EQ(err, GetParam().error);
  EXPECT_EQ(out.size(), 1u) << "a refused description leaves the output alone";
}

// One byte past each limit, the shortest input that is refused. The expected messages spell out
// 4096 and 1023, so a changed limit needs them changed too.
const std::string kLong(appsim::limits::kMaxLineBytes + 1, 'x');
const std::string kField(appsim::limits::kMaxFieldBytes + 1, 'f');

INSTANTIATE_TEST_SUITE_P(
    Cases, BadDescription,
    ::testing::Values(
        BadCase{"too_few", "1 a b c d\n# c\n\n2 a b\n", "app.txt:4: expected 5 fields, got 3"},
        BadCase{"too_many", "1 a b c d e\n", "app.txt:1: expected 5 fields, got 6"},
        BadCase{"letters", "12x a b c d\n", "app.txt:1: SRVID \"12x\" is not an integer"},
        BadCase{"sign_only", "- a b c d\n", "app.txt:1: SRVID \"-\" is not an integer"},
        BadCase{"hex", "0x10 a b c d\n", "app.txt:1: SRVID \"0x10\" is not an integer"},
        BadCase{"control_chars_escaped", "1\x1b[2J a b c d\n", "app.txt:1: SRVID \"1\\x1b[2J\" is not an integer"},
        BadCase{"above_int32", "1 a b c d\n3000000000 a b c d\n", "app.txt:2: SRVID 3000000000 is out of range"},
        BadCase{"below_int32", "-2147483649 a b c d\n", "app.txt:1: SRVID -2147483649 is out of range"},
        BadCase{"many_digits", std::string(600, '9') + " a b c d\n",
                "app.txt:1: SRVID " + std::string(600, '9') + " is out of range"},
        BadCase{"long_line", "1 a b c d\n" + kLong + "\n", "app.txt:2: line longer than 4096 bytes"},
        BadCase{"long_line_no_newline", kLong, "app.txt:1: line longer than 4096 bytes"},
        BadCase{"long_field", "1 a b " + kField + " d\n", "app.txt:1: STATE longer than 1023 bytes"},
        BadCase{"nul_byte", std::string("1 a b\0 c d\n", 11), "app.txt:1: line contains a NUL byte"},
        // An id is unique in its group; +7 and 007 are 7.
        BadCase{"same_id_twice_in_a_group", "7 /bin/a G1 s m\n# c\n8 /bin/b G1 s m\n+007 /bin/c G1 s m\n",
                "app.txt:4: SRVID 7 is in group \"G1\" twice (first on line 1)"},
        BadCase{"group_shown_printable", "1 a G\x1b s m\n1 b G\x1b s m\n",
                "app.txt:2: SRVID 1 is in group \"G\\x1b\" twice (first on line 1)"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Description, ServerCountIsCapped) {
  std::string text;
  // The <= writes one line more than the cap, so the error falls on the last line, 100001. Each id
  // is different, so that the duplicate check cannot refuse the text first.
  for (std::size_t i = 0; i <= appsim::limits::kMaxServers; ++i) text += std::to_string(i) + " a b c d\n";
  std::istringstream in(text);
  std::vector<Server> out;
  std::string err;
  EXPECT_FALSE(appsim::parse_description(in, "app.txt", out, err));
  EXPECT_EQ(err, "app.txt:" + std::to_string(appsim::limits::kMaxServers + 1) + ": more than 100000 servers");
}

// The same refusals seen from outside: one line on stderr, status 2.
struct StartCase {
  const char *what;
  std::string content;
  // Starts at the colon after the file name; the test puts the path in front, since it is known
  // only once the temporary file exists.
  std::string error_after_path;
};

// The case's name, not a byte dump of it, in test listings.
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.what; }

class BadDescriptionFile : public ::testing::TestWithParam<StartCase> {};

TEST_P(BadDescriptionFile, StopsAppsimWithStatus2AndOneLine) {
  support::TempFile f(GetParam().content);
  auto r = support::run({support::bin("appsim"), f.path()}, {"APPSIM_PASSWORD=secret"});
  EXPECT_EQ(r.status, 2);
  // Compares the whole of stderr, so any second line fails the test as well.
  EXPECT_EQ(r.err, f.path() + GetParam().error_after_path + "\n");
  EXPECT_EQ(r.out, "") << "no address is printed when appsim does not start";
}

// The long_line case is 5000 blanks: the length limit applies even to a line that would otherwise
// be skipped as blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDescriptionFile,
    ::testing::Values(StartCase{"field_count", "1 a b\n", ":1: expected 5 fields, got 3"},
                      StartCase{"srvid", "# x\n1.5 a b c d\n", ":2: SRVID \"1.5\" is not an integer"},
                      StartCase{"range", "-9999999999 a b c d\n", ":1: SRVID -9999999999 is out of range"},
                      StartCase{"long_line", std::string(5000, ' ') + "\n", ":1: line longer than 4096 bytes"},
                      StartCase{"same_id_twice", "3 a G s m\n3 b G s m\n",
                                ":2: SRVID 3 is in group \"G\" twice (first on line 1)"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(DescriptionFile, UnreadableFileIsRefusedWithStatus2) {
  // One path does not exist; the other does but is a directory, which cannot be read as text.
  for (const std::string path : {"/nonexistent/app.txt", "/"}) {
    auto r = support::run({support::bin("appsim"), path}, {"APPSIM_PASSWORD=secret"});
    EXPECT_EQ(r.status, 2) << path;
    // Looks for the message inside stderr instead of comparing it whole, so text around it is left
    // open.
    EXPECT_NE(r.err.find(path + ": cannot read description"), std::string::npos) << r.err;
  }
}

}  // namespace
