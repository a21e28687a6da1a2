// Every limit appsim enforces, in one place, so that a reader can see at a
// glance what a peer or a description file can make it spend.
#pragma once

#include <cstddef>
#include <limits>

#include "wire.h"

namespace appsim::limits {

// Description file.  Field and line caps sit well above the platform's own
// name lengths so that tests can feed the tool names longer than it expects.
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxFieldBytes = 1023;
inline constexpr std::size_t kMaxServers = 100000;

// Connections.
inline constexpr int kDefaultIdleSeconds = 30;
inline constexpr int kMaxIdleSeconds = 86400;
inline constexpr int kListenBacklog = 4096;
// Bytes read from a socket per read() call.
inline constexpr std::size_t kReadChunk = 64u << 10;

// Events taken from one epoll_wait; the rest wait for the next round.
inline constexpr int kEventsPerWait = 256;
// Connections accepted in one round, so that a flood of them cannot keep
// a round from ending (and the stop signals from being looked at).
inline constexpr int kAcceptsPerRound = 256;
// When accept() fails and no descriptor can be freed to take the peer
// (or the failure is not for want of descriptors), the listener is left
// unwatched this long, or until a connection closes, instead of being
// reported readable again on every round.
inline constexpr int kAcceptPauseMs = 500;
// Longest sleep of the loop when no connection's deadline is nearer.
inline constexpr int kMaxWaitMs = 60000;

// ".TMIB" requests: the longest TA_OPERATION / TA_CLASS looked at (any
// longer value is unsupported anyway).
inline constexpr int kMaxRequestValue = 64;
// Times a reply buffer is doubled when the size estimate fell short.
inline constexpr int kMaxBufferGrowths = 8;

// Room left for the FML32 bytes of a REPLY once its other fields (status,
// text, buffer type, buffer length) are in: a table that needs more is
// refused rather than sent as a frame the client would reject.
inline constexpr std::size_t kMaxReplyBuffer = wire::kMaxPayload - (4 + 2 + wire::kMaxText + 2 + 5 + 4);

// Password: a join carries at most this much, so a longer one could never
// be matched.
inline constexpr std::size_t kMaxPasswordBytes = wire::kMaxName;

// Log records waiting for stderr to take them; beyond this they are
// dropped and counted.
inline constexpr std::size_t kLogQueueBytes = 64u << 10;
// Records let through the rate limit: a burst, then a steady rate, so
// that a peer repeating what gets logged (connecting and closing, calling
// an unknown service) cannot fill a disk behind a stderr that takes all.
// Records past the limit are suppressed and counted.  The start, the stop
// and the counts themselves are outside the limit.
inline constexpr double kLogBurst = 1000;
inline constexpr double kLogLinesPerSecond = 100;
// Longest record, "appsim: " and newline included: a longer one is cut
// and ends in "...".
inline constexpr std::size_t kLogRecordBytes = 1024;
// Longest wait for the last records at exit.
inline constexpr int kLogExitWaitMs = 500;
// Longest sleep of the loop while records wait and stderr cannot be
// watched for room.
inline constexpr int kLogRetryMs = 100;

}  // namespace appsim::limits

namespace appsim::limits {

// The limits of admission, a row each, and nowhere else: the member of
// Limits the row sets, its type, its name for --limit, its default, its
// range, and what it bounds (the help's words).  struct Limits, the
// parsing of --limit and the help's list are made from these rows, so
// that adding or removing a limit is adding or removing its row.  How
// they work together: appsim(1), ADMISSION.
inline constexpr long kKiB = 1L << 10, kMiB = 1L << 20, kGiB = 1L << 30;
inline constexpr long kDayMs = 1000L * kMaxIdleSeconds;
// clang-format off
#define APPSIM_ADMISSION_LIMITS(ROW)                                                               \
  ROW(max_connections, std::size_t, "connections", 65536, 1, 65536,                                \
      "connections open at once")                                                                  \
  ROW(join_seconds, int, "join-seconds", 5, 1, kMaxIdleSeconds,                                    \
      "seconds a connection has from its accept to join")                                          \
  ROW(short_join_ms, int, "short-join-ms", 1000, 1, kDayMs,                                        \
      "ms to join instead while there is no room for newcomers")                                   \
  ROW(join_grace_ms, int, "join-grace-ms", 200, 0, kDayMs,                                         \
      "ms a connection that has not joined is spared for a newcomer")                              \
  ROW(idle_grace_ms, int, "idle-grace-ms", 1000, 0, kDayMs,                                        \
      "ms a joined connection sends nothing before it gives way")                                  \
  ROW(progress_ms, int, "progress-ms", 200, 0, kDayMs,                                             \
      "a connection whose bytes moved within this many ms is making progress")                        \
  ROW(intake_budget, std::size_t, "intake-budget", 16 * kMiB, wire::kMaxPayload, 64 * kGiB,        \
      "bytes of the frames being read, all connections together")                                  \
  ROW(unjoined_budget, std::size_t, "unjoined-budget", 4 * kMiB, wire::kMaxJoinPayload, 64 * kGiB, \
      "of those, what connections that have not joined may hold")                                  \
  ROW(reply_budget, std::size_t, "reply-budget", 32 * kMiB, 1, 64 * kGiB,                          \
      "bytes of replies not yet handed to the kernel, all connections together")                   \
  ROW(send_buffer, int, "send-buffer", 256 * kKiB, 4096, 256 * kMiB,                               \
      "bytes of the kernel's send buffer of each connection (it doubles them)")                    \
  ROW(unacked_bytes, int, "unacked-bytes", 16 * kKiB, 0, 256 * kMiB,                               \
      "bytes a reply may have unacknowledged and be over")                                         \
  ROW(drain_check_ms, int, "drain-check-ms", 20, 1, 1000,                                          \
      "ms between looks at the replies waiting for that")
// clang-format on

// The limits a server runs with: the rows' defaults, or smaller ones for
// a test that shows a rule at a small scale.
struct Limits {
#define APPSIM_LIMIT_MEMBER(member, type, name, def, lo, hi, meaning) type member = def;
  APPSIM_ADMISSION_LIMITS(APPSIM_LIMIT_MEMBER)
#undef APPSIM_LIMIT_MEMBER
};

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

// Whether a row is sound: its default within its range, its range
// within what its member can hold.
template <class T> constexpr bool row_fits(long def, long lo, long hi) {
  return 0 <= lo && lo <= def && def <= hi &&
         static_cast<unsigned long>(hi) <= static_cast<unsigned long>(std::numeric_limits<T>::max());
}
#define APPSIM_LIMIT_CHECK(member, type, name, def, lo, hi, meaning) \
  static_assert(row_fits<type>(def, lo, hi), name ": default out of its range, or a range its member cannot hold");
APPSIM_ADMISSION_LIMITS(APPSIM_LIMIT_CHECK)
#undef APPSIM_LIMIT_CHECK

// What the defaults must keep between them; the values --limit gives are
// checked by check_limits() (options.h).
static_assert(Limits{}.unjoined_budget <= Limits{}.intake_budget / 2,
              "room for the frames of joined connections beside those of the others");
static_assert(Limits{}.reply_budget >= 2 * wire::kMaxPayload, "room for more than one of the largest replies");

}  // namespace appsim::limits

namespace appsim {

using limits::Limits;

}  // namespace appsim
