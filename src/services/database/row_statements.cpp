/*
 * Assembles SELECT, INSERT, UPDATE and DELETE texts together with their parameter lists. Each
 * builder makes one Params object, and the helpers for filters and assignments append a value to
 * it at the moment they write its placeholder. The order in which fragments are built must
 * therefore match their order in the finished text. The list is moved into the returned statement
 * at the end, and no state survives between calls.
 */
#include "services/database/row_statements.hpp"

#include <array>
#include <cctype>

#include "sql/export_query.hpp"
#include "sql/sql_quote.hpp"

namespace korvanest::services::database {
namespace {

namespace sql = korvanest::sql;
using domain::json;

[[noreturn]] void invalid_parameter() { throw AppError::from_code(ErrorCode::VALID_002); }

std::string quoted_column(SqlDialect dialect, std::string_view name) {
  sql::require_name("Column", name);
  return sql::quote_identifier(dialect, name);
}

// Splits at each dot and quotes the pieces apart, so "sales.orders" becomes two quoted identifiers
// joined by a dot. After a trailing dot, start equals the length of the name, which substr
// accepts; the empty last part then goes to require_name like any other.
std::string quoted_parts(SqlDialect dialect, std::string_view name) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    sql::require_name("Table", part);
    if (!out.empty()) out += '.';
    out += sql::quote_identifier(dialect, part);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Appends a parameter and answers its placeholder, numbered across the
// whole statement.
struct Params {
  SqlDialect dialect;
  std::vector<domain::QueryParamInput> list;
  std::string add(std::string_view column, json value) {
    // The placeholder is made from the list size before the push, so the first value gets index 0,
    // and the index equals the value's position in the list. Pushing first would shift every
    // number by one.
    const std::string placeholder = sql::bind_placeholder(dialect, list.size());
    list.push_back(domain::QueryParamInput{std::string(column), std::move(value)});
    return placeholder;
  }
};

bool is_comparison(std::string_view op) {
  static constexpr std::array<std::string_view, 6> ops = {"=", "!=", ">", "<", ">=", "<="};
  for (auto o : ops) {
    if (op == o) return true;
  }
  return false;
}

// Matching is exact, so "like" in lower case is refused. Accepted operators are copied into the
// SQL as they are, which makes this check a precondition of filter_condition.
bool is_known_operator(std::string_view op) {
  return is_comparison(op) || op == "IS NULL" || op == "IS NOT NULL" || op == "IN" || op == "NOT IN" ||
         op == "LIKE" || op == "NOT LIKE";
}

// One condition, or none for a filter that has nothing to compare with.
std::optional<std::string> filter_condition(SqlDialect dialect, const domain::FilterCondition& f, Params& params) {
  const std::string& op = f.op;
  // The name is checked and quoted before the value is looked at, so a bad column name fails even
  // in a filter that would be dropped.
  const std::string q = quoted_column(dialect, f.column);
  if (op == "IS NULL" || op == "IS NOT NULL") return q + " " + op;
  // A null value drops the filter and does not turn "=" into IS NULL; callers must ask for IS NULL
  // by name.
  if (!f.value || f.value->is_null()) return std::nullopt;
  if (op == "IN" || op == "NOT IN") {
    const auto items = sql::parse_filter_value_list(*f.value);
    // An empty list would produce "IN ()", so the filter is left out and the listing is not
    // narrowed by it.
    if (items.empty()) return std::nullopt;
    std::string list;
    for (const auto& item : items) {
      if (!list.empty()) list += ", ";
      // Each item has a placeholder of its own: three items add three parameters, all named after
      // the same column.
      list += params.add(f.column, item);
    }
    return q + " " + op + " (" + list + ")";
  }
  if (op == "LIKE" || op == "NOT LIKE") {
    json pattern = *f.value;
    // "ann" becomes "%ann%" and matches anywhere, while "ann%" already holds a wildcard and stays
    // a prefix search. A pattern that is not text is bound unchanged.
    if (pattern.is_string() && pattern.get_ref<const std::string&>().find('%') == std::string::npos) {
      pattern = "%" + pattern.get<std::string>() + "%";
    }
    const std::string placeholder = params.add(f.column, std::move(pattern));
    return sql::build_like_condition(dialect, q, op == "NOT LIKE", placeholder);
  }
  // Given the earlier operator check, only the six comparison operators get this far.
  return q + " " + op + " " + params.add(f.column, *f.value);
}

bool is_direction(std::string_view d) {
  auto eq = [d](std::string_view word) {
    // Equal lengths keep word[i] within bounds. The cast below is needed because std::toupper is
    // undefined for negative char values.
    if (d.size() != word.size()) return false;
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(d[i])) != word[i]) return false;
    }
    return true;
  };
  return eq("ASC") || eq("DESC");
}

// "c1 = p1<sep>c2 = p2 ..." over an object's members.
std::string assignments(SqlDialect dialect, const json& map, std::string_view separator, Params& params,
                        bool refuse_null) {
  std::string out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // In SQL, "c = NULL" is never true, so a null key value would silently match no row. SET
    // passes false here, because assigning null is legitimate.
    if (refuse_null && it->is_null()) {
      throw AppError(ErrorCode::VALID_001, "Key column '" + it.key() + "' has no value");
    }
    if (!out.empty()) out += separator;
    out += quoted_column(dialect, it.key()) + " = " + params.add(it.key(), *it);
  }
  return out;
}

}  // namespace

