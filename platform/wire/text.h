// Text from outside (a peer's bytes, the environment, the command line, a
// file) made safe to show on one line: in a log record of appsim's, in an
// error detail of the client's.  Both ends escape the same way, so that a
// name shows the same in the client's message and in appsim's log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wire {

// s with control characters, non-ASCII bytes, '\\' and '"' shown as \xNN
// (one byte for four), everything else as it is.
std::string printable(std::string_view s);

// printable() of s's first max bytes, with "..." after when s is longer:
// at most max bytes of a value are shown, however many it has.
std::string printable(std::string_view s, std::size_t max);

// printable(s, max) in double quotes: a value named in a message.
std::string quoted(std::string_view s, std::size_t max = std::string_view::npos);

// Text that is printable() already, or made of such pieces, cut to at most
// max bytes (max >= 3), ending in "..." when cut; a cut never falls inside
// an \xNN escape.  For a whole line with a bound of its own.
std::string cut_printable(std::string_view s, std::size_t max);

}  // namespace wire
