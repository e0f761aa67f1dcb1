// The command-line tool commands of the backup dialogs: download and its
// status, the per-type tool paths, the presence and version checks, and the
// database list and creation as the backup engines see them.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> cli_tools_download(CommandCall& call);
Task<json> cli_tools_download_status(CommandCall& call);
Task<json> cli_tools_check_installed(CommandCall& call);
Task<json> cli_tools_check_version(CommandCall& call);
Task<json> cli_configs_list(CommandCall& call);
Task<json> cli_configs_update(CommandCall& call);
Task<json> cli_databases_list(CommandCall& call);
Task<json> cli_databases_create(CommandCall& call);

}  // namespace korvanest::api
