#include "providers/database/sqlite/sqlite_catalog.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "providers/database/sqlite/sqlite_ddl_text.hpp"
#include "providers/database/sqlite/sqlite_values.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

using domain::SchemaColumn;

// The prefixes under which one catalogue statement reports its failures.
struct Messages {
  ErrorCode code;
  const char* prepare;  // preparing or binding
  const char* read;     // stepping or reading a row
};

[[noreturn]] void catalog_fail(ErrorCode code, const char* prefix, const std::exception& e) {
  throw AppError(code, std::string(prefix) + e.what());
}

// Runs `sql` with the texts bound from ?1 on, calling on_row for each row.
template <class OnRow>
void for_each_row(const SqliteDatabase& db, std::string_view sql, std::initializer_list<std::string_view> params,
                  const Messages& m, OnRow on_row) {
  SqliteStatement stmt;
  try {
    stmt = db.prepare(sql);
    stmt.expect_parameters(static_cast<int>(params.size()));
    int i = 1;
    for (auto p : params) stmt.bind_text(i++, p);
  } catch (const SqliteError& e) {
    catalog_fail(m.code, m.prepare, e);
  }
  // on_row runs inside this block, so a SqliteError it raises while reading a column gets the read
  // prefix too. An AppError passes through unchanged.
  try {
    while (stmt.step()) on_row(stmt);
  } catch (const SqliteError& e) {
    catalog_fail(m.code, m.read, e);
  }
}

// Keeps SQL NULL apart from empty text. A column without a DEFAULT clause gives nullopt, while
// DEFAULT '' gives the two quote characters, since SQLite reports the default as expression text.
std::optional<std::string> optional_text(const SqliteStatement& stmt, int i) {
  if (stmt.column_type(i) == SQLITE_NULL) return std::nullopt;
  return std::string(stmt.column_text(i));
}

std::string text(const SqliteStatement& stmt, int i) { return std::string(stmt.column_text(i)); }

// substr stops at the end of a shorter name, so "sqlite" compares unequal without a range error.
// Letter case counts, as in the GLOB filters of the queries below: "sqlite_sequence" is a system
// name, "SQLITEX1" is not.
bool is_system_name(std::string_view name) { return name.substr(0, 7) == "sqlite_"; }

// One row of PRAGMA table_xinfo; hidden columns of virtual tables left out.
struct ColumnRow {
  // SQLite's own column number, counted from 0. Skipped hidden columns leave a gap: with column 1
  // hidden, the rows kept carry 0 and 2.
  std::int32_t cid = 0;
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_value;
  // 0 outside the primary key, else the column's place in it counted from 1. PRIMARY KEY (b, a)
  // gives b the value 1 and a the value 2, whatever their order in the table.
  std::int32_t pk = 0;
  std::int32_t hidden = 0;  // 2: generated virtual, 3: generated stored
};

// Uses table_xinfo because table_info leaves generated columns out. The 'main' argument keeps a
// temporary table of the same name from being read instead. An unknown table yields an empty list,
// not an error.
std::vector<ColumnRow> read_column_rows(const SqliteDatabase& db, const std::string& table, const Messages& m) {
  std::vector<ColumnRow> rows;
  for_each_row(db,
               "SELECT cid, name, type, \"notnull\", dflt_value, pk, hidden FROM pragma_table_xinfo(?1, 'main')",
               {table}, m, [&](const SqliteStatement& s) {
                 ColumnRow r;
                 r.hidden = static_cast<std::int32_t>(s.column_int64(6));
                 if (r.hidden == 1) return;
                 r.cid = static_cast<std::int32_t>(s.column_int64(0));
                 r.name = text(s, 1);
                 r.type = ascii_upper(s.column_text(2));
                 r.not_null = s.column_int64(3) != 0;
                 r.default_value = optional_text(s, 4);
                 r.pk = static_cast<std::int32_t>(s.column_int64(5));
                 rows.push_back(std::move(r));
               });
  return rows;
}

constexpr Messages kColumnMessages{ErrorCode::SCHEMA_010, "Failed to fetch columns: ", "Failed to read column: "};
constexpr const char* kNoRows = "Query returned no rows";

