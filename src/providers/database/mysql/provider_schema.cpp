// Tables, columns, structure and DDL from the server's catalogue. Names in
// statements are quoted identifiers or bound values.
#include <cctype>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/mysql/schema_internal.hpp"
#include "sql/schema_introspection.hpp"
#include "sql/table_builders.hpp"
#include "support/time.hpp"

namespace korvanest::providers::database::mysql {

using namespace schema_detail;

// Reads a MySQL server's catalogue into tables, columns, keys and DDL text, and runs truncate
// plans. This helper leases a pooled connection for one statement: without parameters the text
// goes out through query, otherwise through read_catalogue with bound values. Successive calls may
// land on different connections, so session state must not be expected to carry over; the truncate
// runner therefore keeps one lease for its whole plan. Table listings run on a connection the
// caller already holds, and the schema-wide reader joins such a listing by table name with columns
// and foreign keys fetched in bulk. Keys that span several rows are folded into one entry, in the
// order the queries sort them.
Task<MyRows> MysqlProvider::catalog(std::string text, std::vector<std::string> params) const {
  auto pool = pool_or_not_connected();
  auto lease = co_await pool->acquire();
  if (params.empty()) co_return co_await lease->query(text);
  co_return co_await lease->read_catalogue(text, text_params(params));
}

// Lists on the caller's connection, so the caller must keep its lease until this task has
// finished. Tables and views come from SHOW FULL TABLES, and routines are appended after them when
// a database is named. A failure of the first listing is thrown, while a failure of the routine
// query leaves the result without routines.
Task<std::vector<domain::SchemaObjectEntry>> MysqlProvider::list_tables_on(MyConnection& conn,
                                                                           std::optional<std::string> database) const {
  std::string text = "SHOW FULL TABLES";
  // An identifier cannot be a bound value in SHOW, so the name is quoted into the text. Without a
  // database the statement lists the connection's current one.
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
    // The second column holds the kind of table. A substring test is used because
    // information_schema reports SYSTEM VIEW: both VIEW and SYSTEM VIEW become VIEW, while BASE
    // TABLE and a missing value become TABLE.
    e.object_type = row.at(1).value_or("").find("VIEW") != std::string::npos ? "VIEW" : "TABLE";
    out.push_back(std::move(e));
  }
  // Routines are looked up by schema name, so a listing of the current database made without a
  // name contains tables and views but no routines.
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
        // The type is passed on as the server gives it, PROCEDURE or FUNCTION, so callers that
        // want tables alone have to filter the listing.
        e.object_type = *type;
        out.push_back(std::move(e));
      }
    } catch (const MyError&) {
      // Without access to the routines the tables and views still list.
    }
  }
  co_return out;
}

// Leases a connection and hands the work to list_tables_on. A failure to get the connection is
// reported as CONN_001, apart from a failure of the listing itself, which carries SCHEMA_006.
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
  // Awaited here rather than returned as a task, because the lease lives in this coroutine's frame
  // and has to outlast the listing that uses it.
  co_return co_await list_tables_on(*lease, std::move(database));
}

// The same listing as fetch_tables, but registered in running_ under query_id together with the
// server thread id, so that it can be cancelled while it runs. The connection is leased first
// because the thread id is known only from the lease.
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
  // A true result means the cancel came in before the statement was sent, so the listing is not
  // started.
  if (running_->start(query_id, entry, lease->thread_id())) {
    throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
  }
  std::optional<AppError> error;
  std::vector<domain::SchemaObjectEntry> out;
  try {
    out = co_await list_tables_on(*lease, std::move(database));
  } catch (const AppError& e) {
    // The error is kept instead of leaving the coroutine at once, because the entry must be taken
    // out of running_ first, and C++ does not allow the co_await that this may need inside a catch
    // handler.
    error = e;
  }
  // When leave returns true, the task waits for kill_stopped while it still holds the lease.
  // Releasing the connection earlier could let a kill meant for this listing hit the next
  // statement on the same server thread.
  if (running_->leave(query_id, entry)) co_await entry->kill_stopped.wait();
  (void)include_system;
  if (error) throw *error;
  co_return out;
}

