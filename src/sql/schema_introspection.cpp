/*
 * Supplies catalog queries for each SQL dialect and turns the rows of the column queries into
 * IntrospectedColumn values. A caller runs what build_introspection_query returns and passes the
 * rows, with the same dialect, to detect_auto_increment_columns. Cells are read by position, so a
 * select list here and the indexes in read_row must change together. Missing or oddly typed cells
 * fall back to defaults instead of failing. The database info and table description texts are
 * separate from that path.
 */
#include "sql/schema_introspection.hpp"

#include <charconv>
#include <limits>

namespace korvanest::sql {
namespace {

// Positions matter: 0 name, 1 type, 2 nullable, 3 default, 7 identity and 8 primary key are read
// by read_row. EXISTS, rather than a join, keeps one row per column whatever constraints the
// column belongs to.
constexpr std::string_view kPostgresColumns =
    "SELECT c.column_name, c.data_type, c.is_nullable, c.column_default, c.character_maximum_length, "
    "c.numeric_precision, c.numeric_scale, c.is_identity, "
    "CASE WHEN EXISTS (SELECT 1 FROM information_schema.table_constraints tc "
    "JOIN information_schema.key_column_usage k ON k.constraint_schema = tc.constraint_schema "
    "AND k.constraint_name = tc.constraint_name AND k.table_schema = tc.table_schema AND k.table_name = tc.table_name "
    "WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = c.table_schema "
    "AND tc.table_name = c.table_name AND k.column_name = c.column_name) THEN 'YES' ELSE 'NO' END AS is_primary_key "
    "FROM information_schema.columns c WHERE c.table_schema = $1 AND c.table_name = $2 ORDER BY c.ordinal_position";

// Keeps the column positions of the PostgreSQL query, because read_row handles both in one case.
// QUOTENAME keeps a dot or bracket inside a name from changing what OBJECT_ID looks up.
constexpr std::string_view kMssqlColumns =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, c.CHARACTER_MAXIMUM_LENGTH, "
    "c.NUMERIC_PRECISION, c.NUMERIC_SCALE, "
    "CASE WHEN COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), c.COLUMN_NAME, "
    "'IsIdentity') = 1 THEN 'YES' ELSE 'NO' END AS IS_IDENTITY, "
    "CASE WHEN EXISTS (SELECT 1 FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc "
    "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE k ON k.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA "
    "AND k.CONSTRAINT_NAME = tc.CONSTRAINT_NAME AND k.TABLE_SCHEMA = tc.TABLE_SCHEMA AND k.TABLE_NAME = tc.TABLE_NAME "
    "WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY' AND tc.TABLE_SCHEMA = c.TABLE_SCHEMA "
    "AND tc.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME) THEN 'YES' ELSE 'NO' END AS IS_PRIMARY_KEY "
    "FROM INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_SCHEMA = @P1 AND c.TABLE_NAME = @P2 "
    "ORDER BY c.ORDINAL_POSITION";

// An INTEGER PRIMARY KEY alone in its key is the rowid, filled in when omitted
// (with or without AUTOINCREMENT), except in a WITHOUT ROWID table.
constexpr std::string_view kSqliteColumns =
    "SELECT p.cid, p.name, p.type, p.\"notnull\", p.dflt_value, p.pk, "
    "CASE WHEN p.pk = 1 AND upper(p.type) = 'INTEGER' "
    "AND (SELECT count(*) FROM pragma_table_info(?1, ?2) WHERE pk > 0) = 1 "
    "AND NOT EXISTS (SELECT 1 FROM pragma_table_list WHERE name = ?1 AND schema = ?2 AND wr = 1) "
    "THEN 1 ELSE 0 END AS is_rowid_alias "
    "FROM pragma_table_info(?1, ?2) AS p ORDER BY p.cid";

// Points into `row`, so the result is valid only while the row lives; null stands for a row that
// is no array or is too short.
const json* cell(const json& row, std::size_t index) {
  if (!row.is_array() || index >= row.size()) return nullptr;
  return &row[index];
}

std::string text_or_empty(const json* c) { return c && c->is_string() ? c->get<std::string>() : std::string(); }

bool text_contains(const json* c, std::string_view needle) {
  return c && c->is_string() && c->get_ref<const std::string&>().find(needle) != std::string::npos;
}

// YES, true, or an integer other than 0 (as a number or as text).
bool yes(const json* c) {
  if (!c) return false;
  if (c->is_string() && c->get_ref<const std::string&>() == "YES") return true;
  if (c->is_boolean()) return c->get<bool>();
  // "1" and 1 both count as yes; "NO" does not parse as an integer and so gives false.
  const auto n = parse_integer_text(*c);
  return n && *n != 0;
}

// A missing or non-text cell counts as nullable; just a text other than "YES" marks the column NOT
// NULL.
bool nullable_cell(const json* c) { return !c || !c->is_string() || c->get_ref<const std::string&>() == "YES"; }

// Changes ASCII letters alone, whatever the locale; other bytes stay as they are.
std::string upper(std::string text) {
  for (char& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return text;
}

// Replaces breaks one for one, so "\r\n" becomes two blanks and the length stays the same.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return out;
}

IntrospectedColumn read_row(SqlDialect dialect, const json& row) {
  IntrospectedColumn col;
  switch (dialect) {
    case SqlDialect::Mysql:
      // DESCRIBE returns Field, Type, Null, Key, Default, Extra in this order; index 4, the
      // default, is not used.
      col.name = text_or_empty(cell(row, 0));
      col.data_type = text_or_empty(cell(row, 1));
      col.nullable = nullable_cell(cell(row, 2));
      col.primary_key = text_contains(cell(row, 3), "PRI");
      col.auto_increment = text_contains(cell(row, 5), "auto_increment");
      break;
    case SqlDialect::Postgresql:
    case SqlDialect::Mssql: {
      col.name = text_or_empty(cell(row, 0));
      col.data_type = text_or_empty(cell(row, 1));
      col.nullable = nullable_cell(cell(row, 2));
      col.primary_key = yes(cell(row, 8));
      // Upper-cased so that PostgreSQL's nextval('t_id_seq'::regclass) matches NEXTVAL. Identity
      // columns need not show a sequence in their default, so the identity cell at 7 is consulted
      // as well.
      const std::string default_text = upper(text_or_empty(cell(row, 3)));
      col.auto_increment = default_text.find("NEXTVAL") != std::string::npos ||
                           default_text.find("NEXT VALUE FOR") != std::string::npos || yes(cell(row, 7));
      break;
    }
    // Serves SQLite; Generic does not arrive here because detect_auto_increment_columns returns
    // first. Index 0 is the cid, so the name starts at 1.
    default: {
      col.name = text_or_empty(cell(row, 1));
      col.data_type = text_or_empty(cell(row, 2));
      const json* notnull = cell(row, 3);
      const auto notnull_value = notnull ? parse_integer_text(*notnull) : std::nullopt;
      // A flag that is missing or not an integer leaves the column nullable.
      col.nullable = !(notnull_value && *notnull_value != 0);
      const json* pk = cell(row, 5);
      const auto pk_value = pk ? parse_integer_text(*pk) : std::nullopt;
      // SQLite gives the 1-based place in the key and 0 for columns outside it, so a two-column
      // key has 1 and 2 and both count.
      col.primary_key = pk_value && *pk_value > 0;
      // Cell 6 is the query's is_rowid_alias, which catches a plain INTEGER PRIMARY KEY whose type
      // does not mention AUTOINCREMENT.
      col.auto_increment = upper(col.data_type).find("AUTOINCREMENT") != std::string::npos || yes(cell(row, 6));
      break;
    }
  }
  return col;
}

}  // namespace

// The initializers are positional: table count, version, size, database name, then character set
// or encoding. SQL Server gives its collation in the last place, and nullopt marks a value for
// which the dialect has no query.
DatabaseInfoQueries database_info_sql(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Mysql:
      return {"SELECT COUNT(*) as count FROM information_schema.tables WHERE table_schema = DATABASE()",
              "SELECT version()",
              "SELECT SUM(data_length + index_length) as size FROM information_schema.tables WHERE table_schema = "
              "DATABASE()",
              "SELECT DATABASE()",
              "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = DATABASE()"};
    case SqlDialect::Postgresql:
      return {"SELECT COUNT(*) as count FROM information_schema.tables WHERE table_schema = 'public'",
              "SELECT version()", "SELECT pg_database_size(current_database()) as size", "SELECT current_database()",
              "SELECT pg_encoding_to_char(encoding) FROM pg_database WHERE datname = current_database()"};
    case SqlDialect::Sqlite:
      return {"SELECT COUNT(*) as count FROM sqlite_master WHERE type = 'table'", "SELECT sqlite_version()",
              std::nullopt, std::nullopt, std::nullopt};
    case SqlDialect::Mssql:
      return {"SELECT COUNT(*) AS count FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE'",
              "SELECT @@VERSION", "SELECT CAST(SUM(size) * 8 * 1024 AS BIGINT) AS size FROM sys.database_files WHERE type = 0",
              "SELECT DB_NAME()", "SELECT CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS NVARCHAR(128))"};
    case SqlDialect::Generic: break;
  }
  return {"SELECT 0 as count", "SELECT 'unknown' as version", std::nullopt, std::nullopt, std::nullopt};
}

