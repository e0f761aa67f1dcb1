/*
 * Checks the commands that list, insert, update and delete table rows, comparing their answers
 * with what psql reads straight from the same database. One temporary database serves the whole
 * suite, while each test gets a fresh program with a writable and a read-only connection to it.
 * The orders table is only read; tests that write create tables of their own under distinct names,
 * so they do not disturb each other. Refusals are told apart by error code, or by being plain text
 * when an argument cannot be parsed.
 */
#include <gtest/gtest.h>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "query_test_support.hpp"

namespace korvanest::testing::queries {
namespace {

class Rows : public ::testing::Test {
 protected:
  // A pointer, because the database must be created when the suite starts and dropped when it
  // ends, not during static initialisation and exit.
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("kq_rows");
    // The ids run with g from 1 to 200, so each column can be worked out from the id: 'open' on
    // multiples of 3, 'Late delivery' on multiples of 5, and kind 'a' to 'd' for remainders 0 to 3
    // of g by 4.
    pg::psql(db->name(),
             "CREATE TABLE orders (id serial PRIMARY KEY, status text, note text, created int, kind text);"
             "INSERT INTO orders (status, note, created, kind) SELECT CASE WHEN g % 3 = 0 THEN 'open' ELSE "
             "'closed' END, CASE WHEN g % 5 = 0 THEN 'Late delivery' ELSE 'fine' END, g, chr(97 + g % 4) "
             "FROM generate_series(1, 200) g; ANALYZE orders;");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  void SetUp() override {
    q.add_pg_connection("pg", db->name());
    q.add_pg_connection("ro", db->name(), true);
  }

