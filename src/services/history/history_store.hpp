// Store operations of the query history. Each takes the store's lock for all
// its statements; rows are written only by insert_history_entry
// (services/database/execution_history.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repositories/store/row_mapping.hpp"
#include "repositories/store/storage.hpp"
#include "services/database/execution_history.hpp"

namespace korvanest::services::history {

using database::HistoryRecord;
using database::HistoryStatus;

// Exactly "success", "cancelled" or "timeout" give those; every other text
// (letter case included) reads as error.
HistoryStatus history_status_from_text(std::string_view text);
HistoryRecord history_record_from_row(repositories::store::HistoryRow row);

// Newest first over all connections. A negative limit places no bound.
std::vector<HistoryRecord> list_recent_history(const repositories::store::Storage& store, std::int64_t limit);
// Newest first for one connection; `offset` rows are skipped in the store.
std::vector<HistoryRecord> list_history_by_connection(const repositories::store::Storage& store,
                                                      const std::string& connection_id, std::int64_t limit,
                                                      std::int64_t offset = 0);
std::optional<HistoryRecord> get_history_entry(const repositories::store::Storage& store, std::int64_t id);
// Rows deleted (0 or 1), in one transaction.
std::int64_t delete_history_entry(const repositories::store::Storage& store, std::int64_t id);
std::int64_t clear_history_by_connection(const repositories::store::Storage& store, const std::string& connection_id);

struct HistoryCounts {
  std::int64_t total = 0;
  std::int64_t success = 0;
  std::int64_t error = 0;
  std::optional<double> average_ms;  // none without rows
};
HistoryCounts get_history_statistics(const repositories::store::Storage& store, const std::string& connection_id);

}  // namespace korvanest::services::history
