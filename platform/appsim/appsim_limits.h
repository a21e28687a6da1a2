// Every limit appsim enforces, in one place, so that a reader can see at a
// glance what a peer or a description file can make it spend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "wire.h"

namespace appsim::limits {

// Description file.  Field and line caps sit well above the platform's own
// name lengths so that tests can feed the tool names longer than it expects.
inline constexpr std::size_t kMaxLineBytes = 4096;
inline constexpr std::size_t kMaxFieldBytes = 1023;
inline constexpr std::size_t kMaxServers = 100000;

// Connections.
inline constexpr int kListenBacklog = 4096;
// Bytes read from a socket per read() call.
inline constexpr std::size_t kReadChunk = 64u << 10;

// Events taken from one epoll_wait; the rest wait for the next round.
inline constexpr int kEventsPerWait = 256;
// Connections accepted in one round, so that a flood of them cannot keep
// a round from ending (and the stop signals from being looked at).
inline constexpr int kAcceptsPerRound = 256;
// The accept pause, and how often a shortage's counts are logged
// (appsim(1), ADMISSION).
inline constexpr int kAcceptPauseMs = 500;
inline constexpr int kShortageReportMs = 5000;
// Longest sleep of the loop when no connection's deadline is nearer.
inline constexpr int kMaxWaitMs = 60000;

// ".TMIB" requests: the longest TA_OPERATION / TA_CLASS looked at (any
// longer value is unsupported anyway).
inline constexpr int kMaxRequestValue = 64;
// Times a reply buffer is doubled when the size estimate fell short.
inline constexpr int kMaxBufferGrowths = 8;

// Password: a join carries at most this much, so a longer one could never
// be matched.
inline constexpr std::size_t kMaxPasswordBytes = wire::kMaxName;

// The log's queue, rate limits and longest record (logging.h).
inline constexpr std::size_t kLogQueueBytes = 64u << 10;
inline constexpr std::int64_t kLogBurst = 1000;
inline constexpr std::int64_t kLogLinesPerSecond = 100;
// A joined client's own acts have a budget of their own so that a crowd
// without the password cannot push them out of the log; only password
// holders can spend it, and a run of a client logs a handful of lines,
// so half the other budget keeps every act of dozens of runs a second
// while the log as a whole grows by half, not double, under a flood.
inline constexpr std::int64_t kLogClientBurst = 500;
inline constexpr std::int64_t kLogClientLinesPerSecond = 50;
inline constexpr std::size_t kLogRecordBytes = 1024;
// Longest wait for the last records at exit.
inline constexpr int kLogExitWaitMs = 500;
// Longest sleep of the loop while records wait and stderr cannot be
// watched for room.
inline constexpr int kLogRetryMs = 100;

// The limits of admission, a row each, and nowhere else: the member of
// Limits the row sets, its type, its name for --limit, its default, its
// range, and what it bounds (the help's words).  struct Limits, and
// the parsing of --limit and the help's list (options.h), are made from
// these rows, so that adding or removing a limit is adding or removing
// its row.  How they work together: appsim(1), ADMISSION.
inline constexpr long kKiB = 1L << 10, kMiB = 1L << 20, kGiB = 1L << 30;
inline constexpr long kDaySeconds = 86400, kDayMs = 1000L * kDaySeconds;
// clang-format off
#define APPSIM_ADMISSION_LIMITS(ROW)                                                               \
  ROW(max_connections, std::size_t, "connections", 12288, 1, 65536,                                \
      "connections open at once")                                                                  \
  ROW(idle_seconds, int, "idle-timeout", 30, 1, kDaySeconds,                                        \
      "seconds a connection may send no frame before it is closed")                                \
  ROW(join_seconds, int, "join-seconds", 5, 1, kDaySeconds,                                        \
      "seconds a connection has from its accept to join")                                          \
  ROW(short_join_ms, int, "short-join-ms", 1000, 1, kDayMs,                                        \
      "ms to join instead while there is no room for newcomers")                                   \
  ROW(join_grace_ms, int, "join-grace-ms", 200, 0, kDayMs,                                         \
      "ms a connection that has not joined is spared for a newcomer")                              \
  ROW(idle_grace_ms, int, "idle-grace-ms", 1000, 0, kDayMs,                                        \
      "ms a joined connection sends nothing before it gives way")                                  \
  ROW(intake_budget, std::size_t, "intake-budget", 16 * kMiB, wire::kMaxPayload, 64 * kGiB,        \
      "bytes of the frames being read, all connections together")                                  \
  ROW(unjoined_budget, std::size_t, "unjoined-budget", 4 * kMiB, wire::kMaxJoinPayload, 64 * kGiB, \
      "of those, what connections that have not joined may hold")                                  \
  ROW(send_buffer, int, "send-buffer", 16 * kKiB, 4096, 256 * kMiB,                                \
      "bytes of the kernel's send buffer of each connection (it doubles them)")                    \
  ROW(receive_buffer, int, "receive-buffer", 16 * kKiB, 4096, 256 * kMiB,                          \
      "bytes of the kernel's receive buffer of each connection (it doubles them)")
// clang-format on

// The limits a server runs with: the rows' defaults, or smaller ones for
// a test that shows a rule at a small scale.
struct Limits {
#define APPSIM_LIMIT_MEMBER(member, type, name, def, lo, hi, meaning) type member = def;
  APPSIM_ADMISSION_LIMITS(APPSIM_LIMIT_MEMBER)
#undef APPSIM_LIMIT_MEMBER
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

// Between the two budgets.  The unjoined budget is a share of the intake
// budget, so what a user gives needs it no larger than the whole (equal
// is taken): check_limits() (options.h) refuses values that fail this.
// The defaults keep the share at most half: connections that have not
// joined need no password, so a crowd of them can fill their share, and
// joined clients' frames then still have the other half.
constexpr bool budgets_fit(const Limits &l) { return l.unjoined_budget <= l.intake_budget; }
static_assert(2 * Limits{}.unjoined_budget <= Limits{}.intake_budget, "the defaults keep half for joined clients");

}  // namespace appsim::limits

namespace appsim {

using limits::Limits;

}  // namespace appsim
