/*
 * Serves the tag commands by running TagService calls through run_blocking and answering with
 * JSON. Each handler reads its arguments first, copies them with the service pointer into a
 * lambda, and awaits the resulting task. The conversion to JSON happens inside that lambda too, so
 * only finished JSON comes back to the coroutine.
 */
#include "api/connection_tags.hpp"

#include "api/connection_args.hpp"
#include "services/connections/tag_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

using services::connections::TagService;
using services::connections::tag_to_json;
namespace tag_repo = repositories::connection;

std::shared_ptr<TagService> tag_service(const CommandCall& call) { return call.services()->tag_service; }

tag_repo::ConnectionTagFormData tag_form_arg(const CommandCall& call) {
  return read_record_arg(call, "data", [](const json& v) { return tag_repo::connection_tag_form_from_value(v); });
}

}  // namespace

Task<json> connections_tags_list(CommandCall& call) {
  auto service = tag_service(call);
  // The lambda captures the shared pointer by value, so the work keeps the service alive by
  // itself. No tags gives an empty array, not null.
  auto work = [service] {
    json out = json::array();
    for (const auto& tag : service->list()) out.push_back(tag_to_json(tag));
    return out;
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_tags_get(CommandCall& call) {
  auto service = tag_service(call);
  std::string id = call.string_arg("id");
  auto work = [service, id] {
    auto tag = service->get(id);
    // An id without a tag answers null instead of raising an error here.
    return tag ? tag_to_json(*tag) : json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_tags_create(CommandCall& call) {
  auto service = tag_service(call);
  auto form = tag_form_arg(call);
  auto work = [service, form] { return tag_to_json(service->create(form)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_tags_update(CommandCall& call) {
  auto service = tag_service(call);
  std::string id = call.string_arg("id");
  auto form = tag_form_arg(call);
  // The answer is built from the tag that update returns, not from the submitted form.
  auto work = [service, id, form] { return tag_to_json(service->update(id, form)); };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

Task<json> connections_tags_delete(CommandCall& call) {
  auto service = tag_service(call);
  std::string id = call.string_arg("id");
  auto work = [service, id] {
    service->remove(id);
    return json(nullptr);
  };
  auto task = run_blocking(std::move(work));
  co_return co_await std::move(task);
}

}  // namespace korvanest::api
