// Grid edits through a tab's session, sent as the table view sends them
// (values as text, named by their column, with the table's context): each
// value is bound by its column's type, so a uuid key is compared with a
// uuid, and the edits stay invisible to others until the commit.
#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "../mysql/my_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

namespace fs = std::filesystem;

// Sends lists of typed edits through a SessionApp session to PostgreSQL, MariaDB and SQLite, then
// checks what the tables hold by reading them outside that session. An edit carries its SQL, its
// named parameters and its table. One helper sends a whole list and collects the row counts; the
// other wraps a list in a savepoint and stops at the first failure. Both rely on the caller having
// opened the session and begun a transaction, through the begin call for the first helper and a
// typed statement for the second. The tests create their tables before the session opens and read
// the final state after the commit.
struct Edit {
  std::string sql;
  // The entries stand in placeholder order, the first for $1 or the first ?, and the name is the
  // column the value is for. An entry may also carry a type, as the blob in the SQLite test does.
  json params;  // [{name, value}]
  // The plain name without SQL quoting: with its schema for PostgreSQL, bare for MariaDB and
  // SQLite. A dot can belong to the name itself: public.pair.s "q" is the table pair.s "q" in the
  // schema public.
  std::string table;
};

// Both inner pairs begin with a string, so the braces build a JSON object and not an array of
// arrays.
json param(const std::string& name, json value) { return {{"name", name}, {"value", std::move(value)}}; }

// Runs each edit in the session and answers the affected-row counts.
std::vector<json> run_edits(SessionApp& q, const std::string& session, const std::string& database,
                            const std::vector<Edit>& edits) {
  std::vector<json> counts;
  for (const auto& e : edits) {
    auto r = q.call("sessions_execute_query_transactional",
                    {{"sessionId", session},
                     {"query", e.sql},
                     {"params", e.params},
                     {"tableContext", {{"database", database}, {"table", e.table}}}});
    // A failed edit does not end the loop. It adds a null count, so the list keeps one entry per
    // edit and the caller's comparison shows which one failed.
    EXPECT_TRUE(r.ok) << e.sql << "\n" << r.value.dump();
    counts.push_back(r.ok ? r.value["totalRows"] : json());
  }
  return counts;
}

// A table commit while the tab's session holds a transaction that a typed
// BEGIN opened, sent as the table view sends it: a savepoint, the edits
// (each must change one row), then the savepoint released, or at the first
// failure rolled back to. Answers the failing edit's index, or -1.
int commit_inside_held(SessionApp& q, const std::string& session, const std::string& database,
                       const std::vector<Edit>& edits) {
  auto held = q.call("sessions_is_in_transaction", {{"sessionId", session}});
  // Only records a failure and goes on; the savepoint statements below make sense only inside an
  // open transaction.
  EXPECT_TRUE(held.ok && held.value == true) << held.value.dump();
  // For statements without values, so neither params nor a table context is sent. A failure here
  // fails the test but is not reflected in the returned index.
  auto run = [&](const std::string& sql) {
    auto r = q.call("sessions_execute_query_transactional", {{"sessionId", session}, {"query", sql}});
    EXPECT_TRUE(r.ok) << sql << "\n" << r.value.dump();
  };
  // Marks the state after the user's own statements and before the first edit, so that undoing the
  // edits leaves the user's rows alone.
  run("SAVEPOINT korvanest_grid_edits");
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const auto& e = edits[i];
    auto r = q.call("sessions_execute_query_transactional",
                    {{"sessionId", session},
                     {"query", e.sql},
                     {"params", e.params},
                     {"tableContext", {{"database", database}, {"table", e.table}}}});
    // A statement that succeeds but changes no row, or several, counts as a failure too. The ok
    // flag is tested first, so the count is read only from a successful answer.
    if (!r.ok || r.value["totalRows"] != 1) {
      // In PostgreSQL a failed statement leaves the transaction aborted, and this rollback makes
      // it usable again. The savepoint itself outlives the rollback, hence the release that
      // follows.
      run("ROLLBACK TO SAVEPOINT korvanest_grid_edits");
      run("RELEASE SAVEPOINT korvanest_grid_edits");
      return static_cast<int>(i);
    }
  }
  // Releasing keeps the edits as part of the held transaction; it commits nothing.
  run("RELEASE SAVEPOINT korvanest_grid_edits");
  return -1;
}

