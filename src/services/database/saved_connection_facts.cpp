/*
 * Reads a saved connection's name, read-only flag and type in one query on the store, and maps a
 * type to the dialect for which statements are built. The two steps meet in the optional type,
 * which may be empty.
 */
#include "services/database/saved_connection_facts.hpp"

namespace korvanest::services::database {

using korvanest::sql::SqlDialect;

std::optional<SavedConnectionFacts> read_saved_connection_facts(const repositories::store::Storage& store,
                                                                const std::string& connection_id) {
  return store.with_connection([&](repositories::store::Database& db) -> std::optional<SavedConnectionFacts> {
    auto s = db.cached("SELECT name, read_only, database_type FROM connections WHERE id = ?1");
    s->bind_all(connection_id);
    // No step means no such id, which stays distinct from a found row whose type is unknown.
    if (!s->step()) return std::nullopt;
    SavedConnectionFacts facts;
    facts.name = s->text(0);
    facts.read_only = s->boolean(1);
    facts.type = domain::database_type_from_wire_name(s->text(2));
    return facts;
  });
}

SqlDialect sql_dialect_for_database_type(std::optional<domain::DatabaseType> type) {
  using domain::DatabaseType;
  // This test must precede the dereference below; a connection of unknown type still gets the
  // generic dialect.
  if (!type) return SqlDialect::Generic;
  switch (*type) {
    case DatabaseType::Postgresql:
    case DatabaseType::Cockroachdb: return SqlDialect::Postgresql;
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb: return SqlDialect::Mysql;
    case DatabaseType::Sqlite: return SqlDialect::Sqlite;
    case DatabaseType::Mssql: return SqlDialect::Mssql;
    default: return SqlDialect::Generic;
  }
}

}  // namespace korvanest::services::database
