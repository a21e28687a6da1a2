// Every limit appsim enforces, in one place, so that a reader can see at a
// glance what a peer or a description file can make it spend.
#pragma once

#include <cstddef>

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
inline constexpr std::size_t kMaxConnections = 65536;
// What a connection may cost the kernel, its buffers full (see appsim(1),
// ADMISSION), times this stays under 1 GiB.
inline constexpr std::size_t kDefaultConnections = 12288;
// The limits of admission; what each is for is in appsim(1), ADMISSION.
inline constexpr int kJoinSeconds = 5;
inline constexpr int kListenBacklog = 4096;
// Bytes read from a socket per read() call.
inline constexpr std::size_t kReadChunk = 64u << 10;
inline constexpr std::size_t kIntakeBudget = 16u << 20;
inline constexpr std::size_t kUnjoinedIntakeBudget = 4u << 20;
static_assert(kUnjoinedIntakeBudget >= wire::kMaxJoinPayload && kUnjoinedIntakeBudget <= kIntakeBudget / 2,
              "room for a JOIN, and for the frames of joined connections besides");
// The kernel's buffers of an accepted socket (it doubles each for its
// own bookkeeping).
inline constexpr int kSendBufferBytes = 16 << 10;
inline constexpr int kReceiveBufferBytes = 16 << 10;
// Events taken from one epoll_wait; the rest wait for the next round.
inline constexpr int kEventsPerWait = 256;
// Connections accepted in one round, so that a flood of them cannot keep
// a round from ending (and the stop signals from being looked at).
inline constexpr int kAcceptsPerRound = 256;
inline constexpr int kJoinGraceMs = 200;
inline constexpr int kIdleGraceMs = 1000;
inline constexpr int kShortJoinMs = 1000;
inline constexpr int kShortageReportMs = 5000;
// The accept pause (appsim(1), ADMISSION).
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

// The log's queue, rate limit and longest record (logging.h).
inline constexpr std::size_t kLogQueueBytes = 64u << 10;
inline constexpr double kLogBurst = 1000;
inline constexpr double kLogLinesPerSecond = 100;
inline constexpr std::size_t kLogRecordBytes = 1024;
// Longest wait for the last records at exit.
inline constexpr int kLogExitWaitMs = 500;
// Longest sleep of the loop while records wait and stderr cannot be
// watched for room.
inline constexpr int kLogRetryMs = 100;

}  // namespace appsim::limits

namespace appsim {

// The limits of admission a server runs with: the defaults above, or
// smaller ones for a test that shows a rule at a small scale.
struct Limits {
  std::size_t max_connections = limits::kDefaultConnections;
  int join_seconds = limits::kJoinSeconds;
  int short_join_ms = limits::kShortJoinMs;
  int join_grace_ms = limits::kJoinGraceMs;
  int idle_grace_ms = limits::kIdleGraceMs;
  std::size_t intake_budget = limits::kIntakeBudget;
  std::size_t unjoined_budget = limits::kUnjoinedIntakeBudget;
  int send_buffer = limits::kSendBufferBytes;
  int receive_buffer = limits::kReceiveBufferBytes;
};

}  // namespace appsim