// The first characters a, b and c give the three ids a fixed order, which the expected strings
// sorted by id rely on.
const char* kA = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
const char* kB = "b0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12";
const char* kC = "c0eebc99-9c0b-4ef8-bb6d-6bb9bd380a13";

TEST(SessionTypedEdits, PostgresUuidNumericJsonbAndCompositeKeys) {
  pg::TempDatabase db("ks_typed");
  // Both rows of the second table share one uid and differ only in price, so an update that
  // ignored the price would count 2. Quotes in that table's name are doubled in the SQL but stand
  // single in the table context.
  pg::psql(db.name(),
           "CREATE TABLE ws_typed (id uuid PRIMARY KEY, amount numeric, doc jsonb, note text);"
           "INSERT INTO ws_typed VALUES ('" + std::string(kA) + "', 1.50, '{\"n\": 1}', 'a'),"
           " ('" + kB + "', 2, '{\"n\": 2}', 'b');"
           "CREATE TABLE \"pair.s \"\"q\"\"\" (uid uuid, price numeric, v text, PRIMARY KEY (uid, price));"
           "INSERT INTO \"pair.s \"\"q\"\"\" VALUES ('" + std::string(kA) + "', 1.50, 'x'), ('" + kA + "', 1.5000001, 'y');");
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  q.open("tab", "pg");
  q.ok("sessions_begin_transaction", {{"sessionId", "tab"}});

  // The numbers have more digits than a double can hold: 12345678901234567890.12 has 22, a double
  // keeps about 17. A detour through floating point would change the text compared after the
  // commit.
  const std::vector<Edit> edits = {
      {R"(UPDATE "public"."ws_typed" SET "amount" = $1, "doc" = $2, "note" = $3 WHERE "id" = $4)",
       json::array({param("amount", "12345678901234567890.12"), param("doc", R"({"n": 12345678901234567890123})"),
                    param("note", "line one\nline 'two'"), param("id", kA)}),
       "public.ws_typed"},
      {R"(DELETE FROM "public"."ws_typed" WHERE "id" = $1)", json::array({param("id", kB)}), "public.ws_typed"},
      {R"(INSERT INTO "public"."ws_typed" ("id", "amount", "doc") VALUES ($1, $2, $3))",
       json::array({param("id", kC), param("amount", "0.30000000000000000001"), param("doc", "[1, {\"k\": null}]")}),
       "public.ws_typed"},
      // Composite key of uuid and numeric; 1.50 must not match 1.5000001.
      {R"(UPDATE "public"."pair.s ""q""" SET "v" = $1 WHERE "uid" = $2 AND "price" = $3)",
       json::array({param("v", "edited"), param("uid", kA), param("price", "1.50")}), "public.pair.s \"q\""},
  };
  EXPECT_EQ(run_edits(q, "tab", db.name(), edits), (std::vector<json>{1, 1, 1, 1}));

  // A read with a bound uuid, as a table page with a filter sends it.
  auto read = q.call("db_queries_execute",
                     {{"connectionId", "pg"},
                      {"query", R"(SELECT "note" FROM "public"."ws_typed" WHERE "id" = $1)"},
                      {"options",
                       {{"sessionId", "tab"},
                        {"queryId", "data-tab-1"},
                        {"params", json::array({param("id", kA)})},
                        {"tableContext", {{"database", db.name()}, {"table", "public.ws_typed"}}}}}});
  // Stops the test here on failure, since the lines below index into the rows.
  ASSERT_TRUE(read.ok) << read.value.dump();
  ASSERT_EQ(read.value["rows"].size(), 1u);
  EXPECT_EQ(read.value["rows"][0][0], "line one\nline 'two'") << "the session sees its own edits";

  // Joining with || gives NULL as soon as one part is NULL, and string_agg skips NULLs. Without
  // coalesce the inserted row, which has no note, would vanish from the result.
  const std::string all = "SELECT string_agg(id || '|' || amount || '|' || doc::text || '|' || coalesce(note, '-'), "
                          "',' ORDER BY id) FROM ws_typed";
  const std::string before = pg::psql(db.name(), all);
  EXPECT_EQ(before, std::string(kA) + "|1.50|{\"n\": 1}|a," + kB + "|2|{\"n\": 2}|b") << "uncommitted";
  q.ok("sessions_commit_transaction", {{"sessionId", "tab"}});
  // One row updated, one deleted, one inserted. The jsonb number keeps all 23 digits because jsonb
  // stores numbers as numeric.
  EXPECT_EQ(pg::psql(db.name(), all), std::string(kA) + "|12345678901234567890.12|{\"n\": 12345678901234567890123}|" +
                                          "line one\nline 'two'," + kC + "|0.30000000000000000001|[1, {\"k\": null}]|-");
  // Only the 1.50 row was edited, and numeric keeps its trailing zero in the output.
  EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(price || v, ',' ORDER BY price) FROM \"pair.s \"\"q\"\"\""),
            "1.50edited,1.5000001y");

  // A value that is not of the column's type is refused by the server, and
  // the rollback keeps the table as it was.
  q.ok("sessions_begin_transaction", {{"sessionId", "tab"}});
  auto bad = q.call("sessions_execute_query_transactional",
                    {{"sessionId", "tab"},
                     {"query", R"(UPDATE "public"."ws_typed" SET "note" = $1 WHERE "id" = $2)"},
                     {"params", json::array({param("note", "z"), param("id", "not-a-uuid")})},
                     {"tableContext", {{"database", db.name()}, {"table", "public.ws_typed"}}}});
  EXPECT_FALSE(bad.ok);
  // The error naming uuid shows that the key was bound as one. Compared as text, it would simply
  // have matched no row.
  EXPECT_NE(bad.value.dump().find("uuid"), std::string::npos) << bad.value.dump();
  q.ok("sessions_rollback_transaction", {{"sessionId", "tab"}});
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM ws_typed WHERE note = 'z'"), "0");
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

TEST(SessionTypedEdits, MariadbKeysAndValues) {
  my::TempDatabase db("ks_typed");
  // The two rows share the id and differ in the day, so an edit must match both key parts.
  // DECIMAL(30,10) leaves 20 digits before the point and 10 after, exactly what
  // 12345678901234567890.0000000001 needs.
  my::mariadb(db.name(),
              "CREATE TABLE ws_typed (id UUID, day DATE, amount DECIMAL(30,10), doc JSON, at DATETIME(6), note TEXT,"
              " PRIMARY KEY (id, day));"
              "INSERT INTO ws_typed VALUES ('" + std::string(kA) + "', '2024-01-02', 1.5, '{\"n\": 1}', NULL, 'a'),"
              " ('" + kA + "', '2024-01-03', 2, '{\"n\": 2}', NULL, 'b');");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  q.open("tab", "my");
  q.ok("sessions_begin_transaction", {{"sessionId", "tab"}});
  const std::vector<Edit> edits = {
      {"UPDATE `ws_typed` SET `amount` = ?, `doc` = ?, `at` = ?, `note` = ? WHERE `id` = ? AND `day` = ?",
       json::array({param("amount", "12345678901234567890.0000000001"), param("doc", R"({"s": "Zürich"})"),
                    param("at", "2024-05-06 07:08:09.123456"), param("note", "it's\nfine"), param("id", kA),
                    param("day", "2024-01-02")}),
       "ws_typed"},
      {"DELETE FROM `ws_typed` WHERE `id` = ? AND `day` = ?", json::array({param("id", kA), param("day", "2024-01-03")}),
       "ws_typed"},
  };
  EXPECT_EQ(run_edits(q, "tab", db.name(), edits), (std::vector<json>{1, 1}));
  const std::string all = "SELECT day, amount, doc, at, note FROM ws_typed ORDER BY day";
  // Read while the edits are still uncommitted, so it must show the seeded rows even though it is
  // compared after the commit.
  const std::string before = my::mariadb(db.name(), all);
  q.ok("sessions_commit_transaction", {{"sessionId", "tab"}});
  // The scale of 10 pads 1.5 to 1.5000000000.
  EXPECT_EQ(before, "2024-01-02\t1.5000000000\t{\"n\": 1}\tNULL\ta\n2024-01-03\t2.0000000000\t{\"n\": 2}\tNULL\tb");
  // The line break in the note is expected as a backslash and an n, the way the client prints it,
  // not as a real line break.
  EXPECT_EQ(my::mariadb(db.name(), all),
            "2024-01-02\t12345678901234567890.0000000001\t{\"s\": \"Zürich\"}\t2024-05-06 07:08:09.123456\tit's\\nfine");
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

// The tab began a transaction with a typed BEGIN and inserted a row in it;
// a table commit then joins that transaction instead of answering TX_001. A
// failing edit undoes only the commit's edits (the held row survives), a
// good commit leaves everything uncommitted until the user's COMMIT.
TEST(SessionTypedEdits, PostgresCommitJoinsTheHeldTransaction) {
  pg::TempDatabase db("ks_held");
  // The CHECK lets an edit with a valid key and a valid integer still fail on the server.
  pg::psql(db.name(),
           "CREATE TABLE ws_held (id uuid PRIMARY KEY, qty int CHECK (qty >= 0), note text);"
           "INSERT INTO ws_held VALUES ('" + std::string(kA) + "', 1, 'a'), ('" + kB + "', 2, 'b');");
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  q.open("tab", "pg");
  const std::string table = "public.ws_held";
  auto update = [&](const char* id, json qty) {
    return Edit{R"(UPDATE "public"."ws_held" SET "qty" = $1 WHERE "id" = $2)",
                json::array({param("qty", std::move(qty)), param("id", id)}), table};
  };
  // The notes sort as a, b, held, so the row inserted by the tab comes last and can be appended to
  // the expected text.
  const std::string all = "SELECT string_agg(id || ':' || qty || ':' || note, ',' ORDER BY note) FROM ws_held";
  const std::string untouched = std::string(kA) + ":1:a," + kB + ":2:b";

  ASSERT_TRUE(q.exec("tab", "BEGIN").ok);
  ASSERT_TRUE(q.exec("tab", "INSERT INTO ws_held VALUES ('" + std::string(kC) + "', 7, 'held')").ok);
  // What the table view met before: a second begin is refused.
  EXPECT_EQ(code_of(q.tx("sessions_begin_transaction", "tab").value), "TX_001");

  // The second edit breaks the CHECK: the first is undone, the held row stays.
  EXPECT_EQ(commit_inside_held(q, "tab", db.name(), {update(kA, "5"), update(kB, "-1")}), 1);
  EXPECT_EQ(q.call("sessions_is_in_transaction", {{"sessionId", "tab"}}).value, true);
  // Read through the session, which sees its own uncommitted row; the read below comes from
  // outside and must not see it.
  EXPECT_EQ(q.first_cell("tab", all), untouched + "," + kC + ":7:held");
  EXPECT_EQ(pg::psql(db.name(), all), untouched);

  // Mended, the commit applies both edits inside the held transaction.
  EXPECT_EQ(commit_inside_held(q, "tab", db.name(), {update(kA, "5"), update(kB, "3")}), -1);
  EXPECT_EQ(q.call("sessions_is_in_transaction", {{"sessionId", "tab"}}).value, true);
  const std::string edited = std::string(kA) + ":5:a," + kB + ":3:b," + kC + ":7:held";
  EXPECT_EQ(q.first_cell("tab", all), edited);
  EXPECT_EQ(pg::psql(db.name(), all), untouched) << "nothing is committed before the user's COMMIT";

  ASSERT_TRUE(q.exec("tab", "COMMIT").ok);
  // The user's COMMIT makes the held row and both edits visible together.
  EXPECT_EQ(pg::psql(db.name(), all), edited);
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

// The same scenario on MariaDB, where a failed statement does not abort the transaction. The first
// edit would therefore stay in place if the savepoint were not rolled back to.
TEST(SessionTypedEdits, MariadbCommitJoinsTheHeldTransaction) {
  my::TempDatabase db("ks_held");
  my::mariadb(db.name(),
              "CREATE TABLE ws_held (id UUID PRIMARY KEY, qty INT CHECK (qty >= 0), note TEXT);"
              "INSERT INTO ws_held VALUES ('" + std::string(kA) + "', 1, 'a'), ('" + kB + "', 2, 'b');");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  q.open("tab", "my");
  auto update = [&](const char* id, json qty) {
    return Edit{"UPDATE `ws_held` SET `qty` = ? WHERE `id` = ?", json::array({param("qty", std::move(qty)), param("id", id)}),
                "ws_held"};
  };
  // GROUP_CONCAT separates with a comma by default, so the expected strings have the same form as
  // in the PostgreSQL test.
  const std::string all = "SELECT GROUP_CONCAT(CONCAT(id, ':', qty, ':', note) ORDER BY note) FROM ws_held";
  const std::string untouched = std::string(kA) + ":1:a," + kB + ":2:b";

  ASSERT_TRUE(q.exec("tab", "START TRANSACTION").ok);
  ASSERT_TRUE(q.exec("tab", "INSERT INTO ws_held VALUES ('" + std::string(kC) + "', 7, 'held')").ok);
  EXPECT_EQ(code_of(q.tx("sessions_begin_transaction", "tab").value), "TX_001");

  // The edit at index 0 sets 5 and succeeds; the one at index 1 sets -1 and breaks the CHECK, so
  // the answer is 1.
  EXPECT_EQ(commit_inside_held(q, "tab", db.name(), {update(kA, "5"), update(kB, "-1")}), 1);
  EXPECT_EQ(q.call("sessions_is_in_transaction", {{"sessionId", "tab"}}).value, true);
  EXPECT_EQ(q.first_cell("tab", all), untouched + "," + kC + ":7:held");
  EXPECT_EQ(my::mariadb(db.name(), all), untouched);

  // The savepoint name can be used again, since the failed attempt released it.
  EXPECT_EQ(commit_inside_held(q, "tab", db.name(), {update(kA, "5"), update(kB, "3")}), -1);
  const std::string edited = std::string(kA) + ":5:a," + kB + ":3:b," + kC + ":7:held";
  EXPECT_EQ(q.first_cell("tab", all), edited);
  EXPECT_EQ(my::mariadb(db.name(), all), untouched) << "nothing is committed before the user's COMMIT";

  ASSERT_TRUE(q.exec("tab", "COMMIT").ok);
  EXPECT_EQ(my::mariadb(db.name(), all), edited);
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

TEST(SessionTypedEdits, SqliteBlobAndTextKeys) {
  std::string pattern = (fs::temp_directory_path() / "korvanest-typed-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the string then
  // holds the real directory name.
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  const std::string path = (dir / "data.db").string();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // The dot is part of the table name odd.t, not a separator after a schema. Both rows share k, so
  // n decides which one an edit hits.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE \"odd.t\" (k TEXT, n INTEGER, bin BLOB, v TEXT, PRIMARY KEY (k, n));"
                         "INSERT INTO \"odd.t\" VALUES ('x y', 1, x'00ff', 'a'), ('x y', 2, NULL, 'b');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  SessionApp q;
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = path;
  q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  q.open("tab", "lite");
  q.ok("sessions_begin_transaction", {{"sessionId", "tab"}});
  // The explicit type makes the text after \x count as hex digits, giving the two bytes 01 and 02.
  // Bound as plain text, hex(bin) would read 5C7830313032 below.
  json blob = {{"name", "bin"}, {"value", "\\x0102"}, {"type", "bytes"}};
  // The integer key is sent once as a number and once as text; both must match the INTEGER column.
  const std::vector<Edit> edits = {
      {"UPDATE \"odd.t\" SET \"bin\" = ?, \"v\" = ? WHERE \"k\" = ? AND \"n\" = ?",
       json::array({blob, param("v", "multi\nline"), param("k", "x y"), param("n", 1)}), "odd.t"},
      {"DELETE FROM \"odd.t\" WHERE \"k\" = ? AND \"n\" = ?", json::array({param("k", "x y"), param("n", "2")}),
       "odd.t"},
  };
  // SQLite calls the database file it opened main.
  EXPECT_EQ(run_edits(q, "tab", "main", edits), (std::vector<json>{1, 1}));
  q.ok("sessions_commit_transaction", {{"sessionId", "tab"}});
  q.ok("sessions_close", {{"sessionId", "tab"}});

  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT group_concat(n || ':' || hex(bin) || ':' || v, ',') FROM \"odd.t\"", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The text belongs to the statement and is gone once that is finalized, so it is copied into a
  // string first.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))), "1:0102:multi\nline");
  // The statement must go before the connection, because sqlite3_close refuses to close while one
  // is left.
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
  // With an error code, a failed cleanup does not throw and so does not fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvanest::testing::sessions
