// The one interface every backup engine fulfils, with the defaults of the
// operations an engine does not override. Asynchronous operations are
// coroutine tasks; engines run their blocking work through run_blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/records.hpp"
#include "domain/connection/connection_config.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::backup_restore {

// Shared by the run and the cancel command; only ever goes from false to true.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Called from the engine's work, one report at a time.
using ProgressCallback = std::function<void(BackupProgress)>;

struct BackupCapabilities {
  bool requires_cli_tools = false;
  bool supports_parallel = false;
  bool supports_schema_only = false;
  bool supports_data_only = false;
  bool supports_database_listing = false;
  std::vector<std::string> supported_formats;
};
json backup_capabilities_json(const BackupCapabilities& caps);

struct BackupSupport {
  bool supported = true;
  std::optional<std::string> reason;
};

struct InstalledToolStatus {
  std::string database_type;
  std::string tool_name;
  std::vector<std::string> required_tools;
  std::optional<std::string> path;
  std::optional<std::string> version;
  std::string status;  // "found" or "not_found"
};

class BackupRestoreClient {
 public:
  virtual ~BackupRestoreClient() = default;

  virtual Task<BackupResult> backup_database(BackupConfig config, std::string tool_url,
                                             connection::ConnectionConfig connection, ProgressCallback progress,
                                             CancelFlag cancel) = 0;
  virtual Task<BackupResult> restore_database(RestoreConfig config, std::string tool_url,
                                              connection::ConnectionConfig connection, ProgressCallback progress,
                                              CancelFlag cancel) = 0;
  virtual Task<std::optional<InstalledToolStatus>> tool_status(std::optional<std::uint32_t> preferred_major);
  virtual std::vector<std::string> file_extensions() const = 0;
  virtual std::optional<std::string> format_for_extension(const std::string& path) const = 0;
  virtual std::vector<std::string> required_tools() const { return {}; }
  std::optional<std::string> primary_tool() const;
  virtual std::optional<std::string> tool_family() const { return std::nullopt; }
  virtual bool uses_versioned_tools() const { return false; }
  virtual BackupCapabilities capabilities() const = 0;
  virtual Task<BackupSupport> check_availability(std::string tool_url);
  virtual bool restore_needs_local_file() const { return true; }
  virtual Task<std::vector<std::string>> list_backup_databases(std::string tool_url);
  virtual Task<void> create_backup_database(std::string tool_url, std::string name);
  // May change `config` (an engine that restores under another name sets its
  // own options for that); callers keep it alive until the task ends.
  virtual Task<std::string> restore_connection_url(RestoreConfig& config, std::string tool_url);
  // Why a restore of `config` is refused before anything runs (a script's
  // client commands, a client that cannot refuse them), for the dialog to
  // say as soon as the file is chosen; none when it may start. Reads the
  // input, changes nothing. restore_database refuses the same.
  virtual Task<std::optional<std::string>> restore_refusal(RestoreConfig config,
                                                           connection::ConnectionConfig connection);
  // The command-line tool a restore of that input runs, for the dialog to
  // name; none for an engine without tools.
  virtual std::optional<std::string> restore_tool(const std::string& /*input_path*/) const { return primary_tool(); }
};

// The text after the last "." of the file name; none without one.
std::optional<std::string> file_extension_of(const std::string& path);

}  // namespace korvanest::domain::backup_restore
