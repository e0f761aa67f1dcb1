// The helpers the import files share: the target's dialect, name and bind
// budget, and the checks of a row import's column mapping.
#include "services/import/import_internal.hpp"

#include "sql/import_rows.hpp"

namespace korvanest::services::import {

// The steady clock keeps the span from going negative when the system time is changed. Part
// milliseconds are cut off: 1999 microseconds give 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A row of 10 values lets 189 rows fit into the 1890 of index 3. An unknown index gives none
// instead of zero, so the caller has to handle the missing figure.
std::optional<std::size_t> bind_budget(std::uint8_t dialect) {
  switch (dialect) {
    case 0: return 58981;
    case 1: return 58981;
    case 2: return 29489;
    case 3: return 1890;
    default: return std::nullopt;
  }
}

// The same index is used by bind_budget() and target_name(), so the numbering must agree in all
// three. An unknown index becomes Generic and does not fail.
sql::SqlDialect sql_dialect_of(std::uint8_t index) {
  switch (index) {
    case 0: return sql::SqlDialect::Postgresql;
    case 1: return sql::SqlDialect::Mysql;
    case 2: return sql::SqlDialect::Sqlite;
    case 3: return sql::SqlDialect::Mssql;
    default: return sql::SqlDialect::Generic;
  }
}

// The parts are database, schema and name, in that order, and a part left empty is not given. Only
// index 0 takes `table` apart; the others keep it whole, dots included.
sql::ObjectName target_name(std::uint8_t dialect, const std::optional<std::string>& database,
                            const std::string& table) {
  const std::string db = database.value_or("");
  switch (dialect) {
    case 0: {
      // The connection names the database; "schema.name" as the schema tree
      // gives it, or with quoted parts (public."a.b") when a part holds a dot.
      if (table.find('"') != std::string::npos) {
        try {
          auto parts = sql::split_qualified_name(sql::SqlDialect::Postgresql, table);
          return {"", std::move(parts.schema), std::move(parts.name)};
        } catch (const std::exception&) {
          // Not a well-formed quoted name: taken as it stands below.
        }
      }
      // Split at the first dot only: "sales.orders" gives schema sales and name orders, while
      // "a.b.c" gives schema a and name b.c.
      const auto dot = table.find('.');
      if (dot == std::string::npos) return {"", "", table};
      return {"", table.substr(0, dot), table.substr(dot + 1)};
    }
    case 1: return {db, "", table};
    case 2: return {"", db, table};          // the attached database (main, ...)
    // The schema is filled in only along with a database: "shop" and "orders" give shop, dbo,
    // orders, but without a database both stay empty.
    case 3: return {db, db.empty() ? "" : "dbo", table};
    default: return {db, "", table};
  }
}

bool is_cancel(const AppError& e) { return e.has_code(ErrorCode::QUERY_002); }

// Asks the server only when index 0 comes with a non-empty database. The parameters are references
// held across the await, so the caller must keep them alive until the task is done.
Task<void> refuse_other_database(const DatabaseProvider& provider, std::uint8_t dialect,
                                 const std::optional<std::string>& database) {
  if (dialect != 0 || !database || database->empty()) co_return;
  const std::string current = co_await provider.current_database();
  if (current == *database) co_return;
  throw AppError::from_message(ErrorCode::IMPORT_004,
                               "Cannot import into database '" + *database + "': this connection is to database '" +
                                   current + "'; open a connection to '" + *database + "' to import there");
}

// Without a mapping a column keeps its own name. Once there is one, a column it does not list is
// dropped just like one mapped to "__skip__", so an empty mapping drops them all.
std::optional<std::string> mapped_name(const ImportConfig& config, const std::string& column) {
  if (!config.column_mapping) return column;
  const auto it = config.column_mapping->find(column);
  if (it == config.column_mapping->end() || it->second == "__skip__") return std::nullopt;
  return it->second;
}

// A column missing from `types` counts as not JSON.
bool is_json_column(const std::map<std::string, std::string>& types, const std::string& column) {
  const auto it = types.find(column);
  return it != types.end() && sql::is_json_type(it->second);
}

void refuse_shared_targets(const ImportConfig& config, const std::vector<std::string>& names) {
  std::map<std::string, std::string> source_of;
  for (const std::string& name : names) {
    const auto target = mapped_name(config, name);
    if (!target) continue;
    // emplace leaves an existing entry alone, so it->second is the first file column that claimed
    // the target. If id and code both map to key, code fails and the message names id. Dropped
    // columns were passed over above and cannot collide.
    const auto [it, fresh] = source_of.emplace(*target, name);
    if (fresh) continue;
    throw AppError::from_message(
        ErrorCode::IMPORT_003,
        it->second == name
            ? "The file has two columns named '" + name + "': rename one, or map one of them to another column"
            : "File columns '" + it->second + "' and '" + name + "' both go to table column '" + *target +
                  "': map each to a column of its own");
  }
}

// An unset mode passes just as Error does. The last branch below names whatever mode remains
// "update", so a new mode needs a branch of its own.
void refuse_conflict_mode(const ImportConfig& config) {
  if (!config.options.on_conflict || *config.options.on_conflict == ImportConflictMode::Error) return;
  const char* name = *config.options.on_conflict == ImportConflictMode::Ignore    ? "ignore"
                     : *config.options.on_conflict == ImportConflictMode::Replace ? "replace"
                                                                                   : "update";
  throw AppError::from_message(ErrorCode::IMPORT_003, std::string("onConflict '") + name +
                                                          "' is not supported: a row that conflicts with a key "
                                                          "stops the import (use 'error', or skip errors)");
}

}  // namespace korvanest::services::import
