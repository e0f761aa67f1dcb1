// The SELECT of an export (and of filtered row listing): quoted names,
// operators from a fixed list, every filter value bound as a parameter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/import_rows.hpp"
#include "sql/sql_quote.hpp"

namespace korvanest::sql {

struct BoundQuery {
  std::string sql;
  std::vector<DbValue> params;  // in placeholder order
};

// The operators a filter may use, canonical upper case: =, !=, <>, <, <=, >,
// >=, LIKE, NOT LIKE, IN, NOT IN, IS NULL, IS NOT NULL. Blanks around and
// between words and the letter case are not significant; anything else fails
// with VALID_002.
std::string_view canonical_filter_operator(std::string_view op);

// SELECT <columns or *> FROM <table> [WHERE c1 AND c2 ...]
BoundQuery build_export_query(SqlDialect dialect, const ObjectName& table, const std::vector<FilterCondition>& filters,
                              const std::optional<std::vector<std::string>>& columns,
                              const ColumnTypes* declared_types);

// One condition with its values appended to `params` (placeholders are
// numbered after what `params` already holds), or nullopt for a filter that
// has no value to compare with. IN with an empty list selects nothing.
std::optional<std::string> build_export_filter_condition(SqlDialect dialect, const ColumnTypes* declared_types,
                                                         const FilterCondition& filter,
                                                         std::vector<DbValue>& params);

// A JSON string split at "," (pieces trimmed, empty ones kept); an array's
// elements; any other value as a one-element list.
std::vector<json> parse_filter_value_list(const json& value);

// The value to bind for a filter text: a number for numeric columns when the
// text is one, TRUE/FALSE for bool columns, else the text as given.
DbValue typed_filter_value(std::string_view text, std::optional<std::string_view> declared_type);

// The case-insensitive LIKE of each dialect over a quoted column and a
// pattern expression (a placeholder): PostgreSQL col::text ILIKE p; MySQL col
// LIKE p; SQL Server CAST(col AS nvarchar(max)) LIKE p; others LOWER(col) LIKE LOWER(p).
std::string build_like_condition(SqlDialect dialect, std::string_view quoted_column, bool negate,
                                 std::string_view pattern);

}  // namespace korvanest::sql
