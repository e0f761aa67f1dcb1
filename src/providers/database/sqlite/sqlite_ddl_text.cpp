/*
 * Reads CHECK clauses, partial-index conditions and trigger headers out of SQL text by matching
 * short token patterns, not by parsing the whole grammar. The three readers first drop blanks and
 * comments from the lexer's tokens, so words that belong together sit at neighbouring indices.
 * Tokens carry offsets, and expressions are cut from the original text with their inner spacing
 * and comments intact. A text without the expected shape gives an empty, absent or UNKNOWN result.
 */
#include "providers/database/sqlite/sqlite_ddl_text.hpp"

#include "sql/sql_lexer.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

namespace sql = korvanest::sql;

// The tokens that carry meaning: no blanks, no comments.
std::vector<sql::Token> significant_tokens(std::string_view text) {
  std::vector<sql::Token> out;
  for (const auto& t : sql::tokenize(text, sql::sql_dialect_rules(sql::SqlDialect::Sqlite), false)) {
    if (!t.is_trivia()) out.push_back(t);
  }
  return out;
}

bool is_word(std::string_view text, const sql::Token& t, std::string_view word) {
  return t.kind == sql::TokenKind::Word && sql::equals_ignore_case(sql::token_text(text, t), word);
}

bool is_punct(std::string_view text, const sql::Token& t, char c) {
  return t.kind == sql::TokenKind::Punct && text[t.begin] == c;
}

// String tokens count as names because SQLite accepts a single-quoted text where an identifier is
// expected.
bool is_name(const sql::Token& t) {
  return t.kind == sql::TokenKind::Word || t.kind == sql::TokenKind::QuotedIdentifier ||
         t.kind == sql::TokenKind::String;
}

std::string trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Index of the ")" that closes the "(" at `open`, or npos.
std::size_t closing_paren(std::string_view text, const std::vector<sql::Token>& tokens, std::size_t open) {
  // The bracket at open itself raises the depth to 1, so zero is reached only at its partner: the
  // brackets of "((a) > 0)" give 1, 2, 1, 0.
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    if (is_punct(text, tokens[i], '(')) ++depth;
    if (is_punct(text, tokens[i], ')') && --depth == 0) return i;
  }
  return std::string::npos;
}

}  // namespace

std::string unquote_name(std::string_view token) {
  if (token.size() < 2) return std::string(token);
  const char open = token.front();
  char close = open;
  if (open == '[') close = ']';
  else if (open != '"' && open != '`' && open != '\'') return std::string(token);
  if (token.back() != close) return std::string(token);
  const std::string_view inner = token.substr(1, token.size() - 2);
  // Square brackets have no escape for a closing bracket, so nothing is collapsed here.
  if (open == '[') return std::string(inner);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Skips the second quote of a doubled pair: the token "a""b" becomes a"b.
    if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
  }
  return out;
}

std::vector<domain::CheckConstraint> parse_check_constraints(std::string_view text) {
  const auto tokens = significant_tokens(text);
  std::vector<domain::CheckConstraint> out;
  int unnamed = 0;
  // Written as i + 1 < size so that an empty token list does not underflow, and tokens[i + 1] is
  // always there to read.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!is_word(text, tokens[i], "CHECK") || !is_punct(text, tokens[i + 1], '(')) continue;
    const std::size_t close = closing_paren(text, tokens, i + 1);
    if (close == std::string::npos) continue;
    domain::CheckConstraint check;
    // Cuts from the end of "(" to the start of ")": "CHECK ( a > 0 )" gives "a > 0".
    check.expression = trimmed(text.substr(tokens[i + 1].end, tokens[close].begin - tokens[i + 1].end));
    // In "CONSTRAINT pos CHECK (a > 0)" the name sits one token before CHECK and the keyword two
    // before; i >= 2 keeps both reads inside the list.
    if (i >= 2 && is_word(text, tokens[i - 2], "CONSTRAINT") && is_name(tokens[i - 1])) {
      check.name = unquote_name(sql::token_text(text, tokens[i - 1]));
    } else {
      check.name = "check_" + std::to_string(++unnamed);
    }
    out.push_back(std::move(check));
  }
  return out;
}

std::optional<std::string> partial_index_condition(std::string_view text) {
  const auto tokens = significant_tokens(text);
  int depth = 0;
  // Only a WHERE outside all brackets counts, and everything after it belongs to the condition:
  // "ON t(a) WHERE b IN (1, 2)" gives "b IN (1, 2)".
  for (const auto& t : tokens) {
    if (is_punct(text, t, '(')) ++depth;
    else if (is_punct(text, t, ')')) --depth;
    else if (depth == 0 && is_word(text, t, "WHERE")) return trimmed(text.substr(t.end));
  }
  return std::nullopt;
}

TriggerKind classify_trigger(std::string_view text) {
  // Both fields change together, and only once the event is recognised, so each early return below
  // leaves UNKNOWN for both.
  TriggerKind kind{"UNKNOWN", "UNKNOWN"};
  const auto tokens = significant_tokens(text);
  std::size_t i = 0;
  while (i < tokens.size() && !is_word(text, tokens[i], "TRIGGER")) ++i;
  // The scan above steps over words between CREATE and TRIGGER, such as TEMP; CREATE itself must
  // still be the first token.
  if (i == tokens.size() || !is_word(text, tokens.front(), "CREATE")) return kind;
  ++i;
  if (i + 2 < tokens.size() && is_word(text, tokens[i], "IF") && is_word(text, tokens[i + 1], "NOT") &&
      is_word(text, tokens[i + 2], "EXISTS")) {
    i += 3;
  }
  // [schema .] name
  if (i >= tokens.size() || !is_name(tokens[i])) return kind;
  ++i;
  // After a first name, a dot and a second name mean the first was the schema: "main.tr" moves two
  // tokens further, to the one after tr.
  if (i + 1 < tokens.size() && is_punct(text, tokens[i], '.') && is_name(tokens[i + 1])) i += 2;
  if (i >= tokens.size()) return kind;

  std::string timing = "BEFORE";
  if (is_word(text, tokens[i], "BEFORE") || is_word(text, tokens[i], "AFTER")) {
    timing = is_word(text, tokens[i], "BEFORE") ? "BEFORE" : "AFTER";
    ++i;
  } else if (i + 1 < tokens.size() && is_word(text, tokens[i], "INSTEAD") && is_word(text, tokens[i + 1], "OF")) {
    timing = "INSTEAD OF";
    i += 2;
  }
  if (i >= tokens.size()) return kind;
  for (std::string_view event : {"INSERT", "UPDATE", "DELETE"}) {
    // The event must be the very next token after the timing. "UPDATE OF price" matches as UPDATE,
    // since the column list behind it is not looked at.
    if (is_word(text, tokens[i], event)) {
      kind.timing = timing;
      kind.event = std::string(event);
      break;
    }
  }
  return kind;
}

}  // namespace korvanest::providers::database::sqlite
