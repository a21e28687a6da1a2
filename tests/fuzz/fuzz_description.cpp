// Arbitrary text as an appsim description file.  A parse never crashes;
// what it accepts is a table of servers whose fields could be written back
// as a description that parses to the same table; what it refuses carries
// "LABEL:LINE: " with a line that exists.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include "appsim_limits.h"
#include "description.h"
#include "fuzz_support.h"

namespace {

const std::string kLabel = "fuzz.txt";

bool is_word(const std::string &s) {
  return !s.empty() && s.size() <= appsim::limits::kMaxFieldBytes &&
         s.find_first_of(std::string(" \t\r\n#\0", 6)) == std::string::npos;
}

bool same(const appsim::Server &a, const appsim::Server &b) {
  return a.srvid == b.srvid && a.name == b.name && a.group == b.group && a.state == b.state && a.lmid == b.lmid;
}

void check_refusal(const std::string &err, const std::string &text) {
  FUZZ_CHECK(err.rfind(kLabel + ":", 0) == 0, "error does not start with the label: " + err);
  std::size_t i = kLabel.size() + 1, digits = 0;
  unsigned long line = 0;
  while (i < err.size() && err[i] >= '0' && err[i] <= '9' && digits < 12) line = line * 10 + (err[i++] - '0'), ++digits;
  FUZZ_CHECK(digits > 0 && err.compare(i, 2, ": ") == 0 && i + 2 < err.size(), "error has no line number: " + err);
  const auto lines = static_cast<unsigned long>(std::count(text.begin(), text.end(), '\n')) + 1;
  FUZZ_CHECK(line >= 1 && line <= lines, "error names line " + std::to_string(line) + " of " + std::to_string(lines));
  FUZZ_CHECK(fuzz::one_line(err), "error is not one printable line: " + err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  std::istringstream in(text);
  std::vector<appsim::Server> servers;
  std::string err;
  if (!appsim::parse_description(in, kLabel, servers, err)) {
    check_refusal(err, text);
    return 0;
  }
  std::string again;
  for (const appsim::Server &s : servers) {
    for (const std::string *f : {&s.name, &s.group, &s.state, &s.lmid})
      FUZZ_CHECK(is_word(*f), "an accepted field is empty, too long or holds a blank");
    again += std::to_string(s.srvid) + " " + s.name + " " + s.group + " " + s.state + " " + s.lmid + "\n";
  }
  FUZZ_CHECK(servers.size() <= appsim::limits::kMaxServers, "more servers than the limit");
  // The srvid went through int32: printing and parsing it again must agree.
  std::istringstream in2(again);
  std::vector<appsim::Server> reparsed;
  FUZZ_CHECK(appsim::parse_description(in2, kLabel, reparsed, err),
             "the accepted table written back is refused: " + err);
  FUZZ_CHECK(std::equal(servers.begin(), servers.end(), reparsed.begin(), reparsed.end(), same),
             "the accepted table written back parses differently");
  return 0;
}