std::pair<std::string, std::string> build_describe_table_query(std::string_view database, std::string_view table) {
  // Line breaks are removed from the names because the second text is a "--" comment, which a
  // break would end: a table named a, break, b is shown as "a b".
  return {"SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM " + one_line(quote_identifier(SqlDialect::Mysql, database)) +
              "." + one_line(quote_identifier(SqlDialect::Mysql, table)),
          "-- TABLE INFO: " + one_line(table)};
}

std::optional<ParameterizedQuery> build_introspection_query(SqlDialect dialect, const ObjectName& table) {
  // Runs before the switch, so the name is checked even for Generic, which then gets none.
  require_name("Table", table.name);
  switch (dialect) {
    // MySQL cannot bind an identifier as a parameter, so the name is quoted into the text and the
    // parameter list stays empty.
    case SqlDialect::Mysql: return ParameterizedQuery{"DESCRIBE " + quote_table_reference(dialect, table), {}};
    case SqlDialect::Postgresql:
      return ParameterizedQuery{std::string(kPostgresColumns),
                                {table.schema.empty() ? "public" : table.schema, table.name}};
    case SqlDialect::Mssql:
      return ParameterizedQuery{std::string(kMssqlColumns), {table.schema.empty() ? "dbo" : table.schema, table.name}};
    case SqlDialect::Sqlite:
      // The order is the reverse of the two cases above: ?1 is the table and ?2 the schema in
      // kSqliteColumns. An empty schema means main here, as it means public or dbo there.
      return ParameterizedQuery{std::string(kSqliteColumns), {table.name, table.schema.empty() ? "main" : table.schema}};
    case SqlDialect::Generic: break;
  }
  return std::nullopt;
}

