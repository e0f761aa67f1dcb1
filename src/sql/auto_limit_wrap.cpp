/*
 * Turns a user's query into one that returns a single page of rows, and translates server errors
 * about that text back to what the user wrote. build_paged_query trims the text, drops its final
 * semicolon, then either appends a LIMIT or wraps the statement as a derived table. The offsets it
 * records on the way are what user_position and the two message functions rely on. PagedQuery
 * keeps a view of the caller's text, which must therefore outlive it.
 */
#include "sql/auto_limit_wrap.hpp"

#include <algorithm>

#include "sql/sql_classifier.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/sql_parser.hpp"

namespace korvanest::sql {
namespace {

// Stripping takes one semicolon, so "SELECT 1;;" still holds another, and a LIMIT put after that
// would stand outside the statement. The lexer tells such a semicolon from one inside a string or
// comment.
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
  // A query with its own LIMIT 5 is wrapped instead, so its limit still holds and the page is
  // taken from those rows.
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
  // Set by each semicolon and reset by any later code: "SELECT 1; -- x" loses its semicolon,
  // "SELECT 1; SELECT 2" stays whole.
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
  return build_paged_query(sql, limit, offset, dialect).text;
}

PagedQuery build_paged_query(std::string_view sql, std::uint64_t limit, std::uint64_t offset, ParserDialect dialect) {
  const std::string_view trimmed = trim_sql(sql);
  const StrippedStatement stripped = strip_trailing_semicolon(trimmed, dialect);
  const std::string inner = stripped.str();
  const std::string page = " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
  PagedQuery out;
  out.user = sql;
  // The subtraction needs trim_sql to return a view into sql itself, not into a copy.
  out.lead = static_cast<std::size_t>(trimmed.data() - sql.data());
  out.inner_size = inner.size();
  if (stripped.removed) out.cut = stripped.before.size();
  // The line feeds keep a trailing line comment from swallowing what follows.
  if (takes_trailing_limit(inner, dialect)) {
    // inner_begin stays 0 here, as the statement opens the text. The line feed replaces the
    // leading blank of page.
    out.text = inner + "\n" + page.substr(1);
    return out;
  }
  static constexpr std::string_view head = "SELECT * FROM (\n";
  out.inner_begin = head.size();
  out.text.reserve(inner.size() + 64);
  out.text.append(head).append(inner).append("\n) AS ").append(kPageAlias).append(page);
  return out;
}

// For "  SELECT 1; -- x" wrapped, lead is 2, cut is 8 and inner_begin is 16. Byte 25 is inner byte
// 9, which lies past the cut, so it moves to 10 to count the removed semicolon, and lead makes it
// 12, the first dash in the user's text.
std::size_t PagedQuery::user_position(std::size_t paged) const {
  if (paged < inner_begin) return lead;
  if (in_tail(paged)) return lead + inner_size + (cut != std::string::npos ? 1 : 0);
  std::size_t at = paged - inner_begin;
  if (cut != std::string::npos && at >= cut) ++at;
  return lead + at;
}

namespace {

// Lines count from 1. A line past the last one gives npos, which makes the caller keep the
// server's message.
std::size_t line_start(std::string_view text, std::size_t line) {
  std::size_t at = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) return std::string_view::npos;
    at = lf + 1;
  }
  return at;
}

std::size_t line_of(std::string_view text, std::size_t at) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + std::min(at, text.size()), '\n'));
}

}  // namespace

std::string mysql_message_in_user_text(std::string_view message, const PagedQuery& paged) {
  static constexpr std::string_view near = " near '";
  static constexpr std::string_view at_line = "' at line ";
  const std::size_t open = message.find(near);
  // Searched from the end, because the quoted SQL may itself contain this phrase.
  const std::size_t close = message.rfind(at_line);
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + near.size()) {
    return std::string(message);
  }
  const std::string_view digits = message.substr(close + at_line.size());
  std::size_t line = 0;
  // Nine digits at most keep the number from overflowing.
  if (digits.empty() || digits.size() > 9) return std::string(message);
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::string(message);
    line = line * 10 + static_cast<std::size_t>(c - '0');
  }
  std::string_view quoted = message.substr(open + near.size(), close - open - near.size());
  // MariaDB cuts a long quote and marks the cut.
  const bool cut_short = quoted.ends_with("...");
  if (cut_short) quoted.remove_suffix(3);

  const std::string_view text = paged.text;
  std::size_t from = line_start(text, line);
  if (from == std::string_view::npos) return std::string(message);
  // An empty quote means the end of the text, whereas find would match it at once at the start of
  // the line.
  const std::size_t found = quoted.empty() ? text.size() : text.find(quoted, from);
  if (found == std::string_view::npos) return std::string(message);

  const std::string_view user = paged.user;
  const std::size_t at = paged.user_position(found);
  std::string said;
  if (!paged.in_tail(found)) {
    // The quote as far as it is the user's own text.
    const std::size_t own = std::min(quoted.size(), paged.inner_begin + paged.inner_size - found);
    said = std::string(user.substr(at, own));
    if (cut_short && own == quoted.size()) said += "...";
  }
  std::string out(message.substr(0, open + near.size()));
  out += said;
  out += at_line;
  // Counted afresh in the user's text, because the wrapper's first line and any trimmed line feeds
  // shift the server's number.
  out += std::to_string(line_of(user, at));
  return out;
}

std::string postgres_message_in_user_text(std::string_view message, std::size_t position, const PagedQuery& paged) {
  static constexpr std::string_view at_token = "syntax error at or near ";
  if (position == 0 || !message.starts_with(at_token)) return std::string(message);
  // The position counts characters: find the byte it starts at.
  std::size_t chars = 0;
  std::size_t byte = 0;
  const std::string_view text = paged.text;
  // Position 1 is byte 0. UTF-8 continuation bytes belong to the character before them, so after
  // "a" and a two-byte letter, position 3 is byte 3.
  while (byte < text.size() && chars + 1 < position) {
    ++byte;
    while (byte < text.size() && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80) ++byte;
    ++chars;
  }
  if (!paged.in_tail(byte)) return std::string(message);
  std::string out = "syntax error at end of input";
  // What follows the first line (DETAIL, HINT) stays.
  if (const std::size_t lf = message.find('\n'); lf != std::string_view::npos) out += message.substr(lf);
  return out;
}

}  // namespace korvanest::sql
