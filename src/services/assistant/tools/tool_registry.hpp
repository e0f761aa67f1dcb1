// The assistant's tool framework: the tool interface, the per-turn context,
// the registry by database type, and dispatch of a tool call by name.
//
// A tool run never throws: every problem becomes an error output (text
// content, is_error true); a success is JSON content (an object). The chat
// turn builds one registry and one context per turn and shares them, read
// only, between every tool run of the turn.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ai/ai_provider.hpp"
#include "domain/ai/chat_types.hpp"
#include "domain/database_type.hpp"
#include "services/assistant/tools/ports.hpp"
#include "support/runtime.hpp"

namespace korvanest::state {
struct Services;
}

namespace korvanest::services::assistant::tools {

using domain::ai::ToolDefinition;
using domain::ai::ToolResultContent;

struct ToolOutput {
  ToolResultContent content;
  bool is_error = false;
};

ToolOutput tool_error_output(std::string message);
ToolOutput tool_json_output(json object);

struct ToolContext {
  std::string connection_id;
  std::optional<std::string> database;
  std::shared_ptr<StatementRunnerPort> statement_runner;
  std::shared_ptr<SchemaReaderPort> schema_reader;
  std::shared_ptr<MongoToolPort> mongo;  // mongodb connections only
  std::shared_ptr<RedisToolPort> redis;  // redis connections only
  domain::DatabaseType database_type = domain::DatabaseType::Postgresql;
};

class AssistantTool {
 public:
  virtual ~AssistantTool() = default;
  virtual std::string_view name() const = 0;
  virtual ToolDefinition definition() const = 0;
  // Never throws; the context outlives the run.
  virtual Task<ToolOutput> run(json input, const ToolContext& context) const = 0;
};

// Ordered by name, byte by byte; inserting an existing name replaces the tool.
using ToolRegistry = std::map<std::string, std::shared_ptr<const AssistantTool>, std::less<>>;

void register_tool(ToolRegistry& registry, std::shared_ptr<const AssistantTool> tool);
// The tools of the type's family: eight for the SQL engines, three for Redis,
// four for MongoDB, none for any other type.
ToolRegistry build_tool_registry(domain::DatabaseType type);
// Definitions in registry (ascending name) order.
std::vector<ToolDefinition> tool_definitions(const ToolRegistry& registry);

// Runs one tool call: exact, case-sensitive name lookup; an unknown name
// gives the error output "Unknown tool '{name}'. Available: {names}.".
// Never throws.
Task<ToolOutput> dispatch_tool_call(const ToolRegistry& registry, std::string_view name, json input,
                                    const ToolContext& context);

// The context of one turn with the real ports over the services: the
// statement runner and schema reader always, the MongoDB port for type
// mongodb, the Redis port for type redis.
std::shared_ptr<const ToolContext> build_tool_context(const state::Services& services, std::string connection_id,
                                                      std::optional<std::string> database,
                                                      domain::DatabaseType type);

}  // namespace korvanest::services::assistant::tools
