/*
 * Maps database types to their names and back, and tells which types have a provider. One table,
 * indexed by the enum value, answers the lookups by type and is scanned for the strict lookup by
 * wire name. The lenient parser folds case first, then tries that strict lookup, then a separate
 * alias list.
 */
#include "domain/database_type.hpp"

#include <array>
#include <string>

namespace korvanest::domain {
namespace {

struct TypeInfo {
  std::string_view wire;
  std::string_view display;
  bool has_provider;
};

// Rows must stand in the order of the DatabaseType enumerators, because a row's index is the enum
// value in both directions: Mssql is 5, so row 5 is "mssql". Too few rows would still compile and
// leave blank ones at the end.
constexpr std::array<TypeInfo, kDatabaseTypeCount> kTypes = {{
    {"postgresql", "PostgreSQL", true},
    {"cockroachdb", "CockroachDB", true},
    {"mysql", "MySQL", true},
    {"mariadb", "MariaDB", true},
    {"sqlite", "SQLite", true},
    {"mssql", "Mssql", true},
    {"oracle", "Oracle", false},
    {"redis", "Redis", true},
    {"mongodb", "MongoDB", true},
    {"cassandra", "Cassandra", false},
    {"elasticsearch", "Elasticsearch", false},
    {"clickhouse", "ClickHouse", false},
    {"neo4j", "Neo4j", false},
    {"dynamodb", "DynamoDB", false},
    {"influxdb", "InfluxDB", false},
}};

struct Alias {
  std::string_view name;
  DatabaseType type;
};

// Names must be lower case here, since they are compared with text that is already lowered.
constexpr std::array<Alias, 12> kAliases = {{
    {"pg", DatabaseType::Postgresql},
    {"postgres", DatabaseType::Postgresql},
    {"crdb", DatabaseType::Cockroachdb},
    {"cockroach", DatabaseType::Cockroachdb},
    {"sqlite3", DatabaseType::Sqlite},
    {"sqlserver", DatabaseType::Mssql},
    {"sql_server", DatabaseType::Mssql},
    {"mongo", DatabaseType::Mongodb},
    {"es", DatabaseType::Elasticsearch},
    {"elastic", DatabaseType::Elasticsearch},
    {"dynamo", DatabaseType::Dynamodb},
    {"influx", DatabaseType::Influxdb},
}};

// Every name we compare against is ASCII, so full Unicode lower-casing only
// matters where a non-ASCII character lower-cases to an ASCII letter: the
// Kelvin sign (U+212A) becomes "k". Any other non-ASCII character can never
// take part in a match and is kept as it is.
std::string lower_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned type, a signed char holding 0xE2 would be negative and never equal the
    // constant below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
               static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out += 'k';
      // Passes the sign's last two bytes; the loop's own step passes the first.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string_view database_type_wire_name(DatabaseType type) { return kTypes[static_cast<std::size_t>(type)].wire; }

std::string_view database_type_display_name(DatabaseType type) {
  return kTypes[static_cast<std::size_t>(type)].display;
}

bool database_type_has_provider(DatabaseType type) { return kTypes[static_cast<std::size_t>(type)].has_provider; }

std::optional<DatabaseType> database_type_from_wire_name(std::string_view name) {
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if (kTypes[i].wire == name) return static_cast<DatabaseType>(i);
  }
  return std::nullopt;
}

// "PG" is lowered to "pg", matches no wire name and is found as an alias for Postgresql.
// Surrounding spaces are kept, so " pg" gives no result.
std::optional<DatabaseType> parse_database_type(std::string_view text) {
  const std::string lowered = lower_for_match(text);
  if (auto t = database_type_from_wire_name(lowered)) return t;
  for (const auto& alias : kAliases) {
    if (alias.name == lowered) return alias.type;
  }
  return std::nullopt;
}

}  // namespace korvanest::domain
