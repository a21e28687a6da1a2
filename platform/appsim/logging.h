// One-line log records on stderr.  Anything that came from a peer or a
// file goes through printable() first, so a name cannot forge log lines or
// drive the terminal.
//
// The log never makes the server wait: a record stderr does not take at
// once waits in a queue of at most limits::kLogQueueBytes, and what does
// not fit there is dropped and counted; the count goes out as a record of
// its own ("appsim: N log lines dropped: ...") as soon as the queue has
// drained.  The event loop flushes the queue when log_watch_fd() turns
// writable.
//
// Nor can a peer make the log grow without bound where stderr takes
// everything (a regular file): records pass a rate limit of two budgets
// (LogRate in log_rate.h), each a burst, then a steady rate: a joined
// client's own acts, its join, its calls and its leave (a burst of
// limits::kLogClientBurst, then kLogClientLinesPerSecond), and every
// other record under the limit, refusals and closes among them
// (kLogBurst, then kLogLinesPerSecond), so that a crowd that never joins
// cannot push the acts of those that do out of the log.  Records over a
// budget are suppressed and counted; each budget's count goes out
// ("appsim: N log lines suppressed: more than R a second of ...", naming
// what it counts) with the next record let through, at most once a
// second while the flood lasts, and at the latest at exit.
// A record is at most limits::kLogRecordBytes long.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "text.h"

namespace appsim {

// s with control characters, '"' , '\\' and non-ASCII bytes escaped as \xNN.
using wire::printable;

// s cut to at most max bytes (max >= 3), ending in "..." when cut; a cut
// never falls inside an \xNN escape of printable().
using wire::cut_printable;

// Which budget of the rate limit a record counts against: client for a
// joined client's own acts (its join, its calls, its leave), limited for
// every other record but the few a run writes once (its start, its
// stop), which are exempt.
enum class Rate { limited, client, exempt };

// Logs "appsim: " + line + "\n", whole or not at all; a line too long for
// one record is cut with cut_printable().
void log_line(std::string_view line, Rate rate = Rate::limited);

// Logs text exactly as given (a record that stands alone, such as
// "FILE:LINE: ..." for an editor, or the usage line).
void log_text(std::string_view text);

// The descriptor whose writability lets the queue go on, or -1 when
// nothing waits.
int log_watch_fd();

// Writes what stderr takes now, without waiting.
void log_flush();

// Waits at most timeout for the queue to go out: for the last records,
// at exit, when there is nothing else left to do.
void log_drain(std::chrono::milliseconds timeout);

// Records dropped since the last count went out (for tests).
std::size_t log_dropped();

}  // namespace appsim
