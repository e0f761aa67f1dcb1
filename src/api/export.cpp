/*
 * Starts and cancels exports on behalf of the page. The export handlers turn the call's arguments
 * into request objects through the `ex::build_*` functions, await the export service and answer
 * null, while progress travels separately as shell events. A query export also settles where its
 * rows come from: a held result, the place where a session's statements run, or neither.
 * Cancelling goes to the same service, by job or for all jobs.
 */
#include "api/export.hpp"

#include "services/database/result_store.hpp"
#include "services/export/export_service.hpp"
#include "services/sessions/session_service.hpp"
#include "shell/shell.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace ex = services::export_;

std::shared_ptr<ex::ExportService> export_service(CommandCall& call) { return call.services()->export_service; }

// The options object; missing or null is an empty object.
json export_options_arg(const CommandCall& call) {
  const json* value = call.find_arg("options");
  if (!value || value->is_null()) return json::object();
  // A value of another type is returned unchecked: `exports_tables` swaps a non-object for an
  // empty one, the other handlers give it to their request builder as it came.
  return *value;
}

ex::ProgressCallback export_progress_events(CommandCall& call) {
  shell::Shell* shell = call.shell();
  // Without a shell there is nobody to send events to, so the callback is left empty. Otherwise it
  // holds a plain pointer, and the shell must outlive the export.
  if (!shell) return {};
  return [shell](const ex::ExportProgress& p) { shell->emit("export://progress", ex::progress_payload(p)); };
}

struct Target {
  std::string table;
  std::string file_path;
};

// Keeps the order and any duplicates of the list; an empty array gives no targets, and one
// malformed element fails the whole argument.
std::vector<Target> targets_arg(CommandCall& call) {
  const json& value = call.json_arg("tables");
  if (!value.is_array()) call.fail_arg("tables", json_type_error(value, "a sequence"));
  std::vector<Target> out;
  for (const json& item : value) {
    // `contains` has to come before `[]`: on a const object, `[]` with an absent key is undefined
    // behaviour.
    const bool ok = item.is_object() && item.contains("table") && item["table"].is_string() &&
                    item.contains("filePath") && item["filePath"].is_string();
    if (!ok) call.fail_arg("tables", "each element needs the text members `table` and `filePath`");
    out.push_back({item["table"].get<std::string>(), item["filePath"].get<std::string>()});
  }
  return out;
}

}  // namespace

Task<json> exports_table(CommandCall& call) {
  auto service = export_service(call);
  auto request = ex::build_table_export_request(call.string_arg("connectionId"), call.string_arg("databaseName"),
                                                call.string_arg("table"), call.string_arg("format"),
                                                export_options_arg(call));
  // The command answers only when the export has ended; until then the page hears of it through
  // the progress events.
  co_await service->export_table(std::move(request), export_progress_events(call));
  co_return nullptr;
}

Task<json> exports_tables(CommandCall& call) {
  auto service = export_service(call);
  const std::string connection_id = call.string_arg("connectionId");
  const std::string database = call.string_arg("databaseName");
  const std::string format = call.string_arg("format");
  const std::vector<Target> targets = targets_arg(call);
  const json options = export_options_arg(call);
  // Every request is built before the first table is written.
  std::vector<ex::TableExportRequest> requests;
  for (const Target& t : targets) {
    // Each target gets its own copy, in which its path replaces a shared `filePath`: targets a.csv
    // and b.csv give two requests that differ in table and path only. A non-object becomes `{}`
    // first, since setting a text key on an array would throw.
    json copy = options.is_object() ? options : json::object();
    copy["filePath"] = t.file_path;
    requests.push_back(ex::build_table_export_request(connection_id, database, t.table, format, copy));
  }
  co_await service->export_tables(std::move(requests), export_progress_events(call));
  co_return nullptr;
}

// With `sessionId` the statement is read where the tab's statements run;
// with `resultId` of a kept answer, a statement that may change data has
// the rows the core holds written instead of running again.
Task<json> exports_query(CommandCall& call) {
  auto service = export_service(call);
  auto request = ex::build_query_export_request(call.string_arg("connectionId"), call.string_arg("query"),
                                                call.string_arg("databaseName"), call.string_arg("format"),
                                                export_options_arg(call));
  std::shared_ptr<const services::database::StoredResult> held;
  // `held` stays empty when there is no result store or the request names no result.
  if (auto store = call.services()->result_store; store && request.result_id) held = store->find(*request.result_id);
  ex::PlaceRunner place;
  auto sessions = call.services()->session_service;
  // As for the tab's statements: a session bound to another connection is
  // not this statement's.
  if (sessions && request.session_id && sessions->adopt(*request.session_id, request.connection_id)) {
    // Session id and service are captured by value, as `request` is moved away before this runs. A
    // coroutine lambda reads its captures from the closure object, so that object must live until
    // its task has ended.
    place = [sessions, id = *request.session_id](std::function<Task<void>(ex::ReadPlace)> read) -> Task<void> {
      // Adapts the session service's target and transaction flag to the single `ReadPlace` that
      // the export's reader takes, adding the session id. Awaiting `read` inside keeps the work
      // unfinished until the reading is done.
      services::sessions::SessionService::PlaceWork work =
          [read, id](std::optional<services::database::ExecutionTarget> target, bool in_transaction) -> Task<void> {
        ex::ReadPlace place{std::move(target), in_transaction, id};
        co_await read(std::move(place));
      };
      co_await sessions->run_where_statements_run(id, std::move(work));
    };
  }
  co_await service->export_query(std::move(request), export_progress_events(call), std::move(place), std::move(held));
  co_return nullptr;
}

Task<json> exports_database(CommandCall& call) {
  auto service = export_service(call);
  // Unlike the table and query exports, no `format` argument is read here.
  auto request = ex::build_database_export_request(call.string_arg("connectionId"),
                                                   call.string_arg("databaseName"), export_options_arg(call));
  co_await service->export_database(std::move(request), export_progress_events(call));
  co_return nullptr;
}

// With a text `jobId`: that export alone, also when it has not started yet.
Task<json> exports_cancel(CommandCall& call) {
  auto service = export_service(call);
  const json* id = call.find_arg("jobId");
  // A missing, null or non-text id, such as the number 7, takes the other branch and cancels all
  // exports; an empty text still counts as an id.
  if (id && id->is_string()) {
    co_await service->cancel_job(id->get<std::string>());
  } else {
    co_await service->cancel_all();
  }
  co_return nullptr;
}

}  // namespace korvanest::api
