/*
 * Copies runtime records into ordered JSON objects. The map function runs every record through the
 * single-record one and files the result under its connection id, so both answers share one record
 * layout.
 */
#include "services/lifecycle/runtime_info_json.hpp"

#include "support/time.hpp"

namespace korvanest::services::lifecycle {

json runtime_info_json(const domain::ConnectionRuntimeInfo& r) {
  json out = json::object();
  out["connectionId"] = r.connection_id;
  out["state"] = std::string(domain::connection_state_name(r.state));
  out["stateVersion"] = r.state_version;
  out["attemptCount"] = r.attempt_count;
  if (r.lease_expiry) out["leaseExpiry"] = format_rfc3339_z(*r.lease_expiry);
  if (r.last_ping) out["lastPing"] = format_rfc3339_z(*r.last_ping);
  if (r.error_message) out["errorMessage"] = *r.error_message;
  out["retryCount"] = r.retry_count;
  out["consecutiveFailures"] = r.consecutive_failures;
  if (r.next_retry_at) out["nextRetryAt"] = format_rfc3339_z(*r.next_retry_at);
  out["createdAt"] = format_rfc3339_z(r.created_at);
  out["updatedAt"] = format_rfc3339_z(r.updated_at);
  return out;
}

json runtime_info_map_json(const std::vector<domain::ConnectionRuntimeInfo>& records) {
  json out = json::object();
  // Two records with the same id leave one entry: the later content, at the place where the
  // earlier one was inserted.
  for (const auto& r : records) out[r.connection_id] = runtime_info_json(r);
  return out;
}

}  // namespace korvanest::services::lifecycle
