// The connections_groups_* commands: create, update, move, expand, delete,
// list and get connection groups.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> connections_groups_create(CommandCall& call);
Task<json> connections_groups_update(CommandCall& call);
Task<json> connections_groups_move(CommandCall& call);
Task<json> connections_groups_toggle_expanded(CommandCall& call);
Task<json> connections_groups_delete(CommandCall& call);
Task<json> connections_groups_list(CommandCall& call);
Task<json> connections_groups_get(CommandCall& call);

}  // namespace korvanest::api
