/*
 * Examines split statements one at a time and throws at the first one an atomic import cannot
 * honour. Each statement first has its executable comments opened up where the dialect has them,
 * then its leading words are compared with the dialect's transaction phrases, then a SET is
 * searched for mode changes, and SQL Server text is searched for GO lines. The scanning helpers
 * move by lexer tokens, so strings and comments are stepped over whole. No state is kept between
 * statements.
 */
#include "sql/script_preflight.hpp"

#include <array>
#include <span>

#include "sql/script_splitter.hpp"
#include "support/app_error.hpp"

namespace korvanest::sql {
namespace {

using Phrases = std::span<const std::string_view>;

constexpr std::array<std::string_view, 8> kMysqlControl{"XA",       "BEGIN",     "START",   "COMMIT",
                                                        "ROLLBACK", "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
// The two-word PREPARED forms stand before COMMIT and ROLLBACK because the first match is the one
// named in the refusal. END is listed since PostgreSQL takes it as COMMIT.
constexpr std::array<std::string_view, 11> kPgControl{
    "COMMIT PREPARED", "ROLLBACK PREPARED", "PREPARE TRANSACTION", "END",     "BEGIN",          "START",
    "COMMIT",          "ROLLBACK",          "SAVEPOINT",           "RELEASE", "SET TRANSACTION"};
constexpr std::array<std::string_view, 8> kSqliteControl{"END",      "BEGIN",     "START",   "COMMIT",
                                                         "ROLLBACK", "SAVEPOINT", "RELEASE", "SET TRANSACTION"};
constexpr std::array<std::string_view, 5> kMssqlControl{"SAVE TRANSACTION", "SAVE TRAN", "BEGIN", "COMMIT",
                                                        "ROLLBACK"};
constexpr std::array<std::string_view, 7> kGenericControl{"BEGIN",     "START",   "COMMIT",         "ROLLBACK",
                                                          "SAVEPOINT", "RELEASE", "SET TRANSACTION"};

Phrases transaction_control_phrases(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::Mysql: return kMysqlControl;
    case SqlDialect::Postgresql: return kPgControl;
    case SqlDialect::Sqlite: return kSqliteControl;
    case SqlDialect::Mssql: return kMssqlControl;
    case SqlDialect::Generic: break;
  }
  return kGenericControl;
}

// MySQL's combination modes that switch on ANSI_QUOTES among others. They are searched for as
// substrings, so the entry ANSI also finds ANSI_QUOTES itself.
constexpr std::array<std::string_view, 6> kQuoteChangingModes{"ANSI",  "DB2",    "MAXDB",
                                                              "MSSQL", "ORACLE", "POSTGRESQL"};

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

[[noreturn]] void refuse_control(std::string_view phrase) {
  throw AppError(ErrorCode::IMPORT_003, "transaction-control statement '" + std::string(phrase) +
                                            "' is not allowed in a SQL Dump import - the import owns the "
                                            "transaction");
}

[[noreturn]] void refuse_mode(std::string_view mode) {
  throw AppError(ErrorCode::IMPORT_003,
                 "session mode '" + std::string(mode) +
                     "' changes SQL string lexing and cannot be honored in a SQL Dump import - the file was "
                     "already split under the default mode; re-export or import it with a matching client");
}

[[noreturn]] void refuse_go() {
  throw AppError(ErrorCode::IMPORT_003,
                 "the SQL Server 'GO' batch separator is not supported in a SQL Dump import - it is a client-only "
                 "batch delimiter, not a T-SQL statement; re-export the script with statement terminators (;) or "
                 "split it into separate batches");
}

void check_set_modes(std::string_view statement, std::size_t p, SqlDialect dialect, const SqlDialectRules& rules) {
  if (dialect == SqlDialect::Mysql || dialect == SqlDialect::Generic) {
    // A SET may assign several variables, so every value given to SQL_MODE is examined. The
    // substring search also finds a mode inside an expression such as `CONCAT(@@sql_mode,
    // ',ANSI_QUOTES')`.
    for (const std::string_view value : set_assignment_values(statement, "SQL_MODE", rules)) {
      const std::string upper = upper_ascii(value);
      if (upper.find("NO_BACKSLASH_ESCAPES") != std::string::npos) refuse_mode("NO_BACKSLASH_ESCAPES");
      for (const std::string_view mode : kQuoteChangingModes) {
        if (upper.find(mode) != std::string::npos) refuse_mode("ANSI_QUOTES");
      }
    }
  } else if (dialect == SqlDialect::Postgresql) {
    for (std::string_view value : set_assignment_values(statement, "STANDARD_CONFORMING_STRINGS", rules)) {
      // Blanks and an opening quote are passed over to reach the bare word: ` 'off'` starts at
      // index 2 and gives OFF. The word is compared whole, so `on` passes.
      std::size_t i = 0;
      while (i < value.size() && (is_ascii_space(value[i]) || value[i] == '\v')) ++i;
      while (i < value.size() && (value[i] == '\'' || value[i] == '"')) ++i;
      std::size_t j = i;
      while (j < value.size() && is_alnum(value[j])) ++j;
      const std::string word = upper_ascii(value.substr(i, j - i));
      if (word == "0" || word == "NO" || word == "OFF" || word == "FALSE") {
        refuse_mode("standard_conforming_strings = off");
      }
    }
  } else if (dialect == SqlDialect::Mssql) {
    if (starts_with_phrase(statement, p, "SET QUOTED_IDENTIFIER OFF", rules)) refuse_mode("QUOTED_IDENTIFIER OFF");
  }
}

void check_statement(std::string_view statement, SqlDialect dialect, const SqlDialectRules& rules) {
  const std::size_t p = skip_sql_trivia(statement, 0, rules);
  for (const std::string_view phrase : transaction_control_phrases(dialect)) {
    if (starts_with_phrase(statement, p, phrase, rules)) refuse_control(phrase);
  }
  // Only a SET is searched for assignments; otherwise a comparison such as `WHERE sql_mode =
  // 'ANSI'` in a query would be taken for one.
  if (starts_with_phrase(statement, p, "SET", rules)) check_set_modes(statement, p, dialect, rules);
  // The whole statement is searched, not just its start: a GO line ends nothing for the splitter,
  // so `SELECT 1`, GO and `SELECT 2` on three lines arrive as one statement.
  if (dialect == SqlDialect::Mssql && has_go_separator_line(statement, rules)) refuse_go();
}

}  // namespace

// MySQL runs the body of `/*!NNNNN ... */` (MariaDB also `/*M!NNNNNN ... */`)
// as code. The copy has the opener and its closer blanked, so the body is
// lexed and checked like the bare statement; positions stay the same. One
// forward pass: constructs are skipped whole, never entered twice.
std::string unwrap_executable_comments(std::string_view statement, const SqlDialectRules& rules) {
  std::string out(statement);
  bool inside = false;
  std::size_t pos = 0;
  while (pos < statement.size()) {
    const std::string_view rest = statement.substr(pos);
    const bool opener = rest.starts_with("/*!") || rest.starts_with("/*M!");
    // An opener met while already inside is not unwrapped again; it goes to the token skip below
    // like other text.
    if (!inside && opener) {
      std::size_t body = pos + (rest[2] == 'M' ? 4 : 3);
      while (body < statement.size() && statement[body] >= '0' && statement[body] <= '9') ++body;
      for (std::size_t i = pos; i < body; ++i) out[i] = ' ';
      inside = true;
      pos = body;
      continue;
    }
    if (inside && rest.starts_with("*/")) {
      out[pos] = out[pos + 1] = ' ';
      inside = false;
      pos += 2;
      continue;
    }
    pos = skip_sql_token(statement, pos, rules);
  }
  return out;
}

// The returned views point into `statement`, which must outlive them.
std::vector<std::string_view> set_assignment_values(std::string_view statement, std::string_view variable,
                                                    const SqlDialectRules& rules) {
  std::vector<std::string_view> values;
  std::size_t pos = 0;
  while (pos < statement.size()) {
    const char c = statement[pos];
    const bool word = is_identifier_byte(c);
    if (!word) {
      pos = skip_sql_token(statement, pos, rules);
      continue;
    }
    // The word is read to its end before it is compared, so `old_sql_mode` does not match
    // `sql_mode`.
    std::size_t end = pos;
    while (end < statement.size() && is_identifier_byte(statement[end])) ++end;
    const bool match = equals_ignore_case(statement.substr(pos, end - pos), variable);
    pos = end;
    if (!match) continue;
    std::size_t q = skip_sql_trivia(statement, end, rules);
    if (q < statement.size() && statement[q] == '=') {
      q += 1;
    } else if (q + 1 < statement.size() && statement[q] == ':' && statement[q + 1] == '=') {
      q += 2;
    } else {
      // The name is only mentioned here, not assigned; the scan goes on right after it.
      continue;
    }
    std::size_t v = q;
    // Commas inside parentheses belong to the value, so a function call stays in one piece. A
    // stray `)` leaves the depth at 0, since the unsigned count would wrap. For `sql_mode =
    // 'ANSI', b = 1` the value is ` 'ANSI'`, with its leading blank kept.
    std::size_t depth = 0;
    while (v < statement.size()) {
      const char d = statement[v];
      if (d == ',' && depth == 0) break;
      if (d == '(') ++depth;
      if (d == ')' && depth > 0) --depth;
      v = skip_sql_token(statement, v, rules);
    }
    if (v > statement.size()) v = statement.size();
    values.push_back(statement.substr(q, v - q));
    pos = v;
  }
  return values;
}

bool has_go_separator_line(std::string_view s, const SqlDialectRules& rules) {
  bool line_start = true;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char c = s[pos];
    // Blanks leave `line_start` as it is, so an indented GO still counts.
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
      ++pos;
      continue;
    }
    if (c == '\n') {
      line_start = true;
      ++pos;
      continue;
    }
    const std::size_t end = skip_sql_token(s, pos, rules);
    // A token longer than one byte, such as a string or comment, is passed whole. Line breaks
    // within it do not set `line_start`, so a GO line inside a string literal is not a separator.
    if (end > pos + 1) {
      line_start = false;
      pos = end;
      continue;
    }
    // The byte after GO must not continue an identifier, which rules out GOTO.
    if (line_start && pos + 1 < s.size() && (c == 'G' || c == 'g') && (s[pos + 1] == 'O' || s[pos + 1] == 'o') &&
        (pos + 2 >= s.size() || !is_identifier_byte(s[pos + 2]))) {
      // Steps over an optional count and trailing blanks; then only the line's or text's end will
      // do. `GO 5` with a CRLF ending matches, while `GO x` does not.
      std::size_t i = pos + 2;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
      if (i >= s.size() || s[i] == '\n') return true;
    }
    // Words pass through here byte by byte; clearing the flag at their first letter keeps the end
    // of `CARGO` from matching.
    line_start = false;
    ++pos;
  }
  return false;
}

void sql_import_preflight_statement(std::string_view statement, SqlDialect dialect) {
  const SqlDialectRules& rules = sql_dialect_rules(dialect);
  if (rules.executable_comments && statement.find("/*") != std::string_view::npos) {
    const std::string unwrapped = unwrap_executable_comments(statement, rules);
    check_statement(unwrapped, dialect, rules);
  } else {
    check_statement(statement, dialect, rules);
  }
}

void sql_import_preflight(const std::vector<std::string>& statements, SqlDialect dialect) {
  // The exception from a refused statement ends the loop, so later statements are not examined.
  for (const std::string& statement : statements) sql_import_preflight_statement(statement, dialect);
}

}  // namespace korvanest::sql
