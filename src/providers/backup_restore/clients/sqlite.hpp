// The SQLite engine: binary copies through SQLite's online backup (the
// source opened read-only, never created), SQL dumps streamed to the file,
// restores by a checked file replacement or by executing an SQL file.
#pragma once

#include <ostream>
#include <string>

#include <sqlite3.h>

#include "domain/backup_restore/ports.hpp"
#include "providers/backup_restore/utils/process_runner.hpp"

namespace korvanest::providers::backup_restore {

class SqliteBackupClient : public domain::backup_restore::BackupRestoreClient {
 public:
  Task<domain::backup_restore::BackupResult> backup_database(domain::backup_restore::BackupConfig config,
                                                             std::string tool_url,
                                                             domain::connection::ConnectionConfig connection,
                                                             domain::backup_restore::ProgressCallback progress,
                                                             domain::backup_restore::CancelFlag cancel) override;
  Task<domain::backup_restore::BackupResult> restore_database(domain::backup_restore::RestoreConfig config,
                                                              std::string tool_url,
                                                              domain::connection::ConnectionConfig connection,
                                                              domain::backup_restore::ProgressCallback progress,
                                                              domain::backup_restore::CancelFlag cancel) override;
  std::vector<std::string> file_extensions() const override { return {"db", "sqlite", "sqlite3", "sql"}; }
  std::optional<std::string> format_for_extension(const std::string& path) const override;
  domain::backup_restore::BackupCapabilities capabilities() const override;
};

// Throws BACKUP_001 "Empty SQLite database path".
std::string sqlite_database_path(const std::string& url);
bool is_sqlite_file(const std::string& path);

// Writes the whole dump of `db` to `out` inside one read transaction. Throws
// AppError BACKUP_001 (or BACKUP_005 when stopped).
void sqlite_dump_sql(sqlite3* db, std::ostream& out, const StopToken& stop);
std::string sql_value_literal(sqlite3_value* value);
void append_value_literal(std::string& out, sqlite3_value* value);
// The shortest round-trip decimal of a REAL as the dump writes it.
std::string sql_real_literal(double value);

}  // namespace korvanest::providers::backup_restore
