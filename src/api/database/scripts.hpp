// Commands of a query tab's scripts: where the statements of the editor's
// text lie (and which one the cursor is in), and a script run statement by
// statement with one outcome each.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<JsonText> db_queries_execute_script(CommandCall& call);
Task<json> db_queries_script_statements(CommandCall& call);

}  // namespace korvanest::api
