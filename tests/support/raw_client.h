// The one client of the tests that speak the wire protocol by hand: a
// plain socket, frame by frame, so that tests can send appsim both good
// frames and arbitrary bytes; the frames they send and the decoding of
// what comes back.  Many connections at once are peers.h's, over these.
#pragma once

#include <sys/socket.h>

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

// addr, "//HOST:PORT" or "//[IPV6]:PORT" with a numeric HOST (the one
// parser, wire::parse_address), as a socket address to connect to.
// Throws std::runtime_error naming what is wrong.
struct SocketAddress {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::uint16_t port = 0;
};
SocketAddress socket_address(const std::string &addr);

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

// ---- frames ------------------------------------------------------------------

// The frame at the front of bytes, once the whole of it is there, taken
// out of bytes; nothing while it is still short.  A bad header gives
// nothing too, with why set and bytes left as they are.
std::optional<Frame> take_frame(std::vector<unsigned char> &bytes, std::string &why);

// A JOIN as user and client (the names appsim logs), with the
// application data given.
std::vector<unsigned char> join_frame(const std::string &password, const std::string &user, const std::string &client,
                                      const std::vector<unsigned char> &data = {});
// A CALL of ".TMIB" for GET T_SERVER, as srvlist makes it.
std::vector<unsigned char> tmib_call_frame();
std::vector<unsigned char> leave_frame();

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
// Nothing, with a one-line reason, when the buffer is not FML32, does
// not pass fml32::check or does not decode, or a row lacks a field.
std::optional<TmibReply> decode_tmib(const wire::Reply &reply, std::string &why);
// The same, failing the calling test when the bytes do not decode.
std::optional<TmibReply> decode_tmib(const wire::Reply &reply);

// A JOIN_REPLY frame's status, or a one-line reason it is not one.
std::optional<std::int32_t> join_status(const Frame &f, std::string &why);
// The servers of a ".TMIB" REPLY frame, in order; nothing, with a
// one-line reason, when the frame is not a successful reply, decode_tmib
// refuses it, or TA_OCCURS is missing or does not match the rows.
std::optional<std::vector<ServerRow>> tmib_servers(const Frame &f, std::string &why);

}  // namespace appsim_test
