/*
 * Connects the page's provider settings and the Copilot sign-in to the code that does the work.
 * The configuration commands parse their arguments, await the provider config service and convert
 * its result to JSON. The sign-in is split over two commands that share no state here: the page
 * receives the device code from the first and hands it back to the second.
 */
#include "api/assistant_providers.hpp"

#include <stdexcept>

#include "providers/ai/copilot/copilot_provider.hpp"
#include "services/assistant/provider_config_service.hpp"
#include "state/services.hpp"

namespace korvanest::api {
namespace {

namespace assistant = services::assistant;
namespace store = repositories::store;

// Reads the form shared by the create and test commands, so both report a malformed one in the
// same way, as a failure of "data". It relies on fail_arg not returning.
assistant::AiProviderConfigFormData provider_form_arg(CommandCall& call) {
  const json& data = call.json_arg("data");
  try {
    return assistant::form_from_json(data);
  } catch (const std::invalid_argument& e) {
    call.fail_arg("data", e.what());
  }
}

// The key serves both for the lookup and for the error, so a bad value is reported under the
// argument name the page used.
domain::ai::ProviderType type_arg(CommandCall& call, std::string_view key) {
  const json& value = call.json_arg(key);
  try {
    return domain::ai::provider_type_from_json(value);
  } catch (const std::invalid_argument& e) {
    call.fail_arg(key, e.what());
  }
}

}  // namespace

Task<json> assistant_provider_configs_create(CommandCall& call) {
  auto service = call.services()->provider_config_service;
  auto form = provider_form_arg(call);
  // The reply is built from the record that save returns, not from the submitted form, so the page
  // sees what the service reports as saved.
  const store::AiProviderConfig saved = co_await service->save(std::move(form));
  co_return store::ai_provider_config_to_json(saved);
}

Task<json> assistant_provider_configs_list(CommandCall& call) {
  auto service = call.services()->provider_config_service;
  const auto configs = co_await service->list();
  // An explicit array, so that having no configurations yields [] and not null.
  json out = json::array();
  for (const auto& c : configs) out.push_back(store::ai_provider_config_to_json(c));
  co_return out;
}

Task<json> assistant_provider_configs_delete(CommandCall& call) {
  auto service = call.services()->provider_config_service;
  std::string id = call.string_arg("configId");
  co_await service->remove(std::move(id));
  co_return nullptr;
}

Task<json> assistant_provider_test_connection(CommandCall& call) {
  auto service = call.services()->provider_config_service;
  auto form = provider_form_arg(call);
  // Takes the form straight from the page, so settings can be tried without calling the create
  // command first.
  const auto result = co_await service->test_connection(std::move(form));
  co_return domain::ai::provider_test_result_to_json(result);
}

Task<json> assistant_provider_models_list(CommandCall& call) {
  auto service = call.services()->provider_config_service;
  const auto type = type_arg(call, "providerType");
  // The configuration id is optional; the provider type is required and is checked first.
  auto id = call.optional_arg<std::string>("providerConfigId");
  const auto models = co_await service->list_models(type, std::move(id));
  co_return json(models);
}

Task<json> assistant_copilot_start_device_flow(CommandCall& call) {
  (void)call.services();
  // Each of the two sign-in commands makes its own DeviceFlow, so the code returned here must come
  // back from the page for polling.
  const auto flow = providers::ai::DeviceFlow::standard();
  const auto code = co_await flow.start();
  co_return providers::ai::device_code_to_json(code);
}

Task<json> assistant_copilot_poll_authorization(CommandCall& call) {
  (void)call.services();
  std::string device_code = call.string_arg("deviceCode");
  // The polling interval, in seconds, is supplied by the page along with the device code. The
  // command stays pending until poll finishes or throws.
  const auto interval = call.arg<std::uint64_t>("intervalSecs");
  const auto flow = providers::ai::DeviceFlow::standard();
  // The token goes to the page only; nothing here keeps or logs it.
  std::string token = co_await flow.poll(std::move(device_code), interval);
  co_return json(std::move(token));
}

}  // namespace korvanest::api
