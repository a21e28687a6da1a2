/*
 * Turns a text table of servers into Server records, all or nothing. load_description opens the
 * file, and parse_description reads the stream a character at a time, strips the comment, splits
 * the rest into fields and checks them. The first fault ends the parse with a message carrying
 * label and line number. Rows gather in a local vector that replaces the caller's only at a clean
 * end of input, so a failed parse leaves the caller's table as it was.
 */
#include "description.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "appsim_limits.h"
#include "text.h"

namespace appsim {
namespace {

// '\r' counts as blank, so lines ending in CRLF parse like any other.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The fields are views into the caller's buffer and hold only until that buffer changes.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    // After trailing blanks start equals i, and no empty field is added.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Decimal with an optional sign; from_chars alone refuses '+'.
enum class IdResult { ok, not_integer, out_of_range };

// Sets out only on ok. Leading zeros pass ("+007" gives 7); a lone sign is not_integer.
IdResult parse_srvid(std::string_view text, std::int32_t &out) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return IdResult::not_integer;
  for (char c : digits)
    if (c < '0' || c > '9') return IdResult::not_integer;
  // Accumulate as a magnitude with an early stop so that a long run of
  // digits cannot overflow the accumulator.
  constexpr std::uint64_t kLimitPos = std::numeric_limits<std::int32_t>::max();
  // The negative side reaches one further: "-2147483648" is ok, "2147483648" is out_of_range.
  constexpr std::uint64_t kLimitNeg = kLimitPos + 1;
  const std::uint64_t limit = negative ? kLimitNeg : kLimitPos;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > limit) return IdResult::out_of_range;
  }
  // Negated in 64 bits, because 2147483648 has no positive std::int32_t form.
  out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                 : static_cast<std::int32_t>(magnitude);
  return IdResult::ok;
}

}  // namespace

bool parse_description(std::istream &in, const std::string &label, std::vector<Server> &out, std::string &err) {
  static const char *const kColumns[] = {"SRVID", "SERVERNAME", "SRVGRP", "STATE", "LMID"};
  std::vector<Server> servers;
  // A server id names one server of its group: where each was first seen.
  std::map<std::pair<std::string, std::int32_t>, unsigned long> seen;
  std::string line;
  unsigned long lineno = 0;
  auto fail = [&](const std::string &what) {
    err = label + ":" + std::to_string(lineno) + ": " + what;
    return false;
  };
  // Reads a line at most kMaxLineBytes long without ever holding more, so
  // that a file without newlines cannot make us read it whole.
  for (;;) {
    line.clear();
    int ch;
    bool got_any = false;
    bool too_long = false;
    while ((ch = in.get()) != std::char_traits<char>::eof()) {
      got_any = true;
      if (ch == '\n') break;
      // Tested after the newline check, so a line of exactly kMaxLineBytes still passes.
      if (line.size() >= limits::kMaxLineBytes) {
        too_long = true;
        break;
      }
      line.push_back(static_cast<char>(ch));
    }
    // An empty line has at least its '\n'; only the end of input yields nothing. A last line
    // without a newline is still parsed.
    if (!got_any) break;
    ++lineno;
    if (too_long) return fail("line longer than " + std::to_string(limits::kMaxLineBytes) + " bytes");
    // Checked before the comment is cut off, so a NUL inside a comment is refused too.
    if (line.find('\0') != std::string::npos) return fail("line contains a NUL byte");

    std::string_view content = line;
    if (auto hash = content.find('#'); hash != std::string_view::npos) content = content.substr(0, hash);
    auto fields = split_fields(content);
    if (fields.empty()) continue;
    if (fields.size() != 5) return fail("expected 5 fields, got " + std::to_string(fields.size()));
    for (std::size_t f = 0; f < fields.size(); ++f)
      if (fields[f].size() > limits::kMaxFieldBytes)
        return fail(std::string(kColumns[f]) + " longer than " + std::to_string(limits::kMaxFieldBytes) + " bytes");
    Server s;
    switch (parse_srvid(fields[0], s.srvid)) {
      case IdResult::ok: break;
      case IdResult::not_integer: return fail("SRVID " + wire::quoted(fields[0]) + " is not an integer");
      // Unquoted, since only a sign and digits can get this far.
      case IdResult::out_of_range: return fail("SRVID " + std::string(fields[0]) + " is out of range");
    }
    if (servers.size() >= limits::kMaxServers)
      return fail("more than " + std::to_string(limits::kMaxServers) + " servers");
    // Keyed on the parsed number, so "7" and "+07" clash within a group, while different groups
    // may share an id. try_emplace keeps the earlier entry, which supplies the first line number.
    const auto [first, added] = seen.try_emplace({std::string(fields[2]), s.srvid}, lineno);
    if (!added)
      return fail("SRVID " + std::to_string(s.srvid) + " is in group " + wire::quoted(fields[2]) +
                  " twice (first on line " + std::to_string(first->second) + ")");
    s.name = fields[1];
    s.group = fields[2];
    s.state = fields[3];
    s.lmid = fields[4];
    servers.push_back(std::move(s));
  }
  // get() reports a read error as end of file too; without this check a truncated table would be
  // accepted.
  if (in.bad()) return fail("read error");
  out = std::move(servers);
  return true;
}

bool load_description(const std::string &path, std::vector<Server> &out, std::string &err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = path + ": cannot read description: " + std::strerror(errno);
    return false;
  }
  // A directory opens fine and only fails on the first read.
  std::error_code ec;
  // With ec the check does not throw; if it fails it yields false and parsing goes ahead.
  if (std::filesystem::is_directory(path, ec)) {
    err = path + ": cannot read description: " + std::strerror(EISDIR);
    return false;
  }
  return parse_description(in, path, out, err);
}

}  // namespace appsim
