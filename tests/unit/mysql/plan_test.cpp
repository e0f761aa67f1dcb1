// Plans as MySQL 8 writes them (recorded texts: no MySQL 8 server runs
// here) and as MariaDB writes them, and the cells of MySQL's own JSON type.
#include <gtest/gtest.h>

#include <mysql.h>

#include <fstream>
#include <sstream>

#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"

namespace korvanest::providers::database::mysql {
namespace {

// Reads the recorded plan whole, line breaks included. A file that cannot be opened gives an empty
// string here and no error of its own, so a wrong path shows up later as a missing tree.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KORVANEST_FIXTURES) + "/mysql8/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Flattens the metrics to pairs in their stored order, so that one comparison covers the keys, the
// values, their order and their number.
std::vector<std::pair<std::string, std::string>> metrics(const domain::PlanNode& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : n.metrics) out.emplace_back(m.key, m.value);
  return out;
}

// The tables of a nested loop hang directly under query_block, with no node for the loop itself,
// and their order is the join order.
TEST(MyPlan, MysqlNestedLoopTablesAreChildrenInOrder) {
  auto r = mysql_explain_result("EXPLAIN SELECT ...", fixture("explain_nested_loop.json"));
  EXPECT_EQ(r.query, "EXPLAIN SELECT ...");
  EXPECT_EQ(r.format, domain::ExplainFormat::Json);
  ASSERT_TRUE(r.tree);
  EXPECT_EQ(r.tree->label, "query_block");
  // An ASSERT, because the children are indexed below and a shorter list must stop the test first.
  ASSERT_EQ(r.tree->children.size(), 2u);
  const auto& o = r.tree->children[0];
  EXPECT_EQ(o.label, "ALL scan");
  EXPECT_EQ(o.detail, "o");
  // Row counts are written as whole numbers, while filtered and cost carry two decimals, as in
  // 12.50.
  EXPECT_EQ(metrics(o), (std::vector<std::pair<std::string, std::string>>{
                            {"rows", "1000"}, {"filtered", "33.33"}, {"cost", "12.50"}}));
  const auto& l = r.tree->children[1];
  EXPECT_EQ(l.label, "ref scan");
  // The bytes C2 B7 are the middle dot in UTF-8. It parts the table name from the key, and a scan
  // without a key, like the one on o, shows the table name alone.
  EXPECT_EQ(l.detail, "l \xC2\xB7 key: fk_order");
}

// An ordering_operation keeps a node of its own with the table below it. MariaDB's block-nl-join
// does not: its table moves up to become the second child of query_block.
TEST(MyPlan, WrappersAndMariaDbMetrics) {
  auto ordered = mysql_explain_result("q", fixture("explain_ordering.json"));
  ASSERT_TRUE(ordered.tree);
  ASSERT_EQ(ordered.tree->children.size(), 1u);
  EXPECT_EQ(ordered.tree->children[0].label, "ordering_operation");
  ASSERT_EQ(ordered.tree->children[0].children.size(), 1u);
  EXPECT_EQ(metrics(ordered.tree->children[0].children[0]),
            (std::vector<std::pair<std::string, std::string>>{{"rows", "998"}, {"cost", "1.50"}}));

  // MariaDB: a block-nl-join wraps the second table; rows and r_rows are its names.
  const std::string maria = R"({"query_block": {"select_id": 1, "r_loops": 1,
    "table": {"table_name": "o", "access_type": "ALL", "r_loops": 1, "rows": 10, "r_rows": 10, "filtered": 100},
    "block-nl-join": {"table": {"table_name": "l", "access_type": "ALL", "rows": 20, "r_rows": 20.5,
                                "filtered": 50, "r_filtered": 40},
                      "buffer_type": "flat", "join_type": "BNL"}}})";
  auto r = mysql_explain_result("q", maria);
  ASSERT_TRUE(r.tree);
  ASSERT_EQ(r.tree->children.size(), 2u);
  EXPECT_EQ(r.tree->children[1].detail, "l");
  // The r_rows value 20.5 appears as actual rows with two decimals, and filtered 50 becomes 50.00.
  // The r_filtered value gives no metric, so the list ends after three.
  EXPECT_EQ(metrics(r.tree->children[1]), (std::vector<std::pair<std::string, std::string>>{
                                              {"rows", "20"}, {"actual rows", "20.50"}, {"filtered", "50.00"}}));
  // A table without an access type; text that is not a plan.
  auto bare = mysql_explain_result("q", R"({"query_block": {"table": {"table_name": "t"}}})");
  // The label is built from access_type, as in ALL scan. Without that member it falls back to
  // table scan.
  EXPECT_EQ(bare.tree->children.at(0).label, "table scan");
  auto text = mysql_explain_result("q", fixture("explain_analyze.txt"));
  // Text that is not JSON is no error: the tree stays empty and raw keeps the server's text
  // unchanged, so it can still be shown.
  EXPECT_FALSE(text.tree);
  EXPECT_EQ(text.raw, fixture("explain_analyze.txt"));
}

TEST(MyPlan, MysqlJsonColumnsAreCompactText) {
  MyField json_field;
  json_field.type = MYSQL_TYPE_JSON;
  json_field.type_name = "JSON";
  // The result is a JSON string holding the compacted document, not an object. The spaces go, and
  // the members stay in order.
  EXPECT_EQ(convert_cell(json_field, std::string_view(R"({"a": [1, 2], "b": {"c": null}})")),
            domain::json(R"({"a":[1,2],"b":{"c":null}})"));
  // Text that does not parse is passed on as it came instead of becoming null.
  EXPECT_EQ(convert_cell(json_field, std::string_view("not json")), domain::json("not json"));
  auto columns = describe_columns({json_field});
  EXPECT_EQ(columns[0].kind, domain::ColumnValueKind::String);
  EXPECT_EQ(columns[0].editability, domain::ColumnEditability::Native);
}

// MariaDB counts past 8 with its own versions, so the leading number does not decide alone:
// 10.11.6 is refused because the text names MariaDB, in upper or lower case. Texts without a
// readable number count as older.
TEST(MyPlan, DefaultKindsOnlyOnMysql8) {
  struct Case {
    const char* version;
    bool mysql8;
  };
  for (const Case& c : {Case{"8.0.36", true}, Case{"8.4.0-commercial", true}, Case{"9.1.0", true},
                        Case{"5.7.44-log", false}, Case{"5.7", false}, Case{"10.11.6-MariaDB-0+deb12u1", false},
                        Case{"11.4.2-mariadb", false}, Case{"", false}, Case{"x.y", false}}) {
    EXPECT_EQ(is_mysql8_or_later(c.version), c.mysql8) << c.version;
  }
  // EXTRA as MySQL 8 writes it for CURRENT_TIMESTAMP defaults.
  EXPECT_EQ(default_kind(true, true, "DEFAULT_GENERATED on update CURRENT_TIMESTAMP"), domain::DefaultKind::Expression);
  // With both flags true, the EXTRA text decides between Literal and Expression. If either flag is
  // false there is no kind at all, even when EXTRA says DEFAULT_GENERATED.
  EXPECT_EQ(default_kind(true, true, ""), domain::DefaultKind::Literal);
  EXPECT_EQ(default_kind(true, false, ""), std::nullopt);
  EXPECT_EQ(default_kind(false, true, "DEFAULT_GENERATED"), std::nullopt);
}

}  // namespace
}  // namespace korvanest::providers::database::mysql
