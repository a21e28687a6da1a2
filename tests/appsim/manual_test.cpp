// appsim(1) shows what appsim prints: its examples against a real run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "log_rate.h"
#include "options.h"
#include "proc.h"

namespace {

std::string read_source(const std::string &relative) {
  std::ifstream in(std::string(APPSIM_SOURCE_DIR) + "/" + relative);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The literal block that follows marker in the manual page, its lines
// unescaped as the page shows them.
std::string literal_after(const std::string &page, const std::string &marker) {
  const auto at = page.find(marker);
  if (at == std::string::npos) return "";
  const auto start = page.find(".Bd -literal", at);
  const auto body = page.find('\n', start) + 1;
  const auto end = page.find("\n.Ed", body);
  if (start == std::string::npos || end == std::string::npos) return "";
  std::string text = page.substr(body, end - body + 1);
  return std::regex_replace(text, std::regex(R"(\\e)"), "\\");
}

std::string ports_hidden(const std::string &log) {
  return std::regex_replace(log, std::regex(R"(127\.0\.0\.1:[0-9]+)"), "127.0.0.1:PORT");
}

TEST(Manual, TheLogOfTheFirstExampleIsWhatAppsimWrites) {
  const std::string page = read_source("doc/appsim.1");
  const std::string shown = literal_after(page, "The first of the\n.Sx EXAMPLES\nlogs:");
  ASSERT_FALSE(shown.empty()) << "no example log in doc/appsim.1";

  support::Appsim sim(std::string(APPSIM_SOURCE_DIR) + "/examples/app.txt", {}, "secret");
  auto r = support::run({support::bin("srvlist"), "admin", "srvlist", "secret", "ops"}, {"WSNADDR=" + sim.addr()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(sim.stop(), 0);
  EXPECT_EQ(ports_hidden(sim.log()), ports_hidden(shown));
}

TEST(Manual, AHelpThatCannotBeWrittenIsAsShown) {
  const std::string shown = literal_after(read_source("doc/appsim.1"), "cannot be written");
  ASSERT_EQ(shown.rfind("$ appsim --help >/dev/full\n", 0), 0u) << shown;
  auto r =
      support::run({"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", support::bin("appsim")}, {"APPSIM_PASSWORD"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ("$ appsim --help >/dev/full\n" + r.err, shown);
}

// The page's list of limits and the table the program is made from agree:
// each row's name has an entry, and the entry gives the row's default.
TEST(Manual, EachLimitIsListedWithItsDefault) {
  const std::string page = read_source("doc/appsim.1");
  for (const auto &l : appsim::limits::kLimitRows) {
    const std::string head = std::string("\n.It Cm ") + l.name + "\n";
    const auto at = page.find(head);
    ASSERT_NE(at, std::string::npos) << l.name << " has no entry in appsim(1)";
    const auto end = page.find("\n.It ", at + head.size());
    const std::string entry = page.substr(at + head.size(), std::min(end, page.find("\n.El", at)) - at - head.size());
    EXPECT_TRUE(std::regex_search(entry, std::regex("(^|[^0-9])" + std::to_string(l.def) + "([^0-9]|$)")))
        << l.name << " default " << l.def << ", the page says: " << entry;
  }
}

// The LOG section's two budgets are the program's, and the counts it shows
// are the lines appsim writes for those numbers.
TEST(Manual, TheLogsBudgetsAndCountsAreTheProgramsOwn) {
  namespace limits = appsim::limits;
  const std::string page = read_source("doc/appsim.1");
  const std::string text = std::regex_replace(page, std::regex("\n"), " ");
  const auto figures = [](std::int64_t burst, std::int64_t per_second) {
    return "a burst of " + std::to_string(burst) + ", then " + std::to_string(per_second) + " a second";
  };
  EXPECT_NE(text.find("budget of their own: " + figures(limits::kLogClientBurst, limits::kLogClientLinesPerSecond)),
            std::string::npos);
  EXPECT_NE(text.find("among them: " + figures(limits::kLogBurst, limits::kLogLinesPerSecond)), std::string::npos);

  const std::string shown = literal_after(page, "and at the latest at the stop:");
  std::istringstream lines(shown);
  std::string written;
  for (const appsim::Rate budget : {appsim::Rate::limited, appsim::Rate::client}) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << shown;
    const auto n = static_cast<std::size_t>(std::strtoul(line.c_str() + std::strlen("appsim: "), nullptr, 10));
    written += "appsim: " + appsim::LogRate().count_line(budget, n) + "\n";
  }
  EXPECT_EQ(shown, written);
}

}  // namespace
