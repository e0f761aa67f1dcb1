// The engines compiled into the program. Each engine adds one line here when
// it lands, for example:
//   registry.register_engine(DatabaseType::Postgresql, make_postgres_provider);
// A type without a line is answered with CONN_009 by the factory.
#include "providers/database/factory/provider_factory.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/sqlite/sqlite_provider.hpp"

namespace korvanest::providers::database {

void register_builtin_engines(ProviderRegistry& registry) {
  registry.register_engine(DatabaseType::Postgresql, postgres::make_postgres_provider);
  registry.register_engine(DatabaseType::Cockroachdb, postgres::make_postgres_provider);
  registry.register_engine(DatabaseType::Sqlite, sqlite::make_sqlite_provider);
  registry.register_engine(DatabaseType::Mysql, mysql::make_mysql_provider);
  registry.register_engine(DatabaseType::Mariadb, mysql::make_mysql_provider);
  registry.register_engine(DatabaseType::Redis, redis::make_redis_provider);
  registry.register_engine(DatabaseType::Mongodb, mongodb::make_mongodb_provider);
  registry.register_engine(DatabaseType::Mssql, mssql::make_mssql_provider);
}

}  // namespace korvanest::providers::database
