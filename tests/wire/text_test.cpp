// How text from outside is shown: escaped byte by byte, and cut without
// ever splitting an escape.
#include <gtest/gtest.h>

#include <string>

#include "text.h"

namespace {

// Text in, its first max bytes (as each function counts them), text out.
struct Cut {
  const char *what;
  std::string in;
  std::size_t max;
  std::string out;
};

// Each byte that could break a line, drive a terminal or end a quoted
// value is shown as \xNN; the rest as it is.
TEST(Printable, EscapesEveryByteThatIsNotPlainAscii) {
  const struct {
    const char *what;
    std::string in, out;
  } cases[] = {
      {"plain", "GRP1 /ordsrv", "GRP1 /ordsrv"},
      {"newline and carriage return", "a\nb\r", "a\\x0ab\\x0d"},
      {"escape and DEL", "\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"zero byte", std::string("a\0b", 3), "a\\x00b"},
      {"quote and backslash", "\"\\", "\\x22\\x5c"},
      {"UTF-8 and a lone byte above 0x7f", "\xc3\xa9\xff", "\\xc3\\xa9\\xff"},
      {"printable edges", " ~", " ~"},
  };
  for (const auto &c : cases) EXPECT_EQ(wire::printable(c.in), c.out) << c.what;
}

// A value is shown up to max of its own bytes, however many bytes their
// escapes take, and says so when there was more.
TEST(Printable, ShowsAtMostMaxBytesOfAValue) {
  const Cut cases[] = {
      {"shorter", "abc", 4, "abc"},        {"exactly max", "abcd", 4, "abcd"},
      {"one more", "abcde", 4, "abcd..."}, {"escapes count as their byte", "\n\n\n\n\n", 4, "\\x0a\\x0a\\x0a\\x0a..."},
      {"nothing of it", "abc", 0, "..."},  {"empty", "", 0, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(wire::printable(c.in, c.max), c.out) << c.what;
  EXPECT_EQ(wire::quoted("a\"b"), "\"a\\x22b\"");
  EXPECT_EQ(wire::quoted("abcde", 4), "\"abcd...\"");
}

// A cut of escaped text keeps its escapes whole and says it was cut.
TEST(CutPrintable, NeverSplitsAnEscapeAndEndsInDotsWhenCut) {
  const Cut cases[] = {
      {"fits", "abc", 3, "abc"},
      {"plain", "abcdefgh", 6, "abc..."},
      {"cut at an escape's start", "ab\\x1bzzzz", 5, "ab..."},
      {"cut after its backslash", "ab\\x1bzzzz", 6, "ab..."},
      {"cut after its x", "ab\\x1bzzzz", 7, "ab..."},
      {"cut after its first digit", "ab\\x1bzzzz", 8, "ab..."},
      {"cut right after an escape", "ab\\x1bzzzz", 9, "ab\\x1b..."},
      {"all escapes", "\\x1b\\x1b\\x1b\\x1b", 10, "\\x1b..."},
      {"nothing left", "\\x1b\\x1b", 4, "..."},
  };
  for (const auto &c : cases) EXPECT_EQ(wire::cut_printable(c.in, c.max), c.out) << c.what;
  // Every length over what fits: at most max, and the part kept is a
  // whole number of escapes.
  const std::string all = wire::printable(std::string(40, '\x1b'));
  for (std::size_t max = 3; max < all.size(); ++max) {
    const std::string cut = wire::cut_printable(all, max);
    EXPECT_LE(cut.size(), max);
    EXPECT_EQ((cut.size() - 3) % 4, 0u) << max;
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  }
}

}  // namespace
