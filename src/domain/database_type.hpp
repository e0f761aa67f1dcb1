// The database-type enumeration: wire names (the JSON form), display names
// (messages only) and the lenient parser for type names typed as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvanest::domain {

enum class DatabaseType : std::uint8_t {
  Postgresql,
  Cockroachdb,
  Mysql,
  Mariadb,
  Sqlite,
  Mssql,
  Oracle,
  Redis,
  Mongodb,
  Cassandra,
  Elasticsearch,
  Clickhouse,
  Neo4j,
  Dynamodb,
  Influxdb,
};

inline constexpr std::size_t kDatabaseTypeCount = 15;

std::string_view database_type_wire_name(DatabaseType type);
std::string_view database_type_display_name(DatabaseType type);
bool database_type_has_provider(DatabaseType type);
// Strict: the wire name exactly.
std::optional<DatabaseType> database_type_from_wire_name(std::string_view name);
// Lenient: lower-cased (full Unicode), untrimmed, wire names and aliases.
std::optional<DatabaseType> parse_database_type(std::string_view text);

}  // namespace korvanest::domain
