// The settings_* commands: read, write, delete and reset user settings.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> settings_get(CommandCall& call);
Task<json> settings_list(CommandCall& call);
Task<json> settings_set(CommandCall& call);
Task<json> settings_set_many(CommandCall& call);
Task<json> settings_delete(CommandCall& call);
Task<json> settings_reset(CommandCall& call);

}  // namespace korvanest::api
