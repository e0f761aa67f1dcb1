// The sample database a new user opens first: built from its script, it
// browses, queries, pages and takes an edit through the provider.
#include <filesystem>

#include "sqlite_test_support.hpp"

namespace korvanest::testing {
namespace {

using domain::DbValue;
using json = nlohmann::ordered_json;

// Copies the built sample database into a new temporary folder for each test and connects a
// provider to the copy, so the row edited in one test cannot reach another. The tests then go
// through that provider alone: they read the catalogue, fetch a page far into a table, and update
// a cell with SQL the provider builds. SetUp must finish the copy before it connects. The folder
// is declared before the provider, so the fixture lets go of the provider first when it is
// destroyed.
class SqliteSampleDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test dereferences a null
    // provider.
    ASSERT_TRUE(std::filesystem::exists(KORVANEST_SAMPLE_DB)) << KORVANEST_SAMPLE_DB;
    // A copy, as the program makes one for each user; the built file stays untouched.
    std::filesystem::copy_file(KORVANEST_SAMPLE_DB, dir.file("korvanest-sample.db"));
    p = connected(dir.file("korvanest-sample.db"));
  }
  TempDir dir;
  std::shared_ptr<sqlite::SqliteProvider> p;
};

TEST_F(SqliteSampleDb, ListsItsTablesAndViews) {
  std::map<std::string, std::string> objects;
  for (const auto& e : run(p->fetch_tables(std::nullopt, false))) objects[e.name] = e.object_type;
  EXPECT_EQ(objects, (std::map<std::string, std::string>{{"authors", "TABLE"},
                                                         {"books", "TABLE"},
                                                         {"books_overview", "VIEW"},
                                                         {"categories", "TABLE"},
                                                         {"customers", "TABLE"},
                                                         {"order_items", "TABLE"},
                                                         {"order_totals", "VIEW"},
                                                         {"orders", "TABLE"},
                                                         {"reviews", "TABLE"}}));
  // Seven tables and two views. Counting a list also catches an object reported twice, which the
  // map above would fold into one entry.
  const auto schema = run(p->list_schema_objects("main"));
  EXPECT_EQ(schema.tables.size(), 9u);
}

TEST_F(SqliteSampleDb, HasKeysIndexesAndEnoughRowsToPage) {
  const auto orders = std::get<domain::RelationalStructure>(run(p->get_table_structure("main", "orders")));
  ASSERT_EQ(orders.foreign_keys.size(), 1u);
  EXPECT_EQ(orders.foreign_keys[0].referenced_table, "customers");
  EXPECT_FALSE(orders.check_constraints.empty());
  const auto items = std::get<domain::RelationalStructure>(run(p->get_table_structure("main", "order_items")));
  EXPECT_EQ(items.foreign_keys.size(), 2u);
  EXPECT_EQ(items.triggers.size(), 1u);
  const auto customers = std::get<domain::RelationalStructure>(run(p->get_table_structure("main", "customers")));
  bool partial = false;
  for (const auto& i : customers.indexes) partial = partial || i.condition.has_value();
  EXPECT_TRUE(partial);

  EXPECT_GE(run(p->get_estimated_count(std::nullopt, "order_items")).value_or(0), 10000);
  // The limit is 100 and the offset 4900, so the page holds the 4901st to the 5000th order.
  // Without ORDER BY the last id would not be determined.
  const auto page = run(p->execute_read_with_pagination("SELECT * FROM orders ORDER BY id", {}, 100, 4900));
  EXPECT_EQ(page.rows.size(), 100u);
  EXPECT_EQ(page.rows.back()[0], 5000);
  // The foreign keys hold.
  EXPECT_TRUE(run(p->execute_read("PRAGMA foreign_key_check", {})).rows.empty());
}

TEST_F(SqliteSampleDb, RunsAQueryAndEditsARow) {
  const auto totals = run(p->execute_read(
      "SELECT customer, total FROM order_totals WHERE status = 'delivered' ORDER BY total DESC LIMIT 5", {}));
  ASSERT_EQ(totals.rows.size(), 5u);
  EXPECT_TRUE(totals.rows[0][1].is_number());

  std::vector<std::string> key;
  for (const auto& c : run(p->get_columns("main", "customers"))) {
    if (c.primary_key) key.push_back(c.name);
  }
  // The update below names the row by "id" alone, which is right only while that is the whole key.
  ASSERT_EQ(key, std::vector<std::string>{"id"});
  const auto row = run(p->execute_read("SELECT id, city FROM customers WHERE id = 42", {}));
  const auto built = p->build_update_cell_sql("customers", json{{"id", row.rows[0][0]}}, "city", "Reykjavík");
  std::vector<DbValue> params;
  for (const auto& param : built.params) params.push_back(domain::json_to_db_value(param.value));
  run(p->begin_transaction());
  // The key value comes from the read above, so one affected row shows that a value read can be
  // used unchanged to find its row again.
  EXPECT_EQ(run(p->execute_write(built.sql, params)).rows_affected, 1u);
  run(p->commit_transaction());
  EXPECT_EQ(run(p->execute_read("SELECT city FROM customers WHERE id = 42", {})).rows[0][0], "Reykjavík");
}

}  // namespace
}  // namespace korvanest::testing
