/*
 * Runs the table commands: listing, renaming, dropping, truncating, and reading information,
 * schema and row estimates. Handlers that change a table take the schema cache service along with
 * the database service and answer null; those that read need the database service alone. Listing
 * may be tracked under a query id, and its work therefore holds its own copies. Arguments are read
 * and checked before the operation is awaited, so a refused one changes nothing on the server.
 */
#include "api/schema/schema_call.hpp"
#include "api/schema/schema_commands.hpp"
#include "services/schema/schema_ops.hpp"
#include "services/schema/table_ops.hpp"

namespace korvanest::api {
namespace {

using namespace schema_call;
namespace schema = services::schema;
using Entries = std::vector<domain::SchemaObjectEntry>;

// By-value parameters keep the service and the arguments alive for as long as the load runs,
// whether or not the command is still waiting for it.
Task<Entries> list_owned(std::shared_ptr<services::database::DatabaseService> service, std::string connection_id,
                         std::optional<std::string> query_id, std::optional<std::string> database,
                         bool include_system) {
  co_return co_await schema::load_table_list(*service, std::move(connection_id), std::move(query_id),
                                             std::move(database), include_system);
}

}  // namespace

Task<json> tables_list(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  auto database = call.optional_arg<std::string>("database");
  // A missing flag counts as false, so system schemas are listed only on request.
  const bool include_system = call.optional_arg<bool>("includeSystemSchemas").value_or(false);
  auto query_id = call.optional_arg<std::string>("queryId");
  // The query id goes two ways: into the load itself through this capture, and to
  // run_maybe_tracked, which registers the work under it. Both must be the same id, so it is
  // copied here and not moved.
  std::function<Task<Entries>()> work = [service, connection_id, query_id, database, include_system] {
    return list_owned(service, connection_id, query_id, database, include_system);
  };
  std::string marker = "-- LIST TABLES";
  auto entries =
      co_await run_maybe_tracked<Entries>(service, query_id, connection_id, std::move(marker), std::move(work));
  // Made an array up front, so that a database without tables answers [] and not null.
  json out = json::array();
  // Each entry is first narrowed to the table information shape; the page gets that shape, not the
  // loaded entry.
  for (const auto& entry : entries) out.push_back(domain::to_json_value(schema::table_info_of(entry)));
  co_return out;
}

Task<json> tables_rename(CommandCall& call) {
  auto service = database_service(call);
  // Throws when the cache service is not set up, which stops the command before the table is
  // renamed.
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  auto schema_name = call.optional_arg<std::string>("schema");
  std::string old_name = call.string_arg("oldName");
  std::string new_name = call.string_arg("newName");
  co_await schema::run_rename_table(*service, *cache, std::move(connection_id), std::move(database),
                                    std::move(schema_name), std::move(old_name), std::move(new_name));
  co_return nullptr;
}

Task<json> tables_drop(CommandCall& call) {
  auto service = database_service(call);
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  auto schema_name = call.optional_arg<std::string>("schema");
  std::string table = call.string_arg("table");
  // The type stays the page's own text here and is passed on unchecked; run_drop_object gets an
  // empty optional when the page names no type.
  auto type_text = call.optional_arg<std::string>("tableType");
  auto signature = call.optional_arg<std::string>("signature");
  co_await schema::run_drop_object(*service, *cache, std::move(connection_id), std::move(database),
                                   std::move(schema_name), std::move(table), std::move(type_text),
                                   std::move(signature));
  co_return nullptr;
}

Task<json> tables_truncate(CommandCall& call) {
  auto service = database_service(call);
  auto cache = schema_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  auto schema_name = call.optional_arg<std::string>("schema");
  std::string table = call.string_arg("table");
  // Declared outside the try block because the truncation below uses it after the options have
  // been read.
  domain::TruncateOptions options;
  try {
    // find_arg may give a null pointer when the page sends no options, and it is passed on as it
    // is. A read error becomes a failure of the argument "options", raised before the table is
    // touched.
    options = domain::read_truncate_options(call.find_arg("options"));
  } catch (const domain::JsonReadError& e) {
    call.fail_arg("options", e.what());
  }
  co_await schema::run_truncate_table(*service, *cache, std::move(connection_id), std::move(database),
                                      std::move(schema_name), std::move(table), options);
  co_return nullptr;
}

Task<json> tables_get_info(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string table = call.string_arg("table");
  auto schema_name = call.optional_arg<std::string>("schema");
  // No database name is read or passed here, unlike in the schema command below; the table is
  // found by connection, name and optional schema.
  auto info = co_await schema::load_table_info(*service, std::move(connection_id), std::move(table),
                                               std::move(schema_name));
  co_return domain::to_json_value(info);
}

Task<json> tables_get_schema(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  std::string table = call.string_arg("table");
  auto text = co_await schema::load_table_schema_json(*service, std::move(connection_id), std::move(database),
                                                      std::move(table));
  // The operation answers with JSON text. It is parsed so that the page receives the value itself
  // and not a string holding it.
  co_return json::parse(text);
}

Task<json> tables_get_estimated_count(CommandCall& call) {
  auto service = database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string table = call.string_arg("table");
  auto schema_name = call.optional_arg<std::string>("schema");
  auto tab_id = call.optional_arg<std::string>("tabId");
  auto count = co_await service->estimate_table_row_count(std::move(connection_id), std::move(table),
                                                          std::move(schema_name), std::move(tab_id));
  // Tests whether there is an estimate, not its size: an estimate of 0 answers 0, while no
  // estimate answers null. The page can thus tell an empty table from an unknown one.
  if (!count) co_return nullptr;
  co_return json(*count);
}

Task<json> tables_get_statistics(CommandCall& call) {
  call.services();
  call.string_arg("connectionId");
  call.string_arg("databaseName");
  call.string_arg("table");
  throw AppError(ErrorCode::RES_002, "get_table_statistics not yet implemented");
  co_return nullptr;
}

}  // namespace korvanest::api
