/*
 * Pins the results of small functions over SQL text: finding the one table a query reads, removing
 * a leading EXPLAIN, turning a JSON cell into text, and choosing the prefix of a write error. They
 * are called directly on literals, with no database and no state shared between tests. Where
 * quoting or comment syntax matters, a dialect goes in with the text.
 */
#include "sql/statement_helpers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvanest::sql {
namespace {

using Ref = std::optional<std::pair<std::string, std::string>>;

// An absent result means that the text does not select from exactly one plain table; an empty
// first part means that the table had no qualifier. Names are compared after unquoting, so doubled
// quotes inside them are expected as single ones.
TEST(StatementHelpers, SingleTableReference) {
  struct Case {
    ParserDialect dialect;
    const char* text;
    Ref expected;
  };
  // These are ParserDialect values, unlike the SqlDialect constants of the same names in the
  // shared support header.
  const auto Pg = ParserDialect::Postgresql;
  const auto My = ParserDialect::Mysql;
  const Case cases[] = {
      {Pg, "SELECT * FROM sales.orders WHERE x = 1", Ref({"sales", "orders"})},
      {Pg, "select a from \"My \"\"T\"\" \" t order by a", Ref({"", "My \"T\" "})},
      {Pg, "SELECT * FROM a JOIN b ON true", std::nullopt},
      {Pg, "SELECT * FROM a, b", std::nullopt},
      {Pg, "SELECT * FROM a UNION SELECT * FROM b", std::nullopt},
      {Pg, "UPDATE a SET x = 1", std::nullopt},
      {Pg, "SELECT (SELECT 1 FROM x) FROM a", Ref({"", "a"})},
      {My, "SELECT * FROM db.t", Ref({"db", "t"})},
      {My, "SELECT * FROM t;", Ref({"", "t"})},
      {My, "SELECT * FROM `my db`.`a``b`", Ref({"my db", "a`b"})},
      {My, "WITH x AS (SELECT 1) SELECT * FROM x", std::nullopt},
      {My, "SELECT * FROM c.d.t", std::nullopt},
      {My, "SELECT * FROM t; SELECT * FROM u", std::nullopt},
      {My, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_single_table_ref(c.text, c.dialect), c.expected) << c.text;
}

TEST(StatementHelpers, ExplainKeywordAndCellText) {
  EXPECT_EQ(strip_explain_keyword("  explain select 1 "), "select 1");
  EXPECT_EQ(strip_explain_keyword("EXPLAIN\nSELECT 1"), "SELECT 1");
  // Only the whole word is removed, so a longer word that starts with it stays untouched.
  EXPECT_EQ(strip_explain_keyword("EXPLAINX"), "EXPLAINX");
  EXPECT_EQ(json_value_to_text(nullptr), "");
  EXPECT_EQ(json_value_to_text("abc"), "abc");
  EXPECT_EQ(json_value_to_text(3), "3");
  EXPECT_EQ(json_value_to_text(nlohmann::ordered_json::array({1, 2})), "[1,2]");
  EXPECT_EQ(json_value_to_text(true), "true");
}

// A failed write names what it was, read past comments and any letter case.
TEST(StatementHelpers, WriteFailurePrefixNamesTheStatement) {
  // The leading keyword decides: the WITH case contains a DELETE and still gets the general
  // prefix.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"INSERT INTO t VALUES (1)", "Insert execution failed: "},
      {"/* edit 1 */ insert into t values (1)", "Insert execution failed: "},
      {"REPLACE INTO t VALUES (1)", "Insert execution failed: "},
      {"-- note\nDELETE FROM t WHERE id = 1", "Delete execution failed: "},
      {"update t set a = 1", "Update execution failed: "},
      {"CREATE TABLE t (a int)", "Statement execution failed: "},
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT 1", "Statement execution failed: "},
      {"", "Statement execution failed: "},
  };
  for (const auto& [sql, prefix] : cases) EXPECT_EQ(write_failure_prefix(sql, SqlDialect::Postgresql), prefix) << sql;
  // A hash sign starts a comment in MySQL, so here DELETE is the first keyword after it.
  EXPECT_EQ(write_failure_prefix("# c\nDELETE FROM t", SqlDialect::Mysql), "Delete execution failed: ");
}

}  // namespace
}  // namespace korvanest::sql
