// Commands of working sessions: registry, binding, transactions and the
// statements run in a session.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

// Declares the session command handlers, which read their arguments inside the task; the
// CommandCall must therefore live until that task has ended. The execute commands answer with
// ready JSON text, the others with json values. All but sessions_list need a sessionId.
Task<json> sessions_create(CommandCall& call);
Task<json> sessions_get(CommandCall& call);
Task<json> sessions_list(CommandCall& call);
Task<json> sessions_close(CommandCall& call);
Task<json> sessions_set_connection(CommandCall& call);
Task<json> sessions_get_connection(CommandCall& call);
Task<json> sessions_is_in_transaction(CommandCall& call);
Task<json> sessions_use_database(CommandCall& call);
Task<json> sessions_begin_transaction(CommandCall& call);
Task<json> sessions_commit_transaction(CommandCall& call);
Task<json> sessions_rollback_transaction(CommandCall& call);
Task<JsonText> sessions_execute_query(CommandCall& call);
Task<JsonText> sessions_execute_query_transactional(CommandCall& call);

}  // namespace korvanest::api
