// What a backup or restore run leaves behind besides the engine's work: the
// masking of its outcome, the history row it writes and the major version
// read from a server's version text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "domain/backup_restore/records.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::backup_restore {

using domain::backup_restore::BackupResult;

// The outcome of one run: a result (also a cancelled one) or the error.
using RunOutcome = std::variant<BackupResult, AppError>;

// The error's message, or the result's errorMessage, cliOutput and warning,
// through redact_secrets; nothing else changes.
RunOutcome redact_backup_outcome(RunOutcome outcome);
AppError redact_error(const AppError& error);

// The first "<digits>(.<digits>)?" of the text as a number; none without one
// or when it does not fit 32 bits ("PostgreSQL 16.2" → 16, "10.11.6-MariaDB" → 10).
std::optional<std::uint32_t> parse_major_version(const std::string& text);

// The server's major version: from its version number when it reported one
// (PostgreSQL's server_version_num, 150004 → 15), else from its version text.
std::optional<std::uint32_t> server_major_version(const std::string& text, std::optional<std::uint32_t> number);

// One row of backup_history, as written and as read.
struct BackupHistoryEntry {
  std::string id;
  std::string connection_id;
  std::string connection_name;
  std::string database_type;
  std::string operation;  // "backup" or "restore"
  std::string file_path;
  std::optional<std::int64_t> file_size;
  std::int64_t duration_ms = 0;
  std::string status;  // "success", "failed" or "cancelled"
  std::optional<std::string> error_message;
  std::string created_at;
};
json backup_history_entry_json(const BackupHistoryEntry& entry);

// The status column of a result: cancelled, success or failed.
std::string history_status(const BackupResult& result);

}  // namespace korvanest::services::backup_restore
