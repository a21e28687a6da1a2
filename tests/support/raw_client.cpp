/*
 * Speaks the wire protocol to a server from a test. RawClient is one blocking connection whose
 * reads are bounded by poll and a deadline; its join and call encode a request, send it, read one
 * frame and decode the answer. The free functions do the same work on plain bytes, so that code
 * with its own sockets can build requests and cut frames from a buffer. Replies are checked in
 * layers: frame type, message, status, then the FML32 buffer. Some layers record a test failure
 * themselves, others hand back a reason.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "address.h"
#include "atmi.h"
#include "connect_error.h"
#include "fml32_codec.h"
#include "tmib.h"
#include "tpadm.h"
#include "typed_buffer.h"

namespace appsim_test {
namespace {

using appsim::alloc_fml;
using appsim::fml;

// Rounds down, 2.4 ms giving 2, and never goes negative, because poll takes a negative timeout as
// waiting for ever. At 0 poll still reports data that is already there.
int remaining_ms(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool get_string(FBFR32 *f, FLDID32 id, FLDOCC32 oc, std::string &out) {
  FLDLEN32 len = 0;
  const char *p = Ffind32(f, id, oc, &len);
  if (p == nullptr) return false;
  // The field's length bounds the search for the NUL, so the copy stops at whichever comes first:
  // "ABC" stored in 4 bytes gives 3 characters.
  out.assign(p, strnlen(p, static_cast<std::size_t>(len)));
  return true;
}

}  // namespace

SocketAddress socket_address(const std::string &addr) {
  wire::Address a;
  if (wire::parse_address(addr, wire::AddressForm::client, a) != wire::AddressFault::none)
    throw std::runtime_error("not //HOST:PORT: " + addr);
  SocketAddress out;
  out.port = a.port_number;
  // Both pointers view the same storage; whichever form parses decides the family and len. Only
  // numeric hosts pass, so no name lookup can delay a test.
  auto *v4 = reinterpret_cast<sockaddr_in *>(&out.sa);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out.sa);
  if (inet_pton(AF_INET, a.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port_number);
    out.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, a.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.port_number);
    out.len = sizeof *v6;
  } else {
    throw std::runtime_error("not a numeric host: " + addr);
  }
  return out;
}

RawClient::RawClient(const std::string &addr) {
  const SocketAddress to = socket_address(addr);
  fd_ = ::socket(to.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = fd_ < 0 ? -1 : ::connect(fd_, reinterpret_cast<const sockaddr *>(&to.sa), to.len);
  if (rc != 0) {
    // Saved before close, which may change errno. The close is needed here because a constructor
    // that throws gets no destructor call.
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to " + addr + ": " + support::connect_error(err));
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send_bytes(const std::vector<unsigned char> &bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; SIGPIPE would by
    // default end the whole test program.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes a point in time rather than a duration, so that many short reads cannot stretch the wait.
// With n at 0 it returns true without touching the socket, which is how a frame without payload
// succeeds.
bool RawClient::read_exact(unsigned char *p, std::size_t n, std::chrono::steady_clock::time_point until) {
  while (n > 0) {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, remaining_ms(until));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<Frame> RawClient::read_frame(std::chrono::milliseconds timeout) {
  // One deadline covers header and payload together.
  auto until = std::chrono::steady_clock::now() + timeout;
  unsigned char h[wire::kHeaderSize];
  if (!read_exact(h, sizeof h, until)) return std::nullopt;
  Frame f;
  std::string why;
  if (!wire::parse_header(h, f.header, why)) {
    // A malformed header fails the test at once, while a timeout or a close only returns nothing
    // and leaves the verdict to the caller.
    ADD_FAILURE() << "appsim sent a bad header: " << why;
    return std::nullopt;
  }
  f.payload.resize(f.header.length);
  if (!read_exact(f.payload.data(), f.payload.size(), until)) return std::nullopt;
  return f;
}

bool RawClient::closed_by_peer(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  unsigned char sink[4096];
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, remaining_ms(until));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
    if (got < 0 && errno == EINTR) continue;
    // Anything received earlier is thrown away, because the end shows only after the pending data.
    // Silence until the deadline counts as still open.
    if (got <= 0) return true;  // end of stream, or reset
  }
}

std::optional<wire::JoinReply> RawClient::join(const std::string &password, const std::string &user,
                                               const std::string &client, const std::vector<unsigned char> &data) {
  return exchange<wire::JoinReply>(join_frame(password, user, client, data), wire::Type::JOIN_REPLY);
}

std::optional<wire::Reply> RawClient::call(const wire::Call &call) {
  return exchange<wire::Reply>(wire::encode(call), wire::Type::REPLY);
}

template <class Answer>
std::optional<Answer> RawClient::exchange(const std::vector<unsigned char> &frame, wire::Type answer_type) {
  if (!send_bytes(frame)) return std::nullopt;
  auto f = read_frame();
  if (!f) return std::nullopt;
  // EXPECT_EQ records a wrong type but does not stop, so the payload is still decoded as Answer
  // and may add a second failure.
  EXPECT_EQ(f->header.type, answer_type);
  Answer a;
  std::string why;
  if (!wire::decode(f->payload.data(), f->payload.size(), a, why)) {
    ADD_FAILURE() << "bad " << wire::type_name(static_cast<std::uint8_t>(answer_type)) << ": " << why;
    return std::nullopt;
  }
  return a;
}

// Nothing returned has two meanings, told apart by why: untouched when bytes are missing, set when
// the header is bad. The caller must pass why empty to see the difference. In both cases bytes is
// left as it was.
std::optional<Frame> take_frame(std::vector<unsigned char> &bytes, std::string &why) {
  if (bytes.size() < wire::kHeaderSize) return std::nullopt;
  Frame f;
  if (!wire::parse_header(bytes.data(), f.header, why)) return std::nullopt;
  // With an 8-byte header announcing 5 bytes, end is 13; from a buffer of 20 the frame takes 13
  // and 7 stay for the next call.
  const std::size_t end = wire::kHeaderSize + f.header.length;
  if (bytes.size() < end) return std::nullopt;
  f.payload.assign(bytes.begin() + wire::kHeaderSize, bytes.begin() + static_cast<long>(end));
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(end));
  return f;
}

std::vector<unsigned char> join_frame(const std::string &password, const std::string &user, const std::string &client,
                                      const std::vector<unsigned char> &data) {
  wire::Join j;
  j.usrname = user;
  j.cltname = client;
  j.passwd = password;
  j.data = data;
  return wire::encode(j);
}

std::vector<unsigned char> tmib_call_frame() { return wire::encode(tmib_call("GET", "T_SERVER")); }

std::vector<unsigned char> leave_frame() { return wire::encode(wire::Leave{}); }

wire::Call tmib_call(const std::string &operation, const std::string &cls) {
  // Room for two strings and their NULs: "GET" and "T_SERVER" need 3 + 8 + 2 = 13 bytes of values.
  // An empty argument leaves its field out, which lets a test send an incomplete request.
  auto b = alloc_fml(Fneeded32(2, static_cast<FLDLEN32>(operation.size() + cls.size() + 2)));
  if (!operation.empty()) Fadd32(fml(b), TA_OPERATION, operation.c_str(), 0);
  if (!cls.empty()) Fadd32(fml(b), TA_CLASS, cls.c_str(), 0);
  wire::Call c;
  c.service = ".TMIB";
  c.buftype = wire::kBuftypeFml32;
  if (!fml32::encode(fml(b), c.buffer)) ADD_FAILURE() << "cannot encode the request";
  return c;
}

std::optional<TmibReply> decode_tmib(const wire::Reply &reply, std::string &why) {
  if (reply.buftype != wire::kBuftypeFml32) {
    why = "reply carries no FML32 buffer";
    return std::nullopt;
  }
  fml32::Checked enc;
  // The check comes before the decode because it yields the size to allocate for.
  if (!fml32::check(reply.buffer.data(), reply.buffer.size(), enc)) {
    why = "reply buffer is not a valid encoding";
    return std::nullopt;
  }
  auto b = alloc_fml(enc.size());
  if (!b || !fml32::decode(enc, fml(b))) {
    why = "reply buffer does not decode";
    return std::nullopt;
  }
  TmibReply out;
  long occurs = 0;
  // A missing TA_OCCURS is no error here: occurs stays unset, and tmib_servers decides that it
  // must be there.
  if (Fget32(fml(b), TA_OCCURS, 0, reinterpret_cast<char *>(&occurs), nullptr) == 0) out.occurs = occurs;
  get_string(fml(b), appsim::TA_STATUS, 0, out.status_text);
  // TA_SRVID sets the number of rows, and row i is put together from occurrence i of every field.
  // One missing value rejects the whole reply, as a partial list could pass for a real one.
  FLDOCC32 n = Foccur32(fml(b), TA_SRVID);
  for (FLDOCC32 i = 0; i < n; ++i) {
    ServerRow row{};
    if (Fget32(fml(b), TA_SRVID, i, reinterpret_cast<char *>(&row.srvid), nullptr) < 0 ||
        !get_string(fml(b), TA_SERVERNAME, i, row.name) || !get_string(fml(b), TA_SRVGRP, i, row.group) ||
        !get_string(fml(b), TA_STATE, i, row.state) || !get_string(fml(b), TA_LMID, i, row.lmid)) {
      why = "row " + std::to_string(i) + " lacks a field";
      return std::nullopt;
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// For callers inside a test: the reason becomes a test failure instead of being handed back.
std::optional<TmibReply> decode_tmib(const wire::Reply &reply) {
  std::string why;
  auto t = decode_tmib(reply, why);
  if (!t) ADD_FAILURE() << why;
  return t;
}

// A refusal is still a value: nothing is returned only when the frame is no readable JOIN_REPLY,
// so callers must compare the status with 0 themselves.
std::optional<std::int32_t> join_status(const Frame &f, std::string &why) {
  if (f.header.type != wire::Type::JOIN_REPLY) {
    why = "expected JOIN_REPLY, got " + wire::type_name(static_cast<std::uint8_t>(f.header.type));
    return std::nullopt;
  }
  wire::JoinReply r;
  if (!wire::decode(f.payload.data(), f.payload.size(), r, why)) return std::nullopt;
  return r.status;
}

std::optional<std::vector<ServerRow>> tmib_servers(const Frame &f, std::string &why) {
  if (f.header.type != wire::Type::REPLY) {
    why = "expected REPLY, got " + wire::type_name(static_cast<std::uint8_t>(f.header.type));
    return std::nullopt;
  }
  wire::Reply r;
  if (!wire::decode(f.payload.data(), f.payload.size(), r, why)) return std::nullopt;
  // Checked before the buffer, so that a failed call is reported with the server's own text and
  // not as a missing buffer.
  if (r.status != 0) {
    why = "REPLY status " + std::to_string(r.status) + ": " + r.text;
    return std::nullopt;
  }
  auto t = decode_tmib(r, why);
  if (!t) return std::nullopt;
  if (!t->occurs) {
    why = "REPLY has no TA_OCCURS";
    return std::nullopt;
  }
  // The sign is tested first, since -1 cast to size_t would become a huge number. A count of 3
  // with two rows gives "TA_OCCURS 3 but 2 TA_SRVID".
  if (*t->occurs < 0 || static_cast<std::size_t>(*t->occurs) != t->rows.size()) {
    why = "TA_OCCURS " + std::to_string(*t->occurs) + " but " + std::to_string(t->rows.size()) + " TA_SRVID";
    return std::nullopt;
  }
  // rows is a member of t, not a local variable, so without std::move the return would copy it.
  return std::move(t->rows);
}

}  // namespace appsim_test
