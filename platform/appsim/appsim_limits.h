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
// Seconds a connection has to complete its JOIN (or the idle time, when
// shorter): one that has not joined costs a descriptor and gives nothing,
// so it does not keep it for the idle time of a joined one.  A client
// sends its JOIN at once.
inline constexpr int kJoinSeconds = 5;
inline constexpr int kListenBacklog = 4096;
// Bytes read from a socket per read() call.
inline constexpr std::size_t kReadChunk = 64u << 10;

// Bytes that partly read frames may hold, all connections together.  A
// frame counts with its whole payload from the moment its header is
// accepted, so what it holds never runs ahead of what was counted.  Room
// for sixteen of the largest CALLs at once; who gives way when it is full
// is decided in one place, Loop::make_room_in().
inline constexpr std::size_t kIntakeBudget = 16u << 20;
// Of that budget, what frames of connections that have not joined may
// hold (JOINs, nothing larger): peers that never join cannot keep the
// large CALLs of joined ones out.
inline constexpr std::size_t kUnjoinedIntakeBudget = 4u << 20;
static_assert(kUnjoinedIntakeBudget >= wire::kMaxJoinPayload && kUnjoinedIntakeBudget <= kIntakeBudget / 2,
              "room for a JOIN, and for the frames of joined connections besides");

// Bytes of replies not yet handed to the kernel, all connections
// together: a peer that calls and never reads holds one reply (nothing
// more is read from it meanwhile), and these bound what a crowd of such
// peers holds.
inline constexpr std::size_t kReplyBudget = 32u << 20;
static_assert(kReplyBudget >= 2 * wire::kMaxPayload, "room for more than one of the largest replies");
// The send buffer of an accepted socket (the kernel doubles it for its
// own bookkeeping): the default grows to megabytes for a peer that does
// not read, and the kernel's memory is the machine's.
inline constexpr int kSendBufferBytes = 256 << 10;
// A connection whose bytes moved (of its frame in, of its reply out)
// this recently is making progress, and does not give way while one
// that is making none can.
inline constexpr int kProgressMs = 200;
// A reply is over once the peer's kernel has acknowledged all of it but
// kUnackedBytes; until then nothing more is read from that connection, so
// a peer that pipelines calls and never reads holds at most that and one
// reply in the kernel's send queue, not one reply per call (the send
// buffer, doubled, is the most either way).  A client that reads, even
// one that pipelines small calls, never waits for it.  epoll does not
// report an emptied send queue: the connections waiting for theirs are
// looked at every kDrainCheckMs, one ioctl each (1,000 of them take about
// 0.3 ms a time, under 2% of a core).
inline constexpr int kUnackedBytes = 16 << 10;
inline constexpr int kDrainCheckMs = 20;

// Events taken from one epoll_wait; the rest wait for the next round.
inline constexpr int kEventsPerWait = 256;
// Connections accepted in one round, so that a flood of them cannot keep
// a round from ending (and the stop signals from being looked at).
inline constexpr int kAcceptsPerRound = 256;
// When there is no room for a newcomer (accept() fails for want of
// descriptors, or the connections are at their cap), each one waiting is
// taken all the same, what it has sent is read at once, and one
// connection is closed to make room (Loop::make_room()).  One that has
// not joined is closed first once it has been open this long: a client's
// JOIN, sent at once, is there by then.
inline constexpr int kJoinGraceMs = 200;
// A joined connection gives way to a newcomer only once it has sent
// nothing for this long, so that a client between its JOIN and its first
// CALL is not taken for an idle one.
inline constexpr int kIdleGraceMs = 1000;
// While there is no room for newcomers the time to join is cut to this,
// so that connections that never join make room sooner.
inline constexpr int kShortJoinMs = 1000;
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

namespace appsim {

// The limits of admission a server runs with: the defaults above, or
// smaller ones for a test that shows a rule at a small scale.
struct Limits {
  std::size_t max_connections = limits::kMaxConnections;
  int join_seconds = limits::kJoinSeconds;
  int short_join_ms = limits::kShortJoinMs;
  int join_grace_ms = limits::kJoinGraceMs;
  int idle_grace_ms = limits::kIdleGraceMs;
  int progress_ms = limits::kProgressMs;
  int unacked_bytes = limits::kUnackedBytes;
  int drain_check_ms = limits::kDrainCheckMs;
  std::size_t intake_budget = limits::kIntakeBudget;
  std::size_t unjoined_budget = limits::kUnjoinedIntakeBudget;
  std::size_t reply_budget = limits::kReplyBudget;
  int send_buffer = limits::kSendBufferBytes;
};

}  // namespace appsim
