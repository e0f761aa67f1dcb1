// Databases, tables, columns, structure and DDL from the server's
// catalogue. Names in statements are quoted identifiers or bound values.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "providers/database/mysql/my_url.hpp"
#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "sql/schema_introspection.hpp"
#include "sql/sql_quote.hpp"
#include "sql/table_builders.hpp"
#include "support/redact.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::database::mysql {

namespace sql = korvanest::sql;

namespace {

constexpr auto kSchemaDialect = sql::SqlDialect::Mysql;

std::string q(std::string_view name) { return sql::quote_identifier(kSchemaDialect, name); }

// A catalogue row read by column name (case-insensitive: servers differ in
// the letter case of information_schema names).
class Row {
 public:
  Row(const MyRows& rows, std::size_t index) : rows_(rows), index_(index) {}
  std::optional<std::string> text(std::string_view column) const {
    for (std::size_t i = 0; i < rows_.fields.size(); ++i) {
      if (iequal(rows_.fields[i].name, column)) return at(i);
    }
    return std::nullopt;
  }
  std::optional<std::string> at(std::size_t i) const {
    if (i >= rows_.rows[index_].size()) return std::nullopt;
    const auto& cell = rows_.rows[index_][i];
    if (!cell || !is_valid_utf8(*cell)) return std::nullopt;
    return *cell;
  }
  std::string required(std::string_view column) const { return text(column).value_or(std::string()); }
  std::optional<std::int64_t> i64(std::string_view column) const {
    auto t = text(column);
    if (!t) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (ec != std::errc() || end != t->data() + t->size()) return std::nullopt;
    return v;
  }

 private:
  static bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
  const MyRows& rows_;
  std::size_t index_;
};

MyParams text_params(const std::vector<std::string>& values) {
  MyParams out;
  for (const auto& v : values) out.push_back(bind_db_value(DbValue(v)));
  return out;
}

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

Task<MyRows> MysqlProvider::catalog(std::string text, std::vector<std::string> params) const {
  auto pool = pool_or_not_connected();
  auto lease = co_await pool->acquire();
  if (params.empty()) co_return co_await lease->query(text);
  co_return co_await lease->read_catalogue(text, text_params(params));
}

// Catalogue statements fail with `code` and `prefix`, through the
// lost-connection mapping.
#define MY_CATALOG(out, code, prefix, sql_text, ...)                                         \
  do {                                                                                        \
    std::optional<MyError> failure_;                                                          \
    std::string sql_ = sql_text;                                                              \
    std::vector<std::string> args_{__VA_ARGS__};                                              \
    try {                                                                                     \
      out = co_await catalog(std::move(sql_), std::move(args_));                              \
    } catch (const MyError& e) {                                                              \
      failure_ = e;                                                                           \
    }                                                                                         \
    if (failure_) throw map_driver_error(driver_error(code, prefix, *failure_), *failure_);   \
  } while (false)

Task<std::vector<std::string>> MysqlProvider::fetch_databases() const {
  MyRows rows;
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
  MY_CATALOG(rows, ErrorCode::SCHEMA_001, "Failed to get database info: ",
             "SELECT s.DEFAULT_CHARACTER_SET_NAME AS charset, s.DEFAULT_COLLATION_NAME AS collation,\n"
                     "  (SELECT COUNT(*) FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = s.SCHEMA_NAME) AS tables,\n"
                     "  (SELECT CAST(COALESCE(SUM(t.DATA_LENGTH + t.INDEX_LENGTH), 0) AS SIGNED)\n"
                     "     FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = s.SCHEMA_NAME) AS size\n"
                     "FROM information_schema.SCHEMATA s WHERE s.SCHEMA_NAME = ?", database);
  if (rows.rows.empty()) throw AppError(ErrorCode::SCHEMA_001, "Database '" + database + "' not found");
  Row row(rows, 0);
  info.charset = row.text("charset");
  info.collation = row.text("collation");
  info.table_count = row.i64("tables").value_or(0);
  info.size = row.required("size");
  co_return info;
}

Task<std::vector<domain::SchemaObjectEntry>> MysqlProvider::list_tables_on(MyConnection& conn,
                                                                           std::optional<std::string> database) const {
  std::string text = "SHOW FULL TABLES";
  if (database) text += " FROM " + q(*database);
  MyRows rows;
  std::optional<MyError> listing_failure;
  try {
    rows = co_await conn.query(text);
  } catch (const MyError& e) {
    listing_failure = e;
  }
  if (listing_failure) {
    throw map_driver_error(driver_error(ErrorCode::SCHEMA_006, "Failed to get tables: ", *listing_failure),
                           *listing_failure);
  }
  std::vector<domain::SchemaObjectEntry> out;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    Row row(rows, i);
    auto name = row.at(0);
    if (!name) continue;
    domain::SchemaObjectEntry e;
    e.name = *name;
    e.object_type = row.at(1).value_or("").find("VIEW") != std::string::npos ? "VIEW" : "TABLE";
    out.push_back(std::move(e));
  }
  if (database) {
    try {
      MyParams bound = text_params(std::vector<std::string>(1, *database));
      auto routines = co_await conn.execute(
          "SELECT routine_name, routine_type FROM information_schema.routines WHERE routine_schema = ?", bound);
      for (std::size_t i = 0; i < routines.rows.size(); ++i) {
        Row row(routines, i);
        auto name = row.at(0);
        auto type = row.at(1);
        if (!name || !type) continue;
        domain::SchemaObjectEntry e;
        e.name = *name;
        e.object_type = *type;
        out.push_back(std::move(e));
      }
    } catch (const MyError&) {
      // Without access to the routines the tables and views still list.
    }
  }
  co_return out;
}

