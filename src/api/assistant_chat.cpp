/*
 * Turns the page's assistant commands into service calls and their results into JSON. Each handler
 * takes its service and arguments from the call into locals, awaits the service and converts the
 * answer. The handlers are coroutines holding the call by reference, and none of them reads it
 * after its first co_await; new code should keep to that order. Malformed arguments are therefore
 * refused before any service work begins.
 */
#include "api/assistant_chat.hpp"

#include <stdexcept>

#include "services/assistant/service.hpp"
#include "services/assistant/tools/tool_catalogue.hpp"
#include "services/assistant/validators/readonly_guard.hpp"
#include "services/database/service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace assistant = services::assistant;
namespace repo = repositories::assistant;

// Reports a malformed request as a failure of the "request" argument, with the parser's own text.
// Only invalid_argument is translated; other exceptions pass through. fail_arg must not return,
// since no value follows it.
assistant::ChatRequest chat_request_arg(CommandCall& call) {
  const json& value = call.json_arg("request");
  try {
    return assistant::chat_request_from_json(value);
  } catch (const std::invalid_argument& e) {
    call.fail_arg("request", e.what());
  }
}

}  // namespace

Task<json> assistant_chat_send(CommandCall& call) {
  auto service = call.services()->assistant_service;
  auto request = chat_request_arg(call);
  // The handler resumes when the turn is over, so the reply carries the turn's final response.
  const auto response = co_await service->run_chat_turn(std::move(request));
  co_return assistant::chat_response_to_json(response);
}

Task<json> assistant_streams_cancel(CommandCall& call) {
  auto service = call.services()->assistant_service;
  const std::string id = call.string_arg("streamId");
  // Cancelling is a plain call without co_await; its result is passed to the page as it is.
  co_return json(service->cancel_stream(id));
}

Task<json> assistant_conversations_list(CommandCall& call) {
  auto service = call.services()->assistant_service;
  // Both filters may be absent, and that absence is handed on to the service.
  auto connection_id = call.optional_arg<std::string>("connectionId");
  auto database = call.optional_arg<std::string>("database");
  const auto list = co_await service->list_conversations(std::move(connection_id), std::move(database));
  // Starting from an explicit array makes an empty list come out as [] and not null.
  json out = json::array();
  for (const auto& c : list) out.push_back(repo::conversation_to_json(c));
  co_return out;
}

Task<json> assistant_conversations_messages_list(CommandCall& call) {
  auto service = call.services()->assistant_service;
  std::string id = call.string_arg("conversationId");
  const auto list = co_await service->list_messages(std::move(id));
  json out = json::array();
  for (const auto& m : list) out.push_back(repo::message_to_json(m));
  co_return out;
}

Task<json> assistant_conversations_delete(CommandCall& call) {
  auto service = call.services()->assistant_service;
  std::string id = call.string_arg("conversationId");
  co_await service->delete_conversation(std::move(id));
  // Success is answered with null; a failed deletion leaves as an exception from the co_await
  // above.
  co_return nullptr;
}

Task<json> assistant_schema_context_get(CommandCall& call) {
  auto service = call.services()->assistant_service;
  std::string connection_id = call.string_arg("connectionId");
  std::string database = call.string_arg("databaseName");
  auto tables = call.arg<std::vector<std::string>>("tableNames");
  const auto context = co_await service->get_schema_context(std::move(connection_id), std::move(database),
                                                            std::move(tables));
  co_return assistant::schema_context_to_json(context);
}

// Passes the statement through successive checks, and the first one that objects supplies the
// reason. Only a statement that gets through all of them is answered with true.
Task<json> assistant_statement_runs_without_asking(CommandCall& call) {
  auto services = call.services();
  std::string connection_id = call.string_arg("connectionId");
  std::string statement = call.string_arg("statement");
  call.check_read_args();
  auto answer = [](std::optional<std::string> reason) {
    // Both fields come from one optional, so they cannot disagree: no reason gives true and null,
    // a reason gives false and its text.
    return json{{"runs_without_asking", !reason}, {"reason", reason ? json(*reason) : json(nullptr)}};
  };
  const std::string type_name = co_await services->database_service->get_provider_type_name(connection_id);
  const auto type = domain::parse_database_type(type_name);
  // A type name that cannot be parsed has no guard to ask, so the answer is to confirm first, not
  // an error.
  if (!type) co_return answer("Statements of " + type_name + " connections are not classified; confirm first.");
  // This check sees only the statement's text and the database type. The refusal check further
  // down also receives a context for the connection, which is built only once the text has passed.
  const auto verdict = assistant::validators::readonly_guard_for(*type)->classify_readonly_statement(statement);
  if (verdict.kind != assistant::validators::ReadOnlyVerdict::Kind::Allowed) co_return answer(verdict.reason);
  const auto context = assistant::tools::build_tool_context(*services, connection_id, std::nullopt, *type);
  auto refused = co_await assistant::tools::statement_refusal(statement, *context);
  co_return answer(refused ? std::optional<std::string>(std::move(refused->reason)) : std::nullopt);
}

}  // namespace korvanest::api
