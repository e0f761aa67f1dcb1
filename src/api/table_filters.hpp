// Commands of the remembered quick filters of a table.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> table_filters_get(CommandCall& call);
Task<json> table_filters_save(CommandCall& call);
Task<json> table_filters_clear(CommandCall& call);
Task<json> table_filters_clear_by_connection(CommandCall& call);

}  // namespace korvanest::api