  // Keys in extra are added to the base arguments or replace them. The value comes back whether
  // the call succeeded or not, so the same helper serves the refusal tests.
  json list(json extra) {
    json a = {{"connectionId", "pg"}, {"databaseName", db->name()}, {"table", "orders"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = *it;
    return q.call("rows_list", a).value;
  }
  // Numbers are dumped without quotes, so the text has the same form as string_agg over the ids.
  static std::string first_column(const json& result) {
    std::string out;
    for (const auto& row : result["rows"]) out += (out.empty() ? "" : ",") + row[0].dump();
    return out;
  }
};

TEST_F(Rows, ListsAPageWithFiltersAndSortsAsTheServerWouldSelectIt) {
  auto first = list(json::object());
  // No page or size was sent, so the first 100 of the 200 rows come back.
  EXPECT_EQ(first["rows"].size(), 100u);
  EXPECT_EQ(first["estimatedCount"], 200);
  EXPECT_TRUE(first["columns"][0]["primaryKey"].get<bool>());

  auto page = list({{"filters", json::array({{{"column", "status"}, {"operator", "="}, {"value", "open"}},
                                             {{"column", "note"}, {"operator", "LIKE"}, {"value", "late"}},
                                             {{"column", "kind"}, {"operator", "IN"}, {"value", "a, b ,c"}}})},
                    {"sorts", json::array({{{"column", "created"}, {"direction", "desc"}}})},
                    {"page", 2},
                    {"pageSize", 3}});
  // Open and late means multiples of 15, and kind 'd' drops 15, 75, 135 and 195. Descending, that
  // leaves 180, 165, 150, 120, 105, 90, 60, 45, 30, so page 2 of size 3 is "120,105,90". The
  // filter value "late" must match inside the text and ignore case, and the IN list must lose its
  // blanks.
  const std::string expected = pg::psql(
      db->name(),
      "SELECT string_agg(id::text, ',') FROM (SELECT id FROM orders WHERE status = 'open' AND note ILIKE '%late%' "
      "AND kind IN ('a', 'b', 'c') ORDER BY created DESC LIMIT 3 OFFSET 3) p");
  EXPECT_EQ(first_column(page), expected);
  EXPECT_FALSE(expected.empty());

  auto nulls = list({{"filters", json::array({{{"column", "note"}, {"operator", "IS NULL"}}})}});
  EXPECT_TRUE(nulls["rows"].empty());
  // A page far beyond the end is an empty page, computed without overflow.
  auto far = list({{"page", 2147483647}, {"pageSize", 10000}});
  // The offset here is 2147483646 * 10000 = 21474836460000, far more than 32 bits can hold.
  EXPECT_TRUE(far["rows"].empty()) << far.dump();
}

TEST_F(Rows, BadPagesOperatorsAndConnectionsAreRefused) {
  // The values sit just outside the accepted ones: 10001 is one above the page size used in the
  // test before, and "like" differs from the accepted "LIKE" only in case.
  for (json extra : {json{{"page", 0}}, json{{"page", -1}}, json{{"pageSize", 0}}, json{{"pageSize", -5}},
                     json{{"pageSize", 10001}},
                     json{{"filters", json::array({{{"column", "id"}, {"operator", "like"}, {"value", "1"}}})}},
                     json{{"sorts", json::array({{{"column", "id"}, {"direction", "up"}}})}}}) {
    auto r = list(extra);
    EXPECT_EQ(code_of(r), "VALID_002") << extra.dump() << " " << r.dump();
  }
  EXPECT_TRUE(list({{"page", 3000000000}}).is_string());  // not a 32-bit integer: an argument error
  // A filter without an operator is likewise answered with a text, so there is no code to compare.
  EXPECT_TRUE(list({{"filters", json::array({{{"column", "id"}}})}}).is_string());
  auto unknown = q.call("rows_list", {{"connectionId", "nope"}, {"databaseName", ""}, {"table", "orders"}});
  EXPECT_EQ(code_of(unknown.value), "CONN_002");
}

TEST_F(Rows, CellUpdatesUseThePrimaryKeyAndChangeAtMostOneRow) {
  pg::psql(db->name(),
           "CREATE TABLE no_id (code text PRIMARY KEY, v int); INSERT INTO no_id VALUES ('a', 1), ('b', 2);"
           "CREATE TABLE dup_id (id int, v int); INSERT INTO dup_id VALUES (1, 1), (1, 2);"
           "CREATE TABLE keyed_dup (pk int PRIMARY KEY, id int, v int); INSERT INTO keyed_dup VALUES (1, 7, 0), "
           "(2, 7, 0);"
           "CREATE TABLE pair (a int, b int, v int, PRIMARY KEY (a, b)); INSERT INTO pair VALUES (1, 1, 0), (1, 2, 0);");
  auto cell = [&](const std::string& table, json row_id, const std::string& column, json value) {
    return q.call("rows_update_cell", {{"connectionId", "pg"},
                                       {"table", table},
                                       {"rowId", row_id},
                                       {"column", column},
                                       {"newValue", value},
                                       {"databaseType", "anything"}});
  };
  auto r = cell("no_id", "a", "v", 10);
  EXPECT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(code || '=' || v, ',' ORDER BY code) FROM no_id"), "a=10,b=2");

  // Without a primary key, id 1 would match two rows, so the edit is refused and both keep their
  // values.
  r = cell("dup_id", 1, "v", 99);
  EXPECT_EQ(code_of(r.value), "VALID_001") << r.value.dump();
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(v::text, ',' ORDER BY v) FROM dup_id"), "1,2");

  // The row id is matched against pk, not against the column called id, which holds 7 in both
  // rows.
  r = cell("keyed_dup", 1, "v", 5);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(pk || '=' || v, ',' ORDER BY pk) FROM keyed_dup"), "1=5,2=0");

  EXPECT_EQ(code_of(cell("pair", 1, "v", 3).value), "VALID_001");
  // A key of two columns needs an object naming both; the bare 1 above could mean either row. The
  // null value is stored as SQL NULL, which COALESCE makes visible in the check.
  r = cell("pair", {{"a", 1}, {"b", 2}}, "v", nullptr);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(b || '=' || COALESCE(v::text, 'null'), ',' ORDER BY b) FROM pair"),
            "1=0,2=null");
  EXPECT_EQ(cell("no_id", "zz", "v", 1).value, 0);  // the row is gone: nothing changed
}

TEST_F(Rows, EditsNameTheWholeKeyAndRunInATransaction) {
  pg::psql(db->name(), "CREATE TABLE people (a int, b int, name text, PRIMARY KEY (a, b));"
                       "INSERT INTO people VALUES (1, 1, 'x'), (1, 2, 'y');");
  auto base = [&](json extra) {
    json a = {{"connectionId", "pg"}, {"databaseName", db->name()}, {"table", "people"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = *it;
    return a;
  };
  auto inserted = q.ok("rows_insert", base({{"data", {{"a", 2}, {"b", 1}, {"name", "z"}}}}));
  EXPECT_EQ(inserted.dump(), R"({"rowsAffected":1,"insertId":null})");

  // Half of the key would match both rows with a = 1, so the update must be refused before it
  // changes either.
  auto partial = q.call("rows_update", base({{"primaryKey", {{"a", 1}}}, {"data", {{"name", "all of a=1"}}}}));
  EXPECT_EQ(code_of(partial.value), "VALID_001");
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM people WHERE name = 'all of a=1'"), "0");

  EXPECT_EQ(q.ok("rows_update", base({{"primaryKey", {{"a", 1}, {"b", 2}}}, {"data", {{"name", "Y"}}}})), 1);
  EXPECT_EQ(q.ok("rows_delete", base({{"primaryKey", {{"a", 1}, {"b", 1}}}})), 1);
  // Deleting the same row again is no error; it reports 0 rows.
  EXPECT_EQ(q.ok("rows_delete", base({{"primaryKey", {{"a", 1}, {"b", 1}}}})), 0);
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(a::text || b::text || name, ',' ORDER BY a, b) FROM people"), "12Y,21z");

  EXPECT_EQ(code_of(q.call("rows_update", base({{"primaryKey", json::object()}, {"data", json::object()}})).value),
            "VALID_001");
  EXPECT_TRUE(q.call("rows_insert", base({{"data", "not a map"}})).value.is_string());

  auto ro = q.call("rows_insert", {{"connectionId", "ro"},
                                   {"databaseName", db->name()},
                                   {"table", "people"},
                                   {"data", {{"a", 9}, {"b", 9}, {"name", "no"}}}});
  EXPECT_EQ(code_of(ro.value), "QUERY_010");
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM people WHERE a = 9"), "0");
}

// A transaction open on the connection's own provider belongs to someone
// else (a session on an engine without a second connection): an edit is
// refused with TX_001 instead of running inside it, where that
// transaction's rollback would silently undo it.
TEST_F(Rows, EditsNeverJoinAnotherTransactionOnTheProvider) {
  pg::psql(db->name(), "CREATE TABLE tx_rows (id int PRIMARY KEY, v int); INSERT INTO tx_rows VALUES (1, 0);");
  auto handle = pg::run(q.services()->pool_manager->get_connection_provider("pg"));
  // Kept in a named variable because the coroutine reads handle through the lambda object, which
  // must outlive the running task.
  auto begin = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->begin_transaction();
  };
  pg::run(begin());
  auto cell = [&](json value) {
    return q.call("rows_update_cell", {{"connectionId", "pg"},
                                       {"table", "tx_rows"},
                                       {"rowId", 1},
                                       {"column", "v"},
                                       {"newValue", value},
                                       {"databaseType", "postgresql"}});
  };
  EXPECT_EQ(code_of(cell(5).value), "TX_001");
  auto rollback = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->rollback_transaction();
  };
  // The transaction has to end on the same provider that began it; otherwise the next edit would
  // meet TX_001 again.
  pg::run(rollback());
  EXPECT_EQ(cell(6).value, 1) << "once the transaction ended the edit runs";
  EXPECT_EQ(pg::psql(db->name(), "SELECT v FROM tx_rows WHERE id = 1"), "6");
}

}  // namespace
}  // namespace korvanest::testing::queries
