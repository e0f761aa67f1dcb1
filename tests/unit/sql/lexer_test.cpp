/*
 * Runs the SQL scanner over short texts and checks, per dialect, where a comment, string, quoted
 * name or dollar body starts and ends, what is skipped as trivia, and how a text splits into
 * tokens. The dialect's rules are fetched with sql_dialect_rules and passed into each scan, which
 * is why one text can have several right answers. Offsets count bytes, and an end is one past the
 * last byte.
 */
#include "sql/sql_lexer.hpp"

#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using testing::name_of;

struct ConstructCase {
  SqlDialect dialect;
  std::string_view text;
  std::size_t pos;
  std::optional<ConstructKind> kind;  // nullopt: no construct starts there
  // One past the last byte of the construct: 'it''s'x expects 7, the offset of x. Rows without a
  // kind leave this and closed at their defaults, since the loop moves on before reading them.
  std::size_t end = 0;
  bool closed = true;
};

constexpr auto Line = ConstructKind::LineComment;
constexpr auto Block = ConstructKind::BlockComment;
constexpr auto Str = ConstructKind::String;
constexpr auto Name = ConstructKind::QuotedIdentifier;
constexpr auto Dollar = ConstructKind::DollarQuoted;

TEST(SqlLexer, ConstructsPerDialect) {
  const std::vector<ConstructCase> cases = {
      // Line comments end before their line feed.
      {Pg, "-- c\nx", 0, Line, 4},
      {Gen, "--", 0, Line, 2},
      {My, "-- c\nx", 0, Line, 4},
      {My, "--\tc", 0, Line, 4},
      {My, "--", 0, Line, 2},
      {My, "--x", 0, std::nullopt},  // MySQL: two dashes need a blank after them
      {My, "# c\nx", 0, Line, 3},
      {Pg, "# c", 0, std::nullopt},
      {Ms, "#tmp", 0, std::nullopt},
      // Block comments: nested in PostgreSQL and SQL Server only.
      {Pg, "/* a /* b */ c */x", 0, Block, 17},
      {Ms, "/* a /* b */ c */x", 0, Block, 17},
      {My, "/* a /* b */ c */x", 0, Block, 12},
      {Lite, "/* a /* b */ c */x", 0, Block, 12},
      {Gen, "/*/ x */", 0, Block, 8},  // slash-asterisk-slash does not close itself
      {Pg, "/* open", 0, Block, 7, false},
      // Single-quoted strings; backslash escapes in MySQL only.
      {Pg, "'it''s'x", 0, Str, 7},
      {My, "'it\\'s'x", 0, Str, 7},
      {Pg, "'it\\'s'x", 0, Str, 5},
      {Lite, "'it\\'s'x", 0, Str, 5},
      {Ms, "'abc", 0, Str, 4, false},
      // PostgreSQL escape strings, only when E does not end a longer word.
      {Pg, "E'\\''x", 0, Str, 5},
      {Pg, "e'a\\'b'", 0, Str, 7},
      {Pg, "xE'a'", 1, std::nullopt},
      {My, "E'\\''", 0, std::nullopt},
      // Double quotes: a string in MySQL, a name elsewhere.
      {My, "\"a\\\"b\"x", 0, Str, 6},
      {Pg, "\"a\"\"b\"x", 0, Name, 6},
      {Ms, "\"a\\\"b\"", 0, Name, 4},
      // Backticks and brackets.
      {My, "`a``b`x", 0, Name, 6},
      {Lite, "`a`", 0, Name, 3},
      {Pg, "`a`", 0, std::nullopt},
      {Ms, "[a;b]x", 0, Name, 5},
      {Ms, "[a]]b]x", 0, Name, 6},
      {Lite, "[a;b]", 0, Name, 5},
      {Pg, "[a]", 0, std::nullopt},
      // Dollar-quoted bodies (PostgreSQL).
      {Pg, "$$a;b$$x", 0, Dollar, 7},
      {Pg, "$body$ $BODY$ ; $body$x", 0, Dollar, 22},
      {Pg, "$_x1$a$_x1$", 0, Dollar, 11},
      {Pg, "$\xC3\xA9$a;b$\xC3\xA9$", 0, Dollar, 11},  // a non-ASCII tag, as the server reads it
      {Pg, "$1", 0, std::nullopt},
      {Pg, "$ x", 0, std::nullopt},
      {Pg, "a$b$c", 1, std::nullopt},
      {Pg, "$a$ open", 0, Dollar, 8, false},
      {My, "$$a$$", 0, std::nullopt},
  };
  for (const ConstructCase& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.dialect)) + ": " + std::string(c.text));
    const auto got = scan_construct(c.text, c.pos, sql_dialect_rules(c.dialect));
    // ASSERT leaves the whole test on a mismatch, which makes it sound to dereference both
    // optionals below once got is known to hold a value.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->end, c.end);
    EXPECT_EQ(got->closed, c.closed);
  }
}

