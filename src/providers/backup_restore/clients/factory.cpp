/*
 * Picks the engine for a database type and builds a new one on each call, owned by the caller.
 * PostgreSQL, MySQL, MariaDB and MongoDB receive the shared tool manager, CockroachDB and SQL
 * Server receive Docker container access, and Redis and SQLite are built without arguments.
 */
#include "providers/backup_restore/clients/factory.hpp"

#include "providers/backup_restore/clients/cockroachdb.hpp"
#include "providers/backup_restore/clients/mssql.hpp"
#include "providers/backup_restore/clients/mysql.hpp"
#include "providers/backup_restore/clients/postgres.hpp"
#include "providers/backup_restore/clients/redis.hpp"
#include "providers/backup_restore/clients/sqlite.hpp"
#include "providers/backup_restore/clients/mongodb.hpp"

namespace korvanest::providers::backup_restore {

std::unique_ptr<domain::backup_restore::BackupRestoreClient> create_backup_client(
    domain::DatabaseType type, std::shared_ptr<CliToolManager> tools) {
  using domain::DatabaseType;
  // Several cases move from tools, but one case runs per call, so it is given away once at most.
  switch (type) {
    case DatabaseType::Postgresql: return std::make_unique<PostgresBackupClient>(std::move(tools));
    case DatabaseType::Cockroachdb: return std::make_unique<CockroachdbBackupClient>(docker_container_access());
    case DatabaseType::Mysql: return std::make_unique<MysqlBackupClient>(std::move(tools), false);
    // The flag is what tells MariaDB from MySQL in the class they share.
    case DatabaseType::Mariadb: return std::make_unique<MysqlBackupClient>(std::move(tools), true);
    case DatabaseType::Mssql: return std::make_unique<MssqlBackupClient>(docker_container_access());
    case DatabaseType::Redis: return std::make_unique<RedisBackupClient>();
    case DatabaseType::Mongodb: return std::make_unique<MongodbBackupClient>(std::move(tools));
    default: return std::make_unique<SqliteBackupClient>();
  }
}

}  // namespace korvanest::providers::backup_restore
