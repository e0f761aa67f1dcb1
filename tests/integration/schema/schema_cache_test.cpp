/*
 * Exercises the schema cache behind schemas_get, schemas_refresh and schemas_clear_cache, and the
 * cancelling of tracked listings. Entries belong to a connection, so two connections to one
 * database can show different schemas at the same time. The tests tell a cached answer from a
 * fresh one by lastUpdated, and by whether a table created behind the program's back through psql
 * shows up. One database serves the whole suite while each test has its own program, so caches
 * start empty but tables added by a test have to be dropped by it.
 */
#include "providers/database/pool/connection_pool_manager.hpp"
#include "schema_test_support.hpp"

namespace korvanest::testing::schema {
namespace {

using namespace std::chrono_literals;

class SchemaCommands : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("ks_cache");
    pg::psql(db->name(), kShopFixture);
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  void SetUp() override {
    q.add_pg_connection("c1", db->name());
    q.add_pg_connection("c2", db->name());
  }
  json get(const std::string& connection) {
    return q.ok("schemas_get", {{"connectionId", connection}, {"database", db->name()}});
  }
  static bool has_table(const json& schema, const std::string& name) {
    for (const auto& t : schema["tables"]) {
      if (t["name"] == name) return true;
    }
    return false;
  }
};

TEST_F(SchemaCommands, TheSchemaOfTheFixtureAsGoldenJson) {
  auto schema = get("c1");
  EXPECT_EQ(schema["connectionId"], "c1");
  EXPECT_EQ(schema["databaseName"], db->name());
  // The database name and the load time change between runs, so fixed text goes into the golden
  // file.
  schema["databaseName"] = "<database>";
  schema["lastUpdated"] = "<time>";
  expect_golden("schema_shop.json", schema.dump(1));
}

TEST_F(SchemaCommands, AHitKeepsLastUpdatedAndClearingByConnectionWorks) {
  auto first = get("c1");
  auto other = get("c2");
  // Made outside the program, so nothing tells the cache; the next get has to miss this table.
  pg::psql(db->name(), "CREATE TABLE made_outside (id int)");
  auto hit = get("c1");
  EXPECT_EQ(hit["lastUpdated"], first["lastUpdated"]);
  EXPECT_FALSE(has_table(hit, "made_outside"));

  EXPECT_TRUE(q.ok("schemas_clear_cache", {{"connectionId", "c1"}}).is_null());
  auto reloaded = get("c1");
  EXPECT_NE(reloaded["lastUpdated"], first["lastUpdated"]);
  EXPECT_TRUE(has_table(reloaded, "made_outside"));
  // c2's entry was kept.
  auto kept = get("c2");
  EXPECT_EQ(kept["lastUpdated"], other["lastUpdated"]);
  EXPECT_FALSE(has_table(kept, "made_outside"));

  auto refreshed = q.ok("schemas_refresh", {{"connectionId", "c2"}, {"database", db->name()}});
  EXPECT_TRUE(has_table(refreshed, "made_outside"));
  // The refresh also stored what it read: the get answers with the same lastUpdated.
  EXPECT_EQ(get("c2")["lastUpdated"], refreshed["lastUpdated"]);

  // Null arguments mean absent: everything goes.
  q.ok("schemas_clear_cache", {{"connectionId", nullptr}, {"database", nullptr}});
  EXPECT_NE(get("c2")["lastUpdated"], refreshed["lastUpdated"]);
  // The database is shared with the other tests, and the golden schema has no such table.
  pg::psql(db->name(), "DROP TABLE made_outside");
}

TEST_F(SchemaCommands, AnUnknownConnectionIsConn002AndBadArgumentsAreRefused) {
  auto r = q.rejected("schemas_get", {{"connectionId", "nobody"}, {"database", "x"}});
  EXPECT_EQ(code_of(r), "CONN_002");
  EXPECT_EQ(error_message(r), "Failed to get connection: [CONN_002] Connection not found");
  // The database argument is missing. Such a call is rejected with a plain string, not with an
  // object holding a code.
  auto bad = q.rejected("schemas_get", {{"connectionId", "c1"}});
  EXPECT_TRUE(bad.is_string()) << bad.dump();
  bad = q.rejected("schemas_clear_cache", {{"connectionId", 5}});
  EXPECT_TRUE(bad.is_string()) << bad.dump();
}

TEST_F(SchemaCommands, ChangesMadeThroughTheProgramClearTheConnectionsEntries) {
  get("c1");
  get("c2");
  pg::psql(db->name(), "CREATE TABLE doomed (id int)");
  // Empty arguments clear the entries of both connections, so each get below loads doomed and the
  // drop has something to invalidate.
  q.ok("schemas_clear_cache", json::object());
  EXPECT_TRUE(has_table(get("c1"), "doomed"));
  EXPECT_TRUE(has_table(get("c2"), "doomed"));
  q.ok("tables_drop", {{"connectionId", "c1"}, {"databaseName", db->name()}, {"table", "doomed"}});
  EXPECT_FALSE(has_table(get("c1"), "doomed"));
  // Another connection's entry is not this change's business: it stays until
  // it expires or is refreshed.
  EXPECT_TRUE(has_table(get("c2"), "doomed"));
}

TEST_F(SchemaCommands, ACancelledTrackedListingAnswersQuery002) {
  // A pool of one server connection, held by a long statement: a listing
  // then waits for its connection until it is cancelled.
  auto entry = *q.services()->pool_manager->stored_connection("c1");
  entry.config.pool.min_connections = 1;
  entry.config.pool.max_connections = 1;
  // entry is a copy, so it is written back, and before c1 is first used, so that the pool opens
  // with a size of one.
  q.services()->pool_manager->insert_stored_connection("c1", entry);
  auto sleep = q.app.shell.invoke("db_queries_execute", {{"connectionId", "c1"},
                                                         {"query", "SELECT pg_sleep(60)"},
                                                         {"options", {{"queryId", "sleeper"}}}});
  // However the test ends, the sleeper goes before the program does.
  struct StopSleeper {
    QueryApp& q;
    std::future<shell::InvokeResult>& call;
    // Runs after a failed ASSERT too. It uses call, not ok, because the sleeper may be gone
    // already, and checks valid because get at the end of the test empties the future.
    ~StopSleeper() {
      q.call("db_queries_cancel", {{"queryId", "sleeper"}});
      if (call.valid()) call.wait_for(20s);
    }
  } stop_sleeper{q, sleep};
  auto active = [&] {
    auto ids = q.ok("db_queries_list_active", json::object());
    std::sort(ids.begin(), ids.end());
    return ids.dump();
  };
  ASSERT_TRUE(eventually([&] { return active() == R"(["sleeper"])"; }));
  // Being listed as active does not mean that the statement has reached the server. The pid
  // condition leaves out this probe, whose own text also contains pg_sleep(60).
  ASSERT_TRUE(eventually([&] {
    return pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> "
                                "pg_backend_pid() AND position('pg_sleep(60)' in query) > 0") == "1";
  }));
  q.app.shell.clear_events();
  struct Case {
    std::string command;
    json args;
  };
  const Case cases[] = {
      {"tables_list", {{"connectionId", "c1"}, {"queryId", "list-tables"}}},
      {"structures_get_table", {{"connectionId", "c1"}, {"databaseName", db->name()}, {"table", "orders"},
                                {"queryId", "list-tables"}}},
  };
  for (const auto& c : cases) {
    auto call = q.app.shell.invoke(c.command, c.args);
    // Cancel only once the id is registered, otherwise the request could come before there is
    // anything to cancel. Both cases reuse list-tables, which works because the id is gone again
    // after the first.
    ASSERT_TRUE(eventually([&] { return active() == R"(["list-tables","sleeper"])"; })) << c.command;
    q.ok("db_queries_cancel", {{"queryId", "list-tables"}});
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready) << c.command;
    auto r = call.get();
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.value["code"], "QUERY_002") << c.command;
    EXPECT_EQ(r.value["message"], "Query was cancelled") << c.command;
    EXPECT_EQ(active(), R"(["sleeper"])") << c.command;
  }
  // A cancelled listing sends no event (the structure read was abandoned
  // before its provider call returned).
  for (const auto& log : execution_logs(q)) EXPECT_NE(log["statement"], "-- LIST TABLES") << log.dump();
  q.ok("db_queries_cancel", {{"queryId", "sleeper"}});
  ASSERT_EQ(sleep.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sleep.get().value["code"], "QUERY_002");
  // Untracked, the listing answers once a connection is free.
  EXPECT_FALSE(q.ok("tables_list", {{"connectionId", "c1"}}).empty());
}

}  // namespace
}  // namespace korvanest::testing::schema
