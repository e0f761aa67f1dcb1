/*
 * Manages working sessions and runs statements in them by way of SessionService. Each handler
 * fetches the service, reads its arguments and makes one service call, and the sessions' state
 * stays in the service. Creating, looking up and listing are plain calls, while closing, binding a
 * connection, switching the database, transactions and execution are awaited. Both execute
 * commands share one body, which gathers parameters, table context and flags into ExecuteOptions
 * and answers with ready JSON text.
 */
#include "api/sessions.hpp"

#include "services/sessions/session_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

using services::sessions::SessionService;

std::shared_ptr<SessionService> session_service(CommandCall& call) { return call.services()->session_service; }

// Reads the statement's parameters in the order given. Missing or null gives an empty list, while
// any other value that is not an array is refused, an object included.
std::vector<domain::QueryParamInput> params_arg(CommandCall& call) {
  std::vector<domain::QueryParamInput> params;
  const json* list = call.find_arg("params");
  if (!list || list->is_null()) return params;
  if (!list->is_array()) call.fail_arg("params", json_type_error(*list, "a sequence"));
  for (const auto& item : *list) {
    // One unreadable item refuses the whole argument, so a statement never runs with part of its
    // parameters.
    try {
      params.push_back(domain::read_query_param_input(item));
    } catch (const domain::JsonReadError& e) {
      call.fail_arg("params", e.what());
    }
  }
  return params;
}

// A grid edit names its table, so that its values are bound by the
// columns' types (a uuid key compared with a uuid, not with text).
std::optional<domain::TableContext> table_context_arg(CommandCall& call) {
  const json* value = call.find_arg("tableContext");
  if (!value || value->is_null()) return std::nullopt;
  // Nothing is returned after the catch, so this relies on fail_arg leaving by an exception.
  try {
    return domain::read_table_context(*value);
  } catch (const domain::JsonReadError& e) {
    call.fail_arg("tableContext", e.what());
  }
}

// The one body behind both execute commands; a change here reaches the plain and the transactional
// one alike.
Task<JsonText> execute(CommandCall& call) {
  auto service = session_service(call);
  std::string session_id = call.string_arg("sessionId");
  std::string query = call.string_arg("query");
  domain::ExecuteOptions options;
  // Set here for every statement that comes through these commands, and not read from the call, so
  // the page cannot switch it off.
  options.user_authored = true;
  options.params = params_arg(call);
  // Off unless the page asks for it: a missing flag keeps the statement out of the history.
  options.save_to_history = call.optional_arg<bool>("saveToHistory").value_or(false);
  options.tab_id = call.optional_arg<std::string>("tabId");
  options.table_context = table_context_arg(call);
  auto result = co_await service->execute_with_options(std::move(session_id), std::move(query), std::move(options));
  co_return JsonText{domain::serialize_query_result_to_json(result)};
}

}  // namespace

Task<json> sessions_create(CommandCall& call) {
  auto service = session_service(call);
  co_return services::sessions::session_to_json(service->create(call.string_arg("sessionId")));
}

Task<json> sessions_get(CommandCall& call) {
  auto service = session_service(call);
  auto session = service->get(call.string_arg("sessionId"));
  // An unknown session answers null and is not an error, so the page can ask whether a session is
  // still there.
  co_return session ? services::sessions::session_to_json(*session) : json(nullptr);
}

Task<json> sessions_list(CommandCall& call) {
  auto service = session_service(call);
  // With no sessions the answer is [], since the array exists before the loop.
  json out = json::array();
  for (const auto& session : service->list()) out.push_back(services::sessions::session_to_json(session));
  co_return out;
}

Task<json> sessions_close(CommandCall& call) {
  auto service = session_service(call);
  co_await service->close(call.string_arg("sessionId"));
  co_return nullptr;
}

Task<json> sessions_set_connection(CommandCall& call) {
  auto service = session_service(call);
  std::string session_id = call.string_arg("sessionId");
  std::string connection_id = call.string_arg("connectionId");
  co_await service->set_connection(std::move(session_id), std::move(connection_id));
  co_return nullptr;
}

Task<json> sessions_get_connection(CommandCall& call) {
  auto service = session_service(call);
  auto connection = service->get_connection(call.string_arg("sessionId"));
  // A session without a connection answers null.
  co_return connection ? json(*connection) : json(nullptr);
}

// {database: the session's current database, or null when the database is
// the connection's (the page then switches the connection).}
Task<json> sessions_use_database(CommandCall& call) {
  auto service = session_service(call);
  std::string session_id = call.string_arg("sessionId");
  std::string database = call.string_arg("database");
  // An empty result is written as {"database": null}, never left out, so the page finds the key
  // either way.
  auto now = co_await service->use_database(std::move(session_id), std::move(database));
  co_return json{{"database", now ? json(*now) : json(nullptr)}};
}

Task<json> sessions_is_in_transaction(CommandCall& call) {
  auto service = session_service(call);
  co_return service->is_in_transaction(call.string_arg("sessionId"));
}

Task<json> sessions_begin_transaction(CommandCall& call) {
  auto service = session_service(call);
  co_await service->begin_transaction(call.string_arg("sessionId"));
  co_return nullptr;
}

Task<json> sessions_commit_transaction(CommandCall& call) {
  auto service = session_service(call);
  co_await service->commit_transaction(call.string_arg("sessionId"));
  co_return nullptr;
}

Task<json> sessions_rollback_transaction(CommandCall& call) {
  auto service = session_service(call);
  // The optional holds what the rollback could not undo. Empty gives {"rolledBack": true, "kept":
  // null}; with a value, rolledBack is false and kept carries it.
  const auto kept = co_await service->rollback_transaction(call.string_arg("sessionId"));
  // As a failed batch says it: whether everything was undone, and what stays.
  co_return json{{"rolledBack", !kept}, {"kept", kept ? json(*kept) : json(nullptr)}};
}

Task<JsonText> sessions_execute_query(CommandCall& call) { co_return co_await execute(call); }

Task<JsonText> sessions_execute_query_transactional(CommandCall& call) { co_return co_await execute(call); }

}  // namespace korvanest::api
