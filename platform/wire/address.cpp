#include "address.h"

namespace wire {
namespace {

// An IPv6 address's hex digits, its colons and dots (an IPv4 address at
// its end) and a %zone, which names an interface.
constexpr std::string_view kIpv6Bytes = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:.%_-";

// A byte no host name and no IPv4 address holds: blanks and control
// characters, and those of a URL around a host ("user@host/path", "[").
bool foreign_to_a_host(unsigned char c) {
  return c <= 0x20 || c == 0x7f || std::string_view("/[]@").find(c) != std::string_view::npos;
}

}  // namespace

AddressFault parse_address(std::string_view text, AddressForm form, Address &out) {
  if (text.size() > kMaxAddress) return AddressFault::too_long;
  std::string_view t = text;
  if (t.substr(0, 2) == "//")
    t.remove_prefix(2);
  else if (form == AddressForm::client)
    return AddressFault::no_slashes;

  std::string_view host, port;
  bool bracketed = false;
  if (!t.empty() && t[0] == '[') {
    const auto close = t.find(']');
    if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ':') return AddressFault::brackets;
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
    bracketed = true;
  } else {
    const auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return AddressFault::no_port;
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return AddressFault::bare_ipv6;
  }

  if (host.empty()) return AddressFault::host;
  for (const unsigned char c : host)
    if (bracketed ? kIpv6Bytes.find(static_cast<char>(c)) == std::string_view::npos : foreign_to_a_host(c))
      return AddressFault::host;

  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return AddressFault::port;
  // The value's own digits, so that a long run of them cannot overflow.
  const auto first = port.find_first_not_of('0');
  const std::string_view value = first == std::string_view::npos ? std::string_view() : port.substr(first);
  unsigned long number = 0;
  if (value.size() > kMaxPortDigits) return AddressFault::port_range;
  for (const char c : value) number = number * 10 + static_cast<unsigned long>(c - '0');
  const unsigned long lowest = form == AddressForm::client ? 1 : 0;
  if (number < lowest || number > 65535) return AddressFault::port_range;
  // Counted as the client counts them, zeros in front included, so that
  // what appsim takes in --listen is what it prints and WSNADDR takes.
  if (port.size() > kMaxPortDigits) return AddressFault::port_digits;

  out.host = std::string(host);
  out.port = std::string(port);
  out.port_number = static_cast<std::uint16_t>(number);
  return AddressFault::none;
}

}  // namespace wire
