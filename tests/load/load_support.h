// Shared by the load and fault tests: many wire-protocol connections driven
// at once from one thread, many processes started at once, and readers of
// the kernel's socket figures.  Every wait takes a deadline, so that a peer
// that stops answering fails a test instead of hanging it.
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

#include "proc.h"
#include "wire.h"

namespace load {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the application the tests describe to appsim ------------------------

struct Server {
  long srvid;
  std::string name, group, state, lmid;
  bool operator==(const Server &) const = default;
};

// A handful of servers whose columns exercise the listing: a path with and
// without directories, a name of exactly the column width, negative and
// large ids.
const std::vector<Server> &servers();
// servers() as appsim's description file.
std::string description();
// What srvlist prints for servers(): five columns padded to 15, one blank
// between them, the executable from its last '/'.
std::string listing();

// A description of `servers` servers whose four text fields are each
// `width` bytes long (the path with its directories): a .TMIB reply of
// about servers * 4 * width bytes, which srvlist lists with the fields
// cut to its columns (and warns of that).  width is at most the
// description's 1023 bytes a field.
std::string wide_fields(int servers, std::size_t width);

// ---- many connections at once ---------------------------------------------

struct Frame {
  wire::Header header;
  std::vector<unsigned char> payload;
};

// N non-blocking connections to one address, driven together by epoll.
// Each step hands every connection its bytes and returns once every
// connection has what the step waits for, or the deadline has passed.
class Peers {
 public:
  // Connects n sockets to addr ("//127.0.0.1:PORT"); the connections are
  // complete when this returns.  Throws std::runtime_error when one fails.
  Peers(const std::string &addr, std::size_t n, Clock::time_point deadline);
  Peers(const Peers &) = delete;
  Peers &operator=(const Peers &) = delete;
  ~Peers();

  std::size_t size() const { return conns_.size(); }

  // Sends bytes[i] on connection i (all of it, or the peer has gone).
  // Returns how many connections could not be written in full.
  std::size_t send(const std::vector<std::vector<unsigned char>> &bytes, Clock::time_point deadline);
  // The same bytes on every connection.
  std::size_t send_all(const std::vector<unsigned char> &bytes, Clock::time_point deadline);
  // Reads the next frame of every connection; a connection that closes,
  // sends a bad header or is still short of a frame at the deadline gets
  // nothing.
  std::vector<std::optional<Frame>> read_frames(Clock::time_point deadline);
  // Waits until the peer has taken in everything sent on every connection
  // (or dropped it by closing); false when bytes still wait at the deadline.
  bool wait_taken(Clock::time_point deadline);
  // True for each connection the peer closed by the deadline; whatever it
  // sent first is discarded.
  std::vector<bool> wait_closed(Clock::time_point deadline);

 private:
  struct Conn {
    int fd = -1;
    std::vector<unsigned char> in;
  };
  // Sends bytes(i) on connection i; what send() and send_all() share.
  std::size_t send_each(const std::function<const std::vector<unsigned char> &(std::size_t)> &bytes,
                        Clock::time_point deadline);
  // What epoll watches on connection i (0: nothing but hang-ups).
  void watch(std::size_t i, std::uint32_t events);
  // Waits for events on the connections marked in waiting and hands each
  // ready one to ready(), until ready() has said true for each of them or
  // the deadline passes.
  void drive(Clock::time_point deadline, const std::vector<bool> &waiting,
             const std::function<bool(std::size_t)> &ready);
  std::vector<Conn> conns_;
  int epfd_ = -1;
};

// Connections that come back: n sockets to one address, run from a thread
// of their own.  Each sends `hello` once connected (nothing when empty),
// then `every` once each `period` (never when the period is zero; the
// first ones spread over the period), reads
// and drops what the peer sends when `reads` is set and reads nothing
// otherwise, and is reopened `reopen_after` the peer closed it (at once
// when that is zero).  The crowd stops when it is destroyed, or after
// `for_at_most` whatever happens.
struct CrowdPlan {
  std::size_t n = 0;
  std::vector<unsigned char> hello;
  std::vector<unsigned char> every;
  std::chrono::milliseconds period{0};
  bool reads = false;
  std::chrono::seconds for_at_most{120};
  std::chrono::milliseconds reopen_after{0};
};

class Crowd {
 public:
  // addr is "//127.0.0.1:PORT"; throws std::runtime_error on any other.
  Crowd(const std::string &addr, CrowdPlan plan);
  Crowd(const Crowd &) = delete;
  Crowd &operator=(const Crowd &) = delete;
  ~Crowd();

  // Connections the peer closed so far, each reopened or about to be.
  long reopened() const { return reopened_; }
  // Connections whose hello has gone out in full, open now.
  long greeted() const { return greeted_; }

 private:
  void run(std::uint16_t port);
  CrowdPlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::atomic<long> greeted_{0};
  std::thread thread_;
};

// The frames the tests send.
std::vector<unsigned char> join_frame(const std::string &password, const std::string &client);
std::vector<unsigned char> tmib_call_frame();
std::vector<unsigned char> leave_frame();

// A JOIN_REPLY frame's status, or a one-line reason it is not one.
std::optional<std::int32_t> join_status(const Frame &f, std::string &why);
// The servers of a ".TMIB" REPLY frame, in order, checked with
// fml32::check and decoded; nothing, with a one-line reason, when the frame is not a
// successful reply, TA_OCCURS is missing or does not match the rows, or a
// row lacks a field.
std::optional<std::vector<Server>> tmib_servers(const Frame &f, std::string &why);

// On the first connection of `one`: a JOIN as `client`; true when its
// JOIN_REPLY says joined, false with a one-line reason otherwise (none
// by the deadline included).
bool join_one(Peers &one, const std::string &password, const std::string &client, Clock::time_point deadline,
              std::string &why);
// Then a ".TMIB" call on it: the servers of the reply, as tmib_servers.
std::optional<std::vector<Server>> list_one(Peers &one, Clock::time_point deadline, std::string &why);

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
// took and whether it was right, and the first wrong outcome in a line
// (its status, time and stderr, the lines joined by '|').
struct Listings {
  int good = 0;
  std::vector<std::chrono::milliseconds> took;
  std::vector<bool> ok;  // of each run
  std::string failure;
  // The longest run, and the median.
  std::chrono::milliseconds longest() const;
  std::chrono::milliseconds median() const;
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

// Kernel memory of all TCP sockets, in KiB ("mem", in pages, of
// /proc/net/sockstat); -1 when it cannot be read.  The machine's, so only
// reported.
long tcp_kernel_kib();

// The queues of the established IPv4 sockets on one side of a port, from
// /proc/net/tcp as ss shows them: Send-Q (bytes not yet acknowledged by
// the peer) and Recv-Q (bytes not yet read).  local: the sockets whose own
// port it is (a server's); otherwise those connected to it (its peers').
struct Queues {
  long sockets = 0;
  long long send_q = 0, recv_q = 0;
  long max_send_q = 0;
};
Queues tcp_queues(std::uint16_t port, bool local);
// The port of "//127.0.0.1:PORT".
std::uint16_t port_of(const std::string &addr);

using support::RealFrees;

// Raises the soft limit on open descriptors to the hard one, so that one
// test process can hold a thousand connections; returns the new soft limit.
long raise_fd_limit();

}  // namespace load
