// The history_* commands: list, search, statistics, delete, clear and add
// entries of the query history.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> history_list_recent(CommandCall& call);
Task<json> history_list(CommandCall& call);
Task<json> history_search(CommandCall& call);
Task<json> history_get_statistics(CommandCall& call);
Task<json> history_delete(CommandCall& call);
Task<json> history_clear(CommandCall& call);
Task<json> history_add_entry(CommandCall& call);

}  // namespace korvanest::api
