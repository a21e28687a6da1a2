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
    std::string text;                   // for the REPLY text
    std::string buftype;                // "FML32" or empty
    std::vector<unsigned char> buffer;  // fml32::encode bytes
    bool hangup = false;                // close instead of replying
    std::string log;                    // one log line (already printable)
};

// Answers a call of service with a request buffer of type buftype (empty:
// none).  max_buffer caps the encoded reply buffer, so that the reply
// still fits in one frame.
CallResult call_service(const std::string &service, const std::string &buftype,
                        const std::vector<unsigned char> &request,
                        const std::vector<Server> &servers, Fault fault, std::size_t max_buffer);

}  // namespace appsim