Task<std::vector<domain::SchemaObjectEntry>> MysqlProvider::fetch_tables(std::optional<std::string> database,
                                                                         bool) const {
  auto pool = pool_or_not_connected();
  MyLease lease;
  std::optional<MyError> failure;
  try {
    lease = co_await pool->acquire();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection: ", *failure);
  co_return co_await list_tables_on(*lease, std::move(database));
}

Task<std::vector<domain::SchemaObjectEntry>> MysqlProvider::list_tables_tracked(std::optional<std::string> database,
                                                                                std::string query_id,
                                                                                bool include_system) const {
  auto pool = pool_or_not_connected();
  MyLease lease;
  std::optional<MyError> failure;
  try {
    lease = co_await pool->acquire();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection: ", *failure);
  auto entry = running_->enter(query_id);
  if (running_->start(query_id, entry, lease->thread_id())) {
    throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
  }
  std::optional<AppError> error;
  std::vector<domain::SchemaObjectEntry> out;
  try {
    out = co_await list_tables_on(*lease, std::move(database));
  } catch (const AppError& e) {
    error = e;
  }
  if (running_->leave(query_id, entry)) co_await entry->kill_stopped.wait();
  (void)include_system;
  if (error) throw *error;
  co_return out;
}

Task<std::string> MysqlProvider::database_or_current(std::optional<std::string> database,
                                                     bool empty_is_current) const {
  if (database && !(empty_is_current && database->empty())) co_return *database;
  MyRows rows;
  MY_CATALOG(rows, ErrorCode::QUERY_001, "Failed to get current database: ", "SELECT DATABASE()");
  if (rows.rows.empty() || !rows.rows[0][0]) {
    throw AppError(ErrorCode::QUERY_001, "Failed to get current database: no database is selected");
  }
  co_return *rows.rows[0][0];
}

Task<domain::TableInfo> MysqlProvider::get_table_size(std::optional<std::string> database, std::string table) const {
  pool_or_not_connected();
  const std::string db = co_await database_or_current(std::move(database), true);
  MyRows rows;
  MY_CATALOG(rows, ErrorCode::SCHEMA_008, "Failed to get table info: ",
             "SELECT CAST(DATA_LENGTH + INDEX_LENGTH AS SIGNED) AS size\n"
                     "FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?", db, table);
  domain::TableInfo info;
  info.name = table;
  info.schema = db;
  info.type = "TABLE";
  if (!rows.rows.empty()) info.size = Row(rows, 0).i64("size");
  co_return info;
}

Task<std::optional<std::int64_t>> MysqlProvider::get_estimated_count(std::optional<std::string> database,
                                                                     std::string table) const {
  pool_or_not_connected();
  const std::string db = co_await database_or_current(std::move(database), false);
  MyRows rows;
  MY_CATALOG(rows, ErrorCode::QUERY_001, "Failed to get estimated count: ",
             "SELECT CAST(TABLE_ROWS AS SIGNED) AS estimated_count\n"
                     "FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?", db, table);
  if (rows.rows.empty()) co_return std::nullopt;
  co_return Row(rows, 0).i64("estimated_count");
}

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
  std::string cs = charset.value_or("utf8mb4");
  std::string co;
  // The pair must belong together, and a character set alone takes its own
  // default collation: both from the server's lists, before anything runs.
  MyRows rows;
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
    co = "utf8mb4_unicode_ci";
  } else {
    co = row.required("default_collation");
  }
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
    co_await catalog("DROP DATABASE IF EXISTS " + q(name), {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to drop database: ", *failure);
}

Task<void> MysqlProvider::rename_database(std::string old_name, std::string new_name) const {
  pool_or_not_connected();
  auto step = [&](std::string prefix) { return prefix; };
  MyRows info;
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
  struct Count {
    const char* sql;
    const char* what;
    const char* label;
    std::int64_t n = 0;
  };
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
    if (failure) {
      throw driver_error(ErrorCode::QUERY_001, step("Cannot verify ") + c.what + " for rename safety: ", *failure);
    }
    c.n = r.rows.empty() ? 0 : Row(r, 0).i64(r.fields.empty() ? "" : r.fields[0].name).value_or(0);
  }
  std::string list;
  for (const auto& c : counts) {
    if (c.n < 1) continue;
    if (!list.empty()) list += ", ";
    list += std::to_string(c.n) + " " + c.label;
  }
  if (!list.empty()) {
    throw AppError(ErrorCode::QUERY_001, "Cannot rename database '" + old_name + "': contains " + list +
                                             ". These objects cannot be moved with RENAME TABLE. Please migrate manually.");
  }
  Row defaults(info, 0);
  const std::string cs = defaults.at(0).value_or("");
  const std::string co = defaults.at(1).value_or("");
  require_valid_name(cs);
  require_valid_name(co);
  try {
    co_await catalog("CREATE DATABASE " + q(new_name) + " CHARACTER SET " + cs + " COLLATE " + co, {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::SCHEMA_005, "Failed to create database '" + new_name + "': ", *failure);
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
  if (rows.rows.empty() || rows.rows[0].empty() || !rows.rows[0][0]) co_return std::string();
  co_return *rows.rows[0][0];
}

Task<void> MysqlProvider::switch_database(std::string database) const {
  std::optional<std::string> url;
  {
    std::lock_guard lock(state_mutex_);
    url = connection_url_;
  }
  if (!url) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  {
    // A switch reconnects: an open transaction would be lost silently.
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    if (slot->conn) {
      throw AppError(ErrorCode::SCHEMA_004, "Failed to switch database: a transaction is open; commit or roll it back first");
    }
  }
  std::string next = url_with_database(*url, database);
  // The connection's own options stay (pool sizes, TLS key pass phrase,
  // read-only session).
  ProviderConfig options = config_;
  co_await disconnect();
  co_await connect_with_config(std::move(next), std::move(options));
}

namespace {

domain::SchemaColumn schema_column(const Row& row, bool foreign) {
  domain::SchemaColumn c;
  c.name = row.required("column_name");
  c.type = row.required("column_type");
  c.nullable = row.required("is_nullable") == "YES";
  const std::string key = row.text("column_key").value_or("");
  c.is_primary_key = key == "PRI";
  c.is_unique = key == "PRI" || key == "UNI";
  c.is_foreign_key = foreign;
  c.default_value = row.text("column_default");
  auto comment = row.text("column_comment");
  if (comment && !comment->empty()) c.comment = comment;
  if (auto pos = row.i64("ordinal_position"); pos && *pos >= 0) c.position = static_cast<std::int32_t>(*pos);
  return c;
}

}  // namespace

Task<std::vector<domain::SchemaTable>> MysqlProvider::list_tables_with_columns(std::string database) const {
  auto listing = co_await fetch_tables(database, false);
  MyRows columns;
  MY_CATALOG(columns, ErrorCode::SCHEMA_010, "Failed to batch-fetch MySQL columns: ",
             "SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name, COLUMN_TYPE AS column_type,\n"
                     "  IS_NULLABLE AS is_nullable, COLUMN_DEFAULT AS column_default,\n"
                     "  COLUMN_COMMENT AS column_comment, COLUMN_KEY AS column_key,\n"
                     "  ORDINAL_POSITION AS ordinal_position\n"
                     "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ?\n"
                     "ORDER BY TABLE_NAME, ORDINAL_POSITION", database);
  MyRows keys;
  MY_CATALOG(keys, ErrorCode::SCHEMA_010, "Failed to batch-fetch MySQL foreign keys: ",
             "SELECT TABLE_NAME AS table_name, CONSTRAINT_NAME AS constraint_name,\n"
                     "  COLUMN_NAME AS column_name, REFERENCED_TABLE_NAME AS referenced_table,\n"
                     "  REFERENCED_COLUMN_NAME AS referenced_column\n"
                     "FROM information_schema.KEY_COLUMN_USAGE\n"
                     "WHERE TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL\n"
                     "ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION", database);
  std::set<std::pair<std::string, std::string>> foreign;
  std::unordered_map<std::string, std::vector<domain::SchemaForeignKey>> fks;
  std::map<std::pair<std::string, std::string>, std::size_t> fk_index;
  for (std::size_t i = 0; i < keys.rows.size(); ++i) {
    Row row(keys, i);
    const auto table = row.required("table_name");
    const auto name = row.required("constraint_name");
    foreign.emplace(table, row.required("column_name"));
    auto [it, fresh] = fk_index.emplace(std::make_pair(table, name), fks[table].size());
    if (fresh) {
      fks[table].emplace_back();
      fks[table].back().name = name;
    }
    auto& fk = fks[table][it->second];
    fk.referenced_table = row.required("referenced_table");
    fk.columns.push_back(row.required("column_name"));
    fk.referenced_columns.push_back(row.required("referenced_column"));
  }
  std::unordered_map<std::string, std::vector<domain::SchemaColumn>> by_table;
  for (std::size_t i = 0; i < columns.rows.size(); ++i) {
    Row row(columns, i);
    const auto table = row.required("table_name");
    by_table[table].push_back(schema_column(row, foreign.count({table, row.required("column_name")}) != 0));
  }
  std::vector<domain::SchemaTable> out;
  for (auto& entry : listing) {
    if (entry.object_type != "TABLE" && entry.object_type != "VIEW") continue;
    domain::SchemaTable t;
    t.name = entry.name;
    t.is_view = entry.object_type == "VIEW";
    if (auto it = by_table.find(entry.name); it != by_table.end()) t.columns = std::move(it->second);
    if (auto it = fks.find(entry.name); it != fks.end()) t.foreign_keys = std::move(it->second);
    out.push_back(std::move(t));
  }
  co_return out;
}

Task<domain::DatabaseSchema> MysqlProvider::list_schema_objects(std::string database) const {
  domain::DatabaseSchema schema;
  schema.tables = co_await list_tables_with_columns(database);
  schema.database_name = std::move(database);
  schema.last_updated = format_datetime_rfc3339(std::chrono::system_clock::now());
  co_return schema;
}

Task<std::vector<ColumnInfo>> MysqlProvider::get_columns(std::string database, std::string table) const {
  MyRows rows;
  MY_CATALOG(rows, ErrorCode::SCHEMA_010, "Failed to fetch MySQL columns: ",
             "SELECT COLUMN_NAME AS column_name, COLUMN_TYPE AS column_type, IS_NULLABLE AS is_nullable,\n"
                     "  COLUMN_KEY AS column_key, EXTRA AS extra\n"
                     "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
                     "ORDER BY ORDINAL_POSITION", database, table);
  std::vector<ColumnInfo> out;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    Row row(rows, i);
    ColumnInfo c;
    c.name = row.required("column_name");
    c.type = row.required("column_type");
    c.nullable = row.required("is_nullable") == "YES";
    const auto key = row.required("column_key");
    c.primary_key = key == "PRI";
    c.unique = key == "PRI" || key == "UNI";
    c.auto_increment = row.required("extra").find("auto_increment") != std::string::npos;
    out.push_back(std::move(c));
  }
  co_return out;
}

Task<std::optional<domain::TableProperties>> MysqlProvider::get_table_properties(std::string database,
                                                                                 std::string table) const {
  MyRows rows;
  MY_CATALOG(rows, ErrorCode::QUERY_001, "Failed to fetch table properties: ",
             "SELECT ENGINE, TABLE_COLLATION, TABLE_COMMENT,\n"
                     "  CAST(TABLE_ROWS AS SIGNED) AS TABLE_ROWS,\n"
                     "  CAST(DATA_LENGTH AS SIGNED) AS DATA_LENGTH\n"
                     "FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?", database, table);
  if (rows.rows.empty()) co_return std::nullopt;
  Row row(rows, 0);
  domain::TableProperties p;
  p.engine = row.text("ENGINE");
  p.collation = row.text("TABLE_COLLATION");
  auto comment = row.text("TABLE_COMMENT");
  if (comment && !comment->empty()) p.comment = comment;
  p.row_count = row.i64("TABLE_ROWS");
  p.data_size = row.i64("DATA_LENGTH");
  co_return p;
}

Task<domain::TableStructure> MysqlProvider::get_table_structure(std::string database, std::string table) const {
  std::vector<std::string> names;
  names.push_back(database);
  names.push_back(table);
  MyRows constraints, columns, indexes, fks, triggers;
  MY_CATALOG(constraints, ErrorCode::QUERY_001, "Failed to fetch constraint metadata: ",
             "SELECT kcu.COLUMN_NAME, tc.CONSTRAINT_TYPE\n"
                     "FROM information_schema.KEY_COLUMN_USAGE kcu\n"
                     "JOIN information_schema.TABLE_CONSTRAINTS tc ON kcu.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
                     "  AND kcu.TABLE_SCHEMA = tc.TABLE_SCHEMA AND kcu.TABLE_NAME = tc.TABLE_NAME\n"
                     "WHERE kcu.TABLE_SCHEMA = ? AND kcu.TABLE_NAME = ?", database, table);
  MY_CATALOG(columns, ErrorCode::QUERY_001, "Failed to fetch columns: ",
             "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_COMMENT,\n"
                     "  COLLATION_NAME, CHARACTER_SET_NAME, EXTRA, ORDINAL_POSITION, GENERATION_EXPRESSION\n"
                     "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
                     "ORDER BY ORDINAL_POSITION", database, table);
  MY_CATALOG(indexes, ErrorCode::QUERY_001, "Failed to fetch indexes: ",
             "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, INDEX_TYPE, SEQ_IN_INDEX, CARDINALITY\n"
                     "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
                     "ORDER BY INDEX_NAME, SEQ_IN_INDEX", database, table);
  MY_CATALOG(fks, ErrorCode::QUERY_001, "Failed to fetch foreign keys: ",
             "SELECT kcu.CONSTRAINT_NAME, kcu.COLUMN_NAME, kcu.REFERENCED_TABLE_NAME,\n"
                     "  kcu.REFERENCED_COLUMN_NAME, rc.DELETE_RULE, rc.UPDATE_RULE\n"
                     "FROM information_schema.KEY_COLUMN_USAGE kcu\n"
                     "JOIN information_schema.REFERENTIAL_CONSTRAINTS rc ON kcu.CONSTRAINT_NAME = rc.CONSTRAINT_NAME\n"
                     "  AND kcu.CONSTRAINT_SCHEMA = rc.CONSTRAINT_SCHEMA\n"
                     "WHERE kcu.TABLE_SCHEMA = ? AND kcu.TABLE_NAME = ? AND kcu.REFERENCED_TABLE_NAME IS NOT NULL\n"
                     "ORDER BY kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION", database, table);
  MY_CATALOG(triggers, ErrorCode::QUERY_001, "Failed to fetch triggers: ",
             "SELECT TRIGGER_NAME, EVENT_MANIPULATION, ACTION_TIMING, ACTION_STATEMENT\n"
                     "FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = ? AND EVENT_OBJECT_TABLE = ?", database, table);
  // Only MySQL 8 tells literal from expression defaults (DEFAULT_GENERATED).
  bool mysql8 = false;
  try {
    auto version = co_await catalog("SELECT VERSION()", {});
    if (!version.rows.empty() && !version.rows[0].empty() && version.rows[0][0]) {
      mysql8 = is_mysql8_or_later(*version.rows[0][0]);
    }
  } catch (const MyError&) {
  }
  std::unordered_set<std::string> primary, unique, foreign, indexed;
  for (std::size_t i = 0; i < constraints.rows.size(); ++i) {
    Row row(constraints, i);
    const auto type = row.required("CONSTRAINT_TYPE");
    const auto name = row.required("COLUMN_NAME");
    if (type == "PRIMARY KEY") primary.insert(name);
    else if (type == "UNIQUE") unique.insert(name);
    else if (type == "FOREIGN KEY") foreign.insert(name);
  }
  domain::RelationalStructure s;
  std::vector<std::string> index_order;
  std::unordered_map<std::string, domain::StructureIndex> by_index;
  for (std::size_t i = 0; i < indexes.rows.size(); ++i) {
    Row row(indexes, i);
    const auto name = row.required("INDEX_NAME");
    auto [it, fresh] = by_index.try_emplace(name);
    auto& idx = it->second;
    if (fresh) {
      index_order.push_back(name);
      idx.name = name;
      idx.is_unique = row.i64("NON_UNIQUE").value_or(1) == 0;
      idx.is_primary = name == "PRIMARY";
      idx.index_type = row.required("INDEX_TYPE");
      idx.cardinality = row.i64("CARDINALITY");
      idx.plainly_inlineable = true;
    }
    const auto column = row.required("COLUMN_NAME");
    if (!column.empty()) {
      idx.columns.push_back(column);
      indexed.insert(column);
    }
  }
  for (const auto& name : index_order) s.indexes.push_back(std::move(by_index[name]));
  for (std::size_t i = 0; i < columns.rows.size(); ++i) {
    Row row(columns, i);
    domain::StructureColumn c;
    c.name = row.required("COLUMN_NAME");
    c.data_type = row.required("COLUMN_TYPE");
    c.nullable = row.required("IS_NULLABLE") == "YES";
    c.default_value = row.text("COLUMN_DEFAULT");
    c.is_primary_key = primary.count(c.name) != 0;
    c.is_unique = unique.count(c.name) != 0;
    c.is_indexed = indexed.count(c.name) != 0;
    c.is_foreign_key = foreign.count(c.name) != 0;
    auto comment = row.text("COLUMN_COMMENT");
    if (comment && !comment->empty()) c.comment = comment;
    c.collation = row.text("COLLATION_NAME");
    c.charset = row.text("CHARACTER_SET_NAME");
    auto extra = row.text("EXTRA");
    if (extra && !extra->empty()) c.extra = extra;
    if (auto pos = row.i64("ORDINAL_POSITION"); pos && *pos >= 0) c.ordinal_position = static_cast<std::int32_t>(*pos);
    std::string lower;
    for (char ch : extra.value_or("")) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.auto_increment = lower.find("auto_increment") != std::string::npos;
    c.default_kind = default_kind(mysql8, c.default_value.has_value(), extra.value_or(""));
    auto generation = row.text("GENERATION_EXPRESSION");
    if (generation && !generation->empty()) {
      c.is_generated = true;
      c.generation_expression = generation;
      c.generated_kind = lower.find("stored") != std::string::npos || lower.find("persistent") != std::string::npos
                             ? "STORED"
                             : "VIRTUAL";
    }
    s.columns.push_back(std::move(c));
  }
  std::vector<std::string> fk_order;
  std::unordered_map<std::string, domain::StructureForeignKey> by_fk;
  for (std::size_t i = 0; i < fks.rows.size(); ++i) {
    Row row(fks, i);
    const auto name = row.required("CONSTRAINT_NAME");
    auto [it, fresh] = by_fk.try_emplace(name);
    auto& fk = it->second;
    if (fresh) {
      fk_order.push_back(name);
      fk.name = name;
      fk.referenced_table = row.required("REFERENCED_TABLE_NAME");
      fk.on_delete = row.required("DELETE_RULE");
      fk.on_update = row.required("UPDATE_RULE");
      if (fk.on_delete.empty()) fk.on_delete = "RESTRICT";
      if (fk.on_update.empty()) fk.on_update = "RESTRICT";
    }
    fk.columns.push_back(row.required("COLUMN_NAME"));
    fk.referenced_columns.push_back(row.required("REFERENCED_COLUMN_NAME"));
  }
  for (const auto& name : fk_order) s.foreign_keys.push_back(std::move(by_fk[name]));
  for (std::size_t i = 0; i < triggers.rows.size(); ++i) {
    Row row(triggers, i);
    s.triggers.push_back(domain::StructureTrigger{row.required("TRIGGER_NAME"), row.required("EVENT_MANIPULATION"),
                                                  row.required("ACTION_TIMING"), row.required("ACTION_STATEMENT"),
                                                  true});
  }
  try {
    auto checks = co_await catalog(
        "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE\n"
        "FROM information_schema.CHECK_CONSTRAINTS cc\n"
        "JOIN information_schema.TABLE_CONSTRAINTS tc ON cc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
        "  AND cc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND cc.TABLE_NAME = tc.TABLE_NAME\n"
        "WHERE tc.TABLE_SCHEMA = ? AND tc.TABLE_NAME = ? AND tc.CONSTRAINT_TYPE = 'CHECK'\n"
        "ORDER BY cc.CONSTRAINT_NAME",
        names);
    for (std::size_t i = 0; i < checks.rows.size(); ++i) {
      Row row(checks, i);
      s.check_constraints.push_back(domain::CheckConstraint{row.required("CONSTRAINT_NAME"),
                                                            row.required("CHECK_CLAUSE"), {}});
    }
  } catch (const MyError&) {
    // Servers without the check-constraint catalogue list none.
  }
  s.table_properties = co_await get_table_properties(database, table);
  s.is_editable = true;
  co_return domain::TableStructure(std::move(s));
}

Task<std::string> MysqlProvider::get_table_ddl(std::string database, std::string table) const {
  std::optional<MyError> failure;
  MyRows rows;
  try {
    rows = co_await catalog("SHOW CREATE TABLE " + q(database) + "." + q(table), {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to get DDL for table " + database + "." + table + ": ", *failure);
  if (rows.rows.empty() || rows.rows[0].size() < 2 || !rows.rows[0][1]) {
    throw AppError(ErrorCode::QUERY_001, "Failed to extract DDL from result: no CREATE statement");
  }
  co_return *rows.rows[0][1];
}

namespace {

// "CONSTRAINT `name` FOREIGN KEY" at the start of `line` after its indent;
// the name's back quotes are doubled inside.
bool is_foreign_key_line(std::string_view line) {
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos || line.compare(i, 12, "CONSTRAINT `") != 0) return false;
  for (i += 12; i < line.size(); ++i) {
    if (line[i] != '`') continue;
    if (i + 1 < line.size() && line[i + 1] == '`') {
      ++i;
      continue;
    }
    return line.compare(i + 1, 13, " FOREIGN KEY ") == 0;
  }
  return false;
}

}  // namespace

ports::TableDdlParts split_foreign_keys(std::string_view ddl) {
  ports::TableDdlParts parts;
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= ddl.size()) {
    std::size_t end = ddl.find('\n', start);
    if (end == std::string_view::npos) end = ddl.size();
    std::string_view line = ddl.substr(start, end - start);
    if (is_foreign_key_line(line)) {
      const bool last = line.empty() || line.back() != ',';
      if (!last) line.remove_suffix(1);
      parts.foreign_keys.emplace_back(line.substr(line.find_first_not_of(' ')));
      if (last && !kept.empty() && !kept.back().empty() && kept.back().back() == ',') kept.back().pop_back();
    } else {
      kept.emplace_back(line);
    }
    start = end + 1;
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) parts.create += '\n';
    parts.create += kept[i];
  }
  return parts;
}

Task<ports::TableDdlParts> MysqlProvider::get_table_ddl_parts(std::string database, std::string,
                                                              std::string name) const {
  co_return split_foreign_keys(co_await get_table_ddl(std::move(database), std::move(name)));
}

Task<std::string> MysqlProvider::get_routine_ddl(std::string database, std::string name, std::string routine_type,
                                                 std::optional<std::string>) const {
  std::string lower;
  for (char c : routine_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string kind = lower == "function" ? "FUNCTION" : "PROCEDURE";
  std::optional<MyError> failure;
  MyRows rows;
  try {
    rows = co_await catalog("SHOW CREATE " + kind + " " + q(database) + "." + q(name), {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) {
    throw driver_error(ErrorCode::QUERY_001, "Failed to get DDL for " + kind + " " + database + "." + name + ": ", *failure);
  }
  if (rows.rows.empty() || rows.rows[0].size() < 3 || !rows.rows[0][2]) {
    throw AppError(ErrorCode::QUERY_001, "Failed to extract routine DDL from result: no CREATE statement");
  }
  co_return *rows.rows[0][2];
}

std::optional<std::string> MysqlProvider::introspection_query(std::string_view database,
                                                              std::string_view table) const {
  auto query = sql::build_introspection_query(kSchemaDialect, sql::ObjectName{std::string(database), std::string(),
                                                                        std::string(table)});
  if (!query) return std::nullopt;
  // The caller runs the text as it is: the names go in as string literals,
  // substituted in one pass.
  std::string text;
  std::size_t n = 0;
  for (char c : query->sql) {
    if (c == '?' && n < query->params.size()) text += sql::quote_string_literal(kSchemaDialect, query->params[n++]);
    else text += c;
  }
  return text;
}

Task<void> MysqlProvider::run_truncate_plan(sql::TruncatePlan plan) const {
  auto pool = pool_or_not_connected();
  MyLease lease;
  std::optional<MyError> failure;
  try {
    lease = co_await pool->acquire();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection: ", *failure);
  // The session switches and the TRUNCATE share one connection; the
  // restore runs on every path, and a connection it could not restore is
  // closed rather than handed to the next user with the switch still on.
  try {
    for (const auto& s : plan.before) co_await lease->query(s);
    co_await lease->query(plan.statement);
  } catch (const MyError& e) {
    failure = e;
  }
  std::optional<MyError> restore_failure;
  for (const auto& s : plan.after) {
    try {
      co_await lease->query(s);
    } catch (const MyError& e) {
      restore_failure = e;
    }
  }
  if (restore_failure) lease.discard();
  if (failure) throw driver_error(ErrorCode::QUERY_004, "Update execution failed: ", *failure);
  if (restore_failure) {
    throw driver_error(ErrorCode::QUERY_004, "Update execution failed: ", *restore_failure)
        .with_context("discard_session", "true");
  }
}

namespace {

// A catalogue text column read by name, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> lossy_text(const MyRows& rows, std::size_t index, std::string_view column) {
  for (std::size_t i = 0; i < rows.fields.size(); ++i) {
    const auto& name = rows.fields[i].name;
    if (name.size() != column.size() ||
        !std::equal(name.begin(), name.end(), column.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      continue;
    }
    if (i >= rows.rows[index].size() || !rows.rows[index][i]) return std::nullopt;
    const std::string_view bytes = *rows.rows[index][i];
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t p = 0; p < bytes.size();) {
      const auto n = utf8_sequence_length(bytes, p);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++p;
      } else {
        out.append(bytes.substr(p, n));
        p += n;
      }
    }
    return out;
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A catalogue figure that fits one byte (precision and scale), else none.
std::optional<std::uint8_t> small_figure(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

// The first number in parentheses of a declared type: varchar(255) → 255,
// decimal(10,2) → 10, int(11) unsigned → 11.
std::optional<std::uint32_t> declared_length(std::string_view column_type) {
  const auto open = column_type.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t p = open + 1;
  while (p < column_type.size() && std::isspace(static_cast<unsigned char>(column_type[p]))) ++p;
  std::uint32_t v = 0;
  const auto* first = column_type.data() + p;
  const auto* last = column_type.data() + column_type.size();
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end == first) return std::nullopt;
  return v;
}

bool is_integer_type(std::string_view data_type) {
  return data_type == "tinyint" || data_type == "smallint" || data_type == "mediumint" || data_type == "int" ||
         data_type == "integer" || data_type == "bigint";
}

constexpr std::string_view kColumnMetadataSql =
    "SELECT\n"
    "    column_name,\n"
    "    data_type,\n"
    "    column_type,\n"
    "    is_nullable,\n"
    "    character_maximum_length,\n"
    "    numeric_precision,\n"
    "    numeric_scale,\n"
    "    character_set_name,\n"
    "    collation_name\n"
    "  FROM information_schema.columns\n"
    "  WHERE table_schema = ? AND table_name = ?\n"
    "  ORDER BY ordinal_position";

class MysqlColumnTypeResolver final : public ports::ColumnTypeResolver {
 public:
  explicit MysqlColumnTypeResolver(std::shared_ptr<MyPool> pool) : pool_(std::move(pool)) {}
  // A refused catalogue (no privilege on the table or the schema) gives no
  // descriptions; any other failure is an error naming the table.
  Task<std::vector<domain::ColumnDescriptor>> fetch_table_columns(std::string database,
                                                                  std::string table) const override {
    std::vector<std::string> names{database, table};
    MyRows rows;
    std::optional<MyError> failure;
    try {
      auto lease = co_await pool_->acquire();
      rows = co_await lease->read_catalogue(std::string(kColumnMetadataSql), text_params(names));
    } catch (const MyError& e) {
      failure = e;
    }
    if (failure) {
      if (failure->number() == 1044 || failure->number() == 1142 || failure->sqlstate() == "42000") {
        co_return std::vector<domain::ColumnDescriptor>{};
      }
      throw driver_error(ErrorCode::QUERY_001,
                         "information_schema.columns lookup failed for " + database + "." + table + ": ", *failure);
    }
    std::vector<domain::ColumnDescriptor> out;
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      Row row(rows, i);
      domain::ColumnDescriptor d;
      d.column = lossy_text(rows, i, "column_name").value_or(std::string());
      d.native_type_name = lossy_text(rows, i, "column_type").value_or(std::string());
      d.data_type = lower(lossy_text(rows, i, "data_type").value_or(std::string()));
      d.editability = data_type_editability(d.data_type);
      d.nullable = lossy_text(rows, i, "is_nullable").value_or(std::string()) == "YES";
      const auto declared = lower(d.native_type_name);
      d.is_unsigned = declared.find("unsigned") != std::string::npos;
      d.precision = small_figure(row.i64("numeric_precision"));
      d.scale = small_figure(row.i64("numeric_scale"));
      if (is_integer_type(d.data_type)) d.display_width = declared_length(declared);
      else d.length = declared_length(declared);
      d.character_set = lossy_text(rows, i, "character_set_name");
      d.collation = lossy_text(rows, i, "collation_name");
      d.fetched_at = now;
      out.push_back(std::move(d));
    }
    co_return out;
  }

 private:
  std::shared_ptr<MyPool> pool_;
};

}  // namespace

std::shared_ptr<ports::ColumnTypeResolver> MysqlProvider::column_type_resolver() const {
  auto pool = current_pool();
  if (!pool) return nullptr;
  return std::make_shared<MysqlColumnTypeResolver>(std::move(pool));
}

}  // namespace korvanest::providers::database::mysql
