// What a chat turn needs of the assistant's database tools: the tools offered
// for a database type, and running one call by name. The tool catalogue plugs
// in through a ToolDispatcherFactory; without one no tools are offered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/ai/ai_provider.hpp"
#include "domain/database_type.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::assistant {

// The connection a turn's tool calls work on.
struct ToolScope {
  std::string connection_id;
  std::optional<std::string> database;  // the current database, when known
  domain::DatabaseType database_type{};
};

struct ToolCallOutput {
  domain::ai::ToolResultContent content;
  bool is_error = false;
};

class ToolDispatcher {
 public:
  virtual ~ToolDispatcher() = default;
  // The tools offered, in the order they are offered.
  virtual std::vector<domain::ai::ToolDefinition> definitions() const = 0;
  // Runs a tool the definitions name. Never throws for a tool's own failure:
  // that is an output with is_error set.
  virtual Task<ToolCallOutput> run(std::string name, json input, ToolScope scope) const = 0;
};

using ToolDispatcherFactory = std::function<std::shared_ptr<const ToolDispatcher>(domain::DatabaseType)>;

}  // namespace korvanest::services::assistant
