#include "sql/auto_limit_wrap.hpp"

#include "sql/sql_classifier.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/sql_parser.hpp"

namespace korvanest::sql {
namespace {

bool has_terminator(std::string_view text, ParserDialect dialect) {
  if (text.find(';') == std::string_view::npos) return false;
  SqlLexer lexer(text, sql_dialect_rules(dialect));
  Token token{};
  while (lexer.next(token)) {
    if (token.kind == TokenKind::Punct && text[token.begin] == ';') return true;
  }
  return false;
}

const QueryBody& last_operand(const QueryBody& body) {
  const QueryBody* b = &body;
  while (b->kind == BodyKind::SetOperation && b->right) b = b->right.get();
  return *b;
}

// Whether a top-level LIMIT may simply be appended to the statement.
bool takes_trailing_limit(std::string_view text, ParserDialect dialect) {
  if (dialect != ParserDialect::Mysql && dialect != ParserDialect::Sqlite) return false;
  auto statements = parse_sql(text, dialect);
  if (!statements || statements->size() != 1) return false;
  const ParsedStatement& st = statements->front();
  if (st.type != StatementType::Query || !st.query) return false;
  const ParsedQuery& q = *st.query;
  if (q.has_limit || q.has_fetch || q.has_into || q.locking_clauses > 0 || q.has_unusual_tail ||
      q.contains_modifying) {
    return false;
  }
  if (dialect == ParserDialect::Sqlite) {
    // SQLite takes no LIMIT after VALUES and no parenthesised query at the top.
    if (q.body.kind == BodyKind::Nested || last_operand(q.body).kind != BodyKind::Select) return false;
  }
  return !has_terminator(text, dialect);
}

}  // namespace

std::string StrippedStatement::str() const {
  std::string out;
  out.reserve(size());
  out.append(before).append(after);
  return out;
}

StrippedStatement strip_trailing_semicolon(std::string_view sql, ParserDialect dialect) {
  const StrippedStatement unchanged{sql, {}, false};
  SqlLexer lexer(sql, sql_dialect_rules(dialect));
  Token token{};
  std::size_t semicolon = std::string_view::npos;
  bool only_trivia_after = false;
  while (lexer.next(token)) {
    if (!token.closed) return unchanged;
    if (token.kind == TokenKind::Punct && sql[token.begin] == ';') {
      semicolon = token.begin;
      only_trivia_after = true;
    } else if (!token.is_trivia() || token.executable) {
      only_trivia_after = false;
    }
  }
  if (semicolon == std::string_view::npos || !only_trivia_after) return unchanged;
  return {sql.substr(0, semicolon), sql.substr(semicolon + 1), true};
}

std::string build_paged_query_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset,
                                  ParserDialect dialect) {
  const StrippedStatement stripped = strip_trailing_semicolon(trim_sql(sql), dialect);
  const std::string inner = stripped.str();
  const std::string page = " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
  // The line feeds keep a trailing line comment from swallowing what follows.
  if (takes_trailing_limit(inner, dialect)) return inner + "\n" + page.substr(1);
  std::string out;
  out.reserve(inner.size() + 64);
  out.append("SELECT * FROM (\n").append(inner).append("\n) AS ").append(kPageAlias).append(page);
  return out;
}

}  // namespace korvanest::sql
