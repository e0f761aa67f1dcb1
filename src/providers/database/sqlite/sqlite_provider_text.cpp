// The SQLite provider's answers that are statement text: classification,
// paging, the table operations and the schema-information statements. They
// come from the shared SQL text layer with the SQLite dialect and run nothing.
#include <charconv>
#include <cmath>

#include "providers/database/sqlite/sqlite_provider.hpp"
#include "providers/database/sqlite/sqlite_values.hpp"
#include "sql/auto_limit_wrap.hpp"
#include "sql/export_query.hpp"
#include "sql/import_rows.hpp"
#include "sql/schema_introspection.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/sql_quote.hpp"
#include "sql/table_builders.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

namespace sqltext = korvanest::sql;
// Used by the text builders and the lexer. The classifying and paging functions below take
// ParserDialect::Sqlite instead, so the two must name the same dialect.
constexpr auto kDialect = sqltext::SqlDialect::Sqlite;

// A SQLite connection names its schemas main, temp and the attached ones;
// the database the contract passes is the file path or "main", never a
// qualifier, so table references are the bare quoted name.
sqltext::ObjectName table_name(std::string_view table) { return {"", "", std::string(table)}; }

// Each byte becomes two hex digits, high half first: the bytes 0x0A 0xFF give X'0AFF'. No bytes
// give X'', an empty blob and not NULL.
std::string hex_blob(const domain::DbBytes& bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0x0f];
  }
  return out + "'";
}

std::string real_literal(double d) {
  if (std::isnan(d)) return "NULL";  // SQLite stores NaN as NULL itself
  // 9e999 is the literal SQLite reads back as an infinite REAL.
  if (std::isinf(d)) return d > 0 ? "9e999" : "-9e999";
  // The shortest form that reads back as the same double needs at most 24 characters, as in
  // -2.2250738585072014e-308, so the buffer cannot overflow and the error code is not examined.
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, d);
  // to_chars writes no terminating NUL, so the end of the text comes from r.ptr. 2.0 comes out as
  // "2" and becomes "2.0" below, while 1e+300 already has an 'e' and is left alone.
  std::string text(buffer, r.ptr);
  // Keep it a REAL: "2" would read back as an INTEGER.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// The SQLite literal of a value: strings with every "'" doubled (SQLite has
// no backslash escapes), blobs as X'..', numbers in plain decimal.
std::string literal(const DbValue& value) {
  // Unsigned 64-bit and decimal values are written as quoted text to keep their digits: SQLite
  // reads a bare integer above 9223372036854775807 as a REAL, so 18446744073709551615 would be
  // rounded. A float is widened first, so 0.1f is written as 0.10000000149011612. JSON is written
  // as its serialised text, and kinds without a branch throw.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, domain::DbNull>) return "NULL";
        else if constexpr (std::is_same_v<T, bool>) return v ? "1" : "0";
        else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return sqltext::quote_string_literal(kDialect, std::to_string(v));
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return real_literal(double{v});
        else if constexpr (std::is_same_v<T, std::string>) return sqltext::quote_string_literal(kDialect, v);
        else if constexpr (std::is_same_v<T, domain::DbBytes>) return hex_blob(v);
        else if constexpr (std::is_same_v<T, domain::DbDecimal>) return sqltext::quote_string_literal(kDialect, v.text);
        else if constexpr (std::is_same_v<T, json>) return sqltext::quote_string_literal(kDialect, v.dump());
        else {
          throw AppError(ErrorCode::RES_002, "SQLite cannot write this value kind into a statement text");
        }
      },
      value.value);
}

// Places the values of ? and ?N parameters into the text as literals. Used
// only where the contract answers bare text although the builder produced
// bound values; every literal is written by literal() above.
std::string inline_parameters(const std::string& sql, const std::vector<DbValue>& values) {
  // With no values the text is returned untouched, even if it contains a '?'.
  if (values.empty()) return sql;
  std::string out;
  std::size_t next = 0;
  std::size_t copied = 0;
  // The text is split by the lexer, not searched for '?', so a question mark inside a string
  // literal or a comment is not replaced.
  sqltext::SqlLexer lexer(sql, sqltext::sql_dialect_rules(kDialect));
  sqltext::Token token{};
  while (lexer.next(token)) {
    // Only the ? and ?N forms are replaced; a parameter that starts with another character stays
    // in the text as it is.
    if (token.kind != sqltext::TokenKind::Parameter || sql[token.begin] != '?') continue;
    std::size_t index = next;
    // A token longer than one character is ?N, which counts from 1 while values counts from 0: ?2
    // takes values[1].
    if (token.end - token.begin > 1) {
      std::size_t n = 0;
      std::from_chars(sql.data() + token.begin + 1, sql.data() + token.end, n);
      // ?0 would wrap around when 1 is subtracted, so it is given an index that fails the check
      // below. A number too large for size_t leaves n at 0 and is refused the same way.
      index = n == 0 ? values.size() : n - 1;
    }
    if (index >= values.size()) throw AppError(ErrorCode::SYS_009, "A statement parameter has no value");
    // A bare ? takes the value after the one used last: in "?2, ?" the first takes values[1] and
    // the second values[2].
    next = index + 1;
    // copied marks the end of the last parameter replaced, so this adds the text between it and
    // the current one. "a = ? AND b = ?" with 1 and 'q' gives "a = 1 AND b = 'q'", and the append
    // after the loop adds whatever follows the last parameter.
    out.append(sql, copied, token.begin - copied);
    out += literal(values[index]);
    copied = token.end;
  }
  out.append(sql, copied, std::string::npos);
  return out;
}

