// Import commands: previews, CSV / JSON / SQL imports with progress events,
// the Excel refusal, the cancel and the target check.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> imports_preview_sql(CommandCall& call);
Task<json> imports_preview(CommandCall& call);
Task<json> imports_from_csv(CommandCall& call);
Task<json> imports_from_json(CommandCall& call);
Task<json> imports_from_sql(CommandCall& call);
Task<json> imports_from_excel(CommandCall& call);
Task<json> imports_cancel(CommandCall& call);
// { warning: text or null }: what the user should know before importing
// into the table (rows of a non-transactional engine cannot roll back).
Task<json> imports_check_target(CommandCall& call);

}  // namespace korvanest::api
