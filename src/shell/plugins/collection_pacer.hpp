// When to ask the web view for a garbage collection. The page asks after it
// lets go of something large (a long key listing, a kept answer, a tab); a
// full collection is not free, so they run at most once an interval. A
// request inside the interval is not dropped: it is answered with a
// collection at the interval's end, which also covers any other request
// that comes before it runs.
#pragma once

#include <chrono>
#include <optional>

namespace korvanest::shell::plugins {

class CollectionPacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CollectionPacer(Clock::duration interval) : interval_(interval) {}

  // The wait before the collection that covers a request made at `now`
  // (zero: at once), or nothing when one is due later and covers it already.
  std::optional<Clock::duration> request(Clock::time_point now) {
    if (last_ && *last_ > now) return std::nullopt;
    if (!last_ || now - *last_ >= interval_) {
      last_ = now;
      return Clock::duration::zero();
    }
    last_ = *last_ + interval_;
    return *last_ - now;
  }

 private:
  const Clock::duration interval_;
  // The last collection run, or the one due, when later than the last run.
  std::optional<Clock::time_point> last_;
};

}  // namespace korvanest::shell::plugins
