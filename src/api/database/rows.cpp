/*
 * Turns the grid's page reads and row edits into single calls on the database service. A handler
 * takes the service, reads and checks its arguments, then moves them into one awaited `db::`
 * function and passes its answer on as JSON. Since arguments are read before the await, a bad one
 * ends the command before any database work starts. Nothing is kept here between calls.
 */
#include "api/database/rows.hpp"

#include "services/database/row_ops.hpp"
#include "services/database/service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace db = services::database;

// Returned by value so that the handler's coroutine frame owns a share: the service then stays
// alive while the handler is suspended.
std::shared_ptr<db::DatabaseService> rows_database_service(CommandCall& call) {
  return call.services()->database_service;
}

// A list of records, each read by `reader`; missing or null gives none.
template <class T, class Reader>
std::vector<T> optional_records(CommandCall& call, std::string_view key, Reader reader) {
  std::vector<T> out;
  const json* value = call.find_arg(key);
  if (!value || value->is_null()) return out;
  // Null counts as no records, but another non-array, such as `{}` or a text, fails the argument.
  if (!value->is_array()) call.fail_arg(key, json_type_error(*value, "a sequence"));
  try {
    // One unreadable record fails the whole list: with three filters and a bad second one, the
    // query doesn't run with the other two.
    for (const auto& item : *value) out.push_back(reader(item));
  } catch (const domain::JsonReadError& e) {
    call.fail_arg(key, e.what());
  }
  return out;
}

// A JSON object of column names to values (an empty one included).
json row_map_arg(CommandCall& call, std::string_view key) {
  const json& value = call.json_arg(key);
  if (!value.is_object()) call.fail_arg(key, json_type_error(value, "a map"));
  // Returns a copy, so handlers can move the map into the service without touching the call's own
  // arguments.
  return value;
}

}  // namespace

Task<JsonText> rows_list(CommandCall& call) {
  auto service = rows_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  db::RowListRequest request;
  request.database = call.string_arg("databaseName");
  request.table = call.string_arg("table");
  // An absent page or page size goes on as an empty optional; no default is filled in here.
  request.page = call.optional_arg<std::int32_t>("page");
  request.page_size = call.optional_arg<std::int32_t>("pageSize");
  request.filters = optional_records<domain::FilterCondition>(call, "filters", domain::read_filter_condition);
  request.sorts = optional_records<domain::SortCondition>(call, "sorts", domain::read_sort_condition);
  request.tab_id = call.optional_arg<std::string>("tabId");
  auto result = co_await db::list_rows(*service, std::move(connection_id), std::move(request));
  // The result is already serialized text, so it goes out as `JsonText` instead of being built as
  // a `json` value first.
  co_return JsonText{domain::serialize_query_result_to_json(result)};
}

Task<json> rows_insert(CommandCall& call) {
  auto service = rows_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  std::string table = call.string_arg("table");
  json data = row_map_arg(call, "data");
  const auto affected =
      co_await db::insert_row(*service, std::move(connection_id), std::move(database), std::move(table), std::move(data));
  json out = json::object();
  out["rowsAffected"] = affected;
  // The member is present but null, as `insert_row` is only asked for the affected count.
  out["insertId"] = nullptr;
  co_return out;
}

Task<json> rows_update(CommandCall& call) {
  auto service = rows_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  std::string table = call.string_arg("table");
  json key = row_map_arg(call, "primaryKey");
  json data = row_map_arg(call, "data");
  co_return co_await db::update_row(*service, std::move(connection_id), std::move(database), std::move(table),
                                    std::move(key), std::move(data));
}

Task<json> rows_update_cell(CommandCall& call) {
  auto service = rows_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string table = call.string_arg("table");
  // Row id and new value keep their JSON type: the number 7 and the text "7" reach `update_cell`
  // as different values.
  json row_id = call.json_arg("rowId");
  std::string column = call.string_arg("column");
  json new_value = call.json_arg("newValue");
  // Required of the caller, but the connection's provider decides the dialect.
  call.string_arg("databaseType");
  co_return co_await db::update_cell(*service, std::move(connection_id), std::move(table), std::move(row_id),
                                     std::move(column), std::move(new_value));
}

Task<json> rows_delete(CommandCall& call) {
  auto service = rows_database_service(call);
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  std::string table = call.string_arg("table");
  json key = row_map_arg(call, "primaryKey");
  co_return co_await db::delete_row(*service, std::move(connection_id), std::move(database), std::move(table),
                                    std::move(key));
}

}  // namespace korvanest::api
