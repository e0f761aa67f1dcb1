/*
 * Gives each application event its front-end name and its JSON payload. The variant drives both:
 * its index picks the name, and a visit picks the payload_of overload for the event type held. The
 * enum values inside payloads are written through the name tables here, which are indexed by
 * enumerator.
 */
#include "domain/events.hpp"

#include <array>

namespace korvanest::domain {
namespace {

// For fields whose key must be present even without a value; fields that are left out when absent
// are tested with a plain if instead.
template <class T>
json opt(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Lease expiry, error message and metadata are left out when absent, not written as null. A reader
// must therefore test for the key, unlike in the runtime record's JSON.
json payload_of(const ConnectionStatusEvent& e) {
  json out = json::object();
  out["connectionId"] = e.connection_id;
  out["state"] = std::string(connection_state_name(e.state));
  out["stateVersion"] = e.state_version;
  if (e.lease_expiry) out["leaseExpiry"] = format_rfc3339_z(*e.lease_expiry);
  out["attempt"] = e.attempt;
  out["origin"] = std::string(status_origin_name(e.origin));
  out["ts"] = format_rfc3339_z(e.ts);
  if (e.error_message) out["errorMessage"] = *e.error_message;
  if (e.metadata) out["metadata"] = *e.metadata;
  return out;
}

// Absent optionals become null here, except info, whose key is dropped.
json payload_of(const ExecutionLogEvent& e) {
  json out = json::object();
  out["id"] = e.id;
  out["connectionId"] = e.connection_id;
  out["tabId"] = opt(e.tab_id);
  out["statement"] = e.statement;
  out["statementType"] = std::string(statement_type_name(e.statement_type));
  out["database"] = opt(e.database);
  out["isError"] = e.is_error;
  out["executionTimeMs"] = opt(e.execution_time_ms);
  out["rowCount"] = opt(e.row_count);
  out["rowsAffected"] = opt(e.rows_affected);
  if (e.info) out["info"] = *e.info;
  out["errorMessage"] = opt(e.error_message);
  out["timestamp"] = format_rfc3339_z(e.timestamp);
  return out;
}

// The event carries no data, so its payload is JSON null rather than an empty object.
json payload_of(const HistoryUpdatedEvent&) { return nullptr; }

// The payload is a bare array with one object per message in arrival order of the vector; no
// messages give an empty array.
json payload_of(const RedisPubSubEvent& e) {
  json out = json::array();
  for (const auto& m : e.messages) {
    json item = json::object();
    item["subscriptionId"] = m.subscription_id;
    item["connectionId"] = m.connection_id;
    item["channel"] = opt(m.channel);
    item["pattern"] = opt(m.pattern);
    item["payload"] = opt(m.payload);
    item["closed"] = m.closed;
    item["error"] = opt(m.error);
    item["timestamp"] = format_rfc3339_z(m.timestamp);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string_view connection_state_name(ConnectionState state) {
  // Names stand in enumerator order and the index is not checked, so a new state needs its name
  // added at the same position.
  static constexpr std::array<std::string_view, 6> names = {"idle",  "connecting", "connected",
                                                            "reconnecting", "error", "disconnected"};
  return names[static_cast<std::size_t>(state)];
}

std::string_view status_origin_name(StatusOrigin origin) {
  static constexpr std::array<std::string_view, 5> names = {"system", "user", "api", "scheduler", "health-check"};
  return names[static_cast<std::size_t>(origin)];
}

std::string_view statement_type_name(StatementType type) {
  static constexpr std::array<std::string_view, 5> names = {"QUERY", "UPDATE", "DDL", "TRANSACTION", "OTHER"};
  return names[static_cast<std::size_t>(type)];
}

std::string_view app_event_name(const AppEvent& event) {
  static constexpr std::array<std::string_view, 4> names = {"conn://status", "execution-log", "history-updated",
                                                            "redis://pubsub"};
  return names[event.index()];
}

json app_event_payload(const AppEvent& event) {
  return std::visit([](const auto& e) { return payload_of(e); }, event);
}

}  // namespace korvanest::domain
