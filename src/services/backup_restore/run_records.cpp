/*
 * Prepares what a run leaves behind for storing and display. An outcome passes through one
 * redaction, which treats its error and its result apart; helpers read a major version out of a
 * server's report and turn a history row into JSON. The functions keep no state and can be called
 * in any order.
 */
#include "services/backup_restore/run_records.hpp"

#include <charconv>

#include "support/redact.hpp"

namespace korvanest::services::backup_restore {
namespace {

void redact_in_place(std::optional<std::string>& text) {
  if (text) text = redact_secrets(*text);
}

}  // namespace

AppError redact_error(const AppError& error) {
  // The error is rebuilt from its serialized form, so that only the message differs and the other
  // serialized fields carry over.
  json form = serialize_app_error(error);
  form["message"] = redact_secrets(error.message());
  return app_error_from_json(form);
}

RunOutcome redact_backup_outcome(RunOutcome outcome) {
  if (auto* error = std::get_if<AppError>(&outcome)) return redact_error(*error);
  auto& result = std::get<BackupResult>(outcome);
  redact_in_place(result.error_message);
  redact_in_place(result.cli_output);
  redact_in_place(result.warning);
  return outcome;
}

std::optional<std::uint32_t> parse_major_version(const std::string& text) {
  // The first run of digits is the group of the first match; the optional
  // ".<digits>" after it never changes which digits that is.
  const auto begin = text.find_first_of("0123456789");
  if (begin == std::string::npos) return std::nullopt;
  auto end = text.find_first_not_of("0123456789", begin);
  if (end == std::string::npos) end = text.size();
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, value);
  // 4294967296 overflows 32 bits, sets ec and gives none instead of a wrapped number.
  if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> server_major_version(const std::string& text, std::optional<std::uint32_t> number) {
  // 90624 gives 9 by whole division; a number below 10000 would give 0, so the text decides then.
  if (number && *number >= 10000) return *number / 10000;
  return parse_major_version(text);
}

json backup_history_entry_json(const BackupHistoryEntry& e) {
  json out = json::object();
  out["id"] = e.id;
  out["connectionId"] = e.connection_id;
  out["connectionName"] = e.connection_name;
  out["databaseType"] = e.database_type;
  out["operation"] = e.operation;
  out["filePath"] = e.file_path;
  // An empty optional leaves its key out instead of writing null.
  if (e.file_size) out["fileSize"] = *e.file_size;
  out["durationMs"] = e.duration_ms;
  out["status"] = e.status;
  if (e.error_message) out["errorMessage"] = *e.error_message;
  out["createdAt"] = e.created_at;
  return out;
}

std::string history_status(const BackupResult& result) {
  if (result.cancelled) return "cancelled";
  return result.success ? "success" : "failed";
}

}  // namespace korvanest::services::backup_restore
