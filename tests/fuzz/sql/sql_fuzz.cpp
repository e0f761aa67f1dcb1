// The SQL lexer, structural parser, classifier and paging wrapper on
// arbitrary text: no crash, no hang, and the invariants below hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sql/auto_limit_wrap.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/sql_lexer.hpp"

using namespace korvanest::sql;

namespace {

// Reports a broken invariant by aborting, which libFuzzer counts as a crash and so keeps the input
// that led to it.
[[noreturn]] void fault(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// With trivia included, the tokens must tile the text: each is non-empty and begins where the last
// one ended. For "a b" that means [0,1), [1,2), [2,3).
void check_lexer(std::string_view text, const SqlDialectRules& rules) {
  std::size_t at = 0;
  for (const Token& t : tokenize(text, rules, true)) {
    if (t.begin != at || t.end <= t.begin || t.end > text.size()) fault("tokens do not tile the text", text);
    at = t.end;
  }
  // Catches a lexer that gives up early. Empty text passes, as no tokens leave `at` at 0.
  if (at != text.size()) fault("tokens stop before the end", text);
  // Scanning from every position is quadratic; the first bytes are enough.
  for (std::size_t pos = 0; pos < text.size() && pos < 256; ++pos) {
    // Here `pos` may fall inside a token, yet the skip must still move by at least one byte, or a
    // loop built on it would never end. The trivia skip below may stay where it is, since there
    // may be nothing to skip.
    const std::size_t next = skip_sql_token(text, pos, rules);
    if (next <= pos || next > text.size()) fault("skip_sql_token does not advance within the text", text);
    const std::size_t trivia = skip_sql_trivia(text, pos, rules);
    if (trivia < pos || trivia > text.size()) fault("skip_sql_trivia leaves the text", text);
  }
}

// The result is two views around the removed `;`. If one was removed from "a; ", `before` must be
// "a" and `after` " ", two bytes out of three.
void check_strip(std::string_view text, ParserDialect dialect) {
  const StrippedStatement s = strip_trailing_semicolon(text, dialect);
  if (!s.removed) {
    if (s.before != text || !s.after.empty()) fault("unchanged text was altered", text);
    return;
  }
  if (s.size() + 1 != text.size() || text.substr(0, s.before.size()) != s.before ||
      text[s.before.size()] != ';' || text.substr(s.before.size() + 1) != s.after) {
    fault("more than the final ';' was removed", text);
  }
}

// Cross-checks functions that answer related questions about one statement. The last link runs one
// way only: a query must be classified Read, but a Read statement need not be a query.
void check_classifier(std::string_view text, ParserDialect dialect) {
  const Classification c = classify_sql_statement(text, dialect);
  if (!(c == classify_sql_statement(text, dialect))) fault("classification is not deterministic", text);
  const AutoLimitDecision d = classify_sql_for_auto_limit(text, dialect);
  const bool limited = has_query_limit(text, dialect);
  const bool query = is_query_statement(text, dialect);
  if ((d == AutoLimitDecision::AlreadyLimited) != limited) fault("decision 2 without a limit", text);
  // A limit outranks being a query: a query that already has one must not be reported as MayLimit.
  if ((d == AutoLimitDecision::MayLimit) != (!limited && query)) fault("decision 0 disagrees", text);
  if (query && c.kind != korvanest::domain::StatementKind::Read) fault("a query not classified as one", text);
  (void)has_query_limit_or_top(text, dialect);
  if (d == AutoLimitDecision::MayLimit) {
    const std::string paged = build_paged_query_sql(text, 10, 5, dialect);
    // Trimmed and stripped first, because the wrapper need not keep outer blanks or the final `;`.
    // What is left must appear in the paged SQL unchanged.
    const std::string inner = strip_trailing_semicolon(trim_sql(text), dialect).str();
    if (paged.find(inner) == std::string::npos) fault("the wrapper lost the statement text", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr ParserDialect kDialects[] = {ParserDialect::Postgresql, ParserDialect::Mysql, ParserDialect::Sqlite,
                                                ParserDialect::Mssql};
  // The first input byte picks the dialect and is not part of the text: 5 % 4 = 1 gives Mysql.
  const ParserDialect dialect = kDialects[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  check_lexer(text, sql_dialect_rules(dialect));
  // Generic is not among the dialects above, so only the lexer is checked with its rules.
  check_lexer(text, sql_dialect_rules(SqlDialect::Generic));
  check_strip(text, dialect);
  check_classifier(text, dialect);
  return 0;
}
