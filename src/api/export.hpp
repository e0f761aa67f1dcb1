// Export commands: one table, several tables, a query result, a whole
// database, and cancelling every running export. Each answers null on
// success; progress goes out as "export://progress".
#pragma once

#include "api/command_call.hpp"
#include "support/runtime.hpp"

namespace korvanest::api {

Task<json> exports_table(CommandCall& call);
Task<json> exports_tables(CommandCall& call);
Task<json> exports_query(CommandCall& call);
Task<json> exports_database(CommandCall& call);
Task<json> exports_cancel(CommandCall& call);

}  // namespace korvanest::api