PageWindow row_page_window(std::optional<std::int32_t> page, std::optional<std::int32_t> page_size) {
  PageWindow w;
  // The size is settled before the page because the offset depends on it: page 3 with size 50
  // gives offset 100, and page 3 alone gives 200.
  if (page_size) {
    if (*page_size < 1 || *page_size > kMaxRowPageSize) invalid_parameter();
    w.size = *page_size;
  }
  if (page) {
    if (*page < 1) invalid_parameter();
    w.offset = (static_cast<std::int64_t>(*page) - 1) * w.size;
  }
  return w;
}

std::string row_table_reference(SqlDialect dialect, std::string_view database, std::string_view table) {
  sql::require_name("Table", table);
  switch (dialect) {
    case SqlDialect::Postgresql: return quoted_parts(dialect, table);
    // A dot stays inside the single quoted identifier here, so "a.b" names one table.
    case SqlDialect::Sqlite: return sql::quote_identifier(dialect, table);
    case SqlDialect::Mssql:
      if (database.empty()) return quoted_parts(dialect, table);
      sql::require_name("Database", database);
      // With database "corp", "hr.staff" gives the parts corp, hr and staff, while "staff" gives
      // corp, dbo and staff.
      if (table.find('.') != std::string_view::npos) {
        return sql::quote_identifier(dialect, database) + "." + quoted_parts(dialect, table);
      }
      return sql::quote_identifier(dialect, database) + "." + sql::quote_identifier(dialect, "dbo") + "." +
             sql::quote_identifier(dialect, table);
    default:
      if (database.empty()) return sql::quote_identifier(dialect, table);
      sql::require_name("Database", database);
      return sql::quote_identifier(dialect, database) + "." + sql::quote_identifier(dialect, table);
  }
}

RowStatement build_row_list_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                      const PageWindow& window, const std::vector<domain::FilterCondition>& filters,
                                      const std::vector<domain::SortCondition>& sorts) {
  // Every operator and direction is checked before anything is built.
  for (const auto& f : filters) {
    if (!is_known_operator(f.op)) invalid_parameter();
  }
  for (const auto& s : sorts) {
    if (!is_direction(s.direction)) invalid_parameter();
  }
  Params params{dialect, {}};
  RowStatement out;
  out.sql = "SELECT * FROM " + row_table_reference(dialect, database, table);
  std::string where;
  for (const auto& f : filters) {
    auto condition = filter_condition(dialect, f, params);
    // A dropped filter has added no parameter, so skipping it leaves no gap in the placeholder
    // numbers.
    if (!condition) continue;
    if (!where.empty()) where += " AND ";
    where += *condition;
  }
  if (!where.empty()) out.sql += " WHERE " + where;
  std::string order;
  for (const auto& s : sorts) {
    if (!order.empty()) order += ", ";
    order += quoted_column(dialect, s.column) + " " + s.direction;
  }
  if (!order.empty()) out.sql += " ORDER BY " + order;
  if (dialect == SqlDialect::Mssql) {
    // SQL Server accepts OFFSET and FETCH only after an ORDER BY; this constant expression meets
    // that rule without imposing an order.
    if (order.empty()) out.sql += " ORDER BY (SELECT NULL)";
    out.sql += " OFFSET " + std::to_string(window.offset) + " ROWS FETCH NEXT " + std::to_string(window.size) +
               " ROWS ONLY";
  } else {
    out.sql += " LIMIT " + std::to_string(window.size) + " OFFSET " + std::to_string(window.offset);
  }
  out.params = std::move(params.list);
  return out;
}

RowStatement build_insert_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const json& data) {
  if (!data.is_object() || data.empty()) throw AppError(ErrorCode::VALID_001, "No data provided for insertion");
  Params params{dialect, {}};
  std::string columns;
  std::string values;
  for (auto it = data.begin(); it != data.end(); ++it) {
    // Both lists grow in the same pass, which keeps each column opposite its own placeholder: two
    // members give two names and two placeholders in equal order.
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += quoted_column(dialect, it.key());
    values += params.add(it.key(), *it);
  }
  RowStatement out;
  out.sql = "INSERT INTO " + row_table_reference(dialect, database, table) + " (" + columns + ") VALUES (" + values +
            ")";
  out.params = std::move(params.list);
  return out;
}

RowStatement build_update_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const json& data, const json& key, bool only) {
  if (!data.is_object() || data.empty()) throw AppError(ErrorCode::VALID_001, "No data provided for update");
  // An empty key would leave the WHERE with no condition after it.
  if (!key.is_object() || key.empty()) throw AppError(ErrorCode::VALID_001, "No primary key provided for update");
  Params params{dialect, {}};
  // SET must be built before WHERE, as it comes first in the text. With one data column and two
  // key columns, the data value takes index 0 and the key values take 1 and 2.
  const std::string set = assignments(dialect, data, ", ", params, false);
  const std::string where = assignments(dialect, key, " AND ", params, true);
  RowStatement out;
  out.sql = std::string(only ? "UPDATE ONLY " : "UPDATE ") + row_table_reference(dialect, database, table) +
            " SET " + set + " WHERE " + where;
  out.params = std::move(params.list);
  return out;
}

RowStatement build_delete_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const json& key, bool only) {
  if (!key.is_object() || key.empty()) throw AppError(ErrorCode::VALID_001, "No primary key provided for deletion");
  Params params{dialect, {}};
  // Every key column is required to match and none may be null, so the condition is as narrow as
  // the key the caller gave.
  const std::string where = assignments(dialect, key, " AND ", params, true);
  RowStatement out;
  out.sql = std::string(only ? "DELETE FROM ONLY " : "DELETE FROM ") + row_table_reference(dialect, database, table) +
            " WHERE " + where;
  out.params = std::move(params.list);
  return out;
}

}  // namespace korvanest::services::database
