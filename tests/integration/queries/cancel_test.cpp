/*
 * Starts slow statements through the app without waiting, cancels them by their query id, and
 * checks from a second connection what the server is still running and what was written. The tests
 * synchronise by polling: `running` looks at the server's own activity list, `active` at the app's
 * list of registered queries, and the difference between the two decides at which moment a cancel
 * lands. A separate test stops a private server and checks that the failure is turned into a lost
 * connection.
 */
#include <gtest/gtest.h>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "query_test_support.hpp"

namespace korvanest::testing::queries {
namespace {

using namespace std::chrono_literals;

// The counter row is shared by the suite and expected to stay 0, so a test that really raises it
// would break the other one that reads it.
class Cancel : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("kq_cancel");
    pg::psql(db->name(), "CREATE TABLE counter (id int PRIMARY KEY, v int NOT NULL); INSERT INTO counter VALUES (1, 0);");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  void SetUp() override { q.add_pg_connection("pg", db->name()); }

  // Statements of this database running on the server whose text holds `marker`.
  int running(const std::string& marker) {
    // The counting query holds the marker in its own text, so it must leave out its own backend.
    // The marker is pasted into an SQL literal and must not contain a single quote.
    return std::stoi(pg::psql(db->name(),
                              "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> "
                              "pg_backend_pid() AND datname = current_database() AND position('" +
                                  marker + "' in query) > 0"));
  }
  // Returns at once with a future; the caller picks the query id, so it can cancel the statement
  // before any answer exists.
  std::future<shell::InvokeResult> start(const std::string& sql, const std::string& query_id) {
    return q.app.shell.invoke("db_queries_execute",
                              {{"connectionId", "pg"}, {"query", sql}, {"options", {{"queryId", query_id}}}});
  }
  json active() {
    auto ids = q.ok("db_queries_list_active", json::object());
    // Sorted so that the list can be compared as exact text, whatever order the ids come in.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(Cancel, ASleepIsStoppedOnTheServerAndThePoolGoesOn) {
  auto call = start("SELECT pg_sleep(30)", "sleepy");
  // Waits until the server itself shows the statement, so the cancel meets one that is really
  // executing.
  ASSERT_TRUE(eventually([&] { return running("pg_sleep(30)") == 1; }));
  EXPECT_EQ(active().dump(), R"(["sleepy"])");
  EXPECT_TRUE(q.ok("db_queries_cancel", {{"queryId", "sleepy"}}).is_null());
  // Ten seconds is well short of the 30 second sleep, so a ready future means the statement was
  // stopped, not that it finished.
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "QUERY_002");
  EXPECT_EQ(r.value["message"], "Query was cancelled");
  EXPECT_TRUE(eventually([&] { return running("pg_sleep(30)") == 0; }));
  EXPECT_EQ(active().dump(), "[]");
  EXPECT_EQ(q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query", "SELECT 41 + 1 AS n"}})["rows"].dump(),
            "[[42]]");
}

// The cancelled write must not go on and commit behind the answer.
TEST_F(Cancel, ACancelledUpdateChangesNothing) {
  // `pg_sleep` gives a value that is not null, so the condition holds after the wait: left to
  // finish, this update would set `v` to 1.
  auto call = start("UPDATE counter SET v = v + 1 WHERE id = 1 AND pg_sleep(30) IS NOT NULL", "slow-update");
  ASSERT_TRUE(eventually([&] { return running("pg_sleep(30) IS NOT NULL") == 1; }));
  q.ok("db_queries_cancel", {{"queryId", "slow-update"}});
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code_of(call.get().value), "QUERY_002");
  EXPECT_TRUE(eventually([&] { return running("pg_sleep(30) IS NOT NULL") == 0; }));
  EXPECT_EQ(pg::psql(db->name(), "SELECT v FROM counter WHERE id = 1"), "0");
}

// A cancel right after registration, before the statement reached the
// server, still stops it there.
TEST_F(Cancel, ACancelBeforeTheStatementReachedTheServerStillStopsIt) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "early-" + std::to_string(i);
    auto call = start("UPDATE counter SET v = v + 1 WHERE id = 1 AND pg_sleep(20) IS NOT NULL", id);
    // Waits only for the app's registration, not for the server's activity list as the tests above
    // do, so the cancel can overtake the statement. Five rounds give that short window several
    // chances.
    ASSERT_TRUE(eventually([&] { return active().dump() == "[\"" + id + "\"]"; }, 10s));
    q.ok("db_queries_cancel", {{"queryId", id}});
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(code_of(call.get().value), "QUERY_002");
    EXPECT_TRUE(eventually([&] { return running("pg_sleep(20) IS NOT NULL") == 0; }, 10s));
  }
  // One check after the loop is enough: a single update that got through in any round would leave
  // `v` above 0.
  EXPECT_EQ(pg::psql(db->name(), "SELECT v FROM counter WHERE id = 1"), "0");
}

