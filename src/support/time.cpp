/*
 * Converts between SystemTime and RFC 3339 text. Both writers share format_with_suffix and differ
 * in the ending they pass for UTC. Both readers share parse_instant, which checks the text and
 * gives seconds since the epoch plus a forward fraction; parse_rfc3339 then fits that into the
 * clock's range, while parse_rfc3339_seconds returns the seconds alone.
 */
#include "support/time.hpp"

#include <cstdio>
#include <ctime>

namespace korvanest {
namespace {

std::string format_with_suffix(SystemTime t, const char* suffix) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns_total / 1'000'000'000;
  long long frac = ns_total % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. A quarter second
  // before the epoch becomes second -1 plus 750,000,000 ns, written 23:59:59.750.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    // Picks the shortest width that loses nothing: 250,000,000 gives .250 and 1,500,000 gives
    // .001500.
    if (frac % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", frac / 1'000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", frac);
    }
    out += buf;
  }
  out += suffix;
  return out;
}

// Reads exactly `n` digits and fails if the text ends sooner; `out` is left untouched on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_rfc3339_z(SystemTime t) { return format_with_suffix(t, "Z"); }
std::string format_datetime_rfc3339(SystemTime t) { return format_with_suffix(t, "+00:00"); }
SystemTime now_utc() { return std::chrono::system_clock::now(); }

namespace {

struct Instant {
  std::int64_t seconds;  // since the epoch, rounded down
  std::int64_t nanoseconds;  // past them, 0 to 999,999,999
};

std::optional<Instant> parse_instant(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test stands ahead of the first s[...] access, which keeps the fixed positions up to
  // 18 in bounds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut, not rounded.
      if (count < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: .25 is read as 25 and multiplied by ten seven times,
    // giving 250,000,000.
    for (int i = count; i < 9; ++i) frac_ns *= 10;
  }
  long long offset_secs = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    offset_secs = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days that passed the plain 1 to 31 test but are not in the month, such as 2023-02-30.
  if (!date.ok()) return std::nullopt;
  const std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00:00+02:00 is 10:00:00Z.
  return Instant{days_since_epoch * 86400 + h * 3600LL + mi * 60LL + se - offset_secs, frac_ns};
}

}  // namespace

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  const auto instant = parse_instant(s);
  if (!instant) return std::nullopt;
  using namespace std::chrono;
  // Nanosecond ticks span about 292 years each way: refuse what would wrap.
  constexpr std::int64_t kLimit = duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
  // The limit lies a second inside the clock's range, which leaves room for adding the fraction
  // below without overflow.
  if (instant->seconds >= kLimit || instant->seconds <= -kLimit) return std::nullopt;
  return SystemTime{} + duration_cast<SystemTime::duration>(seconds{instant->seconds}) +
         duration_cast<SystemTime::duration>(nanoseconds{instant->nanoseconds});
}

// Skips the clock's range limit, so 3000-01-01T00:00:00Z gives 32503680000 here.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  const auto instant = parse_instant(s);
  if (!instant) return std::nullopt;
  return instant->seconds;
}

}  // namespace korvanest
