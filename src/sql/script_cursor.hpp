// Where the statements of an editor's text lie, and which one a cursor is
// in: the query editor runs "the statement under the cursor" by asking here,
// so that the statement a user sees run is the one the script splitter cuts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_lexer.hpp"
#include "support/app_error.hpp"

namespace korvanest::sql {

// One statement of a script, in bytes of the text: `begin` is its first byte
// that is not a blank (a comment before it belongs to it), `end` the first
// byte after its `;`, or after its last non-blank byte when no `;` ends it.
// `text_end` is where the statement's own text ends: its `;` (excluded) or
// the end of the text.
struct ScriptStatementSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t text_end = 0;
};

// The statements in script order, as split_sql_statement_slices cuts them
// (empty statements between `;;` give none). IMPORT_003 (AppError) for a
// construct the splitter refuses.
std::vector<ScriptStatementSpan> script_statement_spans(std::string_view text, SqlDialect dialect);

// The statement a cursor (a byte offset, clamped to the text) is in:
// - inside a span, its ends included; where one statement's end is the next
//   one's start (`a;|b`), the one that starts there;
// - between two statements, the one before when the cursor is on the line
//   where it ends, else the one after;
// - before the first, the first; after the last, the last.
// None when there is no statement.
std::optional<std::size_t> statement_at_cursor(std::string_view text, const std::vector<ScriptStatementSpan>& spans,
                                               std::size_t cursor);

// Why the editor cannot run a text the splitter refuses, said for text
// typed in the editor (the splitter's own words speak of a file to import).
// Nothing of such a text is sent to the server.
std::string editor_refusal_message(const AppError& refusal);

}  // namespace korvanest::sql
