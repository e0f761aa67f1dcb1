// Table structure, DDL, routine definitions, sizes and the creation and
// removal of databases. Catalogue names travel as parameters; a database
// name that has to stand in the statement is bracket-quoted.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "providers/database/mssql/ms_catalog_sql.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "sql/sql_quote.hpp"

namespace korvanest::providers::database::mssql {

namespace {

namespace sqlq = korvanest::sql;
using domain::ResultRow;

// Null and the empty string both come out empty here, so callers can only test for empty; where a
// null must stay distinct, opt_text is used. Numbers and booleans are written out as JSON text, so
// 42 gives "42".
std::string cell_text(const domain::json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return {};
  return cell.dump();
}

// Keeps null apart from empty text: a column without a default gives no value, while one holding
// an empty string still gives a value.
std::optional<std::string> opt_text(const domain::json& cell) {
  if (cell.is_null()) return std::nullopt;
  return cell_text(cell);
}

// bigint cells come as text, the narrower integers as numbers.
std::optional<std::int64_t> int_of(const domain::json& cell) {
  if (cell.is_number_integer()) return cell.get<std::int64_t>();
  if (cell.is_string()) {
    const auto& s = cell.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    // The count of characters read shows whether the whole text was a number: "12" gives 12, but
    // "12abc" stops after two characters and gives nothing. Text that is no number, or that
    // overflows 64 bits, makes stoll throw and ends in the same empty result.
    std::size_t used = 0;
    try {
      const long long v = std::stoll(s, &used);
      if (used == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Accepts a flag as a boolean, a number or numeric text, so true, 1 and "1" all count as set. Null
// or unreadable text counts as not set.
bool flag_of(const domain::json& cell) {
  if (cell.is_boolean()) return cell.get<bool>();
  if (auto v = int_of(cell)) return *v != 0;
  return false;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for the negative values a
  // plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Quotes one part of a name at a time. A schema-qualified name has to be joined from separately
// bracketed parts, since a dot inside the brackets belongs to the name.
std::string bracketed(std::string_view name) { return sqlq::quote_identifier(sqlq::SqlDialect::Mssql, name); }

// Two names a and b give "[a], [b]". No names give an empty string, which is why table_ddl tests
// for an empty primary key before it writes the clause.
std::string bracketed_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += bracketed(n);
  }
  return out;
}

// Schema first, then name: the catalogue statements in this code all receive their parameters in
// this order.
std::vector<DbValue> object_params(const std::string& schema, const std::string& name) {
  return {DbValue(schema), DbValue(name)};
}

// The declared type of a column-list row, as written in DDL: NVARCHAR(MAX),
// VARCHAR(50), DECIMAL(10,2), DATETIME2(3); INT and DATETIME2 (the default
// precision of 7) stand alone.
std::string column_type_text(const ResultRow& row) {
  // The comparisons below are against upper-case names, so the type is raised first. The numbered
  // cells are positions in the kColumns result: reordering that query's columns means changing
  // them here, in table_ddl and in get_table_structure.
  const std::string base = upper(cell_text(row.at(1)));
  const auto length = int_of(row.at(5));
  // Only these types are written with a length; one reported for any other type is ignored.
  if (length && (base == "CHAR" || base == "NCHAR" || base == "BINARY" || base == "VARCHAR" || base == "NVARCHAR" ||
                 base == "VARBINARY")) {
    // A length of -1 marks the MAX form, so nvarchar with -1 becomes NVARCHAR(MAX) while varchar
    // with 50 becomes VARCHAR(50). Zero, or any other negative length, leaves the bare type name.
    if (*length == -1) return base + "(MAX)";
    if (*length >= 1) return base + "(" + std::to_string(*length) + ")";
    return base;
  }
  if (base == "DECIMAL" || base == "NUMERIC") {
    // Precision 10 and scale 2 give DECIMAL(10,2); without a scale it is DECIMAL(10), and without
    // a precision the bare name is returned at the end.
    if (auto precision = int_of(row.at(6))) {
      const auto scale = int_of(row.at(7));
      return base + "(" + std::to_string(*precision) + (scale ? "," + std::to_string(*scale) : std::string()) + ")";
    }
  }
  if (base == "DATETIME2" || base == "DATETIMEOFFSET" || base == "TIME") {
    // Left out, a precision other than 7 would come back as 7.
    if (auto precision = int_of(row.at(8)); precision && *precision != 7) {
      return base + "(" + std::to_string(*precision) + ")";
    }
  }
  return base;
}

// Turns the catalogue's underscored words into DDL words; others, such as CASCADE, pass unchanged.
// Empty text becomes NO ACTION, so foreign_key_clause can write both actions without testing them.
std::string referential_action(const std::string& text) {
  if (text == "SET_NULL") return "SET NULL";
  if (text == "SET_DEFAULT") return "SET DEFAULT";
  if (text == "NO_ACTION" || text.empty()) return "NO ACTION";
  return text;
}

// The table's key constraints: the primary key's columns in key order, the
// unique constraints and the columns of any foreign key.
struct Keys {
  // The order matters here, since it becomes the column list of the PRIMARY KEY clause. The two
  // sets below serve only to look up whether a column belongs to such a key.
  std::vector<std::string> primary;
  std::set<std::string> unique;
  std::set<std::string> foreign;
};

Keys read_keys(const QueryResult& result) {
  Keys keys;
  std::vector<std::pair<std::int64_t, std::string>> primary;
  for (const auto& row : result.rows) {
    const std::string type = cell_text(row.at(0));
    std::string column = cell_text(row.at(2));
    if (column.empty()) continue;
    // The ordinal is kept beside the column until the sort below, so rows (2, b) and (1, a) end as
    // a, b whatever order they arrive in. A missing ordinal counts as 0 and sorts first.
    if (type == "PRIMARY KEY") primary.emplace_back(int_of(row.at(3)).value_or(0), std::move(column));
    else if (type == "UNIQUE") keys.unique.insert(std::move(column));
    else if (type == "FOREIGN KEY") keys.foreign.insert(std::move(column));
  }
  std::stable_sort(primary.begin(), primary.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [ordinal, column] : primary) keys.primary.push_back(std::move(column));
  return keys;
}

struct ForeignKey {
  domain::StructureForeignKey key;
  // Held outside the key because only the DDL needs it: get_table_structure moves the key out and
  // drops this.
  std::string referenced_schema;
};

// Folds one row per column into one entry per constraint. Rows (FK_A, a, x) and (FK_A, b, y)
// become a single key with columns a, b and referenced columns x, y; the two lists pair up by
// position, so they must always grow together.
std::vector<ForeignKey> read_foreign_keys(const QueryResult& result) {
  std::vector<ForeignKey> out;
  std::map<std::string, std::size_t> at;
  for (const auto& row : result.rows) {
    const std::string name = cell_text(row.at(0));
    if (name.empty()) continue;
    // The size before the insertion is the slot that push_back fills below. For a name already
    // seen, emplace changes nothing and returns the earlier slot. An index is stored, not a
    // pointer, because the vector may move its elements as it grows.
    auto [it, fresh] = at.emplace(name, out.size());
    if (fresh) {
      ForeignKey fk;
      fk.key.name = name;
      fk.key.referenced_table = cell_text(row.at(2));
      fk.key.on_delete = referential_action(cell_text(row.at(4)));
      fk.key.on_update = referential_action(cell_text(row.at(5)));
      fk.referenced_schema = cell_text(row.at(7));
      out.push_back(std::move(fk));
    }
    auto& key = out[it->second].key;
    key.columns.push_back(cell_text(row.at(1)));
    key.referenced_columns.push_back(cell_text(row.at(3)));
  }
  return out;
}

// Groups rows by index name as read_foreign_keys does, and also adds each column to the caller's
// set, from which get_table_structure marks columns as indexed.
std::vector<domain::StructureIndex> read_indexes(const QueryResult& result, std::set<std::string>& indexed) {
  std::vector<domain::StructureIndex> out;
  std::map<std::string, std::size_t> at;
  for (const auto& row : result.rows) {
    const std::string name = cell_text(row.at(0));
    if (name.empty()) continue;
    auto [it, fresh] = at.emplace(name, out.size());
    if (fresh) {
      domain::StructureIndex index;
      index.name = name;
      index.is_unique = flag_of(row.at(1));
      index.is_primary = flag_of(row.at(2));
      index.index_type = cell_text(row.at(3));
      index.plainly_inlineable = true;
      out.push_back(std::move(index));
    }
    std::string column = cell_text(row.at(4));
    // By now the index itself is recorded, so a row without a column name still leaves an entry,
    // only with no column added.
    if (column.empty()) continue;
    // Has to come before the next line, which moves the name away.
    indexed.insert(column);
    out[it->second].columns.push_back(std::move(column));
  }
  return out;
}

bool is_identity(const ResultRow& row) { return flag_of(row.at(10)); }

// Seed and increment stay text and are copied as they are; a missing one counts as 1, so with
// neither present the clause is IDENTITY(1,1).
std::string identity_clause(const ResultRow& row) {
  const std::string seed = cell_text(row.at(11));
  const std::string increment = cell_text(row.at(12));
  return "IDENTITY(" + (seed.empty() ? std::string("1") : seed) + "," +
         (increment.empty() ? std::string("1") : increment) + ")";
}

// Gives, for example, CONSTRAINT [FK_A] FOREIGN KEY ([a]) REFERENCES [dbo].[t] ([x]) ON DELETE
// CASCADE ON UPDATE NO ACTION. The actions stand unquoted because they are keywords, already put
// into DDL form by read_foreign_keys.
std::string foreign_key_clause(const ForeignKey& fk) {
  return "CONSTRAINT " + bracketed(fk.key.name) + " FOREIGN KEY (" + bracketed_list(fk.key.columns) + ") REFERENCES " +
         (fk.referenced_schema.empty() ? std::string() : bracketed(fk.referenced_schema) + ".") +
         bracketed(fk.key.referenced_table) + " (" + bracketed_list(fk.key.referenced_columns) + ") ON DELETE " +
         fk.key.on_delete + " ON UPDATE " + fk.key.on_update;
}

AppError missing_table(const std::string& schema, const std::string& name) {
  return AppError(ErrorCode::QUERY_001, "Table " + schema + "." + name + " has no columns or does not exist");
}

// The failure of a statement run by the provider, under another prefix.
AppError reprefixed(const AppError& e, ErrorCode code, std::string_view prefix) {
  // Only a failed statement is reworded; an error with another code passes through with its own
  // code and text.
  if (!e.has_code(ErrorCode::QUERY_004)) return e;
  std::string_view text = e.message();
  // The write's own prefix, whichever kind of write it named.
  for (std::string_view kind : {"Statement", "Insert", "Update", "Delete"}) {
    // With the prefix for a new database, "Statement execution failed: X" becomes "Create database
    // failed: X". Text with none of these openings is kept whole behind the new prefix.
    const std::string write = std::string(kind) + " execution failed: ";
    if (text.starts_with(write)) {
      text.remove_prefix(write.size());
      break;
    }
  }
  return AppError(code, std::string(prefix) + std::string(text));
}

}  // namespace

// "orders" gives dbo and orders, "sales.orders" gives sales and orders, "a.b.c" gives a and b.c,
// and "[my.schema].[t]" gives my.schema and t.
std::pair<std::string, std::string> ms_split_object_name(std::string_view text) {
  // Bracket-quoted parts may hold dots; otherwise the first dot separates the
  // schema, and the name keeps any further dots.
  if (text.find('[') != std::string_view::npos) {
    auto parts = sqlq::split_qualified_name(sqlq::SqlDialect::Mssql, text);
    return {parts.schema.empty() ? std::string("dbo") : parts.schema, parts.name};
  }
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return {"dbo", std::string(text)};
  return {std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

namespace {

// A separately given schema keeps the name whole (dots and all).
std::pair<std::string, std::string> object_in(const std::optional<std::string>& schema, const std::string& table) {
  // An empty schema counts as none given. With schema dbo, table "a.b" is the table a.b in dbo;
  // without one it is split into schema a and table b.
  if (schema && !schema->empty()) return {*schema, table};
  return ms_split_object_name(table);
}

}  // namespace

Task<domain::TableInfo> MssqlProvider::get_table_size(std::optional<std::string> schema, std::string table) const {
  auto [owner, name] = object_in(schema, table);
  domain::TableInfo info;
  // The name is returned as the caller wrote it, while the schema is the resolved one, dbo
  // included.
  info.name = table;
  info.schema = owner;
  // Figures the server has, or none (a table it does not know).
  auto result = co_await catalog(std::string(catalog_sql::kSize), object_params(owner, name));
  if (!result.rows.empty()) {
    info.row_count = int_of(result.rows[0].at(0));
    info.size = int_of(result.rows[0].at(1));
  }
  co_return info;
}

// Runs the same query as get_table_size and takes its first cell. No value means the server has no
// figure, which is different from a count of 0.
Task<std::optional<std::int64_t>> MssqlProvider::get_estimated_count(std::optional<std::string> schema,
                                                                     std::string table) const {
  auto [owner, name] = object_in(schema, table);
  auto result = co_await catalog(std::string(catalog_sql::kSize), object_params(owner, name));
  if (result.rows.empty()) co_return std::nullopt;
  co_return int_of(result.rows[0].at(0));
}

// The first argument is not used: the schema comes from the table text, or is dbo. An unknown
// table still yields properties, with an owner and no figures.
Task<std::optional<domain::TableProperties>> MssqlProvider::get_table_properties(std::string, std::string table) const {
  auto [schema, name] = ms_split_object_name(table);
  co_return co_await table_properties(std::move(schema), std::move(name));
}

Task<domain::TableProperties> MssqlProvider::table_properties(std::string schema, std::string name) const {
  domain::TableProperties properties;
  properties.owner = schema;
  // Sizes are an extra: a failed look-up leaves them absent.
  try {
    auto result = co_await catalog(std::string(catalog_sql::kSize), object_params(schema, name));
    if (!result.rows.empty()) {
      properties.row_count = int_of(result.rows[0].at(0));
      properties.data_size = int_of(result.rows[0].at(1));
    }
  } catch (const AppError&) {
  }
  co_return properties;
}

// Runs its catalogue queries one after another, and a failure in any but the last, the size
// look-up, ends the whole call. A table without column rows gives a structure with no columns
// here, whereas table_ddl throws.
Task<domain::TableStructure> MssqlProvider::get_table_structure(std::string, std::string table) const {
  auto [schema, name] = ms_split_object_name(table);
  const auto keys = read_keys(co_await catalog(std::string(catalog_sql::kKeyColumns), object_params(schema, name)));
  auto columns = co_await catalog(std::string(catalog_sql::kColumns), object_params(schema, name));
  std::set<std::string> indexed;
  // Fills the indexed set as a side effect, so this has to run before the column loop reads it.
  auto indexes = read_indexes(co_await catalog(std::string(catalog_sql::kIndexes), object_params(schema, name)), indexed);
  auto foreign_keys = read_foreign_keys(co_await catalog(std::string(catalog_sql::kForeignKeys), object_params(schema, name)));
  auto triggers = co_await catalog(std::string(catalog_sql::kTriggers), object_params(schema, name));
  auto checks = co_await catalog(std::string(catalog_sql::kChecks), object_params(schema, name));

  domain::RelationalStructure out;
  const std::set<std::string> primary(keys.primary.begin(), keys.primary.end());
  for (const auto& row : columns.rows) {
    domain::StructureColumn c;
    c.name = cell_text(row.at(0));
    c.data_type = column_type_text(row);
    c.nullable = cell_text(row.at(2)) == "YES";
    c.default_value = opt_text(row.at(3));
    c.ordinal_position = static_cast<std::int32_t>(int_of(row.at(4)).value_or(0));
    c.collation = opt_text(row.at(9));
    c.is_primary_key = primary.count(c.name) > 0;
    c.is_unique = keys.unique.count(c.name) > 0;
    c.is_indexed = indexed.count(c.name) > 0;
    c.is_foreign_key = keys.foreign.count(c.name) > 0;
    if (is_identity(row)) {
      c.is_identity = true;
      c.auto_increment = true;
      c.extra = identity_clause(row);
    }
    // A non-null expression is what marks a column as computed; table_ddl applies the same test.
    if (auto expression = opt_text(row.at(13))) {
      c.is_generated = true;
      c.generation_expression = std::move(expression);
    }
    out.columns.push_back(std::move(c));
  }
  out.indexes = std::move(indexes);
  for (auto& fk : foreign_keys) out.foreign_keys.push_back(std::move(fk.key));
  for (const auto& row : triggers.rows) {
    domain::StructureTrigger t;
    t.name = cell_text(row.at(0));
    // The cell says whether the trigger is disabled, hence the negation: 0 or null gives enabled,
    // 1 gives not enabled.
    t.enabled = row.at(1).is_null() || !flag_of(row.at(1));
    t.definition = cell_text(row.at(2));
    out.triggers.push_back(std::move(t));
  }
  for (const auto& row : checks.rows) {
    domain::CheckConstraint check;
    check.name = cell_text(row.at(0));
    check.expression = cell_text(row.at(1));
    out.check_constraints.push_back(std::move(check));
  }
  out.table_properties = co_await table_properties(schema, name);
  out.is_editable = true;
  co_return domain::TableStructure(std::move(out));
}

// Shared by both DDL calls. With the flag set, foreign keys stand inside CREATE TABLE; otherwise
// they are returned apart, which lets tables that refer to each other be created before their keys
// are added. Those separate clauses start at CONSTRAINT, so the caller has to supply the ALTER
// TABLE around them.
Task<ports::TableDdlParts> MssqlProvider::table_ddl(std::string schema, std::string name,
                                                    bool with_foreign_keys) const {
  auto object = co_await catalog(std::string(catalog_sql::kObject), object_params(schema, name));
  if (object.rows.empty()) throw missing_table(schema, name);
  const std::string type = cell_text(object.rows[0].at(0));
  ports::TableDdlParts parts;
  // Decided before the columns are read, because a view has columns too and would otherwise be
  // written as a table.
  if (type == "V") {
    // A view is created by its own statement, as the server stored it.
    const std::string definition = cell_text(object.rows[0].at(1));
    if (definition.empty()) {
      throw AppError(ErrorCode::QUERY_001, "No definition found for view " + schema + "." + name);
    }
    parts.create = definition;
    co_return parts;
  }
  auto columns = co_await catalog(std::string(catalog_sql::kColumns), object_params(schema, name));
  if (columns.rows.empty()) throw missing_table(schema, name);
  const auto keys = read_keys(co_await catalog(std::string(catalog_sql::kKeyColumns), object_params(schema, name)));

  std::vector<std::string> lines;
  for (const auto& row : columns.rows) {
    std::string line = "    " + bracketed(cell_text(row.at(0)));
    if (auto expression = opt_text(row.at(13))) {
      // A computed column takes no declared type, identity or default, as the server derives its
      // type from the expression; the rest of the loop is therefore skipped.
      lines.push_back(line + " AS " + *expression);
      continue;
    }
    line += " " + column_type_text(row);
    if (is_identity(row)) line += " " + identity_clause(row);
    // The default is already an SQL expression, so it goes in as it stands; quoting it would turn
    // a function call into a string.
    if (auto def = opt_text(row.at(3))) line += " DEFAULT " + *def;
    line += cell_text(row.at(2)) == "YES" ? " NULL" : " NOT NULL";
    lines.push_back(std::move(line));
  }
  if (!keys.primary.empty()) lines.push_back("    PRIMARY KEY (" + bracketed_list(keys.primary) + ")");
  std::vector<std::string> fk_clauses;
  for (const auto& fk : read_foreign_keys(co_await catalog(std::string(catalog_sql::kForeignKeys), object_params(schema, name)))) {
    fk_clauses.push_back(foreign_key_clause(fk));
  }
  if (with_foreign_keys) {
    for (const auto& clause : fk_clauses) lines.push_back("    " + clause);
  } else {
    parts.foreign_keys = std::move(fk_clauses);
  }
  std::string body;
  // The separator goes before each line but the first, so no comma is left before the closing
  // bracket.
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? ",\n" : "") + lines[i];
  parts.create = "CREATE TABLE " + bracketed(schema) + "." + bracketed(name) + " (\n" + body + "\n);";
  co_return parts;
}

Task<std::string> MssqlProvider::get_table_ddl(std::string, std::string table) const {
  auto [schema, name] = ms_split_object_name(table);
  // Foreign keys are asked for inline, because only the create text is returned and separate
  // clauses would be lost.
  co_return (co_await table_ddl(std::move(schema), std::move(name), true)).create;
}

Task<ports::TableDdlParts> MssqlProvider::get_table_ddl_parts(std::string, std::string schema, std::string name) const {
  // The schema arrives separately here, so the name is not split and may contain dots.
  if (schema.empty()) schema = "dbo";
  co_return co_await table_ddl(std::move(schema), std::move(name), false);
}

Task<std::string> MssqlProvider::get_routine_ddl(std::string, std::string routine, std::string,
                                                 std::optional<std::string>) const {
  auto [schema, name] = ms_split_object_name(routine);
  // The same object query that table_ddl uses, with the definition in its second cell. An unknown
  // routine and one without readable text end in the same error.
  auto result = co_await catalog(std::string(catalog_sql::kObject), object_params(schema, name));
  // An encrypted module has no readable definition.
  std::string definition = result.rows.empty() ? std::string() : cell_text(result.rows[0].at(1));
  if (definition.empty()) throw AppError(ErrorCode::QUERY_001, "No definition found for routine " + routine);
  co_return definition;
}

Task<void> MssqlProvider::create_database(std::string name, std::optional<std::map<std::string, std::string>>) const {
  // Checked first, because the name becomes part of the statement text and cannot be sent as a
  // parameter.
  sqlq::require_name("Database name", name);
  std::optional<AppError> failure;
  try {
    co_await execute_write("CREATE DATABASE " + bracketed(name), {});
  } catch (const AppError& e) {
    // The error is stored and thrown after the handler, with the code for a failed creation;
    // drop_database works the same way but reports QUERY_001, so callers that test codes must tell
    // the two apart.
    failure = reprefixed(e, ErrorCode::SCHEMA_005, "Create database failed: ");
  }
  if (failure) throw *failure;
}

Task<void> MssqlProvider::drop_database(std::string name) const {
  sqlq::require_name("Database name", name);
  std::optional<AppError> failure;
  try {
    co_await execute_write("DROP DATABASE " + bracketed(name), {});
  } catch (const AppError& e) {
    failure = reprefixed(e, ErrorCode::QUERY_001, "Drop database failed: ");
  }
  if (failure) throw *failure;
}

}  // namespace korvanest::providers::database::mssql
