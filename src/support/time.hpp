// RFC 3339 time stamps. A fraction of a second is written only when it is not
// zero, with 3, 6 or 9 digits (whole milliseconds, microseconds, nanoseconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanest {

using SystemTime = std::chrono::system_clock::time_point;

// 2024-05-01T12:00:00.250Z — event payloads and settings sent to the front end.
std::string format_rfc3339_z(SystemTime t);
// 2024-05-01T12:00:00.250+00:00 — records written by the connection store.
std::string format_datetime_rfc3339(SystemTime t);
// Parses an RFC 3339 text with "Z" or a numeric offset (a space may stand
// for the "T"); nullopt when malformed or outside the years SystemTime holds
// (about 1678 to 2261).
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// The same text as whole seconds since 1970-01-01T00:00:00Z (the fraction
// dropped, rounding down), for any year from 0000 to 9999.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

SystemTime now_utc();

}  // namespace korvanest
