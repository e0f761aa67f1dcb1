// Statement classification and the automatic-limit decision, for the four
// SQL engines. None of these functions fails or touches a server: a text that
// is empty, does not parse or holds several statements gets the cautious
// answer — not read-only, kind unknown, not a query, no limit.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/sql_parser.hpp"
#include "sql/sql_types.hpp"

namespace korvanest::sql {

// (read-only, kind) of a text that must hold exactly one statement.
Classification classify_sql_statement(std::string_view sql, ParserDialect dialect);
Classification classify_parsed_statement(const ParsedStatement& statement);

// Judged by the last name part, lower-cased: main.user_version is user_version.
bool is_readonly_pragma(std::span<const std::string> name_parts);

// Any data-changing statement inside the query: INSERT, UPDATE, DELETE, MERGE
// or an unrecognised body in a WITH clause at any depth, or parenthesised.
bool query_has_modifying_cte(const ParsedQuery& query);

// The first statement of the text (others are parsed and dropped); absent
// when the text is empty or any part of it fails to parse.
std::optional<ParsedStatement> parse_single_statement(std::string_view sql, ParserDialect dialect);

// The first statement is a query with its own top-level LIMIT or FETCH.
// OFFSET alone, limits in subqueries or WITH bodies, and TOP do not count.
bool has_query_limit(std::string_view sql, ParserDialect dialect);

// Exactly one statement, a query, that changes nothing and has no INTO target.
bool is_query_statement(std::string_view sql, ParserDialect dialect);

AutoLimitDecision classify_sql_for_auto_limit(std::string_view sql, ParserDialect dialect);

// The SQL Server engine's own limit test: exactly one query statement with
// its own FETCH (or LIMIT), or whose body is a plain SELECT TOP.
bool has_query_limit_or_top(std::string_view sql, ParserDialect dialect);

// MySQL/MariaDB and SQL Server: NEXT VALUE FOR, and MariaDB's NEXTVAL and
// SETVAL, which advance a sequence (a write a rollback does not undo).
bool advances_sequence(std::string_view sql, ParserDialect dialect);

// Why a statement of kind Read is not read-only: the function or the
// sequence it changes; empty when that is not known.
std::string read_shaped_write_reason(std::string_view sql, ParserDialect dialect);

// Trims ASCII white space (and vertical tab) from both ends.
std::string_view trim_sql(std::string_view sql);

}  // namespace korvanest::sql
