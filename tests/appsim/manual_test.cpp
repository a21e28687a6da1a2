// appsim(1) shows what appsim prints: its examples against a real run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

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

// What the documents say of a limit: its name (a --limit NAME, or an
// option of its own such as --idle-timeout), its default, and its range
// when they give one.  Read from their text, never from the table, so
// that a figure changed in the table alone shows.
struct Documented {
  std::string name;
  long def = 0;
  std::optional<long> lo, hi;
  std::string where;  // the text it was read from, for failures
};

// Lines joined with blanks, so that a figure may be read across a break.
std::string joined(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// "16 MiB", "64 GiB", "86400000" as a count of the row's own unit.
long figure(const std::string &number, const std::string &unit) {
  const long n = std::stol(number);
  if (unit == "KiB") return n << 10;
  if (unit == "MiB") return n << 20;
  if (unit == "GiB") return n << 30;
  return n;
}

const std::string kFigure = "([0-9]+)(?: (KiB|MiB|GiB))?";

// Each entry of appsim(1)'s ADMISSION list, "DEFAULT (FIGURE): ...
// (LO, ASIDE, to HI)", and --idle-timeout's, "LO to HI seconds (default
// DEF)".
std::vector<Documented> manual_limits(const std::string &page) {
  std::vector<Documented> out;
  const auto list = page.find(".Bl", page.find("\n.Sh ADMISSION\n"));
  const auto end = page.find("\n.El", list);
  const std::regex head("\n\\.It Cm ([a-z-]+)\n");
  const std::regex entry("^" + kFigure + "(?: \\(" + kFigure + "\\))?:.*?\\(" + kFigure + "(?:, [^(),]*,)? to " +
                         kFigure + "\\)");
  const std::string body = page.substr(list, end - list) + "\n.It Cm -\n";
  for (std::sregex_iterator it(body.begin(), body.end(), head), stop; it != stop; ++it) {
    auto next = std::next(it);
    if (next == stop) break;
    const auto from = static_cast<std::size_t>(it->position() + it->length());
    const std::string text = joined(body.substr(from, static_cast<std::size_t>(next->position()) - from));
    std::smatch m;
    Documented d{(*it)[1], 0, std::nullopt, std::nullopt, text};
    if (std::regex_search(text, m, entry)) {
      d.def = figure(m[1], m[2]);
      EXPECT_TRUE(!m[3].matched || figure(m[3], m[4]) == d.def) << d.name << ": " << m[0];
      d.lo = figure(m[5], m[6]);
      d.hi = figure(m[7], m[8]);
    } else {
      ADD_FAILURE() << d.name << ": no DEFAULT: ... (LO to HI) in " << text;
    }
    out.push_back(d);
  }
  std::smatch m;
  const std::string page_text = joined(page);
  if (std::regex_search(page_text, m,
                        std::regex("\\.It Fl -idle-timeout Ar seconds [^.]*?, ([0-9]+) to ([0-9]+) seconds \\(default "
                                   "([0-9]+)\\)"))) {
    out.push_back({"--idle-timeout", std::stol(m[3]), std::stol(m[1]), std::stol(m[2]), m[0]});
  } else {
    ADD_FAILURE() << "no range of --idle-timeout in appsim(1)";
  }
  return out;
}

// Each figure of protocol.md that names the option setting it, as in
// "16 MiB (`--limit intake-budget`)" or "30 s (`--idle-timeout`)": a
// default only.
std::vector<Documented> protocol_limits(const std::string &doc) {
  std::vector<Documented> out;
  const std::string text = joined(doc);
  const std::regex shown("([0-9]+) (KiB|MiB|GiB|s|ms) \\(`--(limit )?([a-z-]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), shown), stop; it != stop; ++it) {
    const std::string unit = (*it)[2];
    const std::string name = (*it)[3].matched ? std::string((*it)[4]) : "--" + std::string((*it)[4]);
    const bool in_ms = name.size() > 3 && name.compare(name.size() - 3, 3, "-ms") == 0;
    long def = figure((*it)[1], unit);
    if (unit == "s" && in_ms) def *= 1000;
    EXPECT_FALSE(unit == "ms" && !in_ms) << (*it)[0];
    out.push_back({name, def, std::nullopt, std::nullopt, (*it)[0]});
  }
  return out;
}

struct Parsed {
  bool ok;
  appsim::Limits limits;
  std::string err;
};

Parsed parse(const std::vector<std::string> &args) {
  std::vector<std::string> copy{"appsim"};
  copy.insert(copy.end(), args.begin(), args.end());
  copy.push_back("app.txt");
  std::vector<char *> argv;
  for (auto &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  appsim::Options o;
  Parsed r{};
  bool usage = false;
  r.ok = appsim::parse_options(static_cast<int>(copy.size()), argv.data(), o, r.err, usage);
  r.limits = o.config.limits;
  return r;
}

// The value a limit holds: the member behind a --limit name, or behind
// --idle-timeout.
long held(const appsim::Limits &l, const std::string &name) {
  const std::string row = name == "--idle-timeout" ? "idle-timeout" : name;
  for (const auto &r : appsim::limits::kLimitRows)
    if (row == r.name) return r.get(l);
  ADD_FAILURE() << name << " is no limit of appsim's";
  return -1;
}

// The arguments that set a limit to v.  A budget given at an edge of its
// range has the other set where it cannot be in the way, so that its own
// range is what is tested: the unjoined budget at its least, the intake
// budget at its most, as the page gives them.
std::vector<std::string> setting(const std::string &name, long v, const std::vector<Documented> &all) {
  const auto at = [&](const char *other, bool top) {
    for (const Documented &d : all)
      if (d.name == other && d.lo && d.hi) return std::to_string(top ? *d.hi : *d.lo);
    return std::string("0");
  };
  if (name == "--idle-timeout") return {name, std::to_string(v)};
  std::vector<std::string> args{"--limit", name + "=" + std::to_string(v)};
  if (name == "intake-budget") args.insert(args.end(), {"--limit", "unjoined-budget=" + at("unjoined-budget", false)});
  if (name == "unjoined-budget") args.insert(args.end(), {"--limit", "intake-budget=" + at("intake-budget", true)});
  return args;
}

// The words of the refusal of v as out of range: the documented range.
std::string out_of_range(const Documented &d, long v) {
  const std::string range = std::to_string(*d.lo) + ".." + std::to_string(*d.hi);
  if (d.name == "--idle-timeout") return "--idle-timeout \"" + std::to_string(v) + "\": expected " + range + " seconds";
  return "--limit \"" + d.name + "=" + std::to_string(v) + "\": expected " + d.name + "=" + range;
}

// Every default and range appsim(1) and protocol.md show is what the
// command line does: the default with nothing given, each edge of a range
// taken, and one past it refused in words that give the same range.
TEST(Manual, EveryDocumentedDefaultAndRangeIsWhatAppsimDoes) {
  std::vector<Documented> all = manual_limits(read_source("doc/appsim.1"));
  const std::size_t in_manual = all.size();
  for (const Documented &d : protocol_limits(read_source("doc/protocol.md"))) all.push_back(d);
  // Every row is documented; protocol.md shows at least its budget,
  // join time and idle time.
  for (const auto &r : appsim::limits::kLimitRows)
    EXPECT_TRUE(std::any_of(all.begin(), all.begin() + static_cast<long>(in_manual),
                            [&](const Documented &d) { return d.name == r.name; }))
        << r.name << " has no entry in appsim(1)'s ADMISSION";
  EXPECT_GE(all.size() - in_manual, 3u) << "protocol.md's figures were not found";

  const Parsed defaults = parse({});
  ASSERT_TRUE(defaults.ok) << defaults.err;
  for (const Documented &d : all) {
    SCOPED_TRACE(d.name + ", from: " + d.where);
    EXPECT_EQ(held(defaults.limits, d.name), d.def);
    if (!d.lo || !d.hi) continue;
    for (const long v : {*d.lo, *d.hi}) {
      const Parsed r = parse(setting(d.name, v, all));
      EXPECT_TRUE(r.ok) << v << ": " << r.err;
      EXPECT_EQ(held(r.limits, d.name), v);
    }
    for (const long v : {*d.lo - 1, *d.hi + 1}) {
      const Parsed r = parse(setting(d.name, v, all));
      EXPECT_FALSE(r.ok) << v;
      EXPECT_EQ(r.err, out_of_range(d, v));
    }
  }
}

// The rule between the budgets in the help's words, and how far each
// goes alone, as appsim(1) gives it: that far is taken, one further
// refused.
TEST(Manual, TheBudgetsAloneGoAsFarAsThePageSays) {
  const std::string page = joined(read_source("doc/appsim.1"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("As the help says, \\.Dq ([^,]*) ,")))
      << "no rule between the budgets in appsim(1)";
  EXPECT_NE(appsim::help_text().find("\n" + std::string(m[1]) + ":"), std::string::npos) << m[1];
  ASSERT_TRUE(std::regex_search(
      page, m,
      std::regex("given alone, \\.Cm intake-budget goes down to ([0-9]+) and \\.Cm unjoined-budget up to ([0-9]+) ")))
      << "no figures of the budgets alone in appsim(1)";
  const long intake = std::stol(m[1]), unjoined = std::stol(m[2]);
  const struct {
    std::string limit;
    bool taken;
  } cases[] = {{"intake-budget=" + std::to_string(intake), true},
               {"intake-budget=" + std::to_string(intake - 1), false},
               {"unjoined-budget=" + std::to_string(unjoined), true},
               {"unjoined-budget=" + std::to_string(unjoined + 1), false}};
  for (const auto &c : cases) {
    const Parsed r = parse({"--limit", c.limit});
    EXPECT_EQ(r.ok, c.taken) << c.limit << ": " << r.err;
    if (!c.taken) {
      EXPECT_NE(r.err.find(" is more than intake-budget="), std::string::npos) << r.err;
    }
  }
}

}  // namespace
