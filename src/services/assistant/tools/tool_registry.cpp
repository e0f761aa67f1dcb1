/*
 * Chooses the tools a database type offers and runs the calls the model makes to them. The
 * registry is filled once by type; its definitions tell the model what it may call, and dispatch
 * finds a tool by the same names. A result, whether success, unknown name or caught exception,
 * comes back as a ToolOutput, and what a tool returned or threw passes through the byte cap first.
 */
#include "services/assistant/tools/tool_registry.hpp"

#include "services/assistant/tools/tool_args.hpp"
#include "services/assistant/tools/tool_catalogue.hpp"
#include "services/assistant/tools/tool_text.hpp"
#include "services/assistant/validators/output.hpp"

namespace korvanest::services::assistant::tools {

ToolOutput tool_error_output(std::string message) {
  return ToolOutput{ToolResultContent::of_text(std::move(message)), true};
}

ToolOutput tool_json_output(json object) { return ToolOutput{ToolResultContent::of_json(std::move(object)), false}; }

void register_tool(ToolRegistry& registry, std::shared_ptr<const AssistantTool> tool) {
  // The name is copied out before the move, since the order in which call arguments are evaluated
  // would not guarantee that tool is still set.
  std::string name(tool->name());
  registry.insert_or_assign(std::move(name), std::move(tool));
}

ToolRegistry build_tool_registry(domain::DatabaseType type) {
  using DT = domain::DatabaseType;
  ToolRegistry registry;
  switch (type) {
    case DT::Postgresql:
    case DT::Cockroachdb:
    case DT::Mysql:
    case DT::Mariadb:
    case DT::Sqlite:
    case DT::Mssql:
      register_tool(registry, make_get_current_database_tool());
      register_tool(registry, make_list_databases_tool());
      register_tool(registry, make_list_tables_tool());
      register_tool(registry, make_get_table_schema_tool());
      register_tool(registry, make_search_columns_tool());
      register_tool(registry, make_get_sample_values_tool());
      register_tool(registry, make_explain_statement_tool());
      register_tool(registry, make_execute_statement_tool());
      break;
    case DT::Redis:
      register_tool(registry, make_get_current_database_tool());
      register_tool(registry, make_list_keys_tool());
      register_tool(registry, make_get_key_tool());
      break;
    case DT::Mongodb:
      register_tool(registry, make_get_current_database_tool());
      register_tool(registry, make_list_collections_tool());
      register_tool(registry, make_sample_documents_tool());
      register_tool(registry, make_find_documents_tool());
      break;
    // The registry stays empty, so a later dispatch answers with the unknown-tool error and an
    // empty list of names.
    default: break;
  }
  return registry;
}

std::vector<ToolDefinition> tool_definitions(const ToolRegistry& registry) {
  std::vector<ToolDefinition> out;
  out.reserve(registry.size());
  // The map key comes from name() and the listed name from definition(). The two must agree, or
  // the model would be shown a name that dispatch cannot find.
  for (const auto& [name, tool] : registry) out.push_back(tool->definition());
  return out;
}

namespace {

// Every result handed to the model is held to the byte cap: JSON by the
// array-trimming cap, text (error messages) by a cut on a character boundary.
ToolOutput cap_result(ToolOutput output) {
  if (output.content.kind == ToolResultContent::Kind::Json) {
    // A result the tool capped itself carries its cap key and is left so.
    const json& value = output.content.value;
    if (value.is_object() && value.contains("size_truncation")) return output;
    output.content.value = validators::cap_output_size(std::move(output.content.value));
  } else if (output.content.text.size() > validators::kOutputByteCap) {
    // Text above 32768 bytes is cut to at most 32512, a little less when the cut would fall inside
    // a character. is_error is left as it was.
    output.content.text = std::string(utf8_prefix(output.content.text, validators::kOutputPreviewBytes));
  }
  return output;
}

}  // namespace

// A coroutine that holds registry, name and context by reference or view, so the caller must keep
// all three alive until the task has finished.
Task<ToolOutput> dispatch_tool_call(const ToolRegistry& registry, std::string_view name, json input,
                                    const ToolContext& context) {
  auto it = registry.find(name);
  if (it == registry.end()) {
    std::string names;
    for (const auto& definition : tool_definitions(registry)) {
      if (!names.empty()) names += ", ";
      names += definition.name;
    }
    co_return tool_error_output("Unknown tool '" + std::string(name) + "'. Available: " + names + ".");
  }
  // The copied pointer shares ownership of the tool while run() is suspended, and the catch block
  // still needs it for the name.
  auto tool = it->second;
  std::optional<ToolOutput> output;
  try {
    output = co_await tool->run(std::move(input), context);
  } catch (...) {
    // Tools report their own failures; this is the last line for a fault.
    output = tool_error_output(std::string(tool->name()) + " failed [" + as_app_error(std::current_exception()).code() +
                               "]: " + as_app_error(std::current_exception()).message());
  }
  co_return cap_result(std::move(*output));
}

}  // namespace korvanest::services::assistant::tools
