/*
 * Turns a table name, an optional column list and a list of filters into a SELECT whose filter
 * values travel as parameters. build_export_query joins the quoted columns, then passes each
 * filter to build_export_filter_condition, which checks the operator, quotes the column and
 * converts the values by the column's declared type. All filters append to one parameter vector,
 * and a placeholder's number comes from that vector's size, so SQL text and parameters have to
 * grow together in the same order.
 */
#include "sql/export_query.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace korvanest::sql {
namespace {

// Views into this table are handed to callers and the text goes into the SQL as it stands. An
// entry must be upper case with single spaces, or no normalized operator will match it.
constexpr std::array<std::string_view, 13> kOperators{"=",  "!=",       "<>", "<",      "<=",      ">",          ">=",
                                                      "LIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL", "IS NOT NULL"};

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Upper case with every run of blanks as one space.
std::string normalize_words(std::string_view op) {
  std::string out;
  // A blank is remembered and written just before the next character, so " not \t like " becomes
  // "NOT LIKE" with nothing trailing. "< =" keeps its space and so does not match "<=".
  bool blank = false;
  for (const char c : trim(op)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

std::string value_text(const json& value) {
  // dump() would wrap a string in JSON quotes, so strings are taken raw; other values give their
  // JSON text, such as 5, true or null.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// -?digits(.digits)?
bool is_plain_number(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  const std::size_t dot = s.find('.');
  const std::string_view whole = s.substr(0, dot);
  // Without a dot the fraction counts as 0, so 12 passes. Both sides need a digit, which rules out
  // "1." and ".5"; "+5" and "1e5" fail as well.
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view("0") : s.substr(dot + 1);
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(whole) && digits(fraction);
}

}  // namespace

std::string_view canonical_filter_operator(std::string_view op) {
  const std::string normal = normalize_words(op);
  for (const std::string_view known : kOperators) {
    // Returns the table's entry, not the local string, whose storage ends with this call.
    if (normal == known) return known;
  }
  throw AppError::from_message(ErrorCode::VALID_002, "Unsupported filter operator " + debug_quoted(op));
}

std::vector<json> parse_filter_value_list(const json& value) {
  std::vector<json> out;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      // For the last piece comma is npos, and substr cuts the oversized count to the rest of the
      // text. "a, b," gives "a", "b" and "", and an empty string gives one empty piece, so a
      // string never yields an empty list.
      const std::string_view piece = std::string_view(text).substr(start, comma - start);
      out.emplace_back(std::string(trim(piece)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (value.is_array()) {
    out.assign(value.begin(), value.end());
  } else {
    out.push_back(value);
  }
  return out;
}

DbValue typed_filter_value(std::string_view text, std::optional<std::string_view> declared_type) {
  if (declared_type && is_numeric_type(*declared_type)) {
    const std::string_view t = trim(text);
    if (is_plain_number(t)) {
      std::int64_t integer = 0;
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), integer);
      // The parse must also consume the whole text: 42 binds as an integer, while 12.50 stops at
      // the dot and 99999999999999999999 overflows, so both go on as decimals with their digits
      // kept.
      if (ec == std::errc() && end == t.data() + t.size()) return make_db_value<std::int64_t>(integer);
      return make_db_value(domain::DbDecimal{std::string(t)});
    }
  }
  if (declared_type && is_bool_type(*declared_type)) {
    const std::string word = normalize_words(text);
    if (word == "1" || word == "TRUE") return make_db_value<bool>(true);
    if (word == "0" || word == "FALSE") return make_db_value<bool>(false);
  }
  // Text that does not fit the declared type ends here too, untrimmed: "abc" for a numeric column
  // is bound as a string.
  return make_db_value<std::string>(std::string(text));
}

std::string build_like_condition(SqlDialect dialect, std::string_view quoted_column, bool negate,
                                 std::string_view pattern) {
  const std::string column(quoted_column);
  const std::string p(pattern);
  switch (dialect) {
    case SqlDialect::Mysql: return column + (negate ? " NOT LIKE " : " LIKE ") + p;
    case SqlDialect::Postgresql: return column + "::text" + (negate ? " NOT ILIKE " : " ILIKE ") + p;
    case SqlDialect::Mssql:
      return "CAST(" + column + " AS nvarchar(max))" + (negate ? " NOT LIKE " : " LIKE ") + p;
    default: return "LOWER(" + column + ")" + (negate ? " NOT LIKE " : " LIKE ") + "LOWER(" + p + ")";
  }
}

std::optional<std::string> build_export_filter_condition(SqlDialect dialect, const ColumnTypes* declared_types,
                                                         const FilterCondition& filter,
                                                         std::vector<DbValue>& params) {
  // Checked before any return, so an unsupported operator fails even when the filter has no value.
  const std::string_view op = canonical_filter_operator(filter.op);
  require_name("Filter column", filter.column);
  const std::string column = quote_identifier(dialect, filter.column);
  // Has to come before the value test, because these two operators take no value and would
  // otherwise be dropped.
  if (op == "IS NULL" || op == "IS NOT NULL") return column + " " + std::string(op);
  if (!filter.value) return std::nullopt;

  std::optional<std::string_view> type;
  if (declared_types) {
    if (auto it = declared_types->find(filter.column); it != declared_types->end()) type = it->second;
  }
  auto bind = [&](DbValue value) {
    // Pushed first, so the new value's zero-based index is size - 1: with two parameters already
    // held, this one gets index 2.
    params.push_back(std::move(value));
    return bind_placeholder(dialect, params.size() - 1);
  };

  if (op == "IN" || op == "NOT IN") {
    const std::vector<json> items = parse_filter_value_list(*filter.value);
    // x IN () holds for no row and x NOT IN () for every row; never skip the
    // filter, which would export rows the user excluded.
    if (items.empty()) return op == "IN" ? std::optional<std::string>("1 = 0") : std::nullopt;
    std::string list;
    for (const json& item : items) {
      if (!list.empty()) list += ", ";
      list += bind(typed_filter_value(value_text(item), type));
    }
    return column + " " + std::string(op) + " (" + list + ")";
  }
  if (op == "LIKE" || op == "NOT LIKE") {
    std::string pattern = value_text(*filter.value);
    // "abc" becomes "%abc%" and matches anywhere; a pattern with its own percent sign, such as
    // "abc%", is kept and matches as a prefix.
    if (pattern.find('%') == std::string::npos) pattern = "%" + pattern + "%";
    return build_like_condition(dialect, column, op == "NOT LIKE", bind(make_db_value<std::string>(std::move(pattern))));
  }
  return column + " " + std::string(op) + " " + bind(typed_filter_value(value_text(*filter.value), type));
}

BoundQuery build_export_query(SqlDialect dialect, const ObjectName& table, const std::vector<FilterCondition>& filters,
                              const std::optional<std::vector<std::string>>& columns,
                              const ColumnTypes* declared_types) {
  BoundQuery out;
  std::string column_part;
  if (columns) {
    for (const std::string& c : *columns) {
      require_name("Column", c);
      if (!column_part.empty()) column_part += ", ";
      column_part += quote_identifier(dialect, c);
    }
  }
  // Covers both an absent column list and an empty one.
  if (column_part.empty()) column_part = "*";
  out.sql = "SELECT " + column_part + " FROM " + quote_table_reference(dialect, table);
  std::string where;
  for (const FilterCondition& filter : filters) {
    // The same vector is passed for every filter, so numbering runs on: after an IN with two
    // values the next filter starts at index 2. A filter that yields no condition has bound
    // nothing, so skipping it leaves no stray parameter.
    auto condition = build_export_filter_condition(dialect, declared_types, filter, out.params);
    if (!condition) continue;
    where += where.empty() ? " WHERE " : " AND ";
    where += *condition;
  }
  out.sql += where;
  return out;
}

}  // namespace korvanest::sql