// Returns one entry per row in row order, not just the auto-increment columns; callers look at the
// auto_increment flag. A malformed row still yields an entry, with an empty name.
std::vector<IntrospectedColumn> detect_auto_increment_columns(SqlDialect dialect, const json& rows) {
  std::vector<IntrospectedColumn> out;
  if (dialect == SqlDialect::Generic || !rows.is_array()) return out;
  out.reserve(rows.size());
  for (const json& row : rows) out.push_back(read_row(dialect, row));
  return out;
}

// Takes a JSON integer or decimal text with at most one sign. Fractions, booleans, blanks, empty
// text and values outside int64 give none.
std::optional<std::int64_t> parse_integer_text(const json& cell) {
  // Comes first because is_number_integer is also true for unsigned values, and the range must be
  // checked before the cast: 9223372036854775808 gives none.
  if (cell.is_number_unsigned()) {
    const auto u = cell.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (cell.is_number_integer()) return cell.get<std::int64_t>();
  if (!cell.is_string()) return std::nullopt;
  std::string_view s = cell.get_ref<const std::string&>();
  const bool plus = !s.empty() && s.front() == '+';
  // from_chars accepts a leading "-" but not a "+", so the plus is dropped here: "+5" is parsed as
  // "5".
  if (plus) s.remove_prefix(1);
  // A minus is set aside only when no plus came before it, so "+-5" leaves "-5" to the digit check
  // and fails there.
  const std::string_view digits = !s.empty() && s.front() == '-' && !plus ? s.substr(1) : s;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits alone do not ensure a fit: "9223372036854775808" passes the check above, but from_chars
  // reports it out of range, while "-9223372036854775808" still parses.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace korvanest::sql
