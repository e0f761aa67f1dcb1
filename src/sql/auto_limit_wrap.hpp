// The automatic row limit: removing a statement's own final ";" and paging
// the statement without rewriting the user's text inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

inline constexpr std::string_view kPageAlias = "__korvanest_page";

// The text around the removed ";" — views into the caller's text, so nothing
// is copied when nothing is removed (then `after` is empty and `before` is
// the whole input).
struct StrippedStatement {
  std::string_view before;
  std::string_view after;
  bool removed = false;

  std::size_t size() const { return before.size() + after.size(); }
  std::string str() const;
};

// Removes the last top-level ";" when only white space and comments follow it
// (an unclosed string, name, comment or dollar body leaves the text as it is).
StrippedStatement strip_trailing_semicolon(std::string_view sql, ParserDialect dialect);

// The paged form of a plain query. PostgreSQL (and any text the structural
// parser cannot place) is wrapped as a derived table:
//   SELECT * FROM (\n<text>\n) AS __korvanest_page LIMIT n OFFSET m
// MySQL/MariaDB and SQLite get a top-level "\nLIMIT n OFFSET m" instead when
// the query can take one: a derived table there fails on duplicate column
// names of joins (MySQL), renames them to "id:1" (SQLite), and MariaDB drops
// the ORDER BY of a derived table, so a page would hold arbitrary rows.
std::string build_paged_query_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset,
                                  ParserDialect dialect);

}  // namespace korvanest::sql
