// The //HOST:PORT parser both ends use: what each form takes, and for
// what it refuses, the first fault of the address.
#include <gtest/gtest.h>

#include <string>

#include "address.h"

namespace {

using wire::AddressFault;
using wire::AddressForm;
// The expected result of an address that parses, under a name that reads as an outcome in the
// table. The test also branches on it to choose between comparing the parsed parts and checking
// that nothing was written.
constexpr AddressFault kTaken = AddressFault::none;

// One address and what each form makes of it. The parts are shared by both forms, so a row cannot
// expect different parts from client and listener. A row that both forms refuse stops after its
// faults, and its parts are never compared.
struct Case {
  const char *what;
  std::string text;
  AddressFault client, listener;
  std::string host = "", port = "";  // when either form takes it
  // The value of port, which itself keeps the digits as written: "//h:00080" expects "00080" there
  // and 80 here.
  unsigned port_number = 0;
};

// The 2 is for the slashes and the 5 for ":4000", which leaves 1017 letters. The parentheses
// matter, since braces would select the constructor that takes a list of characters. It stands
// before kCases because globals of one file are initialised in order, and two rows copy it.
const std::string kLongHost(wire::kMaxAddress - 2 - 5, 'h');  // "//" HOST ":4000" of 1024 bytes

// Rows with several faults pin which one is reported. "//h:033655" has an acceptable value in six
// digits, so it gives port_digits, while the 23 digits of "beyond any integer" give port_range for
// their value. Six zeros differ by form: the client refuses the value 0 first, the listener allows
// 0 and so refuses the digit count. In a new row, a \x escape must not be followed directly by a
// letter from a to f or a digit, which would become part of it.
const Case kCases[] = {
    // Hosts.
    {"host name", "//apphost:4000", kTaken, kTaken, "apphost", "4000", 4000},
    {"dotted name, '-' and '_'", "//app-1.site_2.example:4000", kTaken, kTaken, "app-1.site_2.example", "4000", 4000},
    {"IPv4", "//127.0.0.1:4000", kTaken, kTaken, "127.0.0.1", "4000", 4000},
    {"IPv6", "//[::1]:4000", kTaken, kTaken, "::1", "4000", 4000},
    {"IPv6 with a zone", "//[fe80::1%eth0]:4000", kTaken, kTaken, "fe80::1%eth0", "4000", 4000},
    {"IPv6 ending in IPv4", "//[::ffff:127.0.0.1]:4000", kTaken, kTaken, "::ffff:127.0.0.1", "4000", 4000},
    {"UTF-8 host name, left to the resolver", "//h\xc3\xa9te:4000", kTaken, kTaken, "h\xc3\xa9te", "4000", 4000},
    {"without the slashes", "apphost:4000", AddressFault::no_slashes, kTaken, "apphost", "4000", 4000},
    {"IPv6 without the slashes", "[::1]:0", AddressFault::no_slashes, kTaken, "::1", "0", 0},
    {"1024 bytes", "//" + kLongHost + ":4000", kTaken, kTaken, kLongHost, "4000", 4000},
    {"1025 bytes", "//" + kLongHost + "h:4000", AddressFault::too_long, AddressFault::too_long},
    // Missing and extra parts.
    {"empty", "", AddressFault::no_slashes, AddressFault::no_port},
    {"slashes only", "//", AddressFault::no_port, AddressFault::no_port},
    {"no port", "//apphost", AddressFault::no_port, AddressFault::no_port},
    {"empty port", "//apphost:", AddressFault::port, AddressFault::port},
    {"no host", "//:4000", AddressFault::host, AddressFault::host},
    {"a third slash", "///apphost:4000", AddressFault::host, AddressFault::host},
    {"one slash", "/apphost:4000", AddressFault::no_slashes, AddressFault::host},
    {"a path after the port", "//apphost:4000/x", AddressFault::port, AddressFault::port},
    {"a user before the host", "//admin@apphost:4000", AddressFault::host, AddressFault::host},
    {"a scheme", "tcp://apphost:4000", AddressFault::no_slashes, AddressFault::bare_ipv6},
    {"two ports", "//apphost:1:2", AddressFault::bare_ipv6, AddressFault::bare_ipv6},
    {"IPv6 outside brackets", "//::1:4000", AddressFault::bare_ipv6, AddressFault::bare_ipv6},
    {"bracket not closed", "//[::1:4000", AddressFault::brackets, AddressFault::brackets},
    {"no colon after the bracket", "//[::1]4000", AddressFault::brackets, AddressFault::brackets},
    {"nothing after the bracket", "//[::1]", AddressFault::brackets, AddressFault::brackets},
    {"empty brackets", "//[]:4000", AddressFault::host, AddressFault::host},
    {"a blank in the brackets", "//[::1 ]:4000", AddressFault::host, AddressFault::host},
    {"a name in brackets with a slash", "//[a/b]:4000", AddressFault::host, AddressFault::host},
    {"a blank in the host", "//app host:4000", AddressFault::host, AddressFault::host},
    {"a tab after the host", "//apphost\t:4000", AddressFault::host, AddressFault::host},
    {"an escape in the host", "//app\x1bhost:4000", AddressFault::host, AddressFault::host},
    {"DEL in the host", "//app\x7fhost:4000", AddressFault::host, AddressFault::host},
    {"a newline at the end", "//apphost:4000\n", AddressFault::port, AddressFault::port},
    // Ports.
    {"port 0", "//h:0", AddressFault::port_range, kTaken, "h", "0", 0},
    {"port 1", "//h:1", kTaken, kTaken, "h", "1", 1},
    {"port 65535", "//h:65535", kTaken, kTaken, "h", "65535", 65535},
    {"port 65536", "//h:65536", AddressFault::port_range, AddressFault::port_range},
    {"five nines", "//h:99999", AddressFault::port_range, AddressFault::port_range},
    {"beyond any integer", "//h:99999999999999999999999", AddressFault::port_range, AddressFault::port_range},
    {"zeros in front, 5 digits", "//h:00080", kTaken, kTaken, "h", "00080", 80},
    {"zeros in front, 6 digits", "//h:033655", AddressFault::port_digits, AddressFault::port_digits},
    {"zeros in front, 26 digits", "//h:00000000000000000000000080", AddressFault::port_digits,
     AddressFault::port_digits},
    {"zeros only, 5 of them", "//h:00000", AddressFault::port_range, kTaken, "h", "00000", 0},
    {"zeros only, 6 of them", "//h:000000", AddressFault::port_range, AddressFault::port_digits},
    {"plus sign", "//h:+80", AddressFault::port, AddressFault::port},
    {"minus sign", "//h:-80", AddressFault::port, AddressFault::port},
    {"minus zero", "//h:-0", AddressFault::port, AddressFault::port},
    {"a blank before the port", "//h: 80", AddressFault::port, AddressFault::port},
    {"a letter after the port", "//h:80x", AddressFault::port, AddressFault::port},
    {"a service name", "//h:http", AddressFault::port, AddressFault::port},
    {"hex", "//h:0x50", AddressFault::port, AddressFault::port},
    // A host fault is the one reported, whatever the port.
    {"bad host and bad port", "//:0", AddressFault::host, AddressFault::host},
};

// A fault by its name, for the failure messages.
const char *name(AddressFault f) {
  // With no default, compilers that warn about unhandled enumerators can point here when a fault
  // is added.
  switch (f) {
    case AddressFault::none: return "none";
    case AddressFault::too_long: return "too_long";
    case AddressFault::no_slashes: return "no_slashes";
    case AddressFault::brackets: return "brackets";
    case AddressFault::no_port: return "no_port";
    case AddressFault::bare_ipv6: return "bare_ipv6";
    case AddressFault::host: return "host";
    case AddressFault::port: return "port";
    case AddressFault::port_range: return "port_range";
    case AddressFault::port_digits: return "port_digits";
  }
  // Reached only by a value without a case above. The test compares names, so two different
  // unnamed faults would both be "?" and pass as equal.
  return "?";
}

TEST(Address, EachFormTakesItsAddressesAndNamesTheFirstFault) {
  for (const Case &c : kCases) {
    for (const AddressForm form : {AddressForm::client, AddressForm::listener}) {
      const bool client = form == AddressForm::client;
      SCOPED_TRACE(std::string(c.what) + (client ? ", client" : ", listener"));
      // Made anew for each form, with values no row expects. A parser that reports success but
      // leaves a part unwritten therefore fails, even for port 0, which a zeroed start would hide.
      wire::Address a{"kept", "kept", 7};
      const AddressFault want = client ? c.client : c.listener;
      EXPECT_STREQ(name(wire::parse_address(c.text, form, a)), name(want));
      // The branch follows the expected fault, not the returned one, so an address wrongly refused
      // also shows its unwritten parts as mismatches.
      if (want == kTaken) {
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.port_number, c.port_number);
      } else {
        // A refusal leaves the caller's address untouched, even when the fault is found late:
        // "//h:0" as a client has a good host and a numeric port, yet all three parts must stay.
        EXPECT_EQ(a.host, "kept");
        EXPECT_EQ(a.port, "kept");
        EXPECT_EQ(a.port_number, 7);
      }
    }
  }
}

}  // namespace
