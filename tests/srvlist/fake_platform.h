// A recording fake of the platform's client library (typed buffers, join,
// call, leave), for running srvlist's own routines inside a test.  FML32 is
// the real library: the fake only decides what the service answers.
#pragma once

#include <fml32.h>

#include <functional>
#include <string>
#include <vector>

namespace fake {

// Every platform call the tool made, in order ("tpinit", "tpterm", ...).
extern std::vector<std::string> calls;

// The join record as tpinit received it: the 136-byte fixed part and
// datalen bytes of data.
extern std::vector<unsigned char> join_record;

// The request as tpcall received it.
extern std::string req_operation, req_class;
extern long req_used;  // Fused32 of the request

// Byte that fills a fresh "TPINIT" buffer, so that untouched bytes show.
constexpr unsigned char FILL = 0xA5;

// Failures to inject (0: none); the value is the tperrno to set.
extern int fail_tpinit_alloc, fail_fml32_alloc, fail_tpinit;

// What .TMIB does: fills the reply and returns 0, or returns the tperrno
// of a failed call.
extern std::function<int(FBFR32 *reply)> service;

// Back to a clean state: no calls, no failures, a service listing nothing.
void reset();

// Print calls, one per line prefixed "fake: ", to stderr when the process
// exits, so that a death test can see what was released before exit.
void dump_calls_at_exit();

}  // namespace fake
