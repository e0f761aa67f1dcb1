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

// The paged form together with where the user's statement lies in it, so
// that what the server says about the paged text can be told about the
// statement the user wrote.
struct PagedQuery {
  std::string text;
  std::string_view user;     // the statement as given (a view into the caller's text)
  std::size_t inner_begin = 0;  // where the statement starts in `text`
  std::size_t inner_size = 0;   // its length there (trimmed, its final ";" removed)
  std::size_t lead = 0;         // blanks trimmed from the front of `user`
  std::size_t cut = std::string::npos;  // where in the inner text the final ";" was

  // The byte of `user` a byte of `text` stands for: the end of the
  // statement for anything the paged form added after it.
  std::size_t user_position(std::size_t paged) const;
  bool in_tail(std::size_t paged) const { return paged >= inner_begin + inner_size; }
};
PagedQuery build_paged_query(std::string_view sql, std::uint64_t limit, std::uint64_t offset, ParserDialect dialect);

// MySQL/MariaDB's "... near '<text>' at line N" about the paged form, told
// about the user's statement: the quoted text and the line are the ones the
// server names for the statement alone ("near '' at line 1" when it is the
// end of the statement that is wrong). Any other message is returned as it is.
std::string mysql_message_in_user_text(std::string_view message, const PagedQuery& paged);

// PostgreSQL's message for an error at `position` (1-based, in characters of
// the paged form; 0 when the server gave none), told about the user's
// statement: a syntax error at a token the paged form added is one at the
// end of the statement. Any other message is returned as it is.
std::string postgres_message_in_user_text(std::string_view message, std::size_t position, const PagedQuery& paged);

}  // namespace korvanest::sql
