// A client that speaks the wire protocol over a plain socket, frame by
// frame, so tests can send appsim both good frames and arbitrary bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire.h"

namespace appsim_test {

using namespace std::chrono_literals;

struct Frame {
  wire::Header header;
  std::vector<unsigned char> payload;
};

class RawClient {
 public:
  // addr is "//HOST:PORT" or "//[IPV6]:PORT"; throws when it cannot connect.
  explicit RawClient(const std::string &addr);
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  ~RawClient();

  // False when the peer has gone (the bytes may not all be sent).
  bool send_bytes(const std::vector<unsigned char> &bytes);
  // The next frame, or nothing when the peer closed, sent a bad header,
  // or said nothing within timeout.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 10s);
  // True when the peer closes the connection within timeout; whatever
  // it sends first is discarded.
  bool closed_by_peer(std::chrono::milliseconds timeout = 10s);

  // JOIN and its JOIN_REPLY (nothing when the connection was closed).
  std::optional<wire::JoinReply> join(const std::string &password, const std::string &user = "admin",
                                      const std::string &client = "appsim_test",
                                      const std::vector<unsigned char> &data = {});
  std::optional<wire::Reply> call(const wire::Call &call);

  int fd() const { return fd_; }

 private:
  // Sends frame and decodes the one frame that answers it.
  template <class Answer>
  std::optional<Answer> exchange(const std::vector<unsigned char> &frame, wire::Type answer_type);
  bool read_exact(unsigned char *p, std::size_t n, std::chrono::steady_clock::time_point until);
  int fd_ = -1;
};

// A CALL of ".TMIB" whose FML32 request carries the string fields given
// (an empty value leaves the field out).
wire::Call tmib_call(const std::string &operation, const std::string &cls);

// The rows of a ".TMIB" reply buffer, checked with fml32::check and decoded.
struct ServerRow {
  long srvid;
  std::string name, group, state, lmid;
  bool operator==(const ServerRow &) const = default;
};
struct TmibReply {
  std::optional<long> occurs;  // TA_OCCURS, when present
  std::vector<ServerRow> rows;
  std::string status_text;  // appsim's error field, when present
};
// Fails the calling test (and returns nothing) when the bytes do not decode.
std::optional<TmibReply> decode_tmib(const wire::Reply &reply);

}  // namespace appsim_test
