// Databases from the server's catalogue: the listing, a database's figures,
// creating, dropping and renaming one, the current database and switching
// to another one. Names in statements are quoted identifiers or bound values.
#include <cstdio>
#include <map>

#include "providers/database/mysql/my_url.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/mysql/schema_internal.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::mysql {

using namespace schema_detail;

namespace {

// Character set and collation names go into CREATE DATABASE unquoted, so only ASCII letters,
// digits and underscores pass: utf8mb4_unicode_ci does, while utf8-mb4 and an empty name do not.
bool valid_charset_or_collation(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void require_valid_name(std::string_view name) {
  if (!valid_charset_or_collation(name)) {
    throw AppError(ErrorCode::VALID_001, "Invalid charset/collation value: '" + std::string(name) + "'");
  }
}

}  // namespace

Task<std::vector<std::string>> MysqlProvider::fetch_databases() const {
  MyRows rows;
  // co_await is not allowed inside a catch handler, so the error is kept here and the fallback
  // query runs after the try block. The functions below keep their errors the same way.
  std::optional<MyError> refused;
  try {
    rows = co_await catalog("SHOW DATABASES", {});
  } catch (const MyError& e) {
    refused = e;
  }
  if (refused) {
    // A server started with skip-show-database refuses the statement to
    // accounts without the privilege; the catalogue still lists what the
    // account may see.
    std::fprintf(stderr, "SHOW DATABASES failed: %s, trying information_schema\n",
                 redact_secrets(refused->text()).c_str());
    MY_CATALOG(rows, ErrorCode::SCHEMA_001, "Failed to get databases from information_schema: ",
               "SELECT SCHEMA_NAME as `Database` FROM information_schema.SCHEMATA ORDER BY SCHEMA_NAME");
  }
  std::vector<std::string> out;
  // Either query puts the name in its first column, so it is read by position and the label does
  // not matter. NULL names are skipped.
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    if (auto name = Row(rows, i).at(0)) out.push_back(*name);
  }
  co_return out;
}

Task<domain::DatabaseInfo> MysqlProvider::get_database_info(std::string database) const {
  // Real figures or none: the size and table count come from the catalogue.
  domain::DatabaseInfo info;
  info.name = database;
  MyRows rows;
  // COALESCE turns the NULL sum of a database without tables into 0. Views count among the tables
  // but add nothing to the size, since their lengths are NULL and SUM skips them.
  MY_CATALOG(rows, ErrorCode::SCHEMA_001, "Failed to get database info: ",
             "SELECT s.DEFAULT_CHARACTER_SET_NAME AS charset, s.DEFAULT_COLLATION_NAME AS collation,\n"
                     "  (SELECT COUNT(*) FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = s.SCHEMA_NAME) AS tables,\n"
                     "  (SELECT CAST(COALESCE(SUM(t.DATA_LENGTH + t.INDEX_LENGTH), 0) AS SIGNED)\n"
                     "     FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = s.SCHEMA_NAME) AS size\n"
                     "FROM information_schema.SCHEMATA s WHERE s.SCHEMA_NAME = ?", database);
  // The outer query has one row for each matching schema, so no row means the database does not
  // exist or the account may not see it.
  if (rows.rows.empty()) throw AppError(ErrorCode::SCHEMA_001, "Database '" + database + "' not found");
  Row row(rows, 0);
  info.charset = row.text("charset");
  info.collation = row.text("collation");
  info.table_count = row.i64("tables").value_or(0);
  info.size = row.required("size");
  co_return info;
}

