/*
 * Turns a query into one page of its rows with OFFSET/FETCH, and decides which statements may be
 * limited automatically. The paging form drives both: it says whether the window can be appended,
 * needs a dummy ORDER BY, must go around a derived table, or cannot be added at all. Text scans
 * for OPTION and FOR clauses run before the parser's result is consulted, so they also decide for
 * text the parser rejects. The functions keep no state between calls.
 */
#include "providers/database/mssql/ms_paging.hpp"

#include <cctype>

#include "sql/auto_limit_wrap.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/sql_lexer.hpp"
#include "sql/sql_parser.hpp"

namespace korvanest::providers::database::mssql {

namespace sql = korvanest::sql;
using domain::ports::AutoLimitDecision;
using domain::ports::ParserDialect;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Skips a quoted run or comment starting at i; returns the index after it,
// or i when none starts there.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
  const char c = s[i];
  if (c == '\'' || c == '"' || c == '[') {
    const char close = c == '[' ? ']' : c;
    std::size_t j = i + 1;
    while (j < s.size()) {
      if (s[j] == close) {
        // A doubled closing character is an escaped one and stays inside the run: 'it''s' is
        // skipped as a whole, from index 0 to 7.
        if (j + 1 < s.size() && s[j + 1] == close) { j += 2; continue; }
        return j + 1;
      }
      ++j;
    }
    return s.size();
  }
  if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    const auto end = s.find('\n', i);
    // Stops on the newline itself, which callers then pass over as white space.
    return end == std::string_view::npos ? s.size() : end;
  }
  if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    const auto end = s.find("*/", i + 2);
    return end == std::string_view::npos ? s.size() : end + 2;
  }
  return i;
}

bool only_trivia_after(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    if (is_space(s[i])) { ++i; continue; }
    const std::size_t j = skip_quoted(s, i);
    // skip_quoted also jumps over strings and quoted names, but those are real content, so only
    // comments may pass.
    if (j == i || s[i] == '\'' || s[i] == '"' || s[i] == '[') return false;
    i = j;
  }
  return true;
}

// OPTION must close a T-SQL statement, so nothing can be appended after it, nor can it sit in a
// derived table. The scan keeps the last OPTION outside parentheses and quotes, then requires a
// parenthesised list with only blanks or comments behind it. In "SELECT 1 OPTION (MAXDOP 1)" the
// word is found at 9, the list runs from 16 to 25, and nothing follows: true.
bool ends_with_option_clause(std::string_view text) {
  std::size_t last = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t j = skip_quoted(text, i);
    if (j != i) { i = j; continue; }
    const char c = text[i];
    if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0 && (c == 'o' || c == 'O') && i + 6 <= text.size() && (i == 0 || !is_word(text[i - 1])) &&
             (i + 6 == text.size() || !is_word(text[i + 6]))) {
      std::string word(text.substr(i, 6));
      for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (word == "OPTION") last = i;
    }
    ++i;
  }
  if (last == std::string_view::npos) return false;
  std::size_t i = last + 6;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size() && text[i] == '(') {
    int d = 0;
    while (i < text.size()) {
      const std::size_t j = skip_quoted(text, i);
      if (j != i) { i = j; continue; }
      if (text[i] == '(') ++d;
      else if (text[i] == ')' && --d == 0) break;
      ++i;
    }
    if (i >= text.size()) return true;  // never closed
    return only_trivia_after(text, i + 1);
  }
  return false;
}

