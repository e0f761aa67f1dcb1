// Splits the text of an SQL script into its statements, one forward pass over
// the bytes on the shared lexer (sql_lexer): a `;` ends a statement only
// outside every comment, string, quoted name and dollar-quoted body.
//
// Beyond the lexer:
// - MySQL executable comments (`/*!40101 ... */`, `/*M!... */`) are statement
//   content, not trivia: the server runs their bodies.
// - PostgreSQL: a `;` inside parentheses or inside a `BEGIN ATOMIC ... END`
//   body does not end the statement (multi-action rules, SQL-standard
//   function bodies). SQLite: nor does one inside a trigger's BEGIN ... END.
// - Client-side constructs a list of statements cannot carry are refused
//   with IMPORT_003 and a message that tells the user what to do: MySQL
//   DELIMITER, the SQL Server GO separator,
//   PostgreSQL `COPY ... FROM stdin` data and psql backslash commands.
//
// Statements are raw slices of the script: not trimmed, keeping the blanks
// and comments between the previous `;` and their own. A segment without
// content (only blanks, comments and `;`) is dropped. Unterminated constructs
// are no error: they run to the end of the text.
//
// Linear in the text; no allocation besides the results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql_lexer.hpp"
#include "support/app_error.hpp"

namespace korvanest::sql {

struct StatementSlice {
  std::size_t begin = 0;
  std::size_t end = 0;  // the statement's `;` (excluded) or the end of the text
};

// The statements' positions in script order; IMPORT_003 (AppError) for a
// refused construct, no statements then.
std::vector<StatementSlice> split_sql_statement_slices(std::string_view text, SqlDialect dialect);
// The statements as owned copies.
std::vector<std::string> split_sql_statements(std::string_view text, SqlDialect dialect);

// The construct a refusal of the splitter names, as its message writes it
// ("DELIMITER", "GO", "COPY ... FROM stdin", "psql meta-command \\d"); empty
// for any other error.
std::string_view refused_construct(const AppError& error);

// The same split for a script that arrives in pieces (a file read as it is
// split): the statements come out as soon as their `;` has been read, and
// only the text after the last such `;` is held. The statements are exactly
// those split_sql_statements gives for the whole text, wherever the pieces
// are cut; a refusal comes at the latest when the text has gone on
// kRefusalMargin bytes past the refused statement's start, or at the end.
class SqlStatementStream {
 public:
  static constexpr std::size_t kRefusalMargin = 1 << 16;

  // `client_delimiter`: MySQL, the client's DELIMITER command is read (the
  // statements after it end at its delimiter, as the mysql client splits a
  // dump), not refused.
  explicit SqlStatementStream(SqlDialect dialect, bool client_delimiter = false);

  // Appends the next piece of the script.
  void feed(std::string_view text);
  // No piece comes after the ones fed.
  void finish();
  // The next statement, or none when more text must be fed first (or, after
  // finish, when all were given). IMPORT_003 for a refused construct.
  std::optional<std::string> next();
  // The line (from 1, counting line feeds) on which the content of the
  // statement next() gave last begins, past its leading blanks and comments;
  // 0 before the first.
  std::uint64_t line() const { return last_line_; }
  // Whether next() can give nothing more before another piece is fed.
  bool needs_input() const;
  // The text held that no statement given has consumed.
  std::size_t pending_bytes() const;

 private:
  void scan();

  const SqlDialectRules* rules_;
  std::string buffer_;
  std::size_t begin_ = 0;  // the start of the text not yet split in buffer_
  bool line_start_ = true;
  bool finished_ = false;
  bool done_ = false;
  std::size_t next_scan_at_ = 1;           // pending bytes before the next scan
  std::optional<std::size_t> refused_at_;  // pending bytes when a refusal was first met
  std::deque<std::string> ready_;
  std::deque<std::uint64_t> ready_lines_;
  std::uint64_t rest_line_ = 1;  // the line of buffer_[begin_]
  std::string delimiter_;        // the client delimiter in force; empty: refused
  std::uint64_t last_line_ = 0;
};

// MySQL and MariaDB: whether the server named by its version text (as the
// server reports it, "10.11.19-MariaDB-..." or "8.0.36") would run nothing of
// `text`: it holds only blanks, comments, `;` and executable comments whose
// body is blank or whose version gate the server does not meet (`/*!NNNNN`
// from that version on, `/*M!NNNNNN` on MariaDB only). The server answers
// such a text with "Query was empty"; it is not sent at all.
bool mysql_text_runs_nothing(std::string_view text, std::string_view server_version);

// Whether `phrase` (words separated by single blanks) occurs at exactly `pos`:
// ASCII letters compared case-insensitively, blanks or comments required
// between words, and no identifier byte right after the last word.
bool starts_with_phrase(std::string_view text, std::size_t pos, std::string_view phrase,
                        const SqlDialectRules& rules);

// The end of the identifier word at pos ([A-Za-z0-9_$] and non-ASCII bytes),
// pos when no word starts there.
std::size_t sql_word_end(std::string_view text, std::size_t pos);

}  // namespace korvanest::sql
