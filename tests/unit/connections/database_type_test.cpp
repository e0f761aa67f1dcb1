#include <gtest/gtest.h>

#include "domain/database_type.hpp"

namespace korvanest::domain {
namespace {

TEST(ParseDatabaseType, NamesAliasesAndNonNames) {
  struct Case {
    const char* text;
    std::optional<DatabaseType> type;
  } cases[] = {
      {"postgresql", DatabaseType::Postgresql}, {"pg", DatabaseType::Postgresql},
      {"postgres", DatabaseType::Postgresql},   {"Postgres", DatabaseType::Postgresql},
      {"PG", DatabaseType::Postgresql},         {"POSTGRESQL", DatabaseType::Postgresql},
      {"cockroachdb", DatabaseType::Cockroachdb}, {"crdb", DatabaseType::Cockroachdb},
      {"cockroach", DatabaseType::Cockroachdb}, {"COC\u212AROACH", DatabaseType::Cockroachdb},  // Kelvin sign
      {"mysql", DatabaseType::Mysql},           {"MariaDB", DatabaseType::Mariadb},
      {"sqlite", DatabaseType::Sqlite},         {"sqlite3", DatabaseType::Sqlite},
      {"mssql", DatabaseType::Mssql},           {"Mssql", DatabaseType::Mssql},
      {"sqlserver", DatabaseType::Mssql},       {"SqlServer", DatabaseType::Mssql},
      {"sql_server", DatabaseType::Mssql},      {"SQL_Server", DatabaseType::Mssql},
      {"oracle", DatabaseType::Oracle},         {"redis", DatabaseType::Redis},
      {"mongodb", DatabaseType::Mongodb},       {"mongo", DatabaseType::Mongodb},
      {"cassandra", DatabaseType::Cassandra},   {"elasticsearch", DatabaseType::Elasticsearch},
      {"es", DatabaseType::Elasticsearch},      {"elastic", DatabaseType::Elasticsearch},
      {"ClickHouse", DatabaseType::Clickhouse}, {"neo4j", DatabaseType::Neo4j},
      {"dynamodb", DatabaseType::Dynamodb},     {"dynamo", DatabaseType::Dynamodb},
      {"InfluxDB", DatabaseType::Influxdb},     {"influx", DatabaseType::Influxdb},
      {"", std::nullopt},                       {" postgres", std::nullopt},
      {"postgres ", std::nullopt},              {"postgres-sql", std::nullopt},
      {"mongo db", std::nullopt},               {"sql-server", std::nullopt},
      {"postgresql\n", std::nullopt},           {"pgsql", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_database_type(c.text), c.type) << c.text;
}

TEST(ParseDatabaseType, EveryDisplayNameLowerCasesToItsWireName) {
  for (std::size_t i = 0; i < kDatabaseTypeCount; ++i) {
    const auto type = static_cast<DatabaseType>(i);
    EXPECT_EQ(parse_database_type(database_type_display_name(type)), type) << database_type_display_name(type);
  }
}

}  // namespace
}  // namespace korvanest::domain
