/*
 * Supplies the answers of an engine that does not override an operation, plus the JSON of its
 * capabilities and a helper for file extensions. By default an engine counts as supported, reports
 * no tool status, lists no databases and refuses no restore.
 */
#include "domain/backup_restore/ports.hpp"

#include "domain/backup_restore/url.hpp"

namespace korvanest::domain::backup_restore {

json backup_capabilities_json(const BackupCapabilities& caps) {
  json out = json::object();
  out["requiresCliTools"] = caps.requires_cli_tools;
  out["supportsParallel"] = caps.supports_parallel;
  out["supportsSchemaOnly"] = caps.supports_schema_only;
  out["supportsDataOnly"] = caps.supports_data_only;
  out["supportsDatabaseListing"] = caps.supports_database_listing;
  out["supportedFormats"] = caps.supported_formats;
  return out;
}

Task<std::optional<InstalledToolStatus>> BackupRestoreClient::tool_status(std::optional<std::uint32_t>) {
  co_return std::nullopt;
}

// Takes the first entry of the engine's own list, so the order in required_tools decides which
// tool is named.
std::optional<std::string> BackupRestoreClient::primary_tool() const {
  auto tools = required_tools();
  if (tools.empty()) return std::nullopt;
  return tools.front();
}

Task<BackupSupport> BackupRestoreClient::check_availability(std::string) { co_return BackupSupport{}; }

Task<std::vector<std::string>> BackupRestoreClient::list_backup_databases(std::string) {
  co_return std::vector<std::string>{};
}

// Completes without creating anything; an engine that needs the database made must override it.
Task<void> BackupRestoreClient::create_backup_database(std::string, std::string) { co_return; }

Task<std::optional<std::string>> BackupRestoreClient::restore_refusal(RestoreConfig, connection::ConnectionConfig) {
  co_return std::nullopt;
}

Task<std::string> BackupRestoreClient::restore_connection_url(RestoreConfig& config, std::string tool_url) {
  if (config.database) co_return build_tool_connection_url(tool_url, *config.database);
  co_return tool_url;
}

std::optional<std::string> file_extension_of(const std::string& path) {
  // The directory part is cut off first, so "/data.d/dump" has no extension. Only the last dot
  // counts: "a.tar.gz" gives "gz", ".bak" gives "bak", and "dump." gives an empty text rather than
  // none.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

}  // namespace korvanest::domain::backup_restore
