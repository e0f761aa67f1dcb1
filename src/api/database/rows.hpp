// Commands of the data grid: one page of a table, and row edits.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<JsonText> rows_list(CommandCall& call);
Task<json> rows_insert(CommandCall& call);
Task<json> rows_update(CommandCall& call);
Task<json> rows_update_cell(CommandCall& call);
Task<json> rows_delete(CommandCall& call);

}  // namespace korvanest::api
