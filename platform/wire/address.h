// An application's address as people write it, //HOST:PORT: HOST a host
// name, an IPv4 address or an IPv6 address in brackets ([::1], also with
// a %zone), PORT in decimal digits.  WSNADDR gives it to the client; appsim
// prints it once listening and takes it back in --listen.  The one parser
// of both ends, so that an address one side prints the other side takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wire {

// Where an address is read, and so what it may be.
enum class AddressForm {
  // WSNADDR: "//" in front; PORT 1..65535 in at most kMaxPortDigits digits.
  client,
  // appsim's --listen: "//" in front or not; PORT 0..65535 in at most
  // kMaxPortDigits digits, 0 for a port the system chooses.
  listener,
};

// The longest address taken, "//" included; no host name comes near it.
inline constexpr std::size_t kMaxAddress = 1024;
// The most digits a PORT has, zeros in front of it counted.
inline constexpr std::size_t kMaxPortDigits = 5;

// What is wrong with an address, checked in this order: the first that
// holds is reported.
enum class AddressFault {
  none,
  too_long,     // more than kMaxAddress bytes
  no_slashes,   // a client's address without "//" in front
  brackets,     // a '[' without "]:" after the address in it
  no_port,      // no ':' at all
  bare_ipv6,    // a ':' in a host outside brackets
  host,         // HOST empty, or with a byte no host name or address has
  port,         // PORT empty or not all decimal digits (a sign is neither)
  port_range,   // PORT's value outside the form's range
  port_digits,  // a PORT of more than kMaxPortDigits digits
};

struct Address {
  std::string host;  // without the brackets
  std::string port;  // the digits as given, zeros in front included
  std::uint16_t port_number = 0;
};

// Parses text as form allows; out is changed only when the address is
// taken (AddressFault::none).
AddressFault parse_address(std::string_view text, AddressForm form, Address &out);

}  // namespace wire
