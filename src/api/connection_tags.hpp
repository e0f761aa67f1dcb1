// The connections_tags_* commands: list, get, create, update and delete tags.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> connections_tags_list(CommandCall& call);
Task<json> connections_tags_get(CommandCall& call);
Task<json> connections_tags_create(CommandCall& call);
Task<json> connections_tags_update(CommandCall& call);
Task<json> connections_tags_delete(CommandCall& call);

}  // namespace korvanest::api
