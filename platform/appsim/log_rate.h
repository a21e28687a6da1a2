// The log's rate limit (logging.h), decided without a clock, as Admission
// decides: the log tells it the time of each record (ms of its steady
// clock) and writes what it answers, so that a test can walk the limit to
// its edge in simulated time.
//
// Two budgets, each a bucket and a count of its own: a joined client's
// own acts (Rate::client), and every other record under the limit
// (Rate::limited), so that a crowd that never joins cannot push the acts
// of those that do out of the log.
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
  explicit LogRate(Figures other = {limits::kLogBurst, limits::kLogLinesPerSecond},
                   Figures client = {limits::kLogClientBurst, limits::kLogClientLinesPerSecond});

  // Takes a count of suppressed records as a line to log, or refuses it
  // (no room for it now); a count refused goes on counting.
  using Say = std::function<bool(const std::string &line)>;

  // Whether a record of rate at now goes out; one that does not is
  // counted against its budget.  Before one goes out, the count of each
  // budget goes to say when it is due: at most once a second, or at
  // once before an exempt record.
  bool pass(Rate rate, Ms now, const Say &say);
  // Every count, whatever its time: at exit.
  void say_all(const Say &say, Ms now);

  // The line that says n records of budget (Rate::limited or
  // Rate::client) were suppressed.
  std::string count_line(Rate budget, std::size_t n) const;

 private:
  struct Budget {
    Budget(Figures f, const char *what) : figures(f), bucket(f.burst, f.per_second), what(what) {}
    Figures figures;
    TokenBucket bucket;
    const char *what;  // what it counts, for its count
    std::size_t suppressed = 0;
    std::optional<Ms> counted_at;  // when its count last went out
  };
  Budget &budget(Rate rate) { return rate == Rate::client ? client_ : other_; }
  const Budget &budget(Rate rate) const { return rate == Rate::client ? client_ : other_; }
  void say_counts(Ms now, bool at_once, const Say &say);

  Budget other_, client_;
};

}  // namespace appsim
