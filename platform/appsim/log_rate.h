// The log's rate limit (logging.h), decided without a clock, as Admission
// decides: the log tells it the time of each record (ms of its steady
// clock) and writes what it answers, so that a test can walk the limit to
// its edge in simulated time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "appsim_limits.h"
#include "logging.h"

namespace appsim {

using Ms = std::int64_t;  // as Admission's

// A bucket of tokens: full at burst, refilled at per_second, one taken
// by each record let through.  Counted in thousandths of a token, so
// that a ms at R a second brings exactly R of them and a token is back
// at exactly 1/R s, never a rounding earlier.
class TokenBucket {
 public:
  TokenBucket(std::int64_t burst, std::int64_t per_second);
  bool take(Ms now);

 private:
  static constexpr std::int64_t kToken = 1000;
  std::int64_t full_, per_second_, credit_;
  Ms last_ = 0;
};

class LogRate {
 public:
  struct Figures {
    std::int64_t burst, per_second;  // both at least 1
  };
  explicit LogRate(Figures figures = {limits::kLogBurst, limits::kLogLinesPerSecond});

  // Takes a count of suppressed records as a line to log, or refuses it
  // (no room for it now); a count refused goes on counting.
  using Say = std::function<bool(const std::string &line)>;

  // Whether a record of rate at now goes out; one that does not is
  // counted.  Before one goes out, the count goes to say when it is due:
  // at most once a second, or at once before an exempt record.
  bool pass(Rate rate, Ms now, const Say &say);
  // The count, whatever its time: at exit.
  void say_all(const Say &say, Ms now);

  // The line that says n records were suppressed.
  std::string count_line(std::size_t n) const;

 private:
  void say_count(Ms now, bool at_once, const Say &say);

  Figures figures_;
  TokenBucket bucket_;
  std::size_t suppressed_ = 0;
  std::optional<Ms> counted_at_;  // when a count last went out
};

}  // namespace appsim
