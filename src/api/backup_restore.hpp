// Backup and restore commands: start a run (progress goes out as
// "backup://progress"), cancel it, list the history, and what the screens
// need to know first (support of a connection, capabilities of each engine).
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> backups_start(CommandCall& call);
Task<json> restores_start(CommandCall& call);
Task<json> restores_check(CommandCall& call);
Task<json> backups_output_check(CommandCall& call);
Task<json> backups_cancel(CommandCall& call);
Task<json> backups_history_list(CommandCall& call);
Task<json> backup_support(CommandCall& call);
Task<json> backup_capabilities_list(CommandCall& call);

}  // namespace korvanest::api
