#include "options.h"

#include <getopt.h>

#include <charconv>
#include <cstring>
#include <iterator>
#include <string_view>

#include "address.h"
#include "appsim_limits.h"
#include "logging.h"

namespace appsim {
namespace {

struct FaultName {
  const char *name;
  Fault fault;
};
constexpr FaultName kFaults[] = {
    {"svcfail", Fault::svcfail},           {"no-occurs", Fault::no_occurs}, {"negative-occurs", Fault::negative_occurs},
    {"extra-occurs", Fault::extra_occurs}, {"hangup", Fault::hangup},       {"more", Fault::more},
    {"two-occurs", Fault::two_occurs},
};

bool parse_fault(std::string_view text, Fault &out, std::string &err) {
  for (const auto &f : kFaults)
    if (text == f.name) {
      out = f.fault;
      return true;
    }
  err = "unknown fault \"" + printable(text) + "\"; known kinds:";
  for (const auto &f : kFaults) err += std::string(" ") + f.name;
  return false;
}

bool parse_decimal(std::string_view text, long lo, long hi, long &out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= lo && out <= hi;
}

}  // namespace

std::string help_text() {
  std::string kinds;
  for (const auto &f : kFaults) kinds += std::string(" ") + f.name;
  std::string limit_list;
  const Limits d;
  const std::string budgets =
      "\nunjoined-budget may be at most intake-budget: given alone, intake-budget\ngoes down to " +
      std::to_string(d.unjoined_budget) + " and unjoined-budget up to " + std::to_string(d.intake_budget) +
      "; to go further,\ngive both.\n";
  for (const auto &l : limits::kLimitRows)
    limit_list += std::string("  ") + l.name + "=" + std::to_string(l.lo) + ".." + std::to_string(l.hi) + ", default " +
                  std::to_string(l.def) + "\n      " + l.meaning + "\n";
  return std::string(kUsage) +
         "\n"
         "\n"
         "Plays a transaction-processing application for workstation clients: it\n"
         "takes their joins and answers \".TMIB\" GET T_SERVER with the servers of\n"
         "DESCRIPTION.  Once ready it prints its address, //HOST:PORT (the value\n"
         "for WSNADDR), on stdout; it logs on stderr and stops on SIGINT or SIGTERM.\n"
         "\n"
         "  --listen HOST:PORT     where to listen (default 127.0.0.1:0, a free port);\n"
         "                         also //HOST:PORT, and [IPV6]:PORT for IPv6\n"
         "  --password-file FILE   the password a join must give is FILE's first line\n"
         "                         (default: $APPSIM_PASSWORD); at most " +
         std::to_string(limits::kMaxPasswordBytes) +
         " bytes\n"
         "  --fault KIND           break the .TMIB reply on purpose, KIND one of:\n"
         "                        " +
         kinds +
         "\n"
         "  --idle-timeout SECONDS close a connection silent this long: the same as\n"
         "                         --limit idle-timeout=SECONDS\n"
         "  --limit NAME=VALUE     set one of the limits of admission listed below, for\n"
         "                         tuning and testing (see appsim(1)); one for each NAME\n"
         "  -h, --help             show this help\n"
         "  --version              show appsim's version\n"
         "\n"
         "A value may also follow its option after '=', as in --listen=HOST:PORT;\n"
         "option names are written in full, and \"--\" ends the options.  Each\n"
         "option is given once, and --limit once for each NAME.\n"
         "\n"
         "DESCRIPTION has one server a line, \"SRVID SERVERNAME SRVGRP STATE LMID\",\n"
         "separated by blanks; '#' starts a comment.  See appsim(1).\n"
         "\n"
         "The limits of admission, NAME=RANGE, their defaults and what each bounds:\n" +
         limit_list + budgets;
}

std::string version_text() { return "appsim " SRVLIST_VERSION "\n"; }

int parse_limit(std::string_view text, Limits &out, std::string &err) {
  const auto eq = text.find('=');
  const std::string_view name = text.substr(0, eq);
  for (std::size_t i = 0; i < std::size(limits::kLimitRows); ++i) {
    const limits::LimitRow &l = limits::kLimitRows[i];
    if (eq == std::string_view::npos || name != l.name) continue;
    long v = 0;
    if (!parse_decimal(text.substr(eq + 1), l.lo, l.hi, v)) {
      err = "--limit \"" + printable(text) + "\": expected " + l.name + "=" + std::to_string(l.lo) + ".." +
            std::to_string(l.hi);
      return -1;
    }
    l.set(out, v);
    return static_cast<int>(i);
  }
  err = "--limit \"" + printable(text) + "\": expected NAME=VALUE, NAME one of:";
  for (const auto &l : limits::kLimitRows) err += std::string(" ") + l.name;
  return -1;
}

namespace {

// A limit as a message shows it, NAME=VALUE, with "(the default)"
// after a value that is the default.
std::string shown(const char *name, std::size_t value, std::size_t def) {
  return std::string(name) + "=" + std::to_string(value) + (value == def ? " (the default)" : "");
}

}  // namespace

bool check_limits(const Limits &l, std::string &err) {
  const Limits d;
  if (!limits::budgets_fit(l)) {
    err = "--limit " + shown("unjoined-budget", l.unjoined_budget, d.unjoined_budget) + " is more than " +
          shown("intake-budget", l.intake_budget, d.intake_budget);
    return false;
  }
  return true;
}

bool split_host_port(const std::string &text, std::string &host, std::string &port, std::string &err) {
  wire::Address a;
  std::string expected = "expected HOST:PORT with PORT 0..65535";
  switch (wire::parse_address(text, wire::AddressForm::listener, a)) {
    case wire::AddressFault::none:
      host = a.host;
      port = a.port;
      return true;
    case wire::AddressFault::too_long:
      // Its start is enough to tell which one it was.
      err = "--listen " + wire::quoted(text, 80) + ": longer than " + std::to_string(wire::kMaxAddress) + " bytes";
      return false;
    case wire::AddressFault::brackets: expected = "expected [IPV6]:PORT"; break;
    case wire::AddressFault::no_port: expected = "expected HOST:PORT"; break;
    case wire::AddressFault::bare_ipv6: expected = "put an IPv6 address in brackets"; break;
    case wire::AddressFault::port_digits:
      expected = "expected PORT in at most " + std::to_string(wire::kMaxPortDigits) + " digits";
      break;
    case wire::AddressFault::no_slashes:  // "//" is optional here
    case wire::AddressFault::host:
    case wire::AddressFault::port:
    case wire::AddressFault::port_range: break;
  }
  err = "--listen \"" + printable(text) + "\": " + expected;
  return false;
}

namespace {

enum LongOnly { kListen = 256, kPasswordFile, kFault, kIdleTimeout, kLimit, kVersion };

constexpr option kLongOptions[] = {
    {"listen", required_argument, nullptr, kListen}, {"password-file", required_argument, nullptr, kPasswordFile},
    {"fault", required_argument, nullptr, kFault},   {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"limit", required_argument, nullptr, kLimit},   {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},     {nullptr, 0, nullptr, 0},
};

// What each option's value is called in "--fault needs KIND".
const char *value_name(int code) {
  switch (code) {
    case kListen: return "HOST:PORT";
    case kPasswordFile: return "FILE";
    case kFault: return "KIND";
    case kIdleTimeout: return "SECONDS";
    case kLimit: return "NAME=VALUE";
  }
  return "a value";
}

// --idle-timeout's place in kLongOptions.
constexpr std::size_t kIdleOption = 3;
static_assert(kLongOptions[kIdleOption].val == kIdleTimeout);

const option *long_option(int code) {
  for (const option *o = kLongOptions; o->name; ++o)
    if (o->val == code) return o;
  return nullptr;
}

// The name of the option in an argument, without its "=VALUE": a value
// never goes into a message (--password=SECRET must not reach the log).
std::string_view option_name(std::string_view arg) {
  if (arg.rfind("--", 0) == 0) return arg.substr(0, arg.find('='));
  return arg.substr(0, 2);
}

// Whether the long option in arg is o, named in full.  Names are never
// abbreviated: "--password" is no short form of --password-file (a
// password given there would be read as a file's name, and echoed in the
// error that follows), and an option added later cannot make a short
// form used in a script ambiguous.
bool names_in_full(std::string_view arg, const option &o) { return option_name(arg).substr(2) == o.name; }

}  // namespace

bool parse_options(int argc, char **argv, Options &out, std::string &err, bool &usage_error) {
  Options o;
  usage_error = false;
  int description_at = 0;  // its place in argv, once given
  bool limit_given[std::size(limits::kLimitRows)] = {};
  bool option_given[std::size(kLongOptions)] = {};
  // A value set twice, the second time by given, the first perhaps by
  // the other form of the same option (also).
  auto twice = [&](const std::string &given, const char *also) {
    err = given + " given twice";
    if (also) err += std::string(" (") + also + " sets it too)";
    return false;
  };
  auto usage = [&](const std::string &why) {
    err = why;
    usage_error = true;
    return false;
  };
  // An argument is never shown: a stray one may be a password typed by
  // mistake.  Its place is.
  auto operand = [&](int at, const char *arg) {
    if (description_at != 0)
      return usage("unexpected argument " + std::to_string(at) + " (DESCRIPTION was argument " +
                   std::to_string(description_at) + ")");
    o.description = arg;
    description_at = at;
    return true;
  };
  // getopt_long keeps its place in globals: 0 starts it afresh (its
  // own state included), so the parser can be called more than once.
  // "-" hands back the operands in place, so options may follow the
  // description and argv is never reordered, whatever POSIXLY_CORRECT
  // says; ":" reports a missing value apart from an unknown option.
  // Its messages are off: appsim words its own.
  optind = 0;
  opterr = 0;
  int next = 1;  // optind is 0 until the first call
  while (argc > 1) {
    const int at = next;
    const int c = ::getopt_long(argc, argv, "-:h", kLongOptions, nullptr);
    next = optind;
    if (c == -1) break;
    // The argument the option came in: an option is always its
    // argument's first, since the only short one, -h, ends the parse.
    // A long option is refused unless named in full (an unknown or
    // ambiguous one comes back as '?', a prefix as the option itself).
    const std::string_view arg = at < argc ? argv[at] : "";
    const option *lo = long_option(c == ':' || c == '?' ? optopt : c);
    if (c == 1) {
      if (!operand(next - 1, optarg)) return false;
      continue;
    }
    const bool long_form = arg.rfind("--", 0) == 0;
    if ((long_form && (!lo || !names_in_full(arg, *lo))) || (c == '?' && !lo))
      return usage("unknown option \"" + printable(option_name(arg)) + "\"");
    // A known option comes back as '?' only with a value it does not
    // take: --help=VALUE.
    if (c == '?') return usage("--" + std::string(lo->name) + " takes no value");
    if (c == ':') return usage("--" + std::string(lo->name) + " needs " + value_name(lo->val));
    // Each option once (the last would win unseen); --limit once for
    // each of its names.
    if (c != kLimit && c != 'h') {
      bool &seen = option_given[lo - kLongOptions];
      if (seen) {
        err = "--" + std::string(lo->name) + " given twice";
        return false;
      }
      seen = true;
    }
    const std::string v = optarg ? optarg : "";
    switch (c) {
      case 'h':
      case kVersion: {
        Options h;
        h.help = c == 'h';
        h.version = c == kVersion;
        out = std::move(h);
        return true;
      }
      case kListen:
        if (!split_host_port(v, o.config.host, o.config.port, err)) return false;
        break;
      case kPasswordFile:
        if (v.empty()) return usage("--password-file needs FILE");
        o.password_file = v;
        break;
      case kFault:
        if (!parse_fault(v, o.config.fault, err)) return false;
        break;
      case kIdleTimeout: {
        const limits::LimitRow &l = limits::kLimitRows[limits::kIdleRow];
        long secs = 0;
        if (!parse_decimal(v, l.lo, l.hi, secs)) {
          err = "--idle-timeout \"" + printable(v) + "\": expected " + std::to_string(l.lo) + ".." +
                std::to_string(l.hi) + " seconds";
          return false;
        }
        if (limit_given[limits::kIdleRow]) return twice("--idle-timeout", "--limit idle-timeout");
        limit_given[limits::kIdleRow] = true;
        l.set(o.config.limits, secs);
        break;
      }
      case kLimit: {
        const int row = parse_limit(v, o.config.limits, err);
        if (row < 0) return false;
        if (limit_given[row]) {
          const std::string given = std::string("--limit ") + limits::kLimitRows[row].name;
          return twice(given, option_given[kIdleOption] && row == static_cast<int>(limits::kIdleRow) ? "--idle-timeout"
                                                                                                     : nullptr);
        }
        limit_given[row] = true;
        break;
      }
    }
  }
  // After "--", everything is an operand, "-x" and "--listen" too.
  for (int i = next; i < argc; ++i)
    if (!operand(i, argv[i])) return false;
  if (description_at == 0) return usage("missing DESCRIPTION");
  if (!check_limits(o.config.limits, err)) return false;
  out = std::move(o);
  return true;
}

}  // namespace appsim
