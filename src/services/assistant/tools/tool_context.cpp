/*
 * Assembles the shared context that the tool runs of one chat turn read. The requested database is
 * stored as given, while the ports are bound to it only where the type can switch databases. The
 * MongoDB and Redis ports stay null for other types.
 */
#include "services/assistant/tools/database_adapters.hpp"
#include "services/assistant/tools/tool_registry.hpp"
#include "state/services.hpp"

namespace korvanest::services::assistant::tools {

std::shared_ptr<const ToolContext> build_tool_context(const state::Services& services, std::string connection_id,
                                                      std::optional<std::string> database,
                                                      domain::DatabaseType type) {
  auto context = std::make_shared<ToolContext>();
  context->connection_id = std::move(connection_id);
  context->database = std::move(database);
  // Read from the context because the parameter was moved from above. For a type without
  // switchable databases the ports get no name, although context->database still holds one.
  const std::optional<std::string> turn_database =
      has_switchable_database(type) ? context->database : std::optional<std::string>{};
  context->statement_runner = make_database_runner(services.database_service, turn_database);
  context->schema_reader =
      make_database_schema_reader(services.schema_service, services.database_service, turn_database);
  if (type == domain::DatabaseType::Mongodb) {
    context->mongo = make_mongo_tool_adapter(services.database_service, turn_database);
  }
  if (type == domain::DatabaseType::Redis) context->redis = make_redis_tool_adapter(services.database_service);
  context->database_type = type;
  return context;
}

}  // namespace korvanest::services::assistant::tools
