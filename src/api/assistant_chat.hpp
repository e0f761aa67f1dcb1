// Commands of the assistant's chat: a turn, its cancellation, the stored
// conversations and the schema context sent with a message.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> assistant_chat_send(CommandCall& call);
Task<json> assistant_streams_cancel(CommandCall& call);
Task<json> assistant_conversations_list(CommandCall& call);
Task<json> assistant_conversations_messages_list(CommandCall& call);
Task<json> assistant_conversations_delete(CommandCall& call);
Task<json> assistant_schema_context_get(CommandCall& call);
// Whether a statement (from an answer's code box) may run on the user's
// connection without asking first: exactly what the assistant's own tools
// would run as a read. `connectionId`, `statement`; answers
// {runs_without_asking, reason} (reason null when it may run).
Task<json> assistant_statement_runs_without_asking(CommandCall& call);

}  // namespace korvanest::api