// The counterpart of literal() for values that stay bound. Unsigned numbers remain numbers here,
// decimals keep their exact text, a JSON value becomes one string and not a nested object, and
// blobs become base64 text because JSON has no byte type.
json db_value_to_json(const DbValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, domain::DbNull>) return nullptr;
        else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                           std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                           std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // A float is widened to double first, so both widths take the same route through
          // real_cell.
          return real_cell(double{v});
        } else if constexpr (std::is_same_v<T, domain::DbDecimal>) return v.text;
        else if constexpr (std::is_same_v<T, json>) return v.dump();
        else if constexpr (std::is_same_v<T, domain::DbBytes>) return base64_encode(v.data(), v.size());
        else {
          throw AppError(ErrorCode::RES_002, "SQLite cannot import this value kind");
        }
      },
      value.value);
}

// The pointer returned is to the caller's storage, so that object must live until the builder has
// finished; the callers declare it as a local before the builder call. A null pointer means that
// no column types were given.
const sqltext::ColumnTypes* as_column_types(const std::optional<ColumnTypeMap>& types,
                                           sqltext::ColumnTypes& storage) {
  if (!types) return nullptr;
  storage = sqltext::ColumnTypes(types->begin(), types->end());
  return &storage;
}

}  // namespace

StatementClassification SqliteProvider::classify_statement(std::string_view sql) const {
  return sqltext::classify_sql_statement(sql, ParserDialect::Sqlite);
}

bool SqliteProvider::has_limit_clause(std::string_view sql) const {
  return sqltext::has_query_limit(sql, ParserDialect::Sqlite);
}

AutoLimitDecision SqliteProvider::classify_for_auto_limit(std::string_view sql) const {
  return sqltext::classify_sql_for_auto_limit(sql, ParserDialect::Sqlite);
}

Task<QueryResult> SqliteProvider::execute_read_with_pagination(std::string sql, std::vector<DbValue> params,
                                                               std::uint64_t limit, std::uint64_t offset) const {
  // Checked first, so that a missing connection is reported before any paging text is built.
  require_connection();
  // Limit and offset go into the text itself, so params still holds only the values of the
  // original statement and needs no extra entries.
  std::string paged = sqltext::build_paged_query_sql(sql, limit, offset, ParserDialect::Sqlite);
  co_return co_await execute_read(std::move(paged), std::move(params));
}

// Answers the text of the export query, not the rows. The filter values come back from the builder
// as bound values, but the return type has no place for them, so they are written in as literals.
Task<std::string> SqliteProvider::export_rows(std::string, std::string table, std::vector<FilterCondition> filters,
                                              std::optional<std::vector<std::string>> columns,
                                              std::optional<ColumnTypeMap> column_types) const {
  sqltext::ColumnTypes storage;
  const auto query = sqltext::build_export_query(kDialect, table_name(table), filters, columns,
                                                 as_column_types(column_types, storage));
  co_return inline_parameters(query.sql, query.params);
}

Task<std::vector<std::string>> SqliteProvider::truncate_table(std::string, std::string table,
                                                              TruncateOptions options) const {
  co_return sqltext::build_truncate_sql(kDialect, table_name(table), options).statements();
}

// Unlike export_rows, the values stay separate from the text, as parameters in the order in which
// the builder lists them.
Task<BuiltStatement> SqliteProvider::import_rows(std::string, std::string table, std::vector<ImportRow> rows,
                                                 std::optional<ColumnTypeMap> column_types) const {
  sqltext::ColumnTypes storage;
  auto insert =
      sqltext::build_insert_rows_sql(kDialect, table_name(table), rows, as_column_types(column_types, storage));
  BuiltStatement out;
  out.sql = std::move(insert.sql);
  for (std::size_t i = 0; i < insert.values.size(); ++i) {
    // The name list may be shorter than the value list; a value beyond its end gets an empty name.
    // With two names and three values, the third parameter is unnamed but keeps its place.
    out.params.push_back({i < insert.names.size() ? insert.names[i] : std::string(), db_value_to_json(insert.values[i])});
  }
  co_return out;
}

