#include "text.h"

namespace wire {

std::string printable(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '\\' || c == '"') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string printable(std::string_view s, std::size_t max) {
  std::string out = printable(s.substr(0, max));
  if (s.size() > max) out += "...";
  return out;
}

std::string quoted(std::string_view s, std::size_t max) { return "\"" + printable(s, max) + "\""; }

std::string cut_printable(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t keep = max < 3 ? 0 : max - 3;
  // printable() writes a backslash only to begin an escape of four bytes,
  // so one among the last three kept begins an escape the cut would split.
  for (std::size_t back = 1; back <= 3 && back <= keep; ++back)
    if (s[keep - back] == '\\') {
      keep -= back;
      break;
    }
  std::string out(s.substr(0, keep));
  out.append("...", max < 3 ? max : 3);
  return out;
}

}  // namespace wire