// ---- structure ----------------------------------------------------------------

struct ForeignKeyRow {
  std::int32_t id = 0;
  std::int32_t seq = 0;
  std::string table;
  std::string from;
  std::optional<std::string> to;
  std::string on_update;
  std::string on_delete;
};

// SQLite returns one row per column of a key, so rows are grouped by id and each group becomes one
// record. FOREIGN KEY (a, b) REFERENCES p (x, y) arrives as seq 0 (a, x) and seq 1 (b, y), giving
// columns a, b and referenced columns x, y. The child columns are also added to fk_columns, which
// callers use to flag columns.
std::vector<domain::StructureForeignKey> read_foreign_keys(const SqliteDatabase& db, const std::string& table,
                                                           std::set<std::string>& fk_columns) {
  constexpr Messages m{ErrorCode::QUERY_001, "Failed to fetch foreign keys: ", "Failed to read foreign keys: "};
  std::map<std::int32_t, std::vector<ForeignKeyRow>> groups;
  for_each_row(db, "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete FROM "
                   "pragma_foreign_key_list(?1, 'main')",
               {table}, m, [&](const SqliteStatement& s) {
                 ForeignKeyRow r{static_cast<std::int32_t>(s.column_int64(0)),
                                 static_cast<std::int32_t>(s.column_int64(1)),
                                 text(s, 2),
                                 text(s, 3),
                                 optional_text(s, 4),
                                 text(s, 5),
                                 text(s, 6)};
                 groups[r.id].push_back(std::move(r));
               });
  std::vector<domain::StructureForeignKey> keys;
  for (auto& [id, rows] : groups) {
    // Position alone pairs a child column with its parent column, so seq order must be settled
    // before the lists are filled.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    domain::StructureForeignKey fk;
    fk.name = "fk_" + table + "_" + std::to_string(id);
    fk.referenced_table = rows.front().table;
    fk.on_delete = rows.front().on_delete;
    fk.on_update = rows.front().on_update;
    // REFERENCES without parent columns points at the parent's primary key.
    const bool implicit = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return !r.to; });
    std::vector<std::string> parent_key;
    if (implicit) parent_key = read_primary_key(db, fk.referenced_table);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      fk.columns.push_back(rows[i].from);
      fk_columns.insert(rows[i].from);
    }
    // Each row has a parent column when implicit is false, so the dereference holds. An implicit
    // key takes the parent's key columns in key order, but only when the counts match: two child
    // columns against a one-column parent key, or a parent that does not exist, leave
    // referenced_columns empty.
    if (!implicit) {
      for (const auto& r : rows) fk.referenced_columns.push_back(*r.to);
    } else if (parent_key.size() == rows.size()) {
      fk.referenced_columns = parent_key;
    }
    keys.push_back(std::move(fk));
  }
  return keys;
}

// Gives nullopt both when no such object exists and when its sql is NULL, as for indexes SQLite
// creates itself; callers cannot tell the two apart.
std::optional<std::string> stored_sql(const SqliteDatabase& db, std::string_view type, const std::string& name) {
  std::optional<std::string> sql;
  bool found = false;
  const Messages m{ErrorCode::QUERY_001, "Failed to fetch definition: ", "Failed to read definition: "};
  for_each_row(db, "SELECT sql FROM sqlite_master WHERE type = ?1 AND name = ?2", {type, name}, m,
               [&](const SqliteStatement& s) {
                 if (!found) sql = optional_text(s, 0);
                 found = true;
               });
  return sql;
}

// The first of SQLite's names for the rowid that no column of the table
// takes for itself; none when all three are column names.
template <class Rows>
std::optional<std::string> unshadowed_rowid_name(const Rows& column_rows) {
  // SQLite matches these names without regard to letter case, so ASCII capitals are folded before
  // comparing: with a column named RowID, "rowid" is taken and the result is "_rowid_". The length
  // check comes first because std::equal reads as many characters from the column name as the
  // candidate has.
  for (std::string_view name : {"rowid", "_rowid_", "oid"}) {
    const bool taken = std::any_of(column_rows.begin(), column_rows.end(), [&](const auto& r) {
      return r.name.size() == name.size() &&
             std::equal(name.begin(), name.end(), r.name.begin(),
                        [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); });
    });
    if (!taken) return std::string(name);
  }
  return std::nullopt;
}

