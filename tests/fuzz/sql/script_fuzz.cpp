// The script splitter and the import preflight on arbitrary bytes: no crash,
// no hang, and the statements are in-order, non-overlapping slices of the
// input with only `;`, blanks and comments between them (at least one `;`).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sql/script_preflight.hpp"
#include "sql/script_splitter.hpp"
#include "support/app_error.hpp"

using namespace korvanest::sql;

namespace {

[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Whether [from, to) is made only of blanks, comments and `;`, and how many
// `;` it holds.
bool only_separators(std::string_view text, std::size_t from, std::size_t to, const SqlDialectRules& rules,
                     std::size_t& semicolons) {
  const std::string_view gap = text.substr(from, to - from);
  std::size_t pos = 0;
  semicolons = 0;
  while (pos < gap.size()) {
    pos = skip_sql_trivia(gap, pos, rules);
    if (pos >= gap.size()) break;
    if (gap[pos] != ';') return false;
    ++semicolons;
    ++pos;
  }
  return true;
}

// A statement holds something besides blanks and comments (an executable
// comment counts as code). It is lexed with the `;` that ended it, since the
// byte after "--" decides whether MySQL reads a comment.
bool has_content(std::string_view statement, const SqlDialectRules& rules) {
  const std::string ended = std::string(statement) + ";";
  for (const Token& t : tokenize(ended, rules, true)) {
    if (t.begin >= statement.size()) break;
    if (!t.is_trivia() || t.executable) return true;
  }
  return false;
}

void check_split(std::string_view text, SqlDialect dialect) {
  const SqlDialectRules& rules = sql_dialect_rules(dialect);
  std::vector<StatementSlice> slices;
  try {
    slices = split_sql_statement_slices(text, dialect);
  } catch (const korvanest::AppError& e) {
    if (!e.has_code(korvanest::ErrorCode::IMPORT_003)) fault("a refusal with another code", text);
    return;
  }
  std::size_t at = 0;
  std::size_t semicolons = 0;
  std::vector<std::string> statements;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const StatementSlice& s = slices[i];
    if (s.begin < at || s.end < s.begin || s.end > text.size()) fault("slices overlap or leave the text", text);
    if (!only_separators(text, at, s.begin, rules, semicolons)) fault("a gap holds statement text", text);
    if (i > 0 && semicolons == 0) fault("two statements without a ';' between them", text);
    if (s.end < text.size() && text[s.end] != ';') fault("a statement not ended by ';'", text);
    const std::string_view statement = text.substr(s.begin, s.end - s.begin);
    if (!has_content(statement, rules)) fault("a statement without content", text);
    statements.emplace_back(statement);
    at = s.end;
  }
  if (!only_separators(text, at, text.size(), rules, semicolons)) fault("the tail holds statement text", text);
  try {
    sql_import_preflight(statements, dialect);
  } catch (const korvanest::AppError& e) {
    if (!e.has_code(korvanest::ErrorCode::IMPORT_003)) fault("a preflight refusal with another code", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr SqlDialect kDialects[] = {SqlDialect::Mysql, SqlDialect::Postgresql, SqlDialect::Sqlite,
                                             SqlDialect::Mssql, SqlDialect::Generic};
  const SqlDialect dialect = kDialects[data[0] % 5];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  check_split(text, dialect);
  return 0;
}