TEST_F(Cancel, ListingAndCancellingByIdOnly) {
  EXPECT_EQ(active().dump(), "[]");
  auto a = start("SELECT pg_sleep(30)", "q1");
  auto b = start("SELECT pg_sleep(30)", "q2");
  ASSERT_TRUE(eventually([&] { return active().size() == 2; }));
  EXPECT_EQ(active().dump(), R"(["q1","q2"])");
  // Cancelling an id that is not running is answered with null, just like a real cancel, and
  // leaves both running queries alone.
  EXPECT_TRUE(q.ok("db_queries_cancel", {{"queryId", "not-running"}}).is_null());
  EXPECT_EQ(active().size(), 2u);
  q.ok("db_queries_cancel", {{"queryId", "q1"}});
  // The second cancel may find `q1` still ending or already gone; it has to succeed in both cases.
  q.ok("db_queries_cancel", {{"queryId", "q1"}});
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code_of(a.get().value), "QUERY_002");
  EXPECT_EQ(active().dump(), R"(["q2"])");
  q.ok("db_queries_cancel", {{"queryId", "q2"}});
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  auto missing = q.rejected("db_queries_cancel", json::object());
  EXPECT_TRUE(missing.is_string());
}

// A cancel that arrives as its statement ends must not stop the next
// statement on the same server session: with one pooled connection, an
// untracked insert queued behind each tracked statement is that next one.
TEST_F(Cancel, ACancelAtTheEndNeverReachesTheNextStatement) {
  // Works on a copy of the stored entry, which has to be put back before the rounds start for the
  // limit of one connection to count.
  auto entry = *q.services()->pool_manager->stored_connection("pg");
  entry.config.pool.max_connections = 1;
  q.services()->pool_manager->insert_stored_connection("pg", entry);
  pg::psql(db->name(), "CREATE TABLE IF NOT EXISTS beside (n int)");
  int failed = 0;
  std::string first_failure;
  for (int round = 0; round < 200; ++round) {
    const std::string id = "end-" + std::to_string(round);
    auto tracked = start("SELECT 1", id);
    // Nothing is awaited between the three calls, so over the 200 rounds the cancel can fall
    // before, during or after the short select.
    auto cancel = q.app.shell.invoke("db_queries_cancel", {{"queryId", id}});
    auto insert = q.app.shell.invoke(
        "db_queries_execute", {{"connectionId", "pg"}, {"query", "INSERT INTO beside VALUES (" + std::to_string(round) + ")"}});
    // All three are awaited before the next round, so rounds do not overlap. The outcome of the
    // tracked select is not checked, since finishing and being cancelled are both correct.
    ASSERT_EQ(tracked.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(cancel.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(insert.wait_for(20s), std::future_status::ready);
    auto r = insert.get();
    if (!r.ok) {
      ++failed;
      if (first_failure.empty()) first_failure = r.value.dump();
    }
  }
  EXPECT_EQ(failed, 0) << first_failure;
  // The rounds insert 0 to 199, so 200 distinct values show that every insert was committed, not
  // merely answered.
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(DISTINCT n) FROM beside"), "200");
}

TEST(LostServer, AStoppedServerGivesConnectionLostAndMarksTheRecord) {
  // A server of its own, because the test stops it and the other tests still need theirs.
  PrivatePostgres server;
  QueryApp q;
  q.add_connection("gone", server.url());
  // The pool keeps trying a refused server until its acquire time-out; a
  // short one keeps the test short.
  auto entry = *q.services()->pool_manager->stored_connection("gone");
  entry.config.pool.acquire_timeout = std::chrono::seconds(2);
  q.services()->pool_manager->insert_stored_connection("gone", entry);
  // A successful query first brings the record to Connected, so the Error state found later is a
  // real change.
  EXPECT_EQ(q.ok("db_queries_execute", {{"connectionId", "gone"}, {"query", "SELECT 1 AS one"}})["rows"].dump(),
            "[[1]]");
  auto pool = q.services()->pool_manager;
  ASSERT_EQ(pool->runtime_record("gone")->state, domain::ConnectionState::Connected);

  server.stop();
  // Events from connecting are dropped here, so the status event looked for at the end cannot be
  // one of those.
  q.app.shell.clear_events();
  // A write: the provider reports a plain statement failure, and the probe
  // finds the server gone.
  auto r = q.rejected("db_queries_execute",
                      {{"connectionId", "gone"}, {"query", "DELETE FROM any_table WHERE false"}});
  EXPECT_EQ(r["code"], "CONN_011") << r.dump();
  EXPECT_EQ(r["message"], "Connection lost - the database server is unreachable");
  auto record = pool->runtime_record("gone");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, domain::ConnectionState::Error);
  EXPECT_EQ(record->error_message, "Connection lost - the database server is unreachable");
  EXPECT_FALSE(q.app.shell.events_named("conn://status").empty());
}

}  // namespace
}  // namespace korvanest::testing::queries
