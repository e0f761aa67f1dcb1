// Tells a failed statement from a dead server: when an operation fails with
// an error marked "probe_liveness", a plain TCP connect to the connection's
// host and port decides whether the user sees the error as it was or
// CONN_011 "Connection lost - the database server is unreachable" (and the
// runtime record moves to error).
//
// The probe never fails and is bounded in time (2 s by default) for name
// resolution and connection together; it holds no lock while connecting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database {

class ConnectionPoolManager;

enum class LivenessAnswer : std::uint8_t { Reachable, Unreachable, Undetermined };

inline constexpr std::string_view kLivenessMarker = "probe_liveness";
inline constexpr std::string_view kConnectionLostMessage = "Connection lost - the database server is unreachable";
inline constexpr std::chrono::milliseconds kLivenessDeadline{2000};

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// Host and port of a connection target ("postgres://u:p@h:5432/db", "h:3306",
// "[::1]:6379"); none for file paths, "+srv" addresses, host lists and
// anything without a port. A hostaddr= in the query (a libpq URL through a
// tunnel) is the address probed.
std::optional<ProbeTarget> parse_probe_target(std::string_view target);

// TCP connect to host:port (every resolved address in turn) within deadline.
Task<LivenessAnswer> probe_tcp(std::string host, std::uint16_t port,
                               std::chrono::milliseconds deadline = kLivenessDeadline);

// The connection's stored target, probed; undetermined when it has none.
// A tunnelled connection asks its tunnel (a keep-alive answered in time).
Task<LivenessAnswer> probe_liveness(ConnectionPoolManager& pool, std::string connection_id,
                                    std::chrono::milliseconds deadline = kLivenessDeadline);

bool is_liveness_checked(const AppError& error);
// Unreachable: CONN_011 with the lost-connection message and no context.
// Otherwise the error without the marker (its context dropped when empty).
AppError apply_liveness_result(const AppError& error, LivenessAnswer answer);

// The error to report for a failed operation on the connection: unmarked
// errors unchanged; marked ones probed, and a resulting CONN_011 marks the
// runtime record (connected becomes error, with an event).
Task<AppError> probe_liveness_for_connection(ConnectionPoolManager& pool, std::string connection_id, AppError error,
                                             std::chrono::milliseconds deadline = kLivenessDeadline);

}  // namespace korvanest::providers::database
