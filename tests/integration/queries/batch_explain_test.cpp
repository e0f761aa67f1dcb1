/*
 * Sends batches and explain requests through the app's command interface to a PostgreSQL database,
 * then reads the table back over `pg::psql` to see what was really committed. The database is made
 * once for the suite, so rows committed by one test stay for the next; the app object is new for
 * each test. The batch test depends on the two starting rows, while the explain test compares with
 * a snapshot and accepts whatever rows it finds.
 */
#include <gtest/gtest.h>

#include "query_test_support.hpp"

namespace korvanest::testing::queries {
namespace {

class BatchExplain : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("kq_batch");
    pg::psql(db->name(),
             "CREATE TABLE items (id int PRIMARY KEY, v text);"
             "INSERT INTO items VALUES (1, 'one'), (2, 'two');"
             "CREATE FUNCTION purge_items() RETURNS int LANGUAGE sql AS "
             "$$ WITH d AS (DELETE FROM items RETURNING 1) SELECT count(*)::int FROM d $$;");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  void SetUp() override { q.add_pg_connection("pg", db->name()); }

  // Gives back the bare value without checking `ok`, because a failed batch also answers with an
  // object. Keys of `extra` go beside `queries` at the top level and replace a key of the same
  // name.
  json batch(json queries, json extra = json::object()) {
    json a = {{"connectionId", "pg"}, {"queries", queries}};
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = *it;
    return q.call("db_queries_execute_in_transaction", a).value;
  }
  // One string for the whole table, such as "1one,2two"; the order by id keeps it stable after
  // updates.
  std::string items() { return pg::psql(db->name(), "SELECT string_agg(id || v, ',' ORDER BY id) FROM items"); }
};

TEST_F(BatchExplain, ABatchIsAllOrNothing) {
  EXPECT_EQ(batch(json::array()).dump(), R"({"success":true,"results":[],"error":null})");

  auto failed = batch({"INSERT INTO items VALUES (3, 'three')", "SELECT * FROM missing_table",
                       "INSERT INTO items VALUES (4, 'four')"},
                      {{"saveToHistory", true}});
  EXPECT_FALSE(failed["success"].get<bool>());
  // Only the first insert gives a result: the failing select and the insert after it add none. The
  // assertion stops the test before `[0]` is read from an empty list.
  ASSERT_EQ(failed["results"].size(), 1u);
  EXPECT_EQ(failed["results"][0]["totalRows"], 1);
  // `rfind(prefix, 0)` can match only at position 0, so a result of 0 means "starts with".
  EXPECT_EQ(failed["error"].get<std::string>().rfind("[QUERY_001] ", 0), 0u) << failed.dump();
  EXPECT_EQ(items(), "1one,2two") << "the first insert was rolled back";
  EXPECT_TRUE(failed["rolledBack"].get<bool>()) << failed.dump();
  EXPECT_TRUE(failed["kept"].is_null());
  EXPECT_EQ(q.history_rows("pg"), 2) << "the two statements that ran are recorded";

  auto ok = batch({"INSERT INTO items VALUES (3, 'three')", "UPDATE items SET v = 'TWO' WHERE id = 2",
                   "SELECT count(*) AS n FROM items"});
  EXPECT_TRUE(ok["success"].get<bool>()) << ok.dump();
  EXPECT_TRUE(ok["error"].is_null());
  ASSERT_EQ(ok["results"].size(), 3u);
  EXPECT_EQ(ok["results"][2]["rows"].dump(), "[[3]]") << "later statements see the earlier ones";
  EXPECT_EQ(items(), "1one,2TWO,3three");

  // A COMMIT inside the batch would make the delete before it permanent. Row 3 is still there
  // afterwards, so that delete did not take effect either.
  auto tcl = batch({"DELETE FROM items WHERE id = 3", "COMMIT", "DELETE FROM items"});
  EXPECT_FALSE(tcl["success"].get<bool>());
  EXPECT_EQ(tcl["error"].get<std::string>().rfind("[VALID_001] ", 0), 0u) << tcl.dump();
  EXPECT_EQ(items(), "1one,2TWO,3three");

  EXPECT_TRUE(batch("SELECT 1").is_string()) << "queries must be a list";
  // An unknown connection is reported inside the answer: the call itself succeeds and the code
  // stands in `error`.
  auto unknown = q.call("db_queries_execute_in_transaction", {{"connectionId", "nope"}, {"queries", {"SELECT 1"}}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.value["error"].get<std::string>().rfind("[CONN_002]", 0), 0u);
}

TEST_F(BatchExplain, ExplainAndAnalyseLeaveTheDataAsItWas) {
  auto plan = q.ok("db_queries_explain", {{"connectionId", "pg"}, {"query", "SELECT * FROM items WHERE id = 1"}});
  EXPECT_EQ(plan["format"], "json");
  EXPECT_TRUE(plan.contains("tree")) << plan.dump();

  auto analysed =
      q.ok("db_queries_explain_analyze", {{"connectionId", "pg"}, {"query", "SELECT * FROM items"}, {"tabId", "t"}});
  // PostgreSQL writes "Actual" figures into a plan only when it has run the statement, so this
  // tells a measured plan from an estimated one.
  EXPECT_NE(analysed["raw"].get<std::string>().find("Actual"), std::string::npos) << analysed.dump();

  auto refused = q.call("db_queries_explain_analyze", {{"connectionId", "pg"}, {"query", "DELETE FROM items"}});
  EXPECT_EQ(code_of(refused.value), "RES_003");
  EXPECT_EQ(refused.value["message"],
            "Run + measure (EXPLAIN ANALYZE) executes the query, so it is only allowed for read-only statements");

  // A statement that reads like a query but deletes: measured, then rolled back.
  const std::string before = items();
  auto sneaky = q.ok("db_queries_explain_analyze", {{"connectionId", "pg"}, {"query", "SELECT purge_items()"}});
  EXPECT_EQ(sneaky["query"], "SELECT purge_items()");
  EXPECT_EQ(items(), before);
  EXPECT_TRUE(q.call("db_queries_explain", {{"connectionId", "pg"}, {"query", "SELECT 1"}, {"database", 5}})
                  .value.is_string());
}

}  // namespace
}  // namespace korvanest::testing::queries
