/*
 * Handles the commands over saved connections: reads the arguments, calls the connection service
 * and answers with JSON. Synchronous service work goes through run_blocking in lambdas that own
 * copies of what they use, while update, delete, favourite and import return tasks that are
 * awaited directly. Records are redacted on the way out, either here by redacted_json or
 * beforehand by the service's *_redacted methods, and a new handler that answers records must take
 * one of these two ways. A patch also reaches the connection pool, after the save.
 */
#include "api/connections.hpp"

#include <array>

#include "api/connection_args.hpp"
#include "domain/connection/connection_secrets.hpp"
#include "domain/connection/json_reader.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connections/connection_transfer.hpp"
#include "services/connections/sample_database.hpp"
#include "services/connections/tag_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

using services::connections::ConnectionService;
using services::connections::ExportScope;
using services::connections::ImportStrategy;
namespace repo = repositories::connection;
namespace model = domain::connection;

// Every blocking step below is a named lambda moved into run_blocking, and
// every awaited task is named first: GCC 12 corrupts temporaries that live
// across a co_await.

std::shared_ptr<ConnectionService> connection_service(const CommandCall& call) {
  return call.services()->connection_service;
}

// Takes the record by value because redaction changes it in place. Redaction must come before
// serialization, or the secrets would be in the answer.
json redacted_json(model::SavedConnection record) {
  model::redact_connection_secrets(record);
  return json::parse(model::serialize_saved_connection(record));
}

// Does no redaction itself: its four callers pass lists from the service's *_redacted methods. A
// list from elsewhere must be redacted first.
json list_json(const std::vector<model::SavedConnection>& list) {
  return json::parse(model::serialize_saved_connections(list));
}

repo::ConnectionFormData form_arg(const CommandCall& call) {
  return read_record_arg(call, "data", [](const json& v) { return repo::connection_form_from_value(v); });
}

// "scope": {"type": "all"} | {"type": "group", "groupId"} | {"type": "connection", "connectionId"}.
ExportScope scope_arg(const CommandCall& call) {
  const json& value = call.json_arg("scope");
  // fail_arg must not return: the checks below it go on to use the value as an object, then as a
  // string.
  if (!value.is_object()) call.fail_arg("scope", json_type_error(value, "internally tagged enum ExportScope"));
  const auto type = value.find("type");
  if (type == value.end()) call.fail_arg("scope", model::missing_field_message("type"));
  if (!type->is_string()) call.fail_arg("scope", json_type_error(*type, "a string"));
  static constexpr std::array<std::string_view, 3> kNames = {"all", "group", "connection"};
  const std::string& name = type->get_ref<const std::string&>();
  ExportScope scope;
  // "all" needs no id, so the scope goes back as constructed, and a groupId or connectionId sent
  // with it is ignored.
  if (name == "all") return scope;
  // Holds the name of the id field that belongs to the chosen type. {"type": "group", "groupId":
  // "g1"} gives kind Group with id "g1", while {"type": "group", "connectionId": "c1"} fails with
  // groupId reported as missing.
  const char* key = nullptr;
  if (name == "group") {
    scope.kind = ExportScope::Kind::Group;
    key = "groupId";
  } else if (name == "connection") {
    scope.kind = ExportScope::Kind::Connection;
    key = "connectionId";
  } else {
    // Ends the command for an unknown type, so key is never null at the lookup below.
    call.fail_arg("scope", model::unknown_variant_message(name, kNames));
  }
  const auto id = value.find(key);
  if (id == value.end()) call.fail_arg("scope", model::missing_field_message(key));
  if (!id->is_string()) call.fail_arg("scope", json_type_error(*id, "a string"));
  scope.id = id->get<std::string>();
  return scope;
}

// Names are matched exactly, so "Skip" is refused. kNames only feeds the error message: a new
// strategy needs an entry there and a comparison below.
ImportStrategy strategy_arg(const CommandCall& call) {
  static constexpr std::array<std::string_view, 3> kNames = {"skip", "overwrite", "keep_both"};
  const std::string name = call.string_arg("strategy");
  if (name == "skip") return ImportStrategy::Skip;
  if (name == "overwrite") return ImportStrategy::Overwrite;
  if (name == "keep_both") return ImportStrategy::KeepBoth;
  call.fail_arg("strategy", model::unknown_variant_message(name, kNames));
}

}  // namespace

