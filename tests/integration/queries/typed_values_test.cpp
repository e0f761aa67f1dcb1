/*
 * Sends row reads, row edits and one batch through the app's calls to a temporary PostgreSQL
 * database, then asks psql separately what is stored there. The suite creates and seeds the
 * database once, while each test gets a fresh QueryApp whose connection "pg" points at it.
 * Requests are built with args(), which puts a test's own fields on top of the shared connection
 * fields. Since the tables outlive a test, the key test puts back the value it edits after each
 * case, and the schema test drops what it made.
 */
#include <gtest/gtest.h>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "query_test_support.hpp"

namespace korvanest::testing::queries {
namespace {

// Keys, filters and edited values of the types users keep in their tables,
// sent as the grid sends them (text, or a JSON number where the page has
// one): each reaches exactly its row, and psql shows exactly what was typed.
class TypedValues : public ::testing::Test {
 protected:
  // Static because gtest makes a new fixture object for each test, while the database has to last
  // from SetUpTestSuite to TearDownTestSuite.
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("kq_typed");
    // The row to be hit holds 'a' and its neighbours do not; changed_rows relies on that. Several
    // neighbours are as close as the type allows: 9007199254740993 is 2^53 + 1, which a double
    // rounds to the 9007199254740992 beside it, the k_ts keys are one microsecond apart, and the
    // k_wide keys differ in the last of 40 digits. In vals just the ids are set, so every other
    // column starts as NULL.
    pg::psql(db->name(),
             "CREATE TABLE k_uuid (id uuid PRIMARY KEY, v text);"
             "INSERT INTO k_uuid VALUES ('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'a'), "
             "('b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12', 'b');"
             "CREATE TABLE k_numeric (id numeric PRIMARY KEY, v text);"
             "INSERT INTO k_numeric VALUES (1.50, 'a'), (1.51, 'b');"
             "CREATE TABLE k_int8 (id int8 PRIMARY KEY, v text);"
             "INSERT INTO k_int8 VALUES (9007199254740993, 'a'), (9007199254740992, 'b');"
             "CREATE TABLE k_jsonb (id jsonb PRIMARY KEY, v text);"
             "INSERT INTO k_jsonb VALUES ('{\"n\": 1}', 'a'), ('{\"n\": 2}', 'b');"
             "CREATE TABLE k_bytea (id bytea PRIMARY KEY, v text);"
             "INSERT INTO k_bytea VALUES ('\\x00ff', 'a'), ('\\x0100', 'b');"
             "CREATE TABLE k_ts (id timestamptz PRIMARY KEY, v text);"
             "INSERT INTO k_ts VALUES ('2024-01-02 10:00:00.123456+00', 'a'), ('2024-01-02 10:00:00.123457+00', 'b');"
             "CREATE TABLE k_date_ts (id timestamptz PRIMARY KEY, v text);"
             "INSERT INTO k_date_ts VALUES ('2024-01-03', 'a'), ('2024-01-04', 'b');"
             "CREATE TABLE k_float4 (id float4 PRIMARY KEY, v text);"
             "INSERT INTO k_float4 VALUES (0.1, 'a'), (0.2, 'b');"
             "CREATE TABLE k_wide (id numeric PRIMARY KEY, v text);"
             "INSERT INTO k_wide VALUES (1234567890123456789012345678901234567890, 'a'), "
             "(1234567890123456789012345678901234567891, 'b');"
             "CREATE TABLE k_int (id int PRIMARY KEY, v text);"
             "INSERT INTO k_int VALUES (1, 'a'), (2, 'b'), (3, 'c');"
             "CREATE TABLE vals (id int PRIMARY KEY, num numeric, doc jsonb, bin bytea, f4 float4, big int8, "
             "ts timestamptz, uid uuid);"
             "INSERT INTO vals (id) VALUES (1), (2);");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  // The connection is registered again before each test because q is new each time.
  void SetUp() override { q.add_pg_connection("pg", db->name()); }

