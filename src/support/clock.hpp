// The wall clock as an injectable dependency, so that time-driven rules
// (ages, deadlines, time stamps) can be tested without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "support/time.hpp"

namespace korvanest {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return now_utc(); }
};

inline std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// A clock that moves only when told to (tests).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = now_utc()) : ns_(start.time_since_epoch().count()) {}
  SystemTime now() const override { return SystemTime(SystemTime::duration(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(std::chrono::duration_cast<SystemTime::duration>(d).count()); }
  void set(SystemTime t) { ns_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<SystemTime::rep> ns_;
};

}  // namespace korvanest
