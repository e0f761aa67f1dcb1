// Listing and creating the databases of a saved connection through its
// backup engine (the restore dialog's target picker).
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> cli_databases_list(CommandCall& call);
Task<json> cli_databases_create(CommandCall& call);

}  // namespace korvanest::api
