#include "session.h"

#include <algorithm>

#include "appsim_limits.h"
#include "atmi.h"
#include "password.h"

namespace appsim {

std::size_t Session::end() const {
  return have_ < wire::kHeaderSize ? wire::kHeaderSize : wire::kHeaderSize + header_.length;
}

std::size_t Session::wants() const {
  if (out_ || waiting_ || refused_) return 0;
  return std::min(end() - have_, limits::kReadChunk);
}

std::span<unsigned char> Session::space() {
  const std::size_t chunk = wants();
  if (have_ + chunk > in_.size()) {
    // Grown by doubling, as a string would, but never past the frame: a
    // buffer no larger than what the intake budget counted.
    if (have_ + chunk > in_.capacity()) in_.reserve(std::min(end(), std::max(have_ + chunk, 2 * in_.capacity())));
    in_.resize(have_ + chunk);
  }
  return {in_.data() + have_, chunk};
}

Session::Answer Session::received(std::size_t n) {
  const std::size_t old = have_;
  have_ += std::min(n, in_.size() - have_);
  if (old < wire::kHeaderSize) {
    if (have_ < wire::kHeaderSize) return {};
    std::string why;
    if (!wire::parse_header(in_.data(), header_, why)) return {Step::close, "bad frame: " + why, {}};
    // What parse_header let through is within what the type can carry;
    // here the type is held against what this peer may send now.
    const wire::Type t = header_.type;
    const std::string type = wire::type_name(static_cast<std::uint8_t>(t));
    if (t == wire::Type::JOIN_REPLY || t == wire::Type::REPLY)
      return {Step::close, "unexpected " + type + " from a client", {}};
    if (t == wire::Type::CALL && !joined_) return {Step::close, "CALL before a successful JOIN", {}};
    if (t == wire::Type::JOIN && joined_) return {Step::close, "JOIN on a joined connection", {}};
    if (header_.length > 0) {
      waiting_ = true;
      return {Step::intake, "", {}};
    }
  }
  if (have_ < wire::kHeaderSize + header_.length) return {};
  Answer a = frame();
  // Drop the frame's memory, not just its bytes: an idle connection
  // should not keep the room of the largest frame it ever sent.
  std::vector<unsigned char>().swap(in_);
  have_ = 0;
  return a;
}

Session::Answer Session::frame() {
  const unsigned char *p = in_.data() + wire::kHeaderSize;
  const std::size_t n = header_.length;
  std::string why;
  if (header_.type == wire::Type::JOIN) return join(p, n);
  if (header_.type == wire::Type::CALL) return call(p, n);
  wire::Leave l;
  if (!wire::decode(p, n, l, why)) return {Step::left, "malformed LEAVE: " + why, {}};
  return {Step::left, "", {joined_ ? "leave " + who_ : "", Rate::client}};
}

Session::Answer Session::join(const unsigned char *p, std::size_t n) {
  wire::Join j;
  std::string why;
  if (!wire::decode(p, n, j, why)) return {Step::close, "malformed JOIN: " + why, {}};
  who_ = "user=" + printable(j.usrname) + " client=" + printable(j.cltname);
  joined_ = password_matches(password_, j.passwd);
  // A refused join must not be followed by more guesses on the same
  // connection: nothing more is read from it.
  refused_ = !joined_;
  reply(wire::encode(joined_ ? wire::JoinReply{} : wire::JoinReply{TPEPERM, "bad password"}));
  if (joined_) return {Step::joined, "", {"join " + who_ + " from " + peer_, Rate::client}};
  return {Step::refused, "", {"join refused " + who_ + " from " + peer_ + ": bad password", Rate::limited}};
}

Session::Answer Session::call(const unsigned char *p, std::size_t n) {
  wire::Call c;
  std::string why;
  if (!wire::decode(p, n, c, why)) return {Step::close, "malformed CALL: " + why, {}};
  CallResult res = services_.call(c.service, c.buftype, c.buffer);
  LogRecord log{res.log + " (" + who_ + ")", Rate::client};
  if (!res.close.empty()) return {Step::close, std::move(res.close), std::move(log)};
  if (res.shared)
    out_ = res.shared;
  else
    reply(std::move(res.own));
  return {Step::answered, "", std::move(log)};
}

void Session::reply(std::vector<unsigned char> frame) {
  own_ = std::move(frame);
  out_ = &own_;
  out_sent_ = 0;
}

std::span<const unsigned char> Session::output() const {
  if (!out_) return {};
  return {out_->data() + out_sent_, out_->size() - out_sent_};
}

void Session::sent(std::size_t n) {
  if (!out_) return;
  out_sent_ = std::min(out_sent_ + n, out_->size());
  if (out_sent_ < out_->size()) return;
  out_ = nullptr;
  out_sent_ = 0;
  std::vector<unsigned char>().swap(own_);
}

}  // namespace appsim
