/*
 * Creates and updates a connection's runtime record in place and turns it into JSON. The caller
 * passes in the current time and each change stamps it on the record, so no clock is read here.
 * The state version counts only changes made by the two functions that set the state; lease and
 * failure updates leave it alone.
 */
#include "domain/connection_runtime.hpp"

namespace korvanest::domain {
namespace {

json time_or_null(const std::optional<SystemTime>& t) {
  return t ? json(format_datetime_rfc3339(*t)) : json(nullptr);
}

}  // namespace

ConnectionRuntimeInfo new_runtime_record(std::string connection_id, SystemTime now) {
  ConnectionRuntimeInfo r;
  r.connection_id = std::move(connection_id);
  r.created_at = now;
  r.updated_at = now;
  return r;
}

// Raises the version even if the record is already in the error state: two errors in a row take
// version 3 to 5, where change_state would ignore the second.
void record_error_on_runtime(ConnectionRuntimeInfo& record, std::string message, SystemTime now) {
  record.state = ConnectionRuntimeState::Error;
  record.error_message = std::move(message);
  ++record.state_version;
  record.updated_at = now;
}

void reset_failure_bookkeeping(ConnectionRuntimeInfo& record, SystemTime now) {
  record.retry_count = 0;
  record.consecutive_failures = 0;
  record.next_retry_at.reset();
  record.updated_at = now;
}

void extend_lease(ConnectionRuntimeInfo& record, std::uint64_t ms, SystemTime now) {
  record.lease_expiry = now + std::chrono::milliseconds(ms);
  record.updated_at = now;
}

bool change_state(ConnectionRuntimeInfo& record, ConnectionRuntimeState state, SystemTime now) {
  // A repeated state leaves the version and the update time untouched.
  if (record.state == state) return false;
  record.state = state;
  ++record.state_version;
  record.updated_at = now;
  return true;
}

json runtime_record_to_json(const ConnectionRuntimeInfo& r) {
  json out = json::object();
  out["connectionId"] = r.connection_id;
  out["state"] = std::string(connection_state_name(r.state));
  out["stateVersion"] = r.state_version;
  out["attemptCount"] = r.attempt_count;
  out["leaseExpiry"] = time_or_null(r.lease_expiry);
  out["lastPing"] = time_or_null(r.last_ping);
  out["errorMessage"] = r.error_message ? json(*r.error_message) : json(nullptr);
  out["retryCount"] = r.retry_count;
  out["consecutiveFailures"] = r.consecutive_failures;
  out["nextRetryAt"] = time_or_null(r.next_retry_at);
  out["createdAt"] = format_datetime_rfc3339(r.created_at);
  out["updatedAt"] = format_datetime_rfc3339(r.updated_at);
  return out;
}

}  // namespace korvanest::domain
