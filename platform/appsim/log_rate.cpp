#include "log_rate.h"

namespace appsim {

namespace {
// While a flood lasts, its count goes out at most this often.
constexpr Ms kCountEveryMs = 1000;
}  // namespace

TokenBucket::TokenBucket(std::int64_t burst, std::int64_t per_second)
    : full_(burst * kToken), per_second_(per_second), credit_(full_) {}

bool TokenBucket::take(Ms now) {
  // A clock that went back gives nothing.  Short of the time that fills
  // the bucket the credit stays within it, and a long quiet time fills
  // it without the product of the two overflowing.
  if (now > last_) {
    const Ms to_full = (full_ - credit_) / per_second_ + 1;
    credit_ = now - last_ >= to_full ? full_ : credit_ + (now - last_) * per_second_;
    last_ = now;
  }
  if (credit_ < kToken) return false;
  credit_ -= kToken;
  return true;
}

LogRate::LogRate(Figures other, Figures client)
    : other_(other, "refusals, closes and other events"), client_(client, "joined clients' joins, calls and leaves") {}

bool LogRate::pass(Rate rate, Ms now, const Say &say) {
  if (rate != Rate::exempt) {
    Budget &b = budget(rate);
    if (!b.bucket.take(now)) {
      ++b.suppressed;
      return false;
    }
  }
  say_counts(now, rate == Rate::exempt, say);
  return true;
}

void LogRate::say_all(const Say &say, Ms now) { say_counts(now, true, say); }

void LogRate::say_counts(Ms now, bool at_once, const Say &say) {
  for (const Rate rate : {Rate::limited, Rate::client}) {
    Budget &b = budget(rate);
    if (b.suppressed == 0) continue;
    if (!at_once && b.counted_at && now - *b.counted_at < kCountEveryMs) continue;
    if (!say(count_line(rate, b.suppressed))) continue;
    b.suppressed = 0;
    b.counted_at = now;
  }
}

std::string LogRate::count_line(Rate budget, std::size_t n) const {
  const Budget &b = this->budget(budget);
  return std::to_string(n) + " log lines suppressed: more than " + std::to_string(b.figures.per_second) +
         " a second of " + b.what;
}

}  // namespace appsim