std::vector<domain::StructureIndex> read_indexes(const SqliteDatabase& db, const std::string& table,
                                                 std::set<std::string>& indexed, std::set<std::string>& unique) {
  struct IndexRow {
    std::string name;
    bool unique;
    std::string origin;
  };
  std::vector<IndexRow> rows;
  constexpr Messages m{ErrorCode::QUERY_001, "Failed to fetch indexes: ", "Failed to read indexes: "};
  for_each_row(db, "SELECT name, \"unique\", origin FROM pragma_index_list(?1, 'main')", {table}, m,
               [&](const SqliteStatement& s) { rows.push_back({text(s, 0), s.column_int64(1) != 0, text(s, 2)}); });

  std::vector<domain::StructureIndex> out;
  constexpr Messages info{ErrorCode::QUERY_001, "Failed to fetch index info: ", "Failed to read index info: "};
  for (const auto& row : rows) {
    domain::StructureIndex index;
    index.name = row.name;
    index.is_unique = row.unique;
    // Origin is "pk" for a primary key's index, "u" for a UNIQUE constraint and "c" for CREATE
    // INDEX. An INTEGER PRIMARY KEY that aliases the rowid has no index, so it adds no PRIMARY
    // entry.
    index.is_primary = row.origin == "pk";
    index.index_type = index.is_primary ? "PRIMARY" : "BTREE";
    index.plainly_inlineable = true;
    // Expression terms and the rowid have no name and are left out.
    for_each_row(db, "SELECT name FROM pragma_index_info(?1, 'main') ORDER BY seqno", {row.name}, info,
                 [&](const SqliteStatement& s) {
                   if (s.column_type(0) == SQLITE_NULL) return;
                   index.columns.push_back(text(s, 0));
                 });
    for (const auto& c : index.columns) {
      indexed.insert(c);
      if (row.unique) unique.insert(c);
    }
    // A WHERE condition can only come from CREATE INDEX text; indexes made for constraints are not
    // partial and have no stored text.
    if (row.origin == "c") {
      if (auto sql = stored_sql(db, "index", row.name)) index.condition = partial_index_condition(*sql);
    }
    out.push_back(std::move(index));
  }
  return out;
}