// Returns the given name without asking the server, or asks for the current database when none is
// given. The flag decides about an empty name: with true it counts as absent, with false it is
// returned unchanged.
Task<std::string> MysqlProvider::database_or_current(std::optional<std::string> database,
                                                     bool empty_is_current) const {
  if (database && !(empty_is_current && database->empty())) co_return *database;
  MyRows rows;
  MY_CATALOG(rows, ErrorCode::QUERY_001, "Failed to get current database: ", "SELECT DATABASE()");
  // SELECT DATABASE() gives one row holding NULL when no database is selected, so the value has to
  // be checked as well as the row count.
  if (rows.rows.empty() || !rows.rows[0][0]) {
    throw AppError(ErrorCode::QUERY_001, "Failed to get current database: no database is selected");
  }
  co_return *rows.rows[0][0];
}

// Reports data plus index bytes. An empty database name means the current one here, unlike in
// get_estimated_count. A table that the catalogue does not list is no error: the result then
// carries the names with size left at its default.
Task<domain::TableInfo> MysqlProvider::get_table_size(std::optional<std::string> database, std::string table) const {
  pool_or_not_connected();
  const std::string db = co_await database_or_current(std::move(database), true);
  MyRows rows;
  // The length columns are unsigned BIGINT in the catalogue, and the cast makes the sum signed to
  // suit the 64-bit signed read below. For a view both lengths are NULL, and so is their sum.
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

// Takes the row count from the catalogue instead of counting, so it is fast but, for InnoDB, only
// an estimate. It must not be used where an exact number is needed.
Task<std::optional<std::int64_t>> MysqlProvider::get_estimated_count(std::optional<std::string> database,
                                                                     std::string table) const {
  pool_or_not_connected();
  const std::string db = co_await database_or_current(std::move(database), false);
  MyRows rows;
  MY_CATALOG(rows, ErrorCode::QUERY_001, "Failed to get estimated count: ",
             "SELECT CAST(TABLE_ROWS AS SIGNED) AS estimated_count\n"
                     "FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?", db, table);
  // No row means the table is not listed under that schema. This is kept apart from a count of 0,
  // which is a real answer for an empty table.
  if (rows.rows.empty()) co_return std::nullopt;
  co_return Row(rows, 0).i64("estimated_count");
}

namespace {

// Builds one column from a row of the schema-wide query and relies on the lower-case aliases given
// there. Whether the column is part of a foreign key has to be passed in, because COLUMN_KEY does
// not tell: it holds PRI, UNI, MUL or nothing.
domain::SchemaColumn schema_column(const Row& row, bool foreign) {
  domain::SchemaColumn c;
  c.name = row.required("column_name");
  c.type = row.required("column_type");
  c.nullable = row.required("is_nullable") == "YES";
  const std::string key = row.text("column_key").value_or("");
  c.is_primary_key = key == "PRI";
  c.is_unique = key == "PRI" || key == "UNI";
  c.is_foreign_key = foreign;
  // Left unset when the catalogue has NULL, so that no default and an empty string as default stay
  // different. An empty comment, by contrast, is treated below as no comment.
  c.default_value = row.text("column_default");
  auto comment = row.text("column_comment");
  if (comment && !comment->empty()) c.comment = comment;
  if (auto pos = row.i64("ordinal_position"); pos && *pos >= 0) c.position = static_cast<std::int32_t>(*pos);
  return c;
}

}  // namespace

// Runs one listing and two schema-wide queries however many tables there are, then joins them in
// memory by table name. The listing sets the order of the result and decides which tables appear,
// so columns of a table missing from it are dropped.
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
  // Keyed by table and column together, since a column name such as id recurs in many tables of
  // one schema.
  std::set<std::pair<std::string, std::string>> foreign;
  std::unordered_map<std::string, std::vector<domain::SchemaForeignKey>> fks;
  // Maps table and constraint name to a position in that table's vector. A position stays valid
  // when the vector grows, where a pointer or reference to an element might not.
  std::map<std::pair<std::string, std::string>, std::size_t> fk_index;
  for (std::size_t i = 0; i < keys.rows.size(); ++i) {
    Row row(keys, i);
    const auto table = row.required("table_name");
    const auto name = row.required("constraint_name");
    foreign.emplace(table, row.required("column_name"));
    // The current size is the slot the key gets if it is new. For a table with a two-column key
    // followed by a one-column key, the first row gets slot 0, the second finds slot 0 again and
    // adds its column there, and the third gets slot 1. For a known key the offered size is
    // ignored.
    auto [it, fresh] = fk_index.emplace(std::make_pair(table, name), fks[table].size());
    if (fresh) {
      fks[table].emplace_back();
      fks[table].back().name = name;
    }
    auto& fk = fks[table][it->second];
    fk.referenced_table = row.required("referenced_table");
    // Both lists grow together, so entry k of columns refers to entry k of referenced_columns. The
    // sort by ORDINAL_POSITION puts the pairs in the order of the key's definition.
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
    // Drops the procedures and functions that the listing appends after the tables.
    if (entry.object_type != "TABLE" && entry.object_type != "VIEW") continue;
    domain::SchemaTable t;
    t.name = entry.name;
    t.is_view = entry.object_type == "VIEW";
    // The vectors are moved out of the maps, so a table name is expected once in the listing; a
    // second entry of the same name would find them emptied. A table without catalogue rows keeps
    // an empty column list.
    if (auto it = by_table.find(entry.name); it != by_table.end()) t.columns = std::move(it->second);
    if (auto it = fks.find(entry.name); it != fks.end()) t.foreign_keys = std::move(it->second);
    out.push_back(std::move(t));
  }
  co_return out;
}

