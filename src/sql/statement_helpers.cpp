#include "sql/statement_helpers.hpp"

#include <vector>

#include "sql/sql_lexer.hpp"

namespace korvanest::sql {

std::string write_failure_prefix(std::string_view sql, SqlDialect dialect) {
  SqlLexer lexer(sql, sql_dialect_rules(dialect));
  Token token{};
  while (lexer.next(token)) {
    if (token.is_trivia()) continue;
    const std::string_view word = token.kind == TokenKind::Word ? token_text(sql, token) : std::string_view();
    if (equals_ignore_case(word, "INSERT") || equals_ignore_case(word, "REPLACE") || equals_ignore_case(word, "UPSERT")) {
      return "Insert execution failed: ";
    }
    if (equals_ignore_case(word, "DELETE")) return "Delete execution failed: ";
    if (equals_ignore_case(word, "UPDATE")) return "Update execution failed: ";
    break;
  }
  return "Statement execution failed: ";
}

std::string strip_explain_keyword(std::string_view sql) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!sql.empty() && is_space(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && is_space(sql.back())) sql.remove_suffix(1);
  std::size_t word = 0;
  while (word < sql.size() && !is_space(sql[word])) ++word;
  if (word == 7 && equals_ignore_case(sql.substr(0, 7), "explain")) {
    sql.remove_prefix(7);
    while (!sql.empty() && is_space(sql.front())) sql.remove_prefix(1);
  }
  return std::string(sql);
}

namespace {

// A quoted name without its quotes; the quote character doubled inside
// stands for itself.
std::string unquote_statement_name(std::string_view t) {
  std::string out;
  if (t.size() < 2) return out;
  const char q = t.front();
  for (std::size_t k = 1; k + 1 < t.size(); ++k) {
    out += t[k];
    if (t[k] == q) ++k;
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> extract_single_table_ref(std::string_view text,
                                                                            ParserDialect dialect) {
  const auto& rules = sql_dialect_rules(dialect);
  auto tokens = tokenize(text, rules, false);
  auto word = [&](std::size_t i) { return token_text(text, tokens[i]); };
  auto is_word = [&](std::size_t i, std::string_view w) {
    return i < tokens.size() && tokens[i].kind == TokenKind::Word && equals_ignore_case(word(i), w);
  };
  auto is_punct = [&](std::size_t i, char c) {
    return i < tokens.size() && tokens[i].kind == TokenKind::Punct && word(i) == std::string_view(&c, 1);
  };
  auto name_at = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= tokens.size()) return std::nullopt;
    if (tokens[i].kind == TokenKind::Word) return std::string(word(i));
    if (tokens[i].kind == TokenKind::QuotedIdentifier && tokens[i].closed) return unquote_statement_name(word(i));
    return std::nullopt;
  };
  if (tokens.empty() || !is_word(0, "select")) return std::nullopt;
  // FROM at depth 0, with no set operation, join or second table anywhere at depth 0.
  int depth = 0;
  std::optional<std::size_t> from;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (is_punct(i, '(')) ++depth;
    else if (is_punct(i, ')')) --depth;
    if (depth != 0) continue;
    for (std::string_view bad : {"union", "intersect", "except", "join", "into", "with"}) {
      if (is_word(i, bad)) return std::nullopt;
    }
    if (!from && is_word(i, "from")) from = i;
  }
  if (!from) return std::nullopt;
  std::size_t i = *from + 1;
  auto first = name_at(i);
  if (!first) return std::nullopt;
  std::string schema;
  std::string table = *first;
  ++i;
  if (is_punct(i, '.')) {
    auto second = name_at(i + 1);
    if (!second) return std::nullopt;
    schema = table;
    table = *second;
    i += 2;
  }
  // An optional alias, then the end or a clause that keeps one table.
  if (is_word(i, "as")) ++i;
  static constexpr std::string_view kClauses[] = {"where", "order", "limit", "offset", "fetch", "group", "having", "for"};
  auto ends_here = [&](std::size_t k) {
    if (k >= tokens.size() || is_punct(k, ';')) return true;
    for (auto c : kClauses) {
      if (is_word(k, c)) return true;
    }
    return false;
  };
  if (!ends_here(i)) {
    if (!name_at(i)) return std::nullopt;
    ++i;
    if (!ends_here(i)) return std::nullopt;
  }
  // A second statement after the ";" is not a plain query.
  if (i < tokens.size() && is_punct(i, ';')) {
    for (std::size_t k = i + 1; k < tokens.size(); ++k) {
      if (!is_punct(k, ';')) return std::nullopt;
    }
  }
  return std::make_pair(schema, table);
}

std::string json_value_to_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace korvanest::sql
