// The JSON the front end receives for history entries and statistics.
#pragma once

#include <vector>

#include "services/history/history_store.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::history {

// HistoryEntry: "id" (decimal text), "connectionId", "database" (empty),
// "query", "executedAt" (T and +00:00), then "rowCount" and "executionTime"
// when present, "status", and "error" when present.
json history_entry_from_record(const HistoryRecord& record);
json history_entries_json(const std::vector<HistoryRecord>& records);

// HistoryStatistics: the three counts, the average (0.0 without rows) and
// the average times the total.
json history_statistics_json(const HistoryCounts& counts);

}  // namespace korvanest::services::history
