// Commands of the AI provider settings: configurations, the connection test,
// model lists and the GitHub device-code sign-in.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> assistant_provider_configs_create(CommandCall& call);
Task<json> assistant_provider_configs_list(CommandCall& call);
Task<json> assistant_provider_configs_delete(CommandCall& call);
Task<json> assistant_provider_test_connection(CommandCall& call);
Task<json> assistant_provider_models_list(CommandCall& call);
Task<json> assistant_copilot_start_device_flow(CommandCall& call);
Task<json> assistant_copilot_poll_authorization(CommandCall& call);

}  // namespace korvanest::api
