// The services appsim offers; only ".TMIB" (GET T_SERVER) exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "description.h"
#include "fml32.h"
#include "options.h"

namespace appsim {

// Carries the reason of a failed ".TMIB" request.  tpadm.h has no error
// field, so appsim defines one outside the ids tpadm.h uses.
inline constexpr FLDID32 TA_STATUS = Fmkfldid32(FLD_STRING, 6036);

struct CallResult {
  std::int32_t status = 0;            // 0, TPESVCFAIL, TPENOENT
  std::string text;                   // for the REPLY text, at most wire::kMaxText bytes
  std::string buftype;                // "FML32" or empty
  std::vector<unsigned char> buffer;  // fml32::encode bytes
  bool hangup = false;                // close instead of replying
  std::string log;                    // one log line (already printable)
};

// The services of one application.  The server table never changes while
// appsim runs, so its reply is built once and sent again as bytes.
class Services {
 public:
  // max_buffer caps the encoded reply buffer, so that the reply still
  // fits in one frame.
  Services(std::vector<Server> servers, Fault fault, std::size_t max_buffer)
      : servers_(std::move(servers)), fault_(fault), max_buffer_(max_buffer) {}

  std::size_t server_count() const { return servers_.size(); }

  // Answers a call of service with a request buffer of type buftype
  // (empty: none).
  CallResult call(const std::string &service, const std::string &buftype, const std::vector<unsigned char> &request);

 private:
  std::vector<Server> servers_;
  Fault fault_;
  std::size_t max_buffer_;
  bool have_table_ = false;
  CallResult table_;
};

}  // namespace appsim
