/*
 * Lists and creates databases on the server behind a saved connection. Both commands turn the
 * connection id into a Target, a connection URL paired with the engine for its database type, and
 * then run one engine call against that URL.
 */
#include "api/backup_databases.hpp"

#include "providers/backup_restore/clients/factory.hpp"
#include "providers/database/utils/url/connection_url.hpp"
#include "services/backup_restore/backup_service.hpp"
#include "services/connections/connection_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

struct Target {
  std::string url;
  std::unique_ptr<domain::backup_restore::BackupRestoreClient> engine;
};

// Builds the URL and the engine from the same stored record, so the two agree on the database
// type. An id with no record ends as CONN_002 before either is built.
Task<Target> target_of(CommandCall& call, std::string id) {
  auto service = call.services()->backup_service;
  auto connections = service->connection_service();
  auto load = [connections, id] { return connections->get_for_secret_use(id); };
  const auto found = co_await run_blocking(std::move(load));
  if (!found) throw AppError::from_code(ErrorCode::CONN_002).with_context("connection_id", id);
  Target t;
  t.url = providers::database::utils::url::build_connection_url(found->config);
  t.engine = providers::backup_restore::create_backup_client(found->database_type, service->cli_tool_manager());
  co_return t;
}

}  // namespace

Task<json> cli_databases_list(CommandCall& call) {
  std::string id = call.string_arg("connectionId");
  Target t = co_await target_of(call, std::move(id));
  // t stays in this coroutine's frame until the awaited listing ends, so the engine outlives its
  // own task.
  auto listing = t.engine->list_backup_databases(t.url);
  const std::vector<std::string> names = co_await std::move(listing);
  co_return json(names);
}

Task<json> cli_databases_create(CommandCall& call) {
  std::string id = call.string_arg("connectionId");
  std::string name = call.string_arg("databaseName");
  Target t = co_await target_of(call, std::move(id));
  auto creating = t.engine->create_backup_database(t.url, std::move(name));
  co_await std::move(creating);
  co_return nullptr;
}

}  // namespace korvanest::api