std::vector<domain::StructureTrigger> read_triggers(const SqliteDatabase& db, const std::string& table) {
  std::vector<domain::StructureTrigger> out;
  constexpr Messages m{ErrorCode::QUERY_001, "Failed to fetch triggers: ", "Failed to read triggers: "};
  for_each_row(db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1", {table}, m,
               [&](const SqliteStatement& s) {
                 domain::StructureTrigger t;
                 t.name = text(s, 0);
                 t.definition = optional_text(s, 1).value_or("");
                 // sqlite_master has no columns for timing and event, so they are worked out from
                 // the trigger's text. A NULL text is passed on as an empty string.
                 const TriggerKind kind = classify_trigger(t.definition);
                 t.timing = kind.timing;
                 t.event = kind.event;
                 t.enabled = true;
                 out.push_back(std::move(t));
               });
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<domain::SchemaObjectEntry> read_tables(const SqliteDatabase& db, bool include_system) {
  // GLOB, unlike LIKE, counts letter case and takes "_" literally, so a user
  // table named SQLITEX1 is not mistaken for an internal one.
  const char* sql = include_system
                        ? "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view')"
                        : "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') "
                          "AND name NOT GLOB 'sqlite_*'";
  constexpr Messages m{ErrorCode::SCHEMA_006, "Failed to get tables: ", "Failed to read tables: "};
  std::vector<domain::SchemaObjectEntry> out;
  for_each_row(db, sql, {}, m, [&](const SqliteStatement& s) {
    domain::SchemaObjectEntry e;
    e.name = text(s, 0);
    e.object_type = s.column_text(1) == "view" ? "VIEW" : "TABLE";
    e.is_system = is_system_name(e.name);
    out.push_back(std::move(e));
  });
  return out;
}

std::string read_object_type(const SqliteDatabase& db, const std::string& name) {
  constexpr Messages m{ErrorCode::SCHEMA_008, "Failed to get table info: ", "Failed to get table info: "};
  bool view = false;
  // NOCASE follows SQLite's own name lookup: a view created as Orders is also found as orders.
  for_each_row(db, "SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE AND type IN ('table', 'view')",
               {name}, m, [&](const SqliteStatement& s) { view = view || s.column_text(0) == "view"; });
  return view ? "VIEW" : "TABLE";
}

std::vector<SchemaColumn> read_schema_columns(const SqliteDatabase& db, const std::string& table) {
  std::vector<SchemaColumn> out;
  for (auto& r : read_column_rows(db, table, kColumnMessages)) {
    SchemaColumn c;
    c.name = std::move(r.name);
    c.type = std::move(r.type);
    c.nullable = !r.not_null;
    if (r.pk > 0) c.is_primary_key = true;
    c.default_value = std::move(r.default_value);
    c.position = r.cid;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<domain::ColumnInfo> read_columns(const SqliteDatabase& db, const std::string& table) {
  std::vector<domain::ColumnInfo> out;
  for (auto& r : read_column_rows(db, table, kColumnMessages)) {
    domain::ColumnInfo c;
    // Must run before r.type is moved into the record, since a moved-from string has no reliable
    // content.
    c.kind = sqlite_type_code(r.type);
    c.name = std::move(r.name);
    c.type = std::move(r.type);
    c.nullable = !r.not_null;
    c.primary_key = r.pk > 0;
    // Values 2 and 3 mark generated columns, which SQLite computes itself and refuses to have
    // written.
    c.editability = r.hidden >= 2 ? domain::ColumnEditability::Readonly : domain::ColumnEditability::Native;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<domain::SchemaTable> read_tables_with_columns(const SqliteDatabase& db) {
  std::vector<std::pair<std::string, bool>> names;
  constexpr Messages m{ErrorCode::SCHEMA_009, "Failed to fetch tables: ", "Failed to read table: "};
  for_each_row(db,
               "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT GLOB 'sqlite_*' "
               "ORDER BY name",
               {}, m, [&](const SqliteStatement& s) { names.emplace_back(text(s, 0), s.column_text(1) == "view"); });
  std::vector<domain::SchemaTable> out;
  out.reserve(names.size());
  for (auto& [name, is_view] : names) {
    domain::SchemaTable t;
    t.columns = read_schema_columns(db, name);
    if (!is_view) {
      // The keys as the structure reads them, so that a diagram can draw its lines.
      std::set<std::string> fk_columns;
      for (auto& key : read_foreign_keys(db, name, fk_columns)) {
        domain::SchemaForeignKey fk;
        fk.columns = std::move(key.columns);
        fk.referenced_table = std::move(key.referenced_table);
        fk.referenced_columns = std::move(key.referenced_columns);
        fk.name = std::move(key.name);
        t.foreign_keys.push_back(std::move(fk));
      }
      for (auto& c : t.columns) {
        if (fk_columns.count(c.name) > 0) c.is_foreign_key = true;
      }
    }
    // Moved last, because the column and key reads above still use name.
    t.name = std::move(name);
    t.is_view = is_view;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> read_primary_key(const SqliteDatabase& db, const std::string& table) {
  std::vector<std::pair<std::int32_t, std::string>> key;
  for (auto& r : read_column_rows(db, table, kColumnMessages)) {
    if (r.pk > 0) key.emplace_back(r.pk, std::move(r.name));
  }
  // Pairs sort by key position first, which restores key order: for PRIMARY KEY (b, a) on columns
  // a, b the list (2, a), (1, b) becomes b, a.
  std::sort(key.begin(), key.end());
  std::vector<std::string> out;
  for (auto& k : key) out.push_back(std::move(k.second));
  return out;
}

domain::RelationalStructure read_table_structure(const SqliteDatabase& db, const std::string& table) {
  constexpr Messages m{ErrorCode::QUERY_001, "Failed to fetch table info: ", "Failed to read table info: "};
  const auto column_rows = read_column_rows(db, table, m);

  domain::RelationalStructure s;
  std::set<std::string> fk_columns, indexed, unique;
  s.foreign_keys = read_foreign_keys(db, table, fk_columns);
  s.indexes = read_indexes(db, table, indexed, unique);
  for (const auto& r : column_rows) {
    domain::StructureColumn c;
    c.name = r.name;
    c.data_type = r.type;
    c.nullable = !r.not_null;
    c.default_value = r.default_value;
    c.is_primary_key = r.pk > 0;
    c.is_unique = unique.count(r.name) > 0;
    c.is_indexed = indexed.count(r.name) > 0;
    c.is_foreign_key = fk_columns.count(r.name) > 0;
    c.ordinal_position = r.cid;
    if (r.hidden >= 2) {
      c.is_generated = true;
      c.generated_kind = r.hidden == 3 ? "STORED" : "VIRTUAL";
    }
    s.columns.push_back(std::move(c));
  }
  s.triggers = read_triggers(db, table);
  // Looked up as a table only, so a view gives nullopt and gets neither check constraints nor a
  // rowid name.
  const auto table_sql = stored_sql(db, "table", table);
  if (table_sql) s.check_constraints = parse_check_constraints(*table_sql);
  // A WITHOUT ROWID table always declares a primary key, so a table without
  // one has a rowid; views have none.
  const bool keyless = std::none_of(column_rows.begin(), column_rows.end(), [](const auto& r) { return r.pk > 0; });
  // keyless is also true for an empty column list, so table_sql is what rules out unknown names. A
  // table with a declared key gets no rowid name here.
  if (table_sql && keyless) s.row_id_column = unshadowed_rowid_name(column_rows);
  s.is_editable = true;
  return s;
}

std::string read_table_ddl(const SqliteDatabase& db, const std::string& table) {
  const std::string prefix = "Failed to get DDL for table '" + table + "': ";
  try {
    std::optional<std::string> head = stored_sql(db, "table", table);
    if (!head) head = stored_sql(db, "view", table);
    if (!head) throw AppError(ErrorCode::QUERY_001, prefix + kNoRows);
    std::string ddl = *head + ";";
    // The prefixes are empty because the handler below supplies the full one. In the query, type =
    // 'trigger' is 0 for indexes and 1 for triggers, so indexes come first, each group in rowid
    // order.
    const Messages m{ErrorCode::QUERY_001, "", ""};
    // Indexes SQLite made itself (for PRIMARY KEY and UNIQUE) have no text.
    for_each_row(db,
                 "SELECT sql FROM sqlite_master WHERE tbl_name = ?1 AND type IN ('index', 'trigger') "
                 "AND sql IS NOT NULL ORDER BY type = 'trigger', rowid",
                 {table}, m, [&](const SqliteStatement& s) { ddl += "\n\n" + text(s, 0) + ";"; });
    return ddl;
  } catch (const AppError& e) {
    // An unknown name throws with the prefix already on it and passes unchanged. A failure from
    // stored_sql lacks it and becomes, for a table t, "Failed to get DDL for table 't': Failed to
    // fetch definition: ..." under QUERY_001.
    if (e.message().rfind(prefix, 0) == 0) throw;
    throw AppError(ErrorCode::QUERY_001, prefix + e.message());
  }
}

std::int64_t count_rows(const SqliteDatabase& db, const std::string& table) {
  try {
    // A table name cannot be a bound parameter, so it goes into the text quoted. Naming main keeps
    // a temporary table of the same name from being counted.
    SqliteStatement stmt = db.prepare("SELECT COUNT(*) AS count FROM \"main\"." + quote_identifier(table));
    stmt.expect_parameters(0);
    if (!stmt.step()) throw SqliteError(kNoRows, SQLITE_DONE);
    return stmt.column_int64(0);
  } catch (const SqliteError& e) {
    throw AppError(ErrorCode::QUERY_001, std::string("Failed to get estimated count: ") + e.what());
  }
}

}  // namespace korvanest::providers::database::sqlite
