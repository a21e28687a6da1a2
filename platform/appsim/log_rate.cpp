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

LogRate::LogRate(Figures figures) : figures_(figures), bucket_(figures.burst, figures.per_second) {}

bool LogRate::pass(Rate rate, Ms now, const Say &say) {
  if (rate != Rate::exempt && !bucket_.take(now)) {
    ++suppressed_;
    return false;
  }
  say_count(now, rate == Rate::exempt, say);
  return true;
}

void LogRate::say_all(const Say &say, Ms now) { say_count(now, true, say); }

void LogRate::say_count(Ms now, bool at_once, const Say &say) {
  if (suppressed_ == 0) return;
  if (!at_once && counted_at_ && now - *counted_at_ < kCountEveryMs) return;
  if (!say(count_line(suppressed_))) return;
  suppressed_ = 0;
  counted_at_ = now;
}

std::string LogRate::count_line(std::size_t n) const {
  return std::to_string(n) + " log lines suppressed: more than " + std::to_string(figures_.per_second) + " a second";
}

}  // namespace appsim