// Checks the names' characters, then their pairing against the server's lists, and only then runs
// the statement. Option keys other than charset and collation are ignored.
Task<void> MysqlProvider::create_database(std::string name,
                                          std::optional<std::map<std::string, std::string>> options) const {
  pool_or_not_connected();
  std::optional<std::string> charset;
  std::optional<std::string> collation;
  if (options) {
    if (auto it = options->find("charset"); it != options->end()) charset = it->second;
    if (auto it = options->find("collation"); it != options->end()) collation = it->second;
  }
  if (charset) require_valid_name(*charset);
  if (collation) require_valid_name(*collation);
  // A collation given alone is therefore checked against utf8mb4: latin1_swedish_ci without a
  // charset is refused further down.
  std::string cs = charset.value_or("utf8mb4");
  std::string co;
  // The pair must belong together, and a character set alone takes its own
  // default collation: both from the server's lists, before anything runs.
  MyRows rows;
  // The bound values follow the placeholders: collation first, character set second. An unknown
  // character set gives no row at all, while a collation of another set gives a row whose
  // collation is NULL. That difference selects the error below.
  MY_CATALOG(rows, ErrorCode::SCHEMA_005, "Failed to create database: ",
             "SELECT cs.CHARACTER_SET_NAME AS charset, cs.DEFAULT_COLLATE_NAME AS default_collation,\n"
                     "  (SELECT c.COLLATION_NAME FROM information_schema.COLLATIONS c\n"
                     "   WHERE c.CHARACTER_SET_NAME = cs.CHARACTER_SET_NAME AND c.COLLATION_NAME = ?) AS collation\n"
                     "FROM information_schema.CHARACTER_SETS cs WHERE cs.CHARACTER_SET_NAME = ?", collation.value_or(cs == "utf8mb4" ? "utf8mb4_unicode_ci" : ""), cs);
  if (rows.rows.empty()) throw AppError(ErrorCode::VALID_001, "Unknown character set: '" + cs + "'");
  Row row(rows, 0);
  if (collation) {
    if (!row.text("collation")) {
      throw AppError(ErrorCode::VALID_001, "Collation '" + *collation + "' does not belong to character set '" + cs + "'");
    }
    co = *collation;
  } else if (cs == "utf8mb4" && row.text("collation")) {
    // Without a requested collation, utf8mb4 takes this one if the server lists it, otherwise the
    // server's default for the set.
    co = "utf8mb4_unicode_ci";
  } else {
    co = row.required("default_collation");
  }
  // Only the database name is quoted. The character set and collation stand bare, which holds
  // because each is a checked name, a literal or a value from the server's own list. If the
  // database already exists, the statement succeeds and leaves its character set as it was.
  const std::string text =
      "CREATE DATABASE IF NOT EXISTS " + q(name) + " CHARACTER SET " + cs + " COLLATE " + co;
  std::optional<MyError> failure;
  try {
    co_await catalog(text, {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::SCHEMA_005, "Failed to create database: ", *failure);
}

Task<void> MysqlProvider::drop_database(std::string name) const {
  pool_or_not_connected();
  std::optional<MyError> failure;
  try {
    // A database that does not exist is not an error here.
    co_await catalog("DROP DATABASE IF EXISTS " + q(name), {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to drop database: ", *failure);
}

// Renames by creating the new database, moving the tables one by one and dropping the old one.
// Everything that can refuse the rename is checked before the first change, because later steps
// are not undone: after a failure, the new database and the tables already moved stay.
Task<void> MysqlProvider::rename_database(std::string old_name, std::string new_name) const {
  pool_or_not_connected();
  auto step = [&](std::string prefix) { return prefix; };
  MyRows info;
  // Shared by the steps below. Each throws as soon as it is set, so it is always empty when the
  // next step begins.
  std::optional<MyError> failure;
  try {
    std::vector<std::string> args(1, old_name);
    info = co_await catalog(
        "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME\n"
        "             FROM information_schema.SCHEMATA\n"
        "             WHERE SCHEMA_NAME = ?",
        std::move(args));
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to get database info for '" + old_name + "': ", *failure);
  if (info.rows.empty()) throw AppError(ErrorCode::QUERY_001, "Database '" + old_name + "' not found");
  // `what` names the objects when their count cannot be read, `label` when their presence blocks
  // the rename.
  struct Count {
    const char* sql;
    const char* what;
    const char* label;
    std::int64_t n = 0;
  };
  // RENAME TABLE does not carry these to another database, and dropping the old one would delete
  // those left in it, so a single one stops the rename.
  Count counts[] = {
      {"SELECT COUNT(*) FROM information_schema.views WHERE table_schema = ?", "views", "view(s)"},
      {"SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = ?", "routines", "routine(s)"},
      {"SELECT COUNT(*) FROM information_schema.events WHERE event_schema = ?", "events", "event(s)"},
      {"SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = ?", "triggers", "trigger(s)"},
  };
  for (auto& c : counts) {
    MyRows r;
    try {
      std::vector<std::string> args(1, old_name);
      r = co_await catalog(c.sql, std::move(args));
    } catch (const MyError& e) {
      failure = e;
    }
    // A count that cannot be read stops the rename instead of passing for zero.
    if (failure) {
      throw driver_error(ErrorCode::QUERY_001, step("Cannot verify ") + c.what + " for rename safety: ", *failure);
    }
    // The count has no alias, so it is looked up under whatever label the server gave the first
    // field.
    c.n = r.rows.empty() ? 0 : Row(r, 0).i64(r.fields.empty() ? "" : r.fields[0].name).value_or(0);
  }
  std::string list;
  for (const auto& c : counts) {
    // Kinds with no objects are left out: two views and one trigger read "2 view(s), 1
    // trigger(s)".
    if (c.n < 1) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(c.n) + " " + c.label;
  }
  if (!list.empty()) {
    throw AppError(ErrorCode::QUERY_001, "Cannot rename database '" + old_name + "': contains " + list +
                                             ". These objects cannot be moved with RENAME TABLE. Please migrate manually.");
  }
  Row defaults(info, 0);
  // A NULL becomes an empty string, which require_valid_name refuses, so the rename ends before
  // anything is created.
  const std::string cs = defaults.at(0).value_or("");
  const std::string co = defaults.at(1).value_or("");
  require_valid_name(cs);
  require_valid_name(co);
  try {
    // There is no IF NOT EXISTS on purpose of the check it gives: a new name already in use fails
    // here, before any table moves, and so does renaming a database to its own name.
    co_await catalog("CREATE DATABASE " + q(new_name) + " CHARACTER SET " + cs + " COLLATE " + co, {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::SCHEMA_005, "Failed to create database '" + new_name + "': ", *failure);
  // Run twice, for the tables to move and for what is left afterwards. It captures this function's
  // variables by reference, so its task must be awaited while they live, as both calls do.
  auto list_tables = [&]() -> Task<std::vector<std::string>> {
    MyRows tables;
    std::optional<MyError> f;
    try {
      tables = co_await catalog("SHOW TABLES FROM " + q(old_name), {});
    } catch (const MyError& e) {
      f = e;
    }
    if (f) throw driver_error(ErrorCode::QUERY_001, "Failed to list tables in '" + old_name + "': ", *f);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < tables.rows.size(); ++i) {
      if (auto n = Row(tables, i).at(0)) names.push_back(*n);
    }
    co_return names;
  };
  const auto tables = co_await list_tables();
  for (const auto& table : tables) {
    try {
      // One statement for each table lets the error name the table that failed. Database and table
      // are quoted separately, since the dot between them must stay outside the quotes.
      co_await catalog("RENAME TABLE " + q(old_name) + "." + q(table) + " TO " + q(new_name) + "." + q(table), {});
    } catch (const MyError& e) {
      failure = e;
    }
    if (failure) {
      throw driver_error(ErrorCode::QUERY_001,
                         "Failed to move table '" + table + "' from '" + old_name + "' to '" + new_name + "': ",
                         *failure);
    }
  }
  // The old database goes only when nothing is left in it: whatever came
  // in meanwhile (or could not be moved) would be lost with it.
  auto left = co_await list_tables();
  if (!left.empty()) {
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    throw AppError(ErrorCode::QUERY_001, "Database '" + old_name + "' was not dropped: it still holds " + names);
  }
  try {
    co_await catalog("DROP DATABASE IF EXISTS " + q(old_name), {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to drop old database '" + old_name + "': ", *failure);
}

Task<std::string> MysqlProvider::current_database() const {
  MyRows rows;
  MY_CATALOG(rows, ErrorCode::QUERY_001, "Failed to get current database: ", "SELECT DATABASE()");
  // DATABASE() is NULL when no database is selected, which is returned as an empty string.
  if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) co_return std::string();
  co_return *rows.rows[0][0];
}

Task<void> MysqlProvider::switch_database(std::string database) const {
  std::optional<std::string> url;
  {
    // The URL is copied in a block of its own so that the mutex is released before the first
    // co_await: a coroutine may resume on another thread, and a std::mutex must be unlocked by the
    // thread that locked it.
    std::lock_guard lock(state_mutex_);
    url = connection_url_;
  }
  if (!url) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  {
    // A switch reconnects: an open transaction would be lost silently.
    auto slot = transaction_;
    // insert_rows_stream holds this same lock for a whole import, so a switch waits for it to end
    // before looking at the connection.
    auto guard = co_await slot->lock.lock();
    if (slot->conn) {
      throw AppError(ErrorCode::SCHEMA_004, "Failed to switch database: a transaction is open; commit or roll it back first");
    }
  }
  // Built before disconnecting, so an error while rewriting the URL leaves the present connection
  // in place.
  std::string next = url_with_database(*url, database);
  // The connection's own options stay (pool sizes, TLS key pass phrase,
  // read-only session).
  ProviderConfig options = config_;
  // From here the old connection is given up: if connecting to the new database fails, the error
  // goes to the caller and the old one is not restored.
  co_await disconnect();
  co_await connect_with_config(std::move(next), std::move(options));
}

}  // namespace korvanest::providers::database::mysql
