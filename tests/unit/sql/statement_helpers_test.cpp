#include "sql/statement_helpers.hpp"

#include <gtest/gtest.h>

namespace korvanest::sql {
namespace {

using Ref = std::optional<std::pair<std::string, std::string>>;

TEST(StatementHelpers, SingleTableReference) {
  struct Case {
    ParserDialect dialect;
    const char* text;
    Ref expected;
  };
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
  EXPECT_EQ(strip_explain_keyword("EXPLAINX"), "EXPLAINX");
  EXPECT_EQ(json_value_to_text(nullptr), "");
  EXPECT_EQ(json_value_to_text("abc"), "abc");
  EXPECT_EQ(json_value_to_text(3), "3");
  EXPECT_EQ(json_value_to_text(nlohmann::ordered_json::array({1, 2})), "[1,2]");
  EXPECT_EQ(json_value_to_text(true), "true");
}

}  // namespace
}  // namespace korvanest::sql
