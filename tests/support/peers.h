// Many wire-protocol connections at once, driven from one thread: Peers
// steps N connections together (connect, send, read a frame each, wait
// for their end), a Crowd keeps silent connections coming back from a
// thread of its own.  Every wait takes a deadline, so that a peer that stops
// answering fails a test instead of hanging it.  The frames themselves
// are raw_client.h's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"

namespace appsim_test {

using Clock = std::chrono::steady_clock;

// N non-blocking connections to one address, driven together by epoll.
// Each step hands every connection its bytes and returns once every
// connection has what the step waits for, or the deadline has passed.
class Peers {
 public:
  // Connects n sockets to addr ("//HOST:PORT", HOST numeric); the
  // connections are complete when this returns.  Throws
  // std::runtime_error when one fails.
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

// On the first connection of `one`: a JOIN (join_frame's); true when its
// JOIN_REPLY says joined, false with a one-line reason otherwise (none
// by the deadline included).
bool join_one(Peers &one, const std::vector<unsigned char> &join, Clock::time_point deadline, std::string &why);
// Then a ".TMIB" call on it: the servers of the reply, as tmib_servers.
std::optional<std::vector<ServerRow>> list_one(Peers &one, Clock::time_point deadline, std::string &why);

// Connections that come back: n sockets to one address, run from a thread
// of their own, that connect, send nothing and read nothing, and are
// reopened `reopen_after` the peer closed them (at once when that is
// zero).  The crowd stops when it is destroyed, or after `for_at_most`
// whatever happens.
struct CrowdPlan {
  std::size_t n = 0;
  std::chrono::seconds for_at_most{120};
  std::chrono::milliseconds reopen_after{0};
};

class Crowd {
 public:
  // addr is "//HOST:PORT", HOST numeric; throws std::runtime_error on any
  // other.
  Crowd(const std::string &addr, CrowdPlan plan);
  Crowd(const Crowd &) = delete;
  Crowd &operator=(const Crowd &) = delete;
  ~Crowd();

  // Connections the peer closed so far, each reopened or about to be.
  long reopened() const { return reopened_; }

 private:
  void run(SocketAddress to);
  CrowdPlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

}  // namespace appsim_test
