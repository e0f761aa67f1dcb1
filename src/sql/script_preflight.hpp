// Checks the statements of a split SQL dump before an atomic import runs any
// of them, and refuses (IMPORT_003) what such an import cannot honour:
// - statements that control transactions (the import owns the transaction);
// - SET statements that switch a session mode changing how string literals
//   are lexed (the file was already split under the default rules);
// - SQL Server `GO` batch separators on a line of their own.
// MySQL executable comments are read as the code they are: a
// `/*!40101 SET sql_mode='ANSI_QUOTES' */` is examined like the bare SET.
// Messages name the refused phrase or mode, never the file's text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_lexer.hpp"

namespace korvanest::sql {

// Nothing, or the first refusal as an AppError (IMPORT_003).
void sql_import_preflight(const std::vector<std::string>& statements, SqlDialect dialect);
// The same check of one statement.
void sql_import_preflight_statement(std::string_view statement, SqlDialect dialect);

// The raw value texts assigned to `variable` (`=` or `:=`), each up to the
// next `,` outside parentheses or the end; words inside comments, strings
// and quoted names are never read.
std::vector<std::string_view> set_assignment_values(std::string_view statement, std::string_view variable,
                                                    const SqlDialectRules& rules);

// The statement with MySQL's executable comment openers (`/*!NNNNN`,
// `/*M!NNNNNN`) and their closers blanked, so that their bodies read as the
// code the server runs; positions stay the same.
std::string unwrap_executable_comments(std::string_view statement, const SqlDialectRules& rules);

// Whether the statement holds a line made only of `GO` with an optional
// repeat count (SQL Server's client-side batch separator).
bool has_go_separator_line(std::string_view statement, const SqlDialectRules& rules);

}  // namespace korvanest::sql
