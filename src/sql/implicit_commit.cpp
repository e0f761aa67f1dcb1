#include "sql/implicit_commit.hpp"

#include <array>
#include <string>

#include "sql/script_preflight.hpp"
#include "sql/sql_lexer.hpp"

namespace korvanest::sql {
namespace {

// First words of the statements that commit implicitly, whatever follows.
constexpr std::array<std::string_view, 14> kCommittingWords = {
    "ALTER",    "RENAME", "TRUNCATE", "GRANT", "REVOKE",  "LOCK",      "UNLOCK",
    "OPTIMIZE", "REPAIR", "FLUSH",    "RESET", "INSTALL", "UNINSTALL", "CACHE",
};

}  // namespace

bool causes_implicit_commit(std::string_view statement, SqlDialect dialect) {
  if (dialect != SqlDialect::Mysql) return false;
  const SqlDialectRules& rules = sql_dialect_rules(dialect);
  std::string unwrapped;
  if (statement.find("/*") != std::string_view::npos) {
    unwrapped = unwrap_executable_comments(statement, rules);
    statement = unwrapped;
  }
  // The first four words: enough for CREATE OR REPLACE TEMPORARY TABLE.
  std::array<std::string_view, 4> words{};
  std::size_t n = 0;
  SqlLexer lexer(statement, rules);
  Token token{};
  while (n < words.size() && lexer.next(token)) {
    if (token.is_trivia()) continue;
    if (token.kind != TokenKind::Word) break;
    words[n++] = token_text(statement, token);
  }
  if (n == 0) return false;
  const auto is = [&](std::size_t i, std::string_view word) { return i < n && equals_ignore_case(words[i], word); };
  if (is(0, "CREATE") || is(0, "DROP")) {
    // Temporary tables live in the session alone: no commit.
    const std::size_t kind = is(1, "OR") && is(2, "REPLACE") ? 3 : 1;
    return !is(kind, "TEMPORARY");
  }
  for (std::string_view word : kCommittingWords) {
    if (is(0, word)) return true;
  }
  // MariaDB's ANALYZE of a statement runs that statement; ANALYZE TABLE commits.
  if (is(0, "ANALYZE")) return is(1, "TABLE") || is(1, "TABLES") || is(1, "NO_WRITE_TO_BINLOG") || is(1, "LOCAL");
  if (is(0, "CHECK")) return is(1, "TABLE");
  if (is(0, "LOAD")) return is(1, "INDEX");
  if (is(0, "SET")) return is(1, "PASSWORD");
  return false;
}

}  // namespace korvanest::sql
