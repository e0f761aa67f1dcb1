/*
 * Carries out the database administration commands: each handler takes its services and arguments
 * from the CommandCall, awaits one schema operation and turns the outcome into JSON. Create, drop
 * and rename also hand the schema cache service to the operation and answer null. Listing is the
 * one command here that accepts a query id, and it goes through run_maybe_tracked so that it can
 * be cancelled. Arguments are read before the operation starts, so a refused argument leaves the
 * databases as they are.
 */
#include "api/schema/schema_call.hpp"
#include "api/schema/schema_commands.hpp"
#include "services/schema/schema_ops.hpp"

namespace korvanest::api {
namespace {

using namespace schema_call;
namespace schema = services::schema;
using Names = std::vector<std::string>;

// Takes its parameters by value so that they live in the coroutine's own frame. The reference made
// from *service then stays valid even when a cancel has already answered and this task is still
// running.
Task<Names> databases_owned(std::shared_ptr<services::database::DatabaseService> service, std::string connection_id) {
  co_return co_await schema::load_database_list(*service, std::move(connection_id));
}

// A JSON object whose values are all texts; missing or null gives none.
std::optional<std::map<std::string, std::string>> text_map_arg(CommandCall& call, std::string_view key) {
  const json* value = call.find_arg(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) call.fail_arg(key, json_type_error(*value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : value->items()) {
    // One wrong member refuses the whole map: {"a": "x", "b": 5} fails at b, and no partial map is
    // returned.
    if (!item.is_string()) call.fail_arg(key, json_type_error(item, "a string"));
    out.emplace(name, item.get<std::string>());
  }
  return out;
}

}  // namespace

Task<json> databases_list(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  auto query_id = call.optional_arg<std::string>("queryId");
  // The lambda is no coroutine itself; it copies its captures into databases_owned. A coroutine
  // lambda would reach its captures through the closure, which may be gone before abandoned work
  // ends.
  std::function<Task<Names>()> work = [service, connection_id] { return databases_owned(service, connection_id); };
  std::string marker = "-- LIST DATABASES";
  auto names =
      co_await run_maybe_tracked<Names>(service, query_id, connection_id, std::move(marker), std::move(work));
  // Starts as an array, because a default json is null and an empty list would then answer null
  // instead of [].
  json out = json::array();
  for (auto& name : names) out.push_back(std::move(name));
  co_return out;
}

Task<json> databases_create(CommandCall& call) {
  auto service = database_service(call);
  // Fetched before any work, since schema_service throws when the cache service is not set up; the
  // command then fails with no database created.
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string name = call.string_arg("databaseName");
  auto options = text_map_arg(call, "options");
  co_await schema::create_database(*service, *cache, std::move(connection_id), std::move(name), std::move(options));
  co_return nullptr;
}

Task<json> databases_drop(CommandCall& call) {
  auto service = database_service(call);
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string name = call.string_arg("databaseName");
  co_await schema::drop_database(*service, *cache, std::move(connection_id), std::move(name));
  co_return nullptr;
}

Task<json> databases_rename(CommandCall& call) {
  auto service = database_service(call);
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string old_name = call.string_arg("oldName");
  std::string new_name = call.string_arg("newName");
  co_await schema::rename_database(*service, *cache, std::move(connection_id), std::move(old_name),
                                   std::move(new_name));
  co_return nullptr;
}

Task<json> databases_get_info(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string name = call.string_arg("databaseName");
  auto info = co_await schema::get_database_info(*service, std::move(connection_id), std::move(name));
  co_return domain::to_json_value(info);
}

Task<json> databases_get_overview(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  co_return co_await schema::get_database_overview(*service, std::move(connection_id));
}

}  // namespace korvanest::api
