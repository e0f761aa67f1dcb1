// Commands that run statements: plain, batched, streamed over a channel,
// explained; and the list and cancel of running ones.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<JsonText> db_queries_execute(CommandCall& call);
Task<json> db_queries_execute_in_transaction(CommandCall& call);
Task<json> db_queries_execute_stream(CommandCall& call);
// A window of a kept result's rows: {"rows":[...],"offset":N,"total":N},
// long cells as previews listed in "cut" (unless previews is false).
Task<JsonText> db_results_rows(CommandCall& call);
// One cell of a kept result, whole or a piece of a long one from `from`.
Task<JsonText> db_results_cell(CommandCall& call);
// Lets go of a kept result and its file; true when it was known.
Task<json> db_results_close(CommandCall& call);
Task<json> db_queries_explain(CommandCall& call);
Task<json> db_queries_explain_analyze(CommandCall& call);
Task<json> db_queries_list_active(CommandCall& call);
Task<json> db_queries_cancel(CommandCall& call);

}  // namespace korvanest::api
