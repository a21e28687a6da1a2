// attack_peers - the peers of bench/appsim_attack: the frames of
// doc/protocol.md written byte by byte, one client that speaks them over a
// socket of its own, and a crowd of connections that come back as soon as
// appsim closes them.  Written from doc/protocol.md and doc/fml32.md, so
// that the figures do not rest on the code they measure; of that code
// they take only the frame's constants (wire.h), which they cannot get
// wrong without appsim refusing every frame.  Every wait takes a
// deadline; every address is 127.0.0.1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace attack {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// The header's size, and the largest payloads of a JOIN and of any frame.
using wire::kHeaderSize;
using wire::kMaxJoinPayload;
using wire::kMaxPayload;

Bytes operator+(Bytes a, const Bytes &b);
// `b` n times over.
Bytes repeat(const Bytes &b, std::size_t n);

// A frame header: magic, version, the type, the payload's length.
Bytes header(wire::Type type, std::uint32_t length);
// A header no client sends: its magic is wrong.
Bytes bad_header();
// A JOIN as user "attack" and the given client name, no group, no data.
Bytes join_frame(const std::string &password, const std::string &client);
// A CALL of ".TMIB" asking for GET T_SERVER.
Bytes tmib_call_frame();

struct Frame {
  unsigned type = 0;
  Bytes payload;
};

// "" when f is a JOIN_REPLY of status 0, else what it is.
std::string check_joined(const Frame &f);
// "" when f is a successful REPLY whose FML32 buffer lists `servers`
// servers (TA_OCCURS, and as many TA_SRVID), else what is wrong.
std::string check_listing(const Frame &f, long servers);

// One connection to 127.0.0.1:port, non-blocking underneath.
class Client {
 public:
  // Connects (by the deadline); failed() says why it could not.
  Client(std::uint16_t port, Clock::time_point deadline);
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  ~Client();
  const std::string &failed() const { return why_; }
  // All of b, or false with failed() set.
  bool send(const Bytes &b, Clock::time_point deadline);
  // The next frame, or nothing with failed() set.
  std::optional<Frame> read(Clock::time_point deadline);

 private:
  bool wait(short events, Clock::time_point deadline);
  int fd_ = -1;
  std::string why_;
};

// A client whose JOIN comes `delay` after its connect, then one .TMIB call:
// "" when it was served `servers` servers by the deadline, else why not.
std::string late_client(std::uint16_t port, const std::string &password, std::chrono::milliseconds delay, long servers,
                        Clock::time_point deadline);

// n connections to 127.0.0.1:port from a thread of their own.  Each sends
// `hello` once connected (nothing when empty), reads and drops what comes
// when `reads` is set and reads nothing otherwise, and is opened again at
// once when appsim closes it.  rcvbuf and sndbuf, when not 0, are each
// socket's SO_RCVBUF and SO_SNDBUF.  The crowd stops when destroyed, or
// after for_at_most.
struct CrowdPlan {
  std::size_t n = 0;
  Bytes hello;
  bool reads = true;
  int rcvbuf = 0, sndbuf = 0;
  std::chrono::seconds for_at_most{600};
};

class Crowd {
 public:
  Crowd(std::uint16_t port, CrowdPlan plan);
  Crowd(const Crowd &) = delete;
  Crowd &operator=(const Crowd &) = delete;
  ~Crowd();
  // Connections appsim closed so far, each opened again since.
  long reopened() const { return reopened_; }
  // Connections open now whose hello has gone out in full.
  long greeted() const { return greeted_; }
  // Waits (at most `limit`) until every connection is greeted.
  bool wait_greeted(std::chrono::milliseconds limit) const;

 private:
  void run(std::uint16_t port);
  CrowdPlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::atomic<long> greeted_{0};
  std::thread thread_;
};

}  // namespace attack