Task<domain::DatabaseSchema> MysqlProvider::list_schema_objects(std::string database) const {
  domain::DatabaseSchema schema;
  schema.tables = co_await list_tables_with_columns(database);
  // The name is moved only after the call above has taken its own copy; the other order would list
  // the wrong database.
  schema.database_name = std::move(database);
  schema.last_updated = format_datetime_rfc3339(std::chrono::system_clock::now());
  co_return schema;
}

// Gives the short form of the columns, with flags taken from COLUMN_KEY and EXTRA alone. A table
// that does not exist yields an empty list and no error.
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

// Returns nothing when the catalogue has no such table. Single fields can still be unset in a
// found row: a view, for example, has no engine.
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

// Collects the full structure through separate statements, so a table altered meanwhile can show
// parts from before and after the change. Constraints, columns, indexes, foreign keys, triggers
// and properties are needed; the server version and the check constraints are optional, and a
// driver error there leaves the rest intact.
Task<domain::TableStructure> MysqlProvider::get_table_structure(std::string database, std::string table) const {
  std::vector<std::string> names;
  names.push_back(database);
  names.push_back(table);
  MyRows constraints, columns, indexes, fks, triggers;
  // The join compares the table name too, because MySQL names every primary key PRIMARY. Matched
  // on name and schema alone, one key column would pair with the primary keys of all tables in the
  // schema.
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
  // Filled before the columns are built, because the column loop takes its key and index flags
  // from these sets.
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
  // Remembers the order in which index names first appear, since iterating the unordered map would
  // return them in no fixed order.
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
      // A missing NON_UNIQUE counts as 1, so an index is marked unique only when the server says
      // 0.
      idx.is_unique = row.i64("NON_UNIQUE").value_or(1) == 0;
      idx.is_primary = name == "PRIMARY";
      idx.index_type = row.required("INDEX_TYPE");
      idx.cardinality = row.i64("CARDINALITY");
      idx.plainly_inlineable = true;
    }
    const auto column = row.required("COLUMN_NAME");
    // A key part with an empty column name is not recorded, so an index may list fewer columns
    // than it has parts.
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
    // Comes from UNIQUE constraints alone, so a column that is only in the primary key is not
    // marked unique here, although get_columns and schema_column do mark it. Every column of a
    // multi-column UNIQUE constraint gets the flag.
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
    // EXTRA is compared in lower case because servers mix the cases, as in auto_increment and
    // STORED GENERATED. The original spelling is kept for the extra field and for default_kind.
    std::string lower;
    for (char ch : extra.value_or("")) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    c.auto_increment = lower.find("auto_increment") != std::string::npos;
    c.default_kind = default_kind(mysql8, c.default_value.has_value(), extra.value_or(""));
    auto generation = row.text("GENERATION_EXPRESSION");
    // A non-empty expression is what marks a column as generated; EXTRA then only decides the
    // kind. STORED GENERATED and the word PERSISTENT both give STORED, and anything else falls
    // back to VIRTUAL.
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
    // Table and rules repeat on each row of a multi-column key, so they are read from the first
    // row, while every row adds one column pair.
    if (fresh) {
      fk_order.push_back(name);
      fk.name = name;
      fk.referenced_table = row.required("REFERENCED_TABLE_NAME");
      fk.on_delete = row.required("DELETE_RULE");
      fk.on_update = row.required("UPDATE_RULE");
      // An empty rule is stored as RESTRICT, so later code always finds a rule named.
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

// Asks the server for its own CREATE statement. Both names are quoted into the text, since SHOW
// CREATE takes identifiers and no bound values.
Task<std::string> MysqlProvider::get_table_ddl(std::string database, std::string table) const {
  std::optional<MyError> failure;
  MyRows rows;
  try {
    rows = co_await catalog("SHOW CREATE TABLE " + q(database) + "." + q(table), {});
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::QUERY_001, "Failed to get DDL for table " + database + "." + table + ": ", *failure);
  // The first column repeats the object's name and the second holds the statement. The width is
  // checked before index 1 is read, and a NULL there is reported as a failure, not returned as
  // empty text.
  if (rows.rows.empty() || rows.rows[0].size() < 2 || !rows.rows[0][1]) {
    throw AppError(ErrorCode::QUERY_001, "Failed to extract DDL from result: no CREATE statement");
  }
  co_return *rows.rows[0][1];
}

namespace {

// "CONSTRAINT `name` FOREIGN KEY" at the start of `line` after its indent;
// the name's back quotes are doubled inside.
bool is_foreign_key_line(std::string_view line) {
  // An all-blank or empty line has no such position and is rejected before the index is used.
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos || line.compare(i, 12, "CONSTRAINT `") != 0) return false;
  for (i += 12; i < line.size(); ++i) {
    if (line[i] != '`') continue;
    // Two back quotes in a row are one quote inside the name, so both are skipped; a single one
    // closes the name. Without this, a name that contains a quote followed by FOREIGN KEY could
    // make another kind of constraint look like a foreign key.
    if (i + 1 < line.size() && line[i + 1] == '`') {
      ++i;
      continue;
    }
    // Tells foreign keys from other named constraints, such as CHECK, which start the same way. If
    // the line ends right after the name, the comparison is against empty text and fails.
    return line.compare(i + 1, 13, " FOREIGN KEY ") == 0;
  }
  return false;
}

}  // namespace

