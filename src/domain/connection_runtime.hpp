// The runtime record of a connection used in this run: where it stands, how
// its lease and pings went, and how many attempts and retries were made. The
// pool manager owns the records and changes them only through its record
// operations; the front end reads them as JSON and hears of changes through
// "conn://status" events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/events.hpp"
#include "support/time.hpp"

namespace korvanest::domain {

using json = nlohmann::ordered_json;

using ConnectionRuntimeState = ConnectionState;
using ConnectionStateOrigin = StatusOrigin;

struct ConnectionRuntimeInfo {
  std::string connection_id;
  ConnectionRuntimeState state = ConnectionRuntimeState::Idle;
  std::uint64_t state_version = 0;
  std::uint32_t attempt_count = 0;
  std::optional<SystemTime> lease_expiry;
  std::optional<SystemTime> last_ping;
  // Always redacted before it is stored. Never cleared: it stays after a recovery.
  std::optional<std::string> error_message;
  std::uint32_t retry_count = 0;
  std::uint32_t consecutive_failures = 0;
  std::optional<SystemTime> next_retry_at;
  SystemTime created_at{};
  SystemTime updated_at{};

  bool operator==(const ConnectionRuntimeInfo&) const = default;
};

// A record with the initial values, created and updated at `now`.
ConnectionRuntimeInfo new_runtime_record(std::string connection_id, SystemTime now);

// state = error, message, stateVersion + 1, updatedAt = now (no event).
void record_error_on_runtime(ConnectionRuntimeInfo& record, std::string message, SystemTime now);
// retryCount = 0, consecutiveFailures = 0, nextRetryAt absent, updatedAt = now.
void reset_failure_bookkeeping(ConnectionRuntimeInfo& record, SystemTime now);
// leaseExpiry = now + ms, updatedAt = now.
void extend_lease(ConnectionRuntimeInfo& record, std::uint64_t ms, SystemTime now);
// Sets the state; true (and stateVersion + 1, updatedAt = now) when it changed.
bool change_state(ConnectionRuntimeInfo& record, ConnectionRuntimeState state, SystemTime now);

// The record as the runtime commands answer it: camelCase keys in field
// order, times as RFC 3339 text, absent optionals as null.
json runtime_record_to_json(const ConnectionRuntimeInfo& record);

}  // namespace korvanest::domain
