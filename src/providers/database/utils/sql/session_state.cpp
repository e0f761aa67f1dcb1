#include "providers/database/utils/sql/session_state.hpp"

#include <array>
#include <span>

#include "providers/database/utils/sql/sql_lexer.hpp"

namespace korvanest::providers::database::utils::sql {
namespace {

// Statements whose first word alone says they may leave state behind.
constexpr std::array<std::string_view, 29> kSessionStatements = {
    "SET",      "RESET",   "USE",     "DISCARD",   "LOCK",     "UNLOCK",  "PREPARE",  "DEALLOCATE",
    "LISTEN",   "UNLISTEN", "DECLARE", "CALL",     "DO",       "EXECUTE", "EXEC",     "LOAD",
    "BEGIN",    "START",   "COMMIT",  "END",       "ROLLBACK", "ABORT",   "SAVEPOINT", "RELEASE",
    "XA",       "PRAGMA",  "ATTACH",  "DETACH",    "HANDLER",
};

// Functions a plain query may call that change the session: its settings,
// or the locks it holds until it ends.
constexpr std::array<std::string_view, 6> kSessionFunctions = {
    "set_config",           "pg_advisory_lock",            "pg_advisory_lock_shared",
    "pg_try_advisory_lock", "pg_try_advisory_lock_shared", "get_lock",
};

// Words that may stand between CREATE and TEMP[ORARY].
constexpr std::array<std::string_view, 4> kCreatePrefixes = {"OR", "REPLACE", "GLOBAL", "LOCAL"};

bool one_of(std::string_view word, std::span<const std::string_view> list) {
  for (std::string_view k : list) {
    if (equals_ignore_case(word, k)) return true;
  }
  return false;
}

}  // namespace

bool changes_session_state(std::string_view text, ParserDialect dialect) {
  const auto& rules = sql_dialect_rules(dialect);
  SqlLexer lexer(text, rules);
  Token token{};
  bool at_start = true;
  bool after_create = false;  // between a leading CREATE and the kind of object it makes
  std::string_view previous;
  TokenKind previous_kind = TokenKind::Space;
  while (lexer.next(token)) {
    if (token.executable || !token.closed) return true;
    if (token.is_trivia()) continue;
    const std::string_view t = token_text(text, token);
    if (token.kind == TokenKind::Punct && t == ";") {
      at_start = true;
      after_create = false;
      previous = {};
      previous_kind = TokenKind::Punct;
      continue;
    }
    if (at_start) {
      at_start = false;
      if (token.kind == TokenKind::Word) {
        if (one_of(t, kSessionStatements)) return true;
        after_create = equals_ignore_case(t, "CREATE");
      }
    } else if (token.kind == TokenKind::Word) {
      if (after_create) {
        if (equals_ignore_case(t, "TEMP") || equals_ignore_case(t, "TEMPORARY")) return true;
        after_create = one_of(t, kCreatePrefixes);
      }
    } else if (token.kind == TokenKind::Punct && t == "(" && previous_kind == TokenKind::Word &&
               one_of(previous, kSessionFunctions)) {
      return true;
    } else if (token.kind == TokenKind::Parameter && !t.empty() && t[0] == '@' &&
               previous_kind == TokenKind::Word && equals_ignore_case(previous, "INTO")) {
      return true;  // SELECT ... INTO @x
    } else if (token.kind == TokenKind::Punct && t == "=" && previous_kind == TokenKind::Punct && previous == ":") {
      return true;  // @x := ...
    }
    previous = t;
    previous_kind = token.kind;
  }
  return false;
}

}  // namespace korvanest::providers::database::utils::sql
