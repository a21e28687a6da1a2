// appsim's command line.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include "appsim_limits.h"
#include "server.h"

namespace appsim::limits {

// A row as the command line and the help see it.
struct LimitRow {
  const char *name;
  long def, lo, hi;
  const char *meaning;
  void (*set)(Limits &, long);
  long (*get)(const Limits &);
};

inline constexpr LimitRow kLimitRows[] = {
#define APPSIM_LIMIT_ROW(member, type, name, def, lo, hi, meaning) \
  {name,                                                           \
   static_cast<long>(def),                                         \
   static_cast<long>(lo),                                          \
   static_cast<long>(hi),                                          \
   meaning,                                                        \
   [](Limits &l, long v) { l.member = static_cast<type>(v); },     \
   [](const Limits &l) { return static_cast<long>(l.member); }},
    APPSIM_ADMISSION_LIMITS(APPSIM_LIMIT_ROW)
#undef APPSIM_LIMIT_ROW
};

// The row --idle-timeout sets, which --limit also takes by its name.
inline constexpr std::size_t kIdleRow = [] {
  std::size_t i = 0;
  while (i < std::size(kLimitRows) && std::string_view(kLimitRows[i].name) != "idle-timeout") ++i;
  return i;
}();
static_assert(kIdleRow < std::size(kLimitRows), "no idle-timeout row");

}  // namespace appsim::limits

namespace appsim {

struct Options {
  // --listen, --fault, --idle-timeout and --limit; the password and the
  // servers are left to load from the two that follow.
  ServerConfig config;
  std::string password_file;  // empty: take APPSIM_PASSWORD
  std::string description;
  bool help = false;     // -h or --help: print help_text() and stop
  bool version = false;  // --version: print version_text() and stop
};

inline constexpr const char *kUsage =
    "usage: appsim [--listen HOST:PORT] [--password-file FILE] [--fault KIND] "
    "[--idle-timeout SECONDS] [--limit NAME=VALUE]... DESCRIPTION";

// The usage line, what each option and the description are, and the
// fault kinds: for --help, on stdout.
std::string help_text();

// "appsim VERSION" and a line end, the project's version: for --version.
std::string version_text();

// Parses argv, leaving it in its order.  On error returns false with err
// one line; usage_error tells whether the usage line should follow it.
// It runs the C library's getopt_long, whose place is kept in globals: it
// may be called again, but not from two threads at once.
bool parse_options(int argc, char **argv, Options &out, std::string &err, bool &usage_error);

// Sets the limit that "NAME=VALUE" names in out, a row of
// limits::kLimitRows, if VALUE is within the row's range.  Returns the
// row's index, or -1 with err one line.
int parse_limit(std::string_view text, Limits &out, std::string &err);

// Whether the limits keep what they must between them (budgets_fit);
// err one line when they do not.
bool check_limits(const Limits &l, std::string &err);

// Splits "HOST:PORT" or "[IPV6]:PORT", each also with the "//" in front
// that appsim prints and WSNADDR takes.
bool split_host_port(const std::string &text, std::string &host, std::string &port, std::string &err);

}  // namespace appsim
