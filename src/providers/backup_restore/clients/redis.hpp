// The Redis engine: a key-level backup (SCAN pages pipelined into TYPE,
// DUMP and PTTL, each record streamed to the file) and its restore with
// RESTORE under the chosen conflict strategy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/ports.hpp"

namespace korvanest::providers::backup_restore {

struct KeyBackupEntry {
  std::string key;
  std::string data;  // Base64 of the DUMP payload
  std::int64_t ttl = -1;
};

// The file's bytes: "[", records "\n  {…}" joined by ",", "\n]" ("[]" when empty).
std::string write_key_backup_file(const std::vector<KeyBackupEntry>& records);
void append_key_backup_record(std::string& out, const KeyBackupEntry& entry, bool first);
void json_write_escaped_string(std::string& out, std::string_view text);
// Throws std::invalid_argument with the reason.
std::vector<KeyBackupEntry> read_key_backup_file(const std::string& text);
// The tool URL pointed at database `db` (user, password, TLS and fragment kept).
std::string redis_url_for_database(const std::string& url, unsigned db);

class RedisBackupClient : public domain::backup_restore::BackupRestoreClient {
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
  std::vector<std::string> file_extensions() const override { return {"json", "rdb"}; }
  std::optional<std::string> format_for_extension(const std::string& path) const override;
  domain::backup_restore::BackupCapabilities capabilities() const override {
    return {false, false, false, false, false, {"rdb_snapshot", "key_level"}};
  }
};

}  // namespace korvanest::providers::backup_restore
