// The backup_history table of the local store: one row per backup or
// restore run that reached its engine, listed newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repositories/store/storage.hpp"
#include "services/backup_restore/run_records.hpp"

namespace korvanest::services::backup_restore {

// Writes the row in a transaction of its own (blocking: call it off the
// event loop). TX_002, SYS_003 "Failed to save backup history: ..." or
// TX_003; nothing of a failed row remains.
void insert_backup_history(const repositories::store::Storage& store, const BackupHistoryEntry& entry);

// Newest first by created_at, at most `limit` rows, of one connection when
// an id is given. Error messages are masked again on reading. SYS_003 with
// "Query prepare failed: ", "Query failed: " or "Row mapping failed: ".
std::vector<BackupHistoryEntry> list_backup_history(const repositories::store::Storage& store,
                                                    const std::optional<std::string>& connection_id,
                                                    std::uint32_t limit);

}  // namespace korvanest::services::backup_restore
