#include "raw_client.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "atmi.h"
#include "fml32_codec.h"
#include "tmib.h"
#include "tpadm.h"
#include "typed_buffer.h"

namespace appsim_test {
namespace {

using appsim::alloc_fml;
using appsim::fml;

int remaining_ms(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string get_string(FBFR32 *f, FLDID32 id, FLDOCC32 oc) {
  FLDLEN32 len = 0;
  char *p = Ffind32(f, id, oc, &len);
  if (p == nullptr) return {};
  return std::string(p, strnlen(p, len));
}

}  // namespace

RawClient::RawClient(const std::string &addr) {
  if (addr.rfind("//", 0) != 0) throw std::runtime_error("not //HOST:PORT: " + addr);
  std::string rest = addr.substr(2);
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("not //HOST:PORT: " + addr);
  std::string host = rest.substr(0, colon), port = rest.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *ai = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &ai) != 0 || ai == nullptr)
    throw std::runtime_error("cannot resolve " + addr);
  fd_ = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd_ < 0 ? -1 : ::connect(fd_, ai->ai_addr, ai->ai_addrlen);
  freeaddrinfo(ai);
  if (rc != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to " + addr + ": " + std::strerror(errno));
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send_bytes(const std::vector<unsigned char> &bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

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
  auto until = std::chrono::steady_clock::now() + timeout;
  unsigned char h[wire::kHeaderSize];
  if (!read_exact(h, sizeof h, until)) return std::nullopt;
  Frame f;
  std::string why;
  if (!wire::parse_header(h, f.header, why)) {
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
    if (got <= 0) return true;  // end of stream, or reset
  }
}

std::optional<wire::JoinReply> RawClient::join(const std::string &password, const std::string &user,
                                               const std::string &client, const std::vector<unsigned char> &data) {
  wire::Join j;
  j.usrname = user;
  j.cltname = client;
  j.passwd = password;
  j.data = data;
  return exchange<wire::JoinReply>(wire::encode(j), wire::Type::JOIN_REPLY);
}

std::optional<wire::Reply> RawClient::call(const wire::Call &call) {
  return exchange<wire::Reply>(wire::encode(call), wire::Type::REPLY);
}

template <class Answer>
std::optional<Answer> RawClient::exchange(const std::vector<unsigned char> &frame, wire::Type answer_type) {
  if (!send_bytes(frame)) return std::nullopt;
  auto f = read_frame();
  if (!f) return std::nullopt;
  EXPECT_EQ(f->header.type, answer_type);
  Answer a;
  std::string why;
  if (!wire::decode(f->payload.data(), f->payload.size(), a, why)) {
    ADD_FAILURE() << "bad " << wire::type_name(static_cast<std::uint8_t>(answer_type)) << ": " << why;
    return std::nullopt;
  }
  return a;
}

wire::Call tmib_call(const std::string &operation, const std::string &cls) {
  auto b = alloc_fml(Fneeded32(2, static_cast<FLDLEN32>(operation.size() + cls.size() + 2)));
  if (!operation.empty()) Fadd32(fml(b), TA_OPERATION, operation.c_str(), 0);
  if (!cls.empty()) Fadd32(fml(b), TA_CLASS, cls.c_str(), 0);
  wire::Call c;
  c.service = ".TMIB";
  c.buftype = wire::kBuftypeFml32;
  if (!fml32::encode(fml(b), c.buffer)) ADD_FAILURE() << "cannot encode the request";
  return c;
}

std::optional<TmibReply> decode_tmib(const wire::Reply &reply) {
  if (reply.buftype != wire::kBuftypeFml32) {
    ADD_FAILURE() << "reply carries no FML32 buffer";
    return std::nullopt;
  }
  fml32::Checked enc;
  if (!fml32::check(reply.buffer.data(), reply.buffer.size(), enc)) {
    ADD_FAILURE() << "reply buffer is not a valid encoding";
    return std::nullopt;
  }
  auto b = alloc_fml(enc.size());
  if (!b || !fml32::decode(enc, fml(b))) {
    ADD_FAILURE() << "reply buffer does not decode";
    return std::nullopt;
  }
  TmibReply out;
  long occurs = 0;
  if (Fget32(fml(b), TA_OCCURS, 0, reinterpret_cast<char *>(&occurs), nullptr) == 0) out.occurs = occurs;
  out.status_text = get_string(fml(b), appsim::TA_STATUS, 0);
  FLDOCC32 n = Foccur32(fml(b), TA_SRVID);
  for (FLDOCC32 i = 0; i < n; ++i) {
    ServerRow row{};
    Fget32(fml(b), TA_SRVID, i, reinterpret_cast<char *>(&row.srvid), nullptr);
    row.name = get_string(fml(b), TA_SERVERNAME, i);
    row.group = get_string(fml(b), TA_SRVGRP, i);
    row.state = get_string(fml(b), TA_STATE, i);
    row.lmid = get_string(fml(b), TA_LMID, i);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace appsim_test
