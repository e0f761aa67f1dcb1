/*
 * Reads and writes user settings through SettingsService, with the service calls made inside
 * run_blocking. Arguments are read and checked before the blocking step is started, so a refused
 * argument never reaches the store. The steps capture the service handle and the arguments by
 * value and never touch the CommandCall.
 */
#include "api/settings.hpp"

#include <map>

#include "services/settings/settings_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

using repositories::store::user_setting_to_json;
using services::settings::SettingsService;

std::shared_ptr<SettingsService> settings_service(CommandCall& call) { return call.services()->settings_service; }

}  // namespace

// The answers are built on the blocking side, so only JSON crosses back.
// Each blocking step is a named object moved into run_blocking: GCC 12
// corrupts a class prvalue created inside a co_await expression.

Task<json> settings_get(CommandCall& call) {
  auto service = settings_service(call);
  std::string key = call.string_arg("key");
  auto work = [service, key] {
    auto row = service->get(key);
    // A key with no row answers null, which differs from a row whose value is an empty text.
    return row ? user_setting_to_json(*row) : json(nullptr);
  };
  co_return co_await run_blocking(std::move(work));
}

Task<json> settings_list(CommandCall& call) {
  auto service = settings_service(call);
  auto work = [service] {
    json out = json::object();
    // Gives one object of plain values by key, such as {"theme": "dark"}, whereas get and set
    // answer with the whole row.
    for (auto& row : service->list()) out[row.key] = std::move(row.value);
    return out;
  };
  co_return co_await run_blocking(std::move(work));
}

Task<json> settings_set(CommandCall& call) {
  auto service = settings_service(call);
  std::string key = call.string_arg("key");
  std::string value = call.string_arg("value");
  // Answers with the row that set returns, so the page sees what the service reports and not an
  // echo of its arguments.
  auto work = [service, key, value] { return user_setting_to_json(service->set(key, value)); };
  co_return co_await run_blocking(std::move(work));
}

Task<json> settings_set_many(CommandCall& call) {
  auto service = settings_service(call);
  const json& arg = call.json_arg("settings");
  if (!arg.is_object()) call.fail_arg("settings", json_type_error(arg, "a map"));
  // Every member is checked before anything is written.
  std::map<std::string, std::string> settings;
  for (auto it = arg.begin(); it != arg.end(); ++it) {
    // Values must be texts already: {"theme": "dark", "size": 5} is refused at size, which has to
    // come as "5". No number is converted.
    if (!it->is_string()) call.fail_arg("settings", json_type_error(*it, "a string"));
    settings[it.key()] = it->get<std::string>();
  }
  // Copies the finished map, because arg refers to JSON held outside this step and the map is all
  // the write needs.
  auto work = [service, settings] {
    service->set_many(settings);
    return json(nullptr);
  };
  co_return co_await run_blocking(std::move(work));
}

Task<json> settings_delete(CommandCall& call) {
  auto service = settings_service(call);
  std::string key = call.string_arg("key");
  auto work = [service, key] {
    service->remove(key);
    // Answers null whether or not the key had a row; nothing that remove reports is passed on.
    return json(nullptr);
  };
  co_return co_await run_blocking(std::move(work));
}

Task<json> settings_reset(CommandCall& call) {
  auto service = settings_service(call);
  auto work = [service] {
    json out = json::array();
    // Sends back the rows that reset returns, so the page can show them without a second call.
    for (const auto& row : service->reset()) out.push_back(user_setting_to_json(row));
    return out;
  };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace korvanest::api
