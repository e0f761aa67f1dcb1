/*
 * Stores finished runs as rows of backup_history and reads them back through prepared statements.
 * An insert binds one entry inside a transaction, while a listing prepares, binds and steps within
 * one connection callback and turns each row into an entry. The SQL texts, the bind call and the
 * numeric indexes of the row reader share one column order and must change together. Store errors
 * caught inside the callbacks leave as SYS_003 with a text that tells which stage failed.
 */
#include "services/backup_restore/backup_history.hpp"

#include "support/redact.hpp"

namespace korvanest::services::backup_restore {
namespace {

namespace store = repositories::store;

constexpr const char* kInsert =
    "INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, "
    "file_size, duration_ms, status, error_message, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Ends in a space because the WHERE or ORDER BY part is appended directly. The order of these
// columns fixes the indexes 0 to 10 used in read_row.
constexpr const char* kColumns =
    "SELECT id, connection_id, connection_name, database_type, operation, file_path, file_size, duration_ms, "
    "status, error_message, created_at FROM backup_history ";

BackupHistoryEntry read_row(const store::Statement& s) {
  BackupHistoryEntry e;
  e.id = s.text(0);
  e.connection_id = s.text(1);
  e.connection_name = s.text(2);
  e.database_type = s.text(3);
  e.operation = s.text(4);
  e.file_path = s.text(5);
  e.file_size = s.optional_integer(6);
  e.duration_ms = s.integer(7);
  e.status = s.text(8);
  e.error_message = s.optional_text(9);
  if (e.error_message) e.error_message = redact_secrets(*e.error_message);
  e.created_at = s.text(10);
  return e;
}

}  // namespace

void insert_backup_history(const store::Storage& storage, const BackupHistoryEntry& e) {
  storage.with_transaction([&](store::Database& db) {
    try {
      auto s = db.prepare(kInsert);
      // Bound by position: the first argument fills ?1 and the last ?11, in the column order of
      // kInsert.
      s.bind_all(e.id, e.connection_id, e.connection_name, e.database_type, e.operation, e.file_path, e.file_size,
                 e.duration_ms, e.status, e.error_message, e.created_at);
      s.run();
    } catch (const store::StoreError& err) {
      throw AppError(ErrorCode::SYS_003, "Failed to save backup history: " + err.text());
    }
  });
}

std::vector<BackupHistoryEntry> list_backup_history(const store::Storage& storage,
                                                    const std::optional<std::string>& connection_id,
                                                    std::uint32_t limit) {
  return storage.with_connection([&](store::Database& db) {
    store::Statement s;
    // The limit is ?2 when a connection is given and ?1 otherwise, so the bind below has to branch
    // on the same condition.
    const std::string sql = std::string(kColumns) +
                            (connection_id ? "WHERE connection_id = ?1 ORDER BY created_at DESC LIMIT ?2"
                                           : "ORDER BY created_at DESC LIMIT ?1");
    try {
      s = db.prepare(sql);
    } catch (const store::StoreError& err) {
      throw AppError(ErrorCode::SYS_003, "Query prepare failed: " + err.text());
    }
    try {
      if (connection_id) s.bind_all(*connection_id, limit);
      else s.bind_all(limit);
    } catch (const store::StoreError& err) {
      throw AppError(ErrorCode::SYS_003, "Query failed: " + err.text());
    }
    std::vector<BackupHistoryEntry> rows;
    try {
      while (s.step()) rows.push_back(read_row(s));
    } catch (const store::StoreError& err) {
      throw AppError(ErrorCode::SYS_003, "Row mapping failed: " + err.text());
    }
    return rows;
  });
}

}  // namespace korvanest::services::backup_restore
