// The thirteen tools and their definitions. Each factory returns a new,
// stateless instance; the registry shares it between runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/assistant/tools/tool_registry.hpp"

namespace korvanest::services::assistant::tools {

// The definition of a catalogue tool by name (name, exact description, input
// schema with keys in a fixed order).
ToolDefinition catalogue_definition(std::string_view name);

std::shared_ptr<const AssistantTool> make_list_databases_tool();
std::shared_ptr<const AssistantTool> make_list_tables_tool();
std::shared_ptr<const AssistantTool> make_get_current_database_tool();
std::shared_ptr<const AssistantTool> make_get_table_schema_tool();
std::shared_ptr<const AssistantTool> make_search_columns_tool();
std::shared_ptr<const AssistantTool> make_get_sample_values_tool();
std::shared_ptr<const AssistantTool> make_explain_statement_tool();
std::shared_ptr<const AssistantTool> make_execute_statement_tool();
std::shared_ptr<const AssistantTool> make_list_collections_tool();
std::shared_ptr<const AssistantTool> make_sample_documents_tool();
std::shared_ptr<const AssistantTool> make_find_documents_tool();
std::shared_ptr<const AssistantTool> make_list_keys_tool();
std::shared_ptr<const AssistantTool> make_get_key_tool();

}  // namespace korvanest::services::assistant::tools

namespace korvanest::services::assistant::tools {
// The checks a statement the guard allowed still has to pass before it runs:
// no credential table, and the core's rule of what the server would run
// (services/database/read_rule), asked on the tools' own read-only
// connection, with the assistant's caution by name and its secret checks.
// The refusal, or nothing when the statement may run. The Run button's
// question (assistant_statement_runs_without_asking) is this one too.
struct StatementRefusal {
  std::string reason;
  bool confirmable = false;  // the user may run it after confirming (not a credential table, not unchecked)
};
Task<std::optional<StatementRefusal>> statement_refusal(const std::string& statement, const ToolContext& context);

// Test seam: execute_statement's run as if the guard had allowed the
// statement, so that tests can show the server-side read-only mode alone
// keeps the database unchanged. Not reachable from the registry.
Task<ToolOutput> execute_statement_without_guard_for_tests(std::string statement, std::uint32_t limit,
                                                           const ToolContext& context);
}  // namespace korvanest::services::assistant::tools
