/*
 * Turns the splitter's slices into spans without surrounding blanks, finds the span a cursor
 * offset belongs to, and rewords splitter refusals for text typed in an editor. The lookup reads
 * the characters between spans by offset, so the spans must come from the same text as the cursor.
 */
#include "sql/script_cursor.hpp"

#include <algorithm>

#include "sql/script_splitter.hpp"

namespace korvanest::sql {

std::vector<ScriptStatementSpan> script_statement_spans(std::string_view text, SqlDialect dialect) {
  std::vector<ScriptStatementSpan> spans;
  for (const StatementSlice& slice : split_sql_statement_slices(text, dialect)) {
    std::size_t begin = slice.begin;
    while (begin < slice.end && is_ascii_space(text[begin])) ++begin;
    std::size_t end = slice.end;
    if (end < text.size() && text[end] == ';') {
      ++end;
    } else {
      while (end > begin && is_ascii_space(text[end - 1])) --end;
    }
    spans.push_back({begin, end, slice.end});
  }
  return spans;
}

std::optional<std::size_t> statement_at_cursor(std::string_view text, const std::vector<ScriptStatementSpan>& spans,
                                               std::size_t cursor) {
  if (spans.empty()) return std::nullopt;
  cursor = std::min(cursor, text.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // Tested before the ends: for `a;b` the spans are [0,2) and [2,3), so cursor 2 gives index 1,
    // where the end test below would give 0.
    if (spans[i].begin <= cursor && cursor < spans[i].end) return i;
  }
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].end == cursor) return i;
  }
  // Between statements, or before the first, or after the last.
  std::optional<std::size_t> before;
  // No span contains the cursor or ends at it by now, so the loop stops at the first span that
  // starts after it.
  for (std::size_t i = 0; i < spans.size() && spans[i].end < cursor; ++i) before = i;
  if (!before) return 0;
  // Has to precede the gap test: after the last statement there is no index `*before + 1` to
  // return.
  if (*before + 1 == spans.size()) return before;
  const std::string_view gap = text.substr(spans[*before].end, cursor - spans[*before].end);
  if (gap.find('\n') == std::string_view::npos) return before;
  return *before + 1;
}

std::string editor_refusal_message(const AppError& refusal) {
  const std::string_view construct = refused_construct(refusal);
  if (construct == "DELIMITER") {
    return "DELIMITER is a command of the mysql client, not a statement: the editor ends each statement at ';'. "
           "Remove the DELIMITER lines to run the statements here, or import the script as an SQL file, which "
           "reads DELIMITER as the client does.";
  }
  if (construct == "GO") {
    return "GO separates batches in SQL Server's client tools; it is not a T-SQL statement. Remove the GO lines "
           "and end the statements with ';' to run them here.";
  }
  if (construct == "COPY ... FROM stdin") {
    return "COPY ... FROM stdin reads its rows from psql's input, which the editor does not have. Import the rows "
           "from a file, or write them as INSERT statements.";
  }
  if (construct.starts_with("psql meta-command ")) {
    return std::string(construct.substr(std::string_view("psql meta-command ").size())) +
           " is a psql command, not SQL the server runs. Remove that line to run the rest here.";
  }
  // Other constructs, and errors for which refused_construct gives an empty view, keep their own
  // message.
  return refusal.message();
}

}  // namespace korvanest::sql
