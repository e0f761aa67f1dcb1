// The real tool ports, over the database and schema services. Immutable
// after construction; shared between the tool runs of one turn.
#pragma once

#include <chrono>
#include <memory>

#include "services/assistant/tools/ports.hpp"

namespace korvanest::services::database {
class DatabaseService;
}
namespace korvanest::services::schema {
class SchemaService;
}

namespace korvanest::services::assistant::tools {

// Every statement a port runs: 30 s, in the read-only mode.
inline constexpr std::chrono::milliseconds kToolStatementTimeLimit{30000};

std::shared_ptr<SchemaReaderPort> make_database_schema_reader(std::shared_ptr<schema::SchemaService> schema,
                                                              std::shared_ptr<database::DatabaseService> db);
std::shared_ptr<StatementRunnerPort> make_database_runner(std::shared_ptr<database::DatabaseService> db);
std::shared_ptr<MongoToolPort> make_mongo_tool_adapter(std::shared_ptr<database::DatabaseService> db);
std::shared_ptr<RedisToolPort> make_redis_tool_adapter(std::shared_ptr<database::DatabaseService> db);

}  // namespace korvanest::services::assistant::tools
