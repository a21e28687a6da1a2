// The services appsim offers; only ".TMIB" (GET T_SERVER) exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "description.h"
#include "fml32.h"

namespace appsim {

// How the ".TMIB" reply is broken on purpose (--fault).
enum class Fault { none, svcfail, no_occurs, negative_occurs, extra_occurs, hangup, more, two_occurs };

// Carries the reason of a failed ".TMIB" request.  tpadm.h has no error
// field, so appsim defines one outside the ids tpadm.h uses.
inline constexpr FLDID32 TA_STATUS = Fmkfldid32(FLD_STRING, 6036);

// What a call is answered with: a REPLY frame ready to send, or the
// reason the connection closes instead.
struct CallResult {
  // The server table's frame, encoded once and shared by every call (it
  // lives as long as the Services that answered), or null for one of the
  // call's own in own.
  const std::vector<unsigned char> *shared = nullptr;
  std::vector<unsigned char> own;
  std::string close;  // not empty: no reply, the connection closes for this
  std::string log;    // one log line (already printable)
  const std::vector<unsigned char> &frame() const { return shared ? *shared : own; }
};

// The services of one application.  The server table never changes while
// appsim runs, so its REPLY frame is encoded once and every call of it
// answered with those same bytes.
class Services {
 public:
  // max_buffer caps the encoded reply buffer, so that the reply still
  // fits in one frame: at most wire::kMaxReplyFml32.
  Services(std::vector<Server> servers, Fault fault, std::size_t max_buffer)
      : servers_(std::move(servers)), fault_(fault), max_buffer_(max_buffer) {}

  // Answers a call of service with a request buffer of type buftype
  // (empty: none).  Every reply is checked and encoded here, so that no
  // other place builds one.
  CallResult call(const std::string &service, const std::string &buftype, const std::vector<unsigned char> &request);

 private:
  std::vector<Server> servers_;
  Fault fault_;
  std::size_t max_buffer_;
  std::string table_log_;                   // of the server table's reply, once built,
  std::vector<unsigned char> table_frame_;  // and its REPLY frame
};

}  // namespace appsim