// Takes the foreign keys out of a CREATE TABLE text and returns them apart from a statement that
// still parses without them. It depends on the layout of SHOW CREATE TABLE, with one definition
// per line; several definitions on one line would not be separated.
ports::TableDdlParts split_foreign_keys(std::string_view ddl) {
  ports::TableDdlParts parts;
  std::vector<std::string> kept;
  std::size_t start = 0;
  // The bound includes the size itself, so text ending in a line break yields a final empty line
  // and the joined result keeps that break.
  while (start <= ddl.size()) {
    std::size_t end = ddl.find('\n', start);
    if (end == std::string_view::npos) end = ddl.size();
    std::string_view line = ddl.substr(start, end - start);
    if (is_foreign_key_line(line)) {
      // Definitions are separated by commas, so a line without one at its end is the last
      // definition in the table body.
      const bool last = line.empty() || line.back() != ',';
      if (!last) line.remove_suffix(1);
      parts.foreign_keys.emplace_back(line.substr(line.find_first_not_of(' ')));
      // When the last definition is removed, the one before it must lose its comma, or the closing
      // parenthesis would follow a comma. With a KEY line and the foreign keys f1 and f2 after it,
      // f1 ends in a comma and is just taken out; f2 does not, so the comma goes from the KEY
      // line, by then the last one kept.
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
  // The splitter works on a view of the DDL, which stays valid because the awaited string lives
  // until the end of this expression.
  co_return split_foreign_keys(co_await get_table_ddl(std::move(database), std::move(name)));
}

// Matches the type without regard to case: Function and FUNCTION both give FUNCTION, and any other
// text is treated as PROCEDURE. The fixed words also keep the caller's type string out of the
// statement.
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
  // SHOW CREATE for a routine puts the SQL mode in the second column, so the statement is in the
  // third, unlike for a table. The server returns NULL there when the user may not see the body,
  // which ends in this error.
  if (rows.rows.empty() || rows.rows[0].size() < 3 || !rows.rows[0][2]) {
    throw AppError(ErrorCode::QUERY_001, "Failed to extract routine DDL from result: no CREATE statement");
  }
  co_return *rows.rows[0][2];
}

// Builds text without contacting the server, and returns nothing when the builder has no query for
// this kind of database.
std::optional<std::string> MysqlProvider::introspection_query(std::string_view database,
                                                              std::string_view table) const {
  auto query = sql::build_introspection_query(kSchemaDialect, sql::ObjectName{std::string(database), std::string(),
                                                                        std::string(table)});
  if (!query) return std::nullopt;
  // The caller runs the text as it is: the names go in as string literals,
  // substituted in one pass.
  std::string text;
  std::size_t n = 0;
  // The loop walks the template and never the inserted text, so a question mark inside a name is
  // not taken for a placeholder. With the names shop and a?b, the first two marks become the two
  // literals and the one in a?b stays. Marks beyond the number of parameters are copied unchanged.
  for (char c : query->sql) {
    if (c == '?' && n < query->params.size()) text += sql::quote_string_literal(kSchemaDialect, query->params[n++]);
    else text += c;
  }
  return text;
}

// Runs the plan's before statements, the main statement and the after statements in that order. If
// a before statement fails, the remaining ones and the main statement are skipped, but the whole
// after list still runs.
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
    // The handler sits inside the loop so that one failed restore does not skip the others. If
    // several fail, the last error is the one reported.
    try {
      co_await lease->query(s);
    } catch (const MyError& e) {
      restore_failure = e;
    }
  }
  // Has to come before the throws below, which would otherwise end the coroutine with the lease
  // still marked for reuse.
  if (restore_failure) lease.discard();
  // The failure of the plan itself takes precedence. If a restore failed as well, the connection
  // is still discarded, but the error thrown does not mention it.
  if (failure) throw driver_error(ErrorCode::QUERY_004, "Update execution failed: ", *failure);
  // Reached when the main statement went through and a restore did not, so the caller gets an
  // error although the table has already been emptied. The added context tells this case from a
  // failed truncate.
  if (restore_failure) {
    throw driver_error(ErrorCode::QUERY_004, "Update execution failed: ", *restore_failure)
        .with_context("discard_session", "true");
  }
}

}  // namespace korvanest::providers::database::mysql
