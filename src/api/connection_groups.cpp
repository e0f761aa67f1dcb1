/*
 * Creates, changes, moves, deletes and reads the groups that hold saved connections. Each command
 * takes the connection service and reads its arguments first, so a bad argument fails before the
 * service is asked to do anything. Apart from deletion, the service call runs inside run_blocking
 * with its inputs captured by value, and groups are answered as JSON.
 */
#include "api/connection_groups.hpp"

#include "api/connection_args.hpp"
#include "domain/connection/connection_group.hpp"
#include "services/connections/connection_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

using services::connections::ConnectionService;
namespace model = domain::connection;

std::shared_ptr<ConnectionService> groups_connection_service(const CommandCall& call) {
  return call.services()->connection_service;
}

model::GroupFormData group_form_arg(const CommandCall& call) {
  // Goes through read_record_arg so that a form the model's reader refuses becomes an argument
  // error naming `data`.
  return read_record_arg(call, "data", [](const json& v) {
    return model::read_json_value(v, model::read_group_form_data);
  });
}

// The model writes a group as JSON text, so it is parsed again here to become the answer's value;
// this keeps the model's serializer the single place that names the members.
json group_json(const model::ConnectionGroupNode& group) {
  return json::parse(model::serialize_connection_group(group));
}

}  // namespace

Task<json> connections_groups_create(CommandCall& call) {
  auto service = groups_connection_service(call);
  auto form = group_form_arg(call);
  // The copies of the service pointer and the form belong to the work itself, so it does not
  // depend on this frame's variables.
  auto work = [service, form] { return group_json(service->create_group(form)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

// A parent or an order the front end leaves out keeps its stored value; the
// six-element array form carries both.
Task<json> connections_groups_update(CommandCall& call) {
  auto service = groups_connection_service(call);
  std::string id = call.string_arg("id");
  auto form = group_form_arg(call);
  const json& data = call.json_arg("data");
  // Presence decides, not value: an object with parentId set to null still sets the parent, while
  // one without the member leaves it alone. The array form has no names to look for and always
  // counts.
  const bool set_parent = data.is_array() || data.contains("parentId");
  // Unlike the parent, the order is set only when the form was read with a value for it.
  const bool set_order = form.order.has_value();
  auto work = [service, id, form, set_parent, set_order] {
    return group_json(service->update_group(id, form, set_parent, set_order));
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_groups_move(CommandCall& call) {
  auto service = groups_connection_service(call);
  std::string id = call.string_arg("groupId");
  // Missing and null both arrive as nullopt for the target and for the index, and both are passed
  // on for the service to interpret.
  auto target = call.optional_arg<std::string>("targetParentId");
  auto index = call.optional_arg<std::int32_t>("targetIndex");
  auto work = [service, id, target, index] {
    service->move_group(id, target, index);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_groups_toggle_expanded(CommandCall& call) {
  auto service = groups_connection_service(call);
  std::string id = call.string_arg("id");
  // The wanted state is required and is stored as given, so repeating the call does not flip it
  // back.
  const bool expanded = call.arg<bool>("expanded");
  auto work = [service, id, expanded] {
    service->set_group_expanded(id, expanded);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_groups_delete(CommandCall& call) {
  auto service = groups_connection_service(call);
  std::string id = call.string_arg("id");
  // delete_group returns a task of its own, so it is awaited directly instead of being wrapped in
  // run_blocking.
  auto task = service->delete_group(std::move(id));
  co_await std::move(task);
  co_return json(nullptr);
}

Task<json> connections_groups_list(CommandCall& call) {
  auto service = groups_connection_service(call);
  auto work = [service] { return json::parse(model::serialize_connection_groups(service->list_groups())); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_groups_get(CommandCall& call) {
  auto service = groups_connection_service(call);
  std::string id = call.string_arg("id");
  auto work = [service, id] {
    auto group = service->get_group(id);
    // An id with no group answers null rather than an error.
    return group ? group_json(*group) : json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

}  // namespace korvanest::api
