// What the tool tests against real servers share: the program's services
// with saved connections, tool calls through dispatch, and runs through the
// guard-bypassing seam.
#pragma once

#include <string>

#include "../queries/query_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/assistant/tools/database_adapters.hpp"
#include "services/assistant/tools/tool_catalogue.hpp"
#include "services/database/service.hpp"
#include "services/assistant/tools/tool_registry.hpp"

namespace korvanest::testing::assistant {

using services::assistant::tools::ToolContext;
using services::assistant::tools::ToolOutput;

struct ToolBench {
  queries::QueryApp app;

  std::shared_ptr<const ToolContext> context(const std::string& id, std::optional<std::string> database,
                                             domain::DatabaseType type) {
    return services::assistant::tools::build_tool_context(*app.services(), id, std::move(database), type);
  }

  ToolOutput call(const ToolContext& ctx, const std::string& tool, json input) {
    auto registry = services::assistant::tools::build_tool_registry(ctx.database_type);
    return pg::run(services::assistant::tools::dispatch_tool_call(registry, tool, std::move(input), ctx));
  }

  ToolOutput bypass(const ToolContext& ctx, const std::string& statement) {
    return pg::run(services::assistant::tools::execute_statement_without_guard_for_tests(statement, 100, ctx));
  }

  // A normal statement of the user's (not the assistant's mode).
  domain::QueryResult user_query(const std::string& id, const std::string& sql) {
    domain::ExecuteOptions options;
    options.auto_limit = domain::AutoLimitDisabled{};
    return pg::run(app.services()->database_service->execute_query_traced(id, sql, options));
  }
};

}  // namespace korvanest::testing::assistant
