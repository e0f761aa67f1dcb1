/*
 * Checks how names and strings become SQL text, and how a dotted name is taken apart again. The
 * dialect picks the quote character, and a closing quote inside a name is doubled when writing and
 * undone when splitting. A dot separates parts only outside quotes.
 */
#include "sql/sql_quote.hpp"

#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using testing::expect_app_error;
using testing::name_of;

TEST(SqlQuote, IdentifiersAndPlaceholders) {
  EXPECT_EQ(quote_identifier(Ms, "a]b"), "[a]]b]");
  EXPECT_EQ(quote_identifier(My, "a`b"), "`a``b`");
  EXPECT_EQ(quote_identifier(Pg, "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier(Lite, "a.b"), "\"a.b\"");
  // An empty name is quoted like any other here; quote_table_reference is the one that refuses it.
  EXPECT_EQ(quote_identifier(Gen, ""), "\"\"");

  // The index starts at zero and the numbered placeholders at one, so index 9 gives $10. A
  // question mark carries no number, so those dialects depend on the order of the bound values.
  EXPECT_EQ(bind_placeholder(Pg, 0), "$1");
  EXPECT_EQ(bind_placeholder(Pg, 9), "$10");
  EXPECT_EQ(bind_placeholder(Ms, 0), "@P1");
  for (const SqlDialect d : {My, Lite, Gen}) EXPECT_EQ(bind_placeholder(d, 3), "?");
}

TEST(SqlQuote, TableReferencePerDialect) {
  struct Case {
    SqlDialect dialect;
    ObjectName object;
    std::string_view expected;
  };
  // A SQL Server database without a schema gets dbo, because [d].[t] would read d as the schema.
  // In MySQL database and schema are the same thing, so either one fills the single prefix.
  // PostgreSQL leaves the database out.
  const std::vector<Case> cases = {
      {Ms, {"d", "", "t"}, "[d].[dbo].[t]"},
      {Ms, {"d", "s", "t"}, "[d].[s].[t]"},
      {Ms, {"", "s", "t"}, "[s].[t]"},
      {Ms, {"", "", "t"}, "[t]"},
      {Ms, {"d]", "s]", "t]"}, "[d]]].[s]]].[t]]]"},
      {Pg, {"ignored", "public", "users"}, "\"public\".\"users\""},
      {Pg, {"", "", "users"}, "\"users\""},
      {Pg, {"", "", "public.users"}, "\"public.users\""},  // one name holding a dot
      {My, {"db", "", "t"}, "`db`.`t`"},
      {My, {"", "", "t"}, "`t`"},
      {My, {"", "db", "t"}, "`db`.`t`"},
      {Lite, {"/path/file.db", "", "t"}, "\"t\""},  // SQLite qualifies by attached schema only
      {Lite, {"", "aux", "t"}, "\"aux\".\"t\""},
      {Gen, {"d", "", "t"}, "\"d\".\"t\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.dialect)) + ": " + std::string(c.expected));
    EXPECT_EQ(quote_table_reference(c.dialect, c.object), c.expected);
  }
  expect_app_error([] { quote_table_reference(Pg, {"", "", ""}); }, ErrorCode::VALID_004, "empty");
  expect_app_error([] { quote_table_reference(Pg, {"", "", std::string("a\0b", 3)}); }, ErrorCode::VALID_004, "NUL");
}

TEST(SqlQuote, SplitQualifiedNames) {
  struct Case {
    SqlDialect dialect;
    std::string_view text;
    std::string_view schema;
    std::string_view name;
  };
  // Quote styles can mix within a dialect: SQL Server also takes double quotes, and SQLite takes
  // brackets. In [t]]y] the doubled bracket is one character of the name, giving t]y.
  const std::vector<Case> cases = {
      {Pg, "sales.orders", "sales", "orders"},
      {Pg, "orders", "", "orders"},
      {Pg, "\"sal.es\".\"or\"\"ders\"", "sal.es", "or\"ders"},
      {Pg, "\"a.b\"", "", "a.b"},
      {Ms, "[s.x].[t]]y]", "s.x", "t]y"},
      {Ms, "dbo.\"t\"", "dbo", "t"},
      {My, "`d.b`.`t``x`", "d.b", "t`x"},
      {Lite, "main.[t]", "main", "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.dialect)) + ": " + std::string(c.text));
    const QualifiedName q = split_qualified_name(c.dialect, c.text);
    EXPECT_EQ(q.schema, c.schema);
    EXPECT_EQ(q.name, c.name);
  }
  // Empty parts, an unclosed quote and text straight after a closing quote all throw, so a caller
  // does not get a half-read name.
  for (const std::string_view bad : {"a.b.c", "", ".t", "s.", "a..b", "\"open", "\"a\"x.t"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(split_qualified_name(Pg, bad), AppError);
  }
  expect_app_error([] { split_qualified_name(Pg, "a.b.c"); }, ErrorCode::VALID_004, "more than two parts");
}

TEST(SqlQuote, StringLiterals) {
  // The N prefix makes the SQL Server literal Unicode. MySQL also needs the backslash doubled:
  // with only the quote doubled, the backslash would escape the first quote and the second would
  // end the string. PostgreSQL reads the backslash in a plain literal as an ordinary character.
  EXPECT_EQ(quote_string_literal(Ms, "[s].[it's]"), "N'[s].[it''s]'");
  EXPECT_EQ(quote_string_literal(My, "a\\' b"), "'a\\\\'' b'");
  EXPECT_EQ(quote_string_literal(Pg, "a\\' b"), "'a\\'' b'");
}

}  // namespace
}  // namespace korvanest::sql
