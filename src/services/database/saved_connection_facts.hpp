// What the query service needs to know of a saved connection: its name (for
// messages), its read-only flag and its database type. A narrow read of the
// connections table until the connection repository offers it.
#pragma once

#include <optional>
#include <string>

#include "domain/database_type.hpp"
#include "sql/sql_types.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::services::database {

struct SavedConnectionFacts {
  std::string name;
  bool read_only = false;
  std::optional<domain::DatabaseType> type;  // none when the stored text names no known type
};

// None when no row has the id; a store failure is its AppError. Blocking.
std::optional<SavedConnectionFacts> read_saved_connection_facts(const repositories::store::Storage& store,
                                                                const std::string& connection_id);

// The builders' dialect of a database type: PostgreSQL and CockroachDB,
// MySQL and MariaDB, SQLite, SQL Server; every other type the generic one.
korvanest::sql::SqlDialect sql_dialect_for_database_type(std::optional<domain::DatabaseType> type);

}  // namespace korvanest::services::database