// FOR XML / FOR JSON / FOR BROWSE outside parentheses: the result is one
// document (or a cursor mode) that a server refuses inside a derived table,
// so such a query is never wrapped or windowed.
bool has_top_level_for_clause(std::string_view text) {
  const auto tokens = sql::tokenize(text, sql::sql_dialect_rules(ParserDialect::Mssql), false);
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto t = sql::token_text(text, tokens[i]);
    if (tokens[i].kind == sql::TokenKind::Punct) {
      if (t == "(") ++depth;
      else if (t == ")") --depth;
      continue;
    }
    if (depth != 0 || tokens[i].kind != sql::TokenKind::Word || !sql::equals_ignore_case(t, "FOR")) continue;
    // FOR alone is not enough; the next token has to name one of the three modes.
    if (i + 1 < tokens.size() && tokens[i + 1].kind == sql::TokenKind::Word) {
      const auto next = sql::token_text(text, tokens[i + 1]);
      if (sql::equals_ignore_case(next, "XML") || sql::equals_ignore_case(next, "JSON") ||
          sql::equals_ignore_case(next, "BROWSE")) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Returns 0 to append the window to the query's own ORDER BY, 1 to append it with a dummy ORDER
// BY, 2 to leave the text alone, 3 to wrap it. Text that does not parse as exactly one query also
// gets 3.
int mssql_paging_form(std::string_view input) {
  std::string_view text = trim(input);
  const auto stripped = sql::strip_trailing_semicolon(text, ParserDialect::Mssql);
  const std::string prepared(trim(stripped.str()));
  if (ends_with_option_clause(prepared) || has_top_level_for_clause(prepared)) return 2;
  const auto parsed = sql::parse_sql(input, ParserDialect::Mssql);
  if (!parsed || parsed->size() != 1 || (*parsed)[0].type != sql::StatementType::Query || !(*parsed)[0].query) return 3;
  const auto& q = *(*parsed)[0].query;
  const bool order = q.has_order_by;
  const bool top = q.body.kind == sql::BodyKind::Select && q.body.has_top;
  const bool cte = !q.with.empty();
  // TOP and OFFSET cannot share one query level, so an ordered query with TOP is not extended
  // directly.
  if (order && !top && !q.has_offset && !q.has_fetch) return 0;
  // A WITH clause is not allowed inside a derived table, so such queries never reach the wrapping
  // form; with TOP they stay unchanged.
  if (!cte) return 3;
  return top ? 2 : 1;
}

std::string build_mssql_paged_sql(std::string_view sql_text, std::uint64_t limit, std::uint64_t offset) {
  const auto stripped = sql::strip_trailing_semicolon(trim(sql_text), ParserDialect::Mssql);
  const std::string prepared(trim(stripped.str()));
  // Limit 50 and offset 100 give "OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY".
  const std::string window =
      "OFFSET " + std::to_string(offset) + " ROWS FETCH NEXT " + std::to_string(limit) + " ROWS ONLY";
  switch (mssql_paging_form(prepared)) {
    case 0: return prepared + "\n" + window;
    // OFFSET is only legal after ORDER BY; (SELECT NULL) satisfies the syntax without imposing an
    // order.
    case 1: return prepared + "\nORDER BY (SELECT NULL) " + window;
    case 2: return prepared;
    // The newlines matter: without the one after the query, a trailing -- comment would swallow
    // the closing parenthesis.
    default: return "SELECT * FROM (\n" + prepared + "\n) AS __korvanest_page ORDER BY (SELECT NULL) " + window;
  }
}

bool mssql_has_limit_clause(std::string_view text) {
  const auto parsed = sql::parse_sql(trim(text), ParserDialect::Mssql);
  if (!parsed || parsed->size() != 1 || (*parsed)[0].type != sql::StatementType::Query || !(*parsed)[0].query) return false;
  const auto& q = *(*parsed)[0].query;
  // OFFSET alone does not count, since it skips rows without capping their number.
  return q.has_limit || q.has_fetch || (q.body.kind == sql::BodyKind::Select && q.body.has_top);
}

// A cheap prefix test without parsing, case-insensitive; text shorter than the keywords yields
// false.
bool mssql_should_auto_limit(std::string_view text) {
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  text = trim(text);
  std::string up(text.substr(0, 6));
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up.rfind("SELECT", 0) == 0) return true;
  return up.size() >= 5 && up.compare(0, 5, "WITH ") == 0;
}

AutoLimitDecision mssql_classify_for_auto_limit(std::string_view text) {
  const auto d = sql::classify_sql_for_auto_limit(text, ParserDialect::Mssql);
  if (d != AutoLimitDecision::MayLimit) return d;
  // Form 2 comes back from build_mssql_paged_sql unchanged, so a limit would have no effect; a
  // SELECT ending in FOR JSON PATH is therefore reported as NotAQuery.
  return mssql_paging_form(trim(text)) == 2 ? AutoLimitDecision::NotAQuery : AutoLimitDecision::MayLimit;
}

}  // namespace korvanest::providers::database::mssql
