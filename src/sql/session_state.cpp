#include "sql/session_state.hpp"

#include <array>
#include <string>
#include <span>
#include <vector>

#include "sql/sql_lexer.hpp"

namespace korvanest::sql {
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

// A name as written ("set_config", `get_lock`, [x]) without its quotes and
// with doubled quotes undone.
std::string unquoted_name(std::string_view quoted) {
  std::string out;
  if (quoted.size() < 2) return out;
  const char close = quoted.front() == '[' ? ']' : quoted.front();
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
  }
  return out;
}

// A word or quoted name, as the name it stands for.
bool names_session_function(std::string_view token, TokenKind kind) {
  if (kind == TokenKind::Word) return one_of(token, kSessionFunctions);
  if (kind == TokenKind::QuotedIdentifier) return one_of(unquoted_name(token), kSessionFunctions);
  return false;
}

// The settings that hold a session or transaction read-only.
constexpr std::array<std::string_view, 3> kReadOnlySettings = {"transaction_read_only", "tx_read_only",
                                                               "default_transaction_read_only"};

// Values that keep a read-only setting on; anything else (OFF, 0, DEFAULT,
// an expression) is taken for switching it off.
constexpr std::array<std::string_view, 4> kTrueValues = {"1", "ON", "TRUE", "YES"};

// A setting's name without its @@ and scope prefix: @@session.tx_read_only
// comes as "@@session", ".", "tx_read_only".
std::string_view setting_name(std::string_view t) {
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  return t;
}

bool keeps_read_only(std::string_view value, TokenKind kind) {
  if (kind == TokenKind::String && value.size() >= 2) value = value.substr(1, value.size() - 2);
  else if (kind != TokenKind::Word && kind != TokenKind::Number) return false;
  return one_of(value, kTrueValues);
}

// One statement's significant tokens, read from its first word.
bool statement_lifts_read_only(std::string_view text, const std::vector<Token>& tokens) {
  if (tokens.empty() || tokens.front().kind != TokenKind::Word) return false;
  const std::string_view first = token_text(text, tokens.front());
  const bool opening = equals_ignore_case(first, "BEGIN") || equals_ignore_case(first, "START");
  const bool set = equals_ignore_case(first, "SET");
  if (equals_ignore_case(first, "RESET") || equals_ignore_case(first, "DISCARD")) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const std::string_view t = token_text(text, tokens[i]);
      if (tokens[i].kind == TokenKind::Word && (equals_ignore_case(t, "ALL") || one_of(t, kReadOnlySettings))) {
        return true;
      }
    }
    return false;
  }
  if (!opening && !set) return false;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    const std::string_view t = token_text(text, token);
    if (token.kind == TokenKind::Word && equals_ignore_case(t, "READ") && i + 1 < tokens.size() &&
        tokens[i + 1].kind == TokenKind::Word && equals_ignore_case(token_text(text, tokens[i + 1]), "WRITE")) {
      return true;
    }
    if (!set || (token.kind != TokenKind::Word && token.kind != TokenKind::Parameter)) continue;
    if (!one_of(setting_name(t), kReadOnlySettings)) continue;
    // The assignment: = or := or TO, then the value.
    std::size_t v = i + 1;
    if (v < tokens.size() && token_text(text, tokens[v]) == ":") ++v;
    if (v >= tokens.size()) return true;
    const std::string_view op = token_text(text, tokens[v]);
    if (op != "=" && !(tokens[v].kind == TokenKind::Word && equals_ignore_case(op, "TO"))) continue;
    ++v;
    if (v >= tokens.size() || !keeps_read_only(token_text(text, tokens[v]), tokens[v].kind)) return true;
    // A value that goes on (an expression) cannot be told.
    if (v + 1 < tokens.size() && token_text(text, tokens[v + 1]) != ",") return true;
  }
  return false;
}

}  // namespace

bool lifts_read_only(std::string_view text, ParserDialect dialect) {
  const auto& rules = sql_dialect_rules(dialect);
  SqlLexer lexer(text, rules);
  Token token{};
  std::vector<Token> statement;
  while (lexer.next(token)) {
    if (token.executable || !token.closed) return true;
    if (token.is_trivia()) continue;
    if (token.kind == TokenKind::Punct && token_text(text, token) == ";") {
      if (statement_lifts_read_only(text, statement)) return true;
      statement.clear();
      continue;
    }
    statement.push_back(token);
  }
  return statement_lifts_read_only(text, statement);
}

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
    } else if (token.kind == TokenKind::Punct && t == "(" && names_session_function(previous, previous_kind)) {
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

}  // namespace korvanest::sql