TEST(SqlLexer, ExecutableCommentsAreFlaggedOnMysqlOnly) {
  const auto& my = sql_dialect_rules(SqlDialect::Mysql);
  EXPECT_TRUE(scan_construct("/*!40101 SET NAMES utf8 */", 0, my)->executable);
  EXPECT_TRUE(scan_construct("/*M!100100 SELECT 1 */", 0, my)->executable);
  EXPECT_FALSE(scan_construct("/*+ hint */", 0, my)->executable);
  EXPECT_FALSE(scan_construct("/*! x */", 0, sql_dialect_rules(SqlDialect::Postgresql))->executable);
}

TEST(SqlLexer, TriviaAndTokenSkipping) {
  const auto& pg = sql_dialect_rules(SqlDialect::Postgresql);
  // Only the last byte, x, is neither blank nor comment, hence the expected offset of size minus
  // 1. One call has to pass the blanks, both comment styles and the form feed.
  const std::string_view text = " \t-- a\n /* b /* c */ */\fx";
  EXPECT_EQ(skip_sql_trivia(text, 0, pg), text.size() - 1);
  EXPECT_EQ(skip_sql_trivia("", 0, pg), 0u);
  EXPECT_EQ(skip_sql_trivia("  ", 0, pg), 2u);
  // Vertical tab is an ordinary byte.
  EXPECT_EQ(skip_sql_trivia("\vx", 0, pg), 0u);
  // A whole construct is one step: "-- a" moves to 4, in front of the line feed, and 'a;b' moves
  // to 5, so its semicolon is never seen as a separator.
  EXPECT_EQ(skip_sql_token("x", 0, pg), 1u);
  EXPECT_EQ(skip_sql_token("-- a\nx", 0, pg), 4u);
  EXPECT_EQ(skip_sql_token("'a;b' x", 0, pg), 5u);
}

TEST(SqlLexer, TokensOfEachFamily) {
  struct Case {
    SqlDialect dialect;
    std::string_view text;
    std::vector<TokenKind> kinds;
  };
  using K = TokenKind;
  // The same sign changes family with the dialect: the colons in $1::int are two Punct tokens,
  // while :n in SQLite is one Parameter. #tmp is a Word in SQL Server, but # opens a comment in
  // MySQL.
  const std::vector<Case> cases = {
      {Pg, "SELECT $1::int", {K::Word, K::Parameter, K::Punct, K::Punct, K::Word}},
      {Pg, "a$b$c", {K::Word}},
      {Ms, "SELECT @a, @@ROWCOUNT INTO #tmp", {K::Word, K::Parameter, K::Punct, K::Parameter, K::Word, K::Word}},
      {My, "SELECT @v # c", {K::Word, K::Parameter}},
      {Lite, "SELECT ?1, :n, $m", {K::Word, K::Parameter, K::Punct, K::Parameter, K::Punct, K::Parameter}},
      {Gen, "1.5e-3 .5 x", {K::Number, K::Number, K::Word}},
      {Pg, "caf\xC3\xA9 \"n\"", {K::Word, K::QuotedIdentifier}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.dialect)) + ": " + std::string(c.text));
    std::vector<TokenKind> kinds;
    // With false as the last argument, blanks and comments yield no token, so the MySQL row ends
    // after @v.
    for (const Token& t : tokenize(c.text, sql_dialect_rules(c.dialect), false)) kinds.push_back(t.kind);
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(SqlLexer, TokensCoverTheTextExactly) {
  const std::string_view text = "SELECT 'a' /* b */ -- c\n\"d\" $$e$$ E'f' 1.0;";
  // Passing true keeps blanks and comments as tokens; without them the begin check would fail at
  // the first space.
  const auto tokens = tokenize(text, sql_dialect_rules(SqlDialect::Postgresql), true);
  std::size_t at = 0;
  for (const Token& t : tokens) {
    EXPECT_EQ(t.begin, at);
    EXPECT_GT(t.end, t.begin);
    at = t.end;
  }
  // Catches a list that is empty or stops early, which the loop alone would accept.
  EXPECT_EQ(at, text.size());
}

}  // namespace
}  // namespace korvanest::sql