  // Extra must be a JSON object, since its entries are copied by key. They are copied last, so an
  // entry named like a base field replaces it.
  json args(const std::string& table, json extra) {
    json a = {{"connectionId", "pg"}, {"databaseName", db->name()}, {"table", table}};
    for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = *it;
    return a;
  }
  // Rows now "x" / rows still "a".
  std::string changed_rows(const std::string& table) {
    // Read as changed/untouched: "1/0" means the 'a' row alone was edited, "1/1" that a neighbour
    // was edited in its place, and "2/0" that both were.
    return pg::psql(db->name(), "SELECT count(*) FILTER (WHERE v = 'x') || '/' || count(*) FILTER (WHERE v = 'a') FROM " +
                                    table);
  }
};

TEST_F(TypedValues, KeysAndFiltersReachExactlyTheirRow) {
  struct Case {
    std::string table;
    json key;
  };
  // The second k_ts key is the first one's instant in another zone: 15:30 at +05:30 is 10:00 UTC.
  // A bare date means midnight in the session's time zone. The float4 key goes as a JSON number;
  // compared as float8, 0.1 would not equal the stored float4 0.1.
  const std::vector<Case> cases = {
      {"k_uuid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
      {"k_numeric", "1.50"},
      {"k_int8", "9007199254740993"},
      {"k_jsonb", R"({"n": 1})"},
      {"k_bytea", "\\x00ff"},
      {"k_ts", "2024-01-02 10:00:00.123456+00"},
      {"k_ts", "2024-01-02 15:30:00.123456+05:30"},
      {"k_date_ts", "2024-01-03"},
      {"k_float4", 0.1},
      {"k_wide", "1234567890123456789012345678901234567890"},
      {"k_int", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.key.dump());
    auto found = q.call("rows_list", args(c.table, {{"filters", json::array({{{"column", "id"}, {"operator", "="},
                                                                              {"value", c.key}}})}}));
    ASSERT_TRUE(found.ok) << found.value.dump();
    // A filter that finds no row or two ends the test here, before anything is edited with the
    // same key.
    ASSERT_EQ(found.value["rows"].size(), 1u) << found.value.dump();

    auto edited = q.call("rows_update", args(c.table, {{"primaryKey", {{"id", c.key}}}, {"data", {{"v", "x"}}}}));
    ASSERT_TRUE(edited.ok) << edited.value.dump();
    EXPECT_EQ(edited.value, 1);
    // Exactly the row keyed 'a' changed; the others kept their values.
    EXPECT_EQ(changed_rows(c.table), "1/0");
    // Needed because k_ts comes up twice: with 'x' left in place, the second case would read "1/0"
    // even if its edit reached no row.
    pg::psql(db->name(), "UPDATE " + c.table + " SET v = 'a' WHERE v = 'x'");
  }
  // An IN list of an int column.
  auto in = q.call("rows_list", args("k_int", {{"filters", json::array({{{"column", "id"}, {"operator", "IN"},
                                                                         {"value", "1, 3"}}})}}));
  ASSERT_TRUE(in.ok) << in.value.dump();
  // The list travels as one string, "1, 3", space included. Ids 1 and 3 match and id 2 stays out.
  EXPECT_EQ(in.value["rows"].size(), 2u);
}

TEST_F(TypedValues, EditedValuesAreStoredAsTyped) {
  struct Case {
    std::string column;
    json typed;
    std::string shown;  // psql's text of the column
  };
  // A double would lose digits in both num cases and in the number inside doc;
  // 0.30000000000000000001, for one, would come back as 0.3. The doc text is already spaced and
  // ordered as jsonb prints it, so it can be compared as it stands.
  const std::vector<Case> cases = {
      {"num", "12345678901234567890.12", "12345678901234567890.12"},
      {"num", "0.30000000000000000001", "0.30000000000000000001"},
      {"doc", R"({"n": 12345678901234567890123, "s": "x"})", R"({"n": 12345678901234567890123, "s": "x"})"},
      {"bin", "\\x00ff10", "\\x00ff10"},
      {"f4", 0.1, "0.1"},
      {"big", "9007199254740993", "9007199254740993"},
      {"uid", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " " + c.typed.dump());
    auto r = q.call("rows_update", args("vals", {{"primaryKey", {{"id", 1}}}, {"data", {{c.column, c.typed}}}}));
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(pg::psql(db->name(), "SELECT " + c.column + "::text FROM vals WHERE id = 1"), c.shown);
    // Row 2 is the control: no case writes to it, so the edited column must still be NULL there.
    EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM vals WHERE id = 2 AND " + c.column + " IS NULL"), "1");
  }
  // A zone given with the time is kept: the same instant however it is written.
  for (const std::string ts : {"2024-01-02 15:30:00+05:30", "2024-01-02 10:00:00+00"}) {
    auto r = q.call("rows_update", args("vals", {{"primaryKey", {{"id", 1}}}, {"data", {{"ts", ts}}}}));
    ASSERT_TRUE(r.ok) << r.value.dump();
    // Comparing epoch seconds keeps the session's time zone out of the result. Both spellings mean
    // 2024-01-02 10:00 UTC, which is 1704189600.
    EXPECT_EQ(pg::psql(db->name(), "SELECT extract(epoch FROM ts)::bigint FROM vals WHERE id = 1"), "1704189600");
  }
  // Text that is not of the column's type is refused by the server, and nothing changes.
  auto bad = q.call("rows_update", args("vals", {{"primaryKey", {{"id", 1}}}, {"data", {{"uid", "not-a-uuid"}}}}));
  EXPECT_FALSE(bad.ok);
  // The expected uuid was stored by the last case of the loop above, so this check has to come
  // after it.
  EXPECT_EQ(pg::psql(db->name(), "SELECT uid::text FROM vals WHERE id = 1"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
}

// A parent table's key also matches rows of its inheritance children: an
// edit changes the parent row alone, and a batch whose statement matched
// two rows keeps nothing.
TEST_F(TypedValues, InheritanceEditsTouchOneRowOrRollBack) {
  // PostgreSQL does not pass a primary key on to children, so id 1 can stand in both tables, and a
  // plain SELECT from parent returns both rows.
  pg::psql(db->name(), "CREATE TABLE parent (id int PRIMARY KEY, v text); CREATE TABLE child () INHERITS (parent);"
                       "INSERT INTO parent VALUES (1, 'p'); INSERT INTO child VALUES (1, 'c');");
  EXPECT_EQ(q.ok("rows_update", args("parent", {{"primaryKey", {{"id", 1}}}, {"data", {{"v", "P"}}}})), 1);
  // The child's 'c' is listed as well, which shows that it was not edited. "P,c" is the order of a
  // collation that puts capitals first, as C does.
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(v, ',' ORDER BY v) FROM parent"), "P,c");

  // The statement has no ONLY, so it matches the parent row and the child row: 2 against the
  // expectedRows of 1. The call itself succeeds, and the failure is told in its result by success
  // and error.
  auto batch = q.ok("db_queries_execute_in_transaction",
                    {{"connectionId", "pg"},
                     {"queries", {R"(UPDATE "public"."parent" SET "v" = $1 WHERE "id" = $2)"}},
                     {"statementOptions", json::array({{{"params", json::array({{{"name", "v"}, {"value", "both"}},
                                                                               {{"name", "id"}, {"value", 1}}})},
                                                        {"tableContext", {{"database", db->name()}, {"table", "parent"}}}}})},
                     {"expectedRows", 1}});
  EXPECT_EQ(batch["success"], false) << batch.dump();
  EXPECT_NE(batch["error"].get<std::string>().find("2 rows matched"), std::string::npos) << batch.dump();
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(v, ',' ORDER BY v) FROM parent"), "P,c");
}

// With a schema named like the login user first on the search path, an
// unqualified table is read and written in the one schema the server
// resolves it to; the table of the same name in public stays untouched.
TEST_F(TypedValues, AnUnqualifiedTableIsWrittenWhereItIsRead) {
  const std::string user = pg::psql(db->name(), "SELECT current_user");
  // The two tables have different key types, uuid and int, so a key taken from one does not fit
  // the other.
  pg::psql(db->name(), "CREATE SCHEMA \"" + user + "\"; CREATE TABLE \"" + user +
                           "\".people (id uuid PRIMARY KEY, v text);"
                           "INSERT INTO \"" + user + "\".people VALUES ('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'mine');"
                           "CREATE TABLE public.people (id int PRIMARY KEY, v text);"
                           "INSERT INTO public.people VALUES (1, 'public');");
  // Checks the premise first: unless the user's schema leads the search path, the rest of the test
  // would prove nothing.
  EXPECT_EQ(pg::psql(db->name(), "SELECT (current_schemas(false))[1]"), user);
  auto read = q.call("rows_list", args("people", json::object()));
  ASSERT_TRUE(read.ok) << read.value.dump();
  ASSERT_EQ(read.value["rows"].size(), 1u);
  EXPECT_EQ(read.value["rows"][0][1], "mine");
  auto r = q.call("rows_update", args("people", {{"primaryKey", {{"id", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"}}},
                                                 {"data", {{"v", "edited"}}}}));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(pg::psql(db->name(), "SELECT v FROM \"" + user + "\".people"), "edited");
  EXPECT_EQ(pg::psql(db->name(), "SELECT v FROM public.people"), "public");
  // While this schema exists it comes first on the search path, so unqualified tables created by
  // another test would land in it.
  pg::psql(db->name(), "DROP SCHEMA \"" + user + "\" CASCADE; DROP TABLE public.people");
}

}  // namespace
}  // namespace korvanest::testing::queries
