// Shared by the load and fault tests: the application they describe to
// appsim, many processes started at once, and figures of a process.  The connections, one or many, are tests/support's
// client (raw_client.h, peers.h), under the names the load tests use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "proc.h"
#include "raw_client.h"
#include "wire.h"

namespace load {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the application the tests describe to appsim ------------------------

using Server = appsim_test::ServerRow;

// A handful of servers whose columns exercise the listing: a path with and
// without directories, a name of exactly the column width, negative and
// large ids.
const std::vector<Server> &servers();
// servers() as appsim's description file.
std::string description();
// What srvlist prints for servers(): five columns padded to 15, one blank
// between them, the executable from its last '/'.
std::string listing();

// ---- connections -----------------------------------------------------------

using appsim_test::Crowd;
using appsim_test::CrowdPlan;
using appsim_test::Frame;
using appsim_test::join_status;
using appsim_test::leave_frame;
using appsim_test::list_one;
using appsim_test::Peers;
using appsim_test::tmib_call_frame;
using appsim_test::tmib_servers;

// A JOIN as the load tests' user, "load", with "load" as its data; client
// is the name appsim logs for it.
inline std::vector<unsigned char> join_frame(const std::string &password, const std::string &client) {
  return appsim_test::join_frame(password, "load", client, {'l', 'o', 'a', 'd'});
}
// join_one with that JOIN.
inline bool join_one(Peers &one, const std::string &password, const std::string &client, Clock::time_point deadline,
                     std::string &why) {
  return appsim_test::join_one(one, join_frame(password, client), deadline, why);
}

// ---- many processes at once -----------------------------------------------

struct Outcome {
  int status = -1;  // exit code, or 128+signal
  std::string out, err;
};

// Starts every argv at once (env entries "NAME=value" are added to the
// current environment), then collects their output and status.  Those
// still running at the deadline are killed (status 128+9).
std::vector<Outcome> run_all(const std::vector<std::vector<std::string>> &argvs, const std::vector<std::string> &env,
                             Clock::time_point deadline);

// srvlist run `tries` times in turn against addr, as a user runs it, each
// with WSBLOCKTIME=block_seconds and killed if it outlives three of them:
// how many times `good` said its outcome was right, how long each run
// took, and the first wrong outcome in a line (its status, time and
// stderr, the lines joined by '|').
struct Listings {
  int good = 0;
  std::vector<std::chrono::milliseconds> took;
  std::string failure;
};
// before_each, when given, runs before each try (to wait for the crowd
// beside it to be whole again, say).
Listings run_srvlist(const std::string &addr, const std::string &password, int tries, int block_seconds,
                     const std::function<bool(const support::Result &)> &good,
                     const std::function<void()> &before_each = {});

// ---- process figures -------------------------------------------------------

using support::Memory;
using support::memory_of;
using support::open_fds;

using support::RealFrees;

// Raises the soft limit on open descriptors to the hard one, so that one
// test process can hold a thousand connections; returns the new soft limit.
long raise_fd_limit();

}  // namespace load
