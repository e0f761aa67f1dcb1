/*
 * Converts history records and counts to JSON objects; optional values that are not set are left
 * out instead of written as null.
 */
#include "services/history/history_json.hpp"

#include "support/time.hpp"

namespace korvanest::services::history {

json history_entry_from_record(const HistoryRecord& r) {
  json out = json::object();
  // A record without an id yet gets an empty string, so the member is always text.
  out["id"] = r.id ? std::to_string(*r.id) : std::string();
  out["connectionId"] = r.connection_id;
  out["database"] = "";
  out["query"] = r.sql;
  out["executedAt"] = format_datetime_rfc3339(r.executed_at);
  if (r.rows_affected) out["rowCount"] = *r.rows_affected;
  out["executionTime"] = r.duration_ms;
  out["status"] = std::string(database::history_status_text(r.status));
  if (r.error_message) out["error"] = *r.error_message;
  return out;
}

json history_entries_json(const std::vector<HistoryRecord>& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(history_entry_from_record(r));
  return out;
}

json history_statistics_json(const HistoryCounts& c) {
  const double average = c.average_ms.value_or(0.0);
  json out = json::object();
  out["totalQueries"] = c.total;
  out["successfulQueries"] = c.success;
  out["failedQueries"] = c.error;
  out["averageExecutionTime"] = average;
  // Derived from the average, not summed from the rows: 12.5 ms over 4 queries gives 50.0.
  out["totalExecutionTime"] = average * static_cast<double>(c.total);
  return out;
}

}  // namespace korvanest::services::history