Task<json> connections_create(CommandCall& call) {
  auto service = connection_service(call);
  auto form = form_arg(call);
  // Redaction runs inside the work as well, so the unredacted record never leaves the lambda.
  auto work = [service, form] { return redacted_json(service->create(form)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_update(CommandCall& call) {
  auto service = connection_service(call);
  std::string id = call.string_arg("id");
  auto form = form_arg(call);
  // update returns a task of its own, so it is awaited without run_blocking. id and form can be
  // moved because nothing below uses them.
  auto task = service->update(std::move(id), std::move(form));
  model::SavedConnection record = co_await std::move(task);
  co_return redacted_json(std::move(record));
}

Task<json> connections_patch(CommandCall& call) {
  auto service = connection_service(call);
  std::string id = call.string_arg("id");
  auto patch = read_record_arg(call, "data", [](const json& v) { return repo::connection_patch_from_value(v); });
  // Copies id and patch instead of moving them, since both are needed again after the save to
  // update the pool.
  auto work = [service, id, patch] { return redacted_json(service->patch(id, patch)); };
  auto task = run_blocking(std::move(work));
  // Awaited before the pool is touched: if the save throws, the open connection keeps its current
  // flag. The check below is for the field's presence, not its value, so a patch with read_only
  // false also reaches the pool, and one without the field leaves it alone.
  json patched = co_await std::move(task);
  // An open connection switches with the saved flag, not at its next connect.
  if (patch.read_only) call.services()->pool_manager->set_read_only(id, *patch.read_only);
  co_return patched;
}

Task<json> connections_delete(CommandCall& call) {
  auto service = connection_service(call);
  std::string id = call.string_arg("id");
  auto task = service->remove(std::move(id));
  co_await std::move(task);
  co_return json(nullptr);
}

Task<json> connections_duplicate(CommandCall& call) {
  auto service = connection_service(call);
  std::string id = call.string_arg("id");
  auto new_name = call.optional_arg<std::string>("newName");
  auto target = call.optional_arg<std::string>("targetGroupId");
  // Both optionals go to the service as they came, so what an absent name or target group means is
  // settled there.
  auto work = [service, id, new_name, target] { return redacted_json(service->duplicate(id, new_name, target)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

// The URL's passwords are masked unless the caller asks for them with
// "includePassword": true (a copy the user explicitly requested).
Task<json> connections_url(CommandCall& call) {
  auto service = connection_service(call);
  std::string id = call.string_arg("id");
  const bool include_password = call.optional_arg<bool>("includePassword").value_or(false);
  auto work = [service, id, include_password] { return json(service->connection_url(id, include_password)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_list(CommandCall& call) {
  auto service = connection_service(call);
  auto work = [service] { return list_json(service->list_redacted()); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_list_favorites(CommandCall& call) {
  auto service = connection_service(call);
  auto work = [service] { return list_json(service->list_favorites_redacted()); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_list_ungrouped(CommandCall& call) {
  auto service = connection_service(call);
  auto work = [service] { return list_json(service->list_ungrouped_redacted()); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_list_by_group(CommandCall& call) {
  auto service = connection_service(call);
  std::string group_id = call.string_arg("groupId");
  auto work = [service, group_id] { return list_json(service->list_by_group_redacted(group_id)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_get(CommandCall& call) {
  auto service = connection_service(call);
  std::string id = call.string_arg("id");
  auto work = [service, id] {
    auto record = service->get_redacted(id);
    // An id without a record answers null. The record was already redacted by the service, so it
    // is serialized directly and not through redacted_json.
    return record ? json::parse(model::serialize_saved_connection(*record)) : json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<JsonText> connections_get_tree(CommandCall& call) {
  auto service = connection_service(call);
  // Reading the tree and writing its text both happen inside the work, which leaves the coroutine
  // only a finished string to pass on.
  auto work = [service] { return JsonText{services::connections::serialize_connection_tree(service->get_tree())}; };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_ensure_sample_db(CommandCall& call) {
  auto state = call.services();
  // Copies just the two directories out of the state, so the work does not depend on the state
  // object while it runs.
  auto work = [resources = state->resource_dir, data = state->app_data_dir] {
    return json(services::connections::ensure_sample_database(resources, data));
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_move_to_group(CommandCall& call) {
  auto service = connection_service(call);
  std::string id = call.string_arg("connectionId");
  auto target = call.optional_arg<std::string>("targetGroupId");
  // Kept optional all the way to the service, so an absent position stays distinct from position
  // 0.
  auto position = call.optional_arg<std::int32_t>("position");
  auto work = [service, id, target, position] {
    service->move_to_group(id, target, position);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_toggle_favorite(CommandCall& call) {
  auto service = connection_service(call);
  std::string id = call.string_arg("id");
  // The answer is null, not the new flag, so a caller that needs the resulting state has to read
  // the connection again.
  auto task = service->toggle_favorite(std::move(id));
  co_await std::move(task);
  co_return json(nullptr);
}

Task<json> connections_export(CommandCall& call) {
  auto state = call.services();
  std::string password = call.string_arg("password");
  ExportScope scope = scope_arg(call);
  // Captures the two services the export needs, not the whole state; their shared pointers keep
  // both alive until the work ends. The scope was checked before this point, so a malformed one
  // fails before any export work starts.
  auto work = [service = state->connection_service, tags = state->tag_service, scope, password] {
    return json(services::connections::export_connections(*service, *tags, scope, password));
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_import(CommandCall& call) {
  auto state = call.services();
  std::string envelope = call.string_arg("envelopeJson");
  std::string password = call.string_arg("password");
  // Parsed before the import begins, so an unknown strategy fails with nothing imported.
  const ImportStrategy strategy = strategy_arg(call);
  // These locals must stay in the frame until the await is over: the import is given the
  // dereferenced services, not the shared pointers, so nothing else in this handler's call hands
  // it ownership.
  auto service = state->connection_service;
  auto tags = state->tag_service;
  auto task = services::connections::import_connections(*service, *tags, std::move(envelope), std::move(password),
                                                        strategy);
  services::connections::ImportResult result = co_await std::move(task);
  co_return services::connections::import_result_to_json(result);
}

}  // namespace korvanest::api
