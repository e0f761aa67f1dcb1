/*
 * Runs backups and restores for the screens and answers their questions beforehand. A command
 * takes the shared backup service, reads its config or connection id, and awaits the service or an
 * engine the service loaded. Argument errors are thrown before a run starts, and progress travels
 * separately as shell events while the command waits for the final result. History rows and
 * capabilities are turned into JSON arrays here.
 */
#include "api/backup_restore.hpp"

#include <stdexcept>

#include "domain/backup_restore/records.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "services/backup_restore/backup_service.hpp"
#include "shell/shell.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace br = domain::backup_restore;
using services::backup_restore::BackupRestoreService;

std::shared_ptr<BackupRestoreService> backup_service(CommandCall& call) { return call.services()->backup_service; }

// The `config` argument read by the record's own reader; a refusal is the
// argument error naming `config`.
template <class Reader>
auto config_arg(CommandCall& call, Reader read) {
  // Read outside the try block, so a missing `config` keeps its own missing-key error.
  const json& value = call.json_arg("config");
  try {
    return read(value);
  } catch (const std::invalid_argument& e) {
    // fail_arg does not return, so the only return type to deduce is the reader's. Exceptions
    // other than invalid_argument pass through unchanged.
    call.fail_arg("config", e.what());
  }
}

// Without a shell the callback is empty and the run goes on without events. The callback holds a
// plain pointer, so the shell must outlive the run it is given to.
br::ProgressCallback backup_progress_events(CommandCall& call) {
  shell::Shell* shell = call.shell();
  if (!shell) return {};
  return [shell](br::BackupProgress p) { shell->emit("backup://progress", br::backup_progress_json(p)); };
}

// Database types with an engine of their own, in the order the screens list them.
constexpr domain::DatabaseType kEngineTypes[] = {
    domain::DatabaseType::Postgresql, domain::DatabaseType::Mysql, domain::DatabaseType::Mariadb,
    domain::DatabaseType::Mongodb,    domain::DatabaseType::Sqlite, domain::DatabaseType::Redis,
    domain::DatabaseType::Mssql,      domain::DatabaseType::Cockroachdb,
};

}  // namespace

// The answer arrives when the run has ended, not when it has started; until then the page hears
// from the run through the progress events.
Task<json> backups_start(CommandCall& call) {
  auto service = backup_service(call);
  br::BackupConfig config = config_arg(call, br::read_backup_config);
  auto progress = backup_progress_events(call);
  auto running = service->start_backup(std::move(config), std::move(progress));
  const br::BackupResult result = co_await std::move(running);
  co_return br::backup_result_json(result);
}

Task<json> restores_start(CommandCall& call) {
  auto service = backup_service(call);
  br::RestoreConfig config = config_arg(call, br::read_restore_config);
  auto progress = backup_progress_events(call);
  auto running = service->start_restore(std::move(config), std::move(progress));
  const br::BackupResult result = co_await std::move(running);
  co_return br::backup_result_json(result);
}

// What the Restore dialog shows once a file is chosen: why its restore
// would be refused before anything runs, or null.
Task<json> restores_check(CommandCall& call) {
  // The engine comes from the config's connection id, and both config and loaded stay in this
  // frame while the check is pending.
  auto service = backup_service(call);
  br::RestoreConfig config = config_arg(call, br::read_restore_config);
  auto loading = service->load_engine(config.connection_id);
  auto loaded = co_await std::move(loading);
  auto checking = loaded.engine->restore_refusal(config, loaded.connection.config);
  const std::optional<std::string> refusal = co_await std::move(checking);
  json out = json::object();
  out["refusal"] = refusal ? json(*refusal) : json(nullptr);
  // The tool is chosen from the input file and is reported even when the restore is refused, so
  // the two members are independent of each other.
  const auto tool = loaded.engine->restore_tool(config.input_path);
  out["tool"] = tool ? json(*tool) : json(nullptr);
  co_return out;
}

// What the Backup dialog asks before it starts: whether something stands at
// the output path and whether replacing it needs the user's yes.
Task<json> backups_output_check(CommandCall& call) {
  auto service = backup_service(call);
  br::BackupConfig config = config_arg(call, br::read_backup_config);
  auto checking = service->check_output(std::move(config));
  const auto check = co_await std::move(checking);
  json out = json::object();
  out["exists"] = check.exists;
  out["needsConfirmation"] = check.needs_confirmation;
  co_return out;
}

Task<json> backups_cancel(CommandCall& call) {
  // No run id is taken: the request goes to the service as a whole, and the answer is null
  // whatever was running.
  backup_service(call)->cancel();
  co_return nullptr;
}

Task<json> backups_history_list(CommandCall& call) {
  auto service = backup_service(call);
  const auto connection_id = call.optional_arg<std::string>("connectionId");
  // A missing or null limit becomes 50; a limit of 0 is passed on as 0.
  const std::uint32_t limit = call.optional_arg<std::uint32_t>("limit").value_or(50);
  // The rows are read and converted within the same blocking work, and the captured service
  // pointer keeps the service alive until it is done.
  auto list = [service, connection_id, limit] {
    json out = json::array();
    for (const auto& row : service->history(connection_id, limit)) {
      out.push_back(services::backup_restore::backup_history_entry_json(row));
    }
    return out;
  };
  co_return co_await run_blocking(std::move(list));
}

Task<json> backup_support(CommandCall& call) {
  auto service = backup_service(call);
  const std::string id = call.string_arg("connectionId");
  auto loading = service->load_engine(id);
  const auto loaded = co_await std::move(loading);
  auto checking = loaded.engine->check_availability(loaded.url);
  const br::BackupSupport support = co_await std::move(checking);
  json out = json::object();
  out["supported"] = support.supported;
  out["reason"] = support.reason ? json(*support.reason) : json(nullptr);
  // Taken from the stored connection rather than from the engine's check, so it is filled in even
  // when the connection is not supported.
  out["passwordNeeded"] = BackupRestoreService::password_needed(loaded.connection);
  co_return out;
}

Task<json> backup_capabilities_list(CommandCall& call) {
  auto service = backup_service(call);
  json out = json::array();
  for (const auto type : kEngineTypes) {
    // Each engine is created just to ask for its capabilities and is dropped at the end of the
    // loop step; no saved connection is involved.
    auto engine = providers::backup_restore::create_backup_client(type, service->cli_tool_manager());
    json entry = json::object();
    entry["databaseType"] = std::string(domain::database_type_wire_name(type));
    entry["capabilities"] = br::backup_capabilities_json(engine->capabilities());
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace korvanest::api
