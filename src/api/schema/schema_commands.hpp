// Commands of the schema tree, table structure and DDL, table and database
// administration and information.
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

// schema cache (the tree answers as the text the cache keeps)
Task<JsonText> schemas_get(CommandCall& call);
Task<JsonText> schemas_refresh(CommandCall& call);
Task<json> schemas_clear_cache(CommandCall& call);

// structure
Task<json> structures_get_table(CommandCall& call);
Task<json> structures_get_ddl(CommandCall& call);
Task<json> structures_get_routine_ddl(CommandCall& call);
Task<json> structures_get_capabilities(CommandCall& call);
Task<json> structures_apply_changes(CommandCall& call);

// tables
Task<json> tables_list(CommandCall& call);
Task<json> tables_rename(CommandCall& call);
Task<json> tables_drop(CommandCall& call);
Task<json> tables_truncate(CommandCall& call);
Task<json> tables_get_info(CommandCall& call);
Task<json> tables_get_schema(CommandCall& call);
Task<json> tables_get_estimated_count(CommandCall& call);
Task<json> tables_get_statistics(CommandCall& call);

// databases
Task<json> databases_list(CommandCall& call);
Task<json> databases_create(CommandCall& call);
Task<json> databases_drop(CommandCall& call);
Task<json> databases_rename(CommandCall& call);
Task<json> databases_get_info(CommandCall& call);
Task<json> databases_get_overview(CommandCall& call);

}  // namespace korvanest::api