Task<std::vector<std::string>> SqliteProvider::drop_object(std::string, std::string name, DropObjectKind kind,
                                                           std::optional<std::string>) const {
  // The kind is checked before any text is built, so a kind refused here never yields a DROP
  // statement.
  sqltext::require_droppable_kind(kDialect, kind);
  co_return sqltext::build_drop_sql(kDialect, table_name(name), kind);
}

// Only the old name becomes an object reference. The new one is passed bare, since RENAME TO in
// SQLite takes no schema and a table cannot be moved between databases this way.
std::string SqliteProvider::build_rename_table_sql(std::string_view, std::string_view old_name,
                                                   std::string_view new_name) const {
  return sqltext::rename_table_sql(kDialect, table_name(old_name), new_name);
}

// Here the schema is a real qualifier, such as temp or an attached database, so the reference is
// built directly and not with table_name(), which would leave the schema out.
Task<std::vector<std::string>> SqliteProvider::drop_object_in_schema(std::string, std::string schema, std::string name,
                                                                     DropObjectKind kind,
                                                                     std::optional<std::string>) const {
  sqltext::require_droppable_kind(kDialect, kind);
  co_return sqltext::build_drop_sql(kDialect, {"", std::move(schema), std::move(name)}, kind);
}

Task<std::vector<std::string>> SqliteProvider::truncate_table_in_schema(std::string, std::string schema,
                                                                        std::string table,
                                                                        TruncateOptions options) const {
  co_return sqltext::build_truncate_sql(kDialect, {"", std::move(schema), std::move(table)}, options).statements();
}

std::string SqliteProvider::build_rename_table_in_schema_sql(std::string_view, std::string_view schema,
                                                             std::string_view old_name,
                                                             std::string_view new_name) const {
  return sqltext::rename_table_sql(kDialect, {"", std::string(schema), std::string(old_name)}, new_name);
}

// The text is not split at dots: "a.b" resolves to one object of that name with an empty schema,
// matching the bare references used elsewhere here.
Task<domain::ports::QualifiedObjectName> SqliteProvider::resolve_object_name(std::string, std::string text) const {
  co_return domain::ports::QualifiedObjectName{std::string(), std::move(text)};
}

// The row is named by its primary-key columns: row_id is an object of key
// column to current value (a rowid alias or the key of a WITHOUT ROWID table
// is an ordinary key column here).
BuiltStatement SqliteProvider::build_update_cell_sql(std::string_view table, const json& row_id,
                                                     std::string_view column, const json& value) const {
  // An empty object has to be refused along with other kinds of JSON: with no key columns, nothing
  // would limit the UPDATE to one row.
  if (!row_id.is_object() || row_id.empty()) {
    throw AppError(ErrorCode::VALID_001,
                   "The row to update must be named by its primary-key columns (an object of column to value)");
  }
  std::vector<sqltext::KeyColumn> key;
  // Each member becomes one key column, so a composite key such as {"a": 1, "b": 2} yields two
  // entries that together pick out the row.
  for (const auto& [name, v] : row_id.items()) key.push_back({name, v});
  auto query = sqltext::build_update_cell_query(kDialect, table_name(table), column, value, key);
  BuiltStatement out;
  out.sql = std::move(query.sql);
  for (auto& p : query.params) out.params.push_back({std::move(p.name), std::move(p.value)});
  return out;
}

DatabaseInfoQueries SqliteProvider::database_info_queries() const { return sqltext::database_info_sql(kDialect); }

// nullopt means that the builder has no such query for this dialect. Otherwise its parameters are
// written in as literals, because the caller receives only text and could not bind them.
std::optional<std::string> SqliteProvider::introspection_query(std::string_view, std::string_view table) const {
  auto query = sqltext::build_introspection_query(kDialect, table_name(table));
  if (!query) return std::nullopt;
  std::vector<DbValue> values;
  for (auto& p : query->params) values.emplace_back(std::move(p));
  return inline_parameters(query->sql, values);
}

// Works on the result of a schema query that has already run, and asks the database nothing.
std::vector<ColumnInfo> SqliteProvider::detect_auto_increment(const QueryResult& result) const {
  json rows = json::array();
  // The detector reads JSON, so each row is wrapped as one array, with its cells in the order of
  // the result's columns.
  for (const auto& row : result.rows) rows.push_back(json(row));
  std::vector<ColumnInfo> out;
  for (auto& c : sqltext::detect_auto_increment_columns(kDialect, rows)) {
    ColumnInfo info;
    info.name = std::move(c.name);
    info.type = std::move(c.data_type);
    // The code is derived from info.type because c.data_type was moved from on the line before;
    // swapping the two lines would pass an empty type.
    info.kind = sqlite_type_code(info.type);
    info.nullable = c.nullable;
    info.primary_key = c.primary_key;
    info.unique = c.unique;
    info.auto_increment = c.auto_increment;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace korvanest::providers::database::sqlite
