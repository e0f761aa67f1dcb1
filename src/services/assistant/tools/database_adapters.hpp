// The real tool ports, over the database and schema services. Immutable
// after construction; shared between the tool runs of one turn.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "domain/database_type.hpp"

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

// A turn is about one database. On a connection whose database the user can
// switch (PostgreSQL, MySQL and MariaDB, MongoDB), `turn_database` names it:
// a statement or command is then run only while the connection still uses
// that database, so a switch during the turn cannot make the tools read
// another database than the one the conversation is about.
std::shared_ptr<SchemaReaderPort> make_database_schema_reader(std::shared_ptr<schema::SchemaService> schema,
                                                              std::shared_ptr<database::DatabaseService> db,
                                                              std::optional<std::string> turn_database = {});
std::shared_ptr<StatementRunnerPort> make_database_runner(std::shared_ptr<database::DatabaseService> db,
                                                          std::optional<std::string> turn_database = {});
std::shared_ptr<MongoToolPort> make_mongo_tool_adapter(std::shared_ptr<database::DatabaseService> db,
                                                       std::optional<std::string> turn_database = {});

// Throws QUERY_001 when the connection no longer uses `turn_database`;
// nothing when none is named.
Task<void> require_turn_database(const std::shared_ptr<database::DatabaseService>& db, const std::string& connection_id,
                                 const std::optional<std::string>& turn_database);

// Whether the user can switch the database of a connection of this type.
bool has_switchable_database(domain::DatabaseType type);
std::shared_ptr<RedisToolPort> make_redis_tool_adapter(std::shared_ptr<database::DatabaseService> db);

}  // namespace korvanest::services::assistant::tools
