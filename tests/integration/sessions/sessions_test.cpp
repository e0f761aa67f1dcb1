/*
 * Runs the session commands and SessionService against real PostgreSQL, MariaDB and SQLite
 * databases, and compares what a session reports with what a separate client reads from the
 * database. Tests that go through SessionApp bind a session to a saved connection with open() and
 * then name that session in their statements and transaction commands. The expiry tests build a
 * second SessionService over the app's database service with a ManualClock, so idle time passes
 * when the test advances it and cleanup_inactive() is called by hand. Where another thread or
 * backend is involved, the test polls the server's own views before it goes on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <sqlite3.h>

#include "../mysql/my_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

namespace fs = std::filesystem;
using services::sessions::SessionService;

// The tests share one temporary database, and each works in a table named after itself, so rows of
// one test don't reach the counts of another. What is not kept apart is the list of backends:
// idle_in_transaction() looks at the whole database.
class Sessions : public ::testing::Test {
 protected:
  // Static because the suite hooks run without a fixture object; it is valid from SetUpTestSuite
  // to TearDownTestSuite.
  static inline pg::TempDatabase* db = nullptr;

  static void SetUpTestSuite() { db = new pg::TempDatabase("ks_sessions"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  // GoogleTest builds a new fixture object for each test, so each starts with its own app.
  // RegistryCommands relies on this when it expects an empty session list at its start.
  SessionApp q;
  std::string table;

  void SetUp() override {
    q.add_pg_connection("pg", db->name());
    table = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name is put into SQL without quotes, where PostgreSQL folds it to lower case; folding it
    // here keeps this string equal to the stored name, as in t_registrycommands. The cast matters
    // because tolower is undefined for negative char values.
    for (char& c : table) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    pg::psql(db->name(), "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                             " (id int PRIMARY KEY, v text CHECK (v <> 'bad'));");
  }
  // Asks through psql, which is a connection of its own, so it sees committed rows and not those a
  // session still holds open. The answer is text, hence comparisons with "0" and "1".
  std::string count(const std::string& where = "true") {
    return pg::psql(db->name(), "SELECT count(*) FROM " + table + " WHERE " + where);
  }
  // The trailing % also matches the state of a transaction that an error has aborted. The asking
  // backend is itself active and so does not count. A transaction left open by an earlier test
  // would show up here too, as the database is shared.
  std::string idle_in_transaction() {
    return pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                "state LIKE 'idle in transaction%'");
  }
};

// The session id holds a space, a dot and quotes on purpose: it must come back unchanged from each
// command that takes or returns it.
TEST_F(Sessions, RegistryCommands) {
  EXPECT_EQ(q.ok("sessions_list", json::object()), json::array());
  EXPECT_TRUE(q.ok("sessions_get", {{"sessionId", "nope"}}).is_null());
  auto created = q.ok("sessions_create", {{"sessionId", "tab 1.\"x\""}});
  EXPECT_EQ(created["session_id"], "tab 1.\"x\"");
  EXPECT_TRUE(created["connection_id"].is_null());
  EXPECT_EQ(created["transaction_state"], "idle");
  EXPECT_EQ(created["created_at"], created["last_activity"]);
  std::vector<std::string> keys;
  // json is an ordered_json, so items() gives the keys in the order they were written, and the
  // comparison below checks that order as well as the names.
  for (auto& [k, v] : created.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "connection_id", "transaction_state", "created_at",
                                            "last_activity"}));
  EXPECT_EQ(code_of(q.rejected("sessions_create", {{"sessionId", "tab 1.\"x\""}})), "SESSION_001");
  // The refused duplicate must leave the first session as it was: the whole object is compared,
  // last_activity included.
  EXPECT_EQ(q.ok("sessions_get", {{"sessionId", "tab 1.\"x\""}}), created);
  EXPECT_EQ(q.ok("sessions_list", json::object()).size(), 1u);
  // Unbound: no statement, no transaction.
  EXPECT_EQ(code_of(q.exec("tab 1.\"x\"", "SELECT 1").value), "SESSION_003");
  EXPECT_EQ(code_of(q.tx("sessions_begin_transaction", "tab 1.\"x\"").value), "SESSION_003");
  EXPECT_EQ(code_of(q.exec("unknown", "SELECT 1").value), "SESSION_002");
  // An unknown session is answered with false here, while running a statement in it is an error.
  EXPECT_FALSE(q.ok("sessions_is_in_transaction", {{"sessionId", "unknown"}}).get<bool>());
  EXPECT_TRUE(q.ok("sessions_get_connection", {{"sessionId", "tab 1.\"x\""}}).is_null());
  q.ok("sessions_set_connection", {{"sessionId", "tab 1.\"x\""}, {"connectionId", "pg"}});
  EXPECT_EQ(q.ok("sessions_get_connection", {{"sessionId", "tab 1.\"x\""}}), "pg");
  // Binding to a connection that doesn't exist fails and keeps the former binding, which the next
  // line reads back.
  EXPECT_FALSE(q.call("sessions_set_connection", {{"sessionId", "tab 1.\"x\""}, {"connectionId", "missing"}}).ok);
  EXPECT_EQ(q.ok("sessions_get_connection", {{"sessionId", "tab 1.\"x\""}}), "pg");
  EXPECT_TRUE(q.ok("sessions_close", {{"sessionId", "tab 1.\"x\""}}).is_null());
  EXPECT_EQ(code_of(q.rejected("sessions_close", {{"sessionId", "tab 1.\"x\""}})), "SESSION_002");
  EXPECT_FALSE(q.call("sessions_create", {{"sessionId", 5}}).ok);
}

TEST_F(Sessions, BeginInsertRollbackAndCommit) {
  q.open("a", "pg");
  q.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  EXPECT_TRUE(q.ok("sessions_is_in_transaction", {{"sessionId", "a"}}).get<bool>());
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (1, 'x')").ok);
  // The session sees its own uncommitted row, while count() on another connection still gives 0.
  // Both are needed to show that the insert ran and that it is held in a transaction.
  EXPECT_EQ(q.exec("a", "SELECT count(*) AS n FROM " + table).value["rows"][0][0], 1);
  EXPECT_EQ(count(), "0") << "uncommitted";
  q.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), "0");
  // The way the last transaction ended stays readable; the state does not go back to "idle".
  EXPECT_EQ(q.ok("sessions_get", {{"sessionId", "a"}})["transaction_state"], "rolledback");

  q.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (2, 'y')").ok);
  q.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count("id = 2"), "1");
  EXPECT_EQ(q.ok("sessions_get", {{"sessionId", "a"}})["transaction_state"], "committed");
  // After the commit no transaction is left, so a second one is an error and not a silent success.
  EXPECT_EQ(code_of(q.tx("sessions_commit_transaction", "a").value), "TX_005");
  EXPECT_EQ(idle_in_transaction(), "0");
}

// Typed in a query tab, BEGIN ... COMMIT acts on the tab's session, so the
// statements in between share one server connection.
TEST_F(Sessions, TypedTransactionStatementsActOnTheSession) {
  // The typed forms vary on purpose: lower case with a semicolon, a comment before the keyword,
  // START TRANSACTION, and COMMIT with the optional word WORK. Each must be recognised as acting
  // on the session's transaction.
  q.open("a", "pg");
  ASSERT_TRUE(q.exec("a", "begin;").ok);
  EXPECT_TRUE(q.ok("sessions_is_in_transaction", {{"sessionId", "a"}}).get<bool>());
  auto pid1 = q.exec("a", "SELECT pg_backend_pid() AS p").value["rows"][0][0];
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (1, 'x')").ok);
  auto pid2 = q.exec("a", "SELECT pg_backend_pid() AS p").value["rows"][0][0];
  // The same backend process answers before and after the insert. On different backends the
  // ROLLBACK below could miss the inserted row.
  EXPECT_EQ(pid1, pid2);
  ASSERT_TRUE(q.exec("a", "/* done */ ROLLBACK").ok);
  EXPECT_EQ(count(), "0");
  ASSERT_TRUE(q.exec("a", "START TRANSACTION").ok);
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (3, 'z')").ok);
  ASSERT_TRUE(q.exec("a", "commit work").ok);
  EXPECT_EQ(count(), "1");
  EXPECT_EQ(code_of(q.exec("a", "COMMIT").value), "TX_005");
  EXPECT_EQ(idle_in_transaction(), "0");

  // A query tab sends its statements with its session in the options.
  auto tab = [&](const std::string& sql) {
    // Takes the query command that tabs use instead of sessions_execute_query, with the same
    // session "a", so both ways must reach the same transaction.
    return q.call("db_queries_execute",
                  {{"connectionId", "pg"}, {"query", sql}, {"options", {{"sessionId", "a"}, {"userAuthored", true}}}});
  };
  ASSERT_TRUE(tab("BEGIN").ok);
  ASSERT_TRUE(tab("INSERT INTO " + table + " VALUES (4, 'tab')").ok);
  auto inside = tab("SELECT count(*) AS n FROM " + table);
  ASSERT_TRUE(inside.ok) << inside.value.dump();
  // Two rows inside: row 3, committed above, and row 4, still open. Outside, count() sees row 3
  // alone, before and after the ROLLBACK.
  EXPECT_EQ(inside.value["rows"][0][0], 2);
  EXPECT_EQ(count(), "1");
  ASSERT_TRUE(tab("ROLLBACK").ok);
  EXPECT_EQ(count(), "1");
}

// The session's transaction runs on a server connection of its own: other
// tabs, grid edits and batches on the same connection neither see its rows
// nor vanish with its rollback.
TEST_F(Sessions, OtherWorkOnTheConnectionNeverJoinsTheTransaction) {
  // Committed before the session begins, so that the cell edit further down has a row to change.
  pg::psql(db->name(), "INSERT INTO " + table + " VALUES (10, 'grid')");
  q.open("a", "pg");
  q.open("b", "pg");
  q.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (1, 'session')").ok);

  auto seen = q.plain("pg", "SELECT count(*) AS n FROM " + table + " WHERE id = 1");
  ASSERT_TRUE(seen.ok) << seen.value.dump();
  EXPECT_EQ(seen.value["rows"][0][0], 0);
  // This write and the three after it run while the session's transaction is open. They touch ids
  // 2, 3, 10 and 4, never its row 1, so none has to wait for a row lock or a duplicate key check.
  ASSERT_TRUE(q.plain("pg", "INSERT INTO " + table + " VALUES (2, 'other tab')").ok);
  ASSERT_TRUE(q.exec("b", "INSERT INTO " + table + " VALUES (3, 'session b')").ok);
  auto edit = q.call("rows_update_cell", {{"connectionId", "pg"},
                                          {"table", table},
                                          {"rowId", 10},
                                          {"column", "v"},
                                          {"newValue", "edited"},
                                          {"databaseType", "postgresql"}});
  ASSERT_TRUE(edit.ok) << edit.value.dump();
  auto batch = q.call("db_queries_execute_in_transaction",
                      {{"connectionId", "pg"}, {"queries", {"INSERT INTO " + table + " VALUES (4, 'batch')"}}});
  ASSERT_TRUE(batch.ok) << batch.value.dump();

  q.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  // The rollback takes row 1 and nothing else. Had any of the other writes joined the transaction,
  // its row would be missing here, or row 10 would still read "grid".
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(id || ':' || v, ',' ORDER BY id) FROM " + table),
            "2:other tab,3:session b,4:batch,10:edited");
}

TEST_F(Sessions, TwoSessionsOnOneConnection) {
  q.open("a", "pg");
  q.open("b", "pg");
  q.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  // While "a" holds a transaction on the connection, TX_001 refuses three things: a begin by "b",
  // a second begin by "a", and moving "a" to another connection. A commit by "b" gets TX_005
  // instead, as it has no transaction of its own and must not end the one of "a".
  EXPECT_EQ(code_of(q.tx("sessions_begin_transaction", "b").value), "TX_001");
  EXPECT_EQ(code_of(q.tx("sessions_commit_transaction", "b").value), "TX_005");
  EXPECT_EQ(code_of(q.tx("sessions_begin_transaction", "a").value), "TX_001") << "already holds one";
  q.add_pg_connection("pg2", db->name());
  EXPECT_EQ(code_of(q.call("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", "pg2"}}).value), "TX_001");
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (1, 'a')").ok);
  q.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  // The commit of "a" frees the connection for a transaction of "b", and lets "a" move to pg2
  // below, which was refused before.
  q.ok("sessions_begin_transaction", {{"sessionId", "b"}});
  q.ok("sessions_rollback_transaction", {{"sessionId", "b"}});
  q.ok("sessions_set_connection", {{"sessionId", "a"}, {"connectionId", "pg2"}});
  EXPECT_EQ(count(), "1");
}

TEST_F(Sessions, CommitAfterTheBackendWasTerminatedDoesNotSucceed) {
  q.open("a", "pg");
  q.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (1, 'x')").ok);
  auto pid = q.exec("a", "SELECT pg_backend_pid() AS p").value["rows"][0][0];
  // The server rolls back the transaction of a terminated backend, so row 1 is lost before the
  // session asks to commit. Reporting success then would tell the user that lost work was saved.
  EXPECT_EQ(pg::psql(db->name(), "SELECT pg_terminate_backend(" + pid.dump() + ")"), "t");
  auto commit = q.tx("sessions_commit_transaction", "a");
  EXPECT_FALSE(commit.ok) << commit.value.dump();
  EXPECT_EQ(count(), "0");
  // The session can start again.
  if (q.ok("sessions_is_in_transaction", {{"sessionId", "a"}}).get<bool>()) {
    // The test accepts either state after the failed commit. If the session still counts itself in
    // a transaction, this clears it, and the result is ignored because the server side has already
    // gone.
    q.call("sessions_rollback_transaction", {{"sessionId", "a"}});
  }
  q.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (2, 'y')").ok);
  q.ok("sessions_commit_transaction", {{"sessionId", "a"}});
  EXPECT_EQ(count(), "1");
}

// Closing cancels the running statement on the server (not queued behind
// it), then rolls back: nothing stays, no backend idles in a transaction.
TEST_F(Sessions, CloseCancelsThenRollsBack) {
  q.open("a", "pg");
  q.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ASSERT_TRUE(q.exec("a", "INSERT INTO " + table + " VALUES (1, 'x')").ok);
  // Runs on its own thread because exec() returns only when the statement has ended, and the close
  // has to arrive while it runs.
  auto sleeping = std::async(std::launch::async, [&] { return q.exec("a", "SELECT pg_sleep(60)"); });
  // Closing before the server has started the statement would not test the cancel. The pid
  // condition leaves out the polling query, whose own text contains the pattern.
  ASSERT_TRUE(queries::eventually([&] {
    return pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' "
                                "AND state = 'active' AND pid <> pg_backend_pid()") == "1";
  }));
  q.ok("sessions_close", {{"sessionId", "a"}});
  // Without the cancel this would wait for the full 60 seconds and the statement would succeed; a
  // failed answer shows that it was cut short.
  auto answer = sleeping.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(count(), "0");
  EXPECT_TRUE(queries::eventually([&] { return idle_in_transaction() == "0"; }));
  EXPECT_TRUE(q.ok("sessions_list", json::object()).empty());
  ASSERT_TRUE(q.plain("pg", "INSERT INTO " + table + " VALUES (2, 'after')").ok) << "the connection stays usable";
}

TEST_F(Sessions, ExpiryUsesTheInjectedClockAndRechecksUnderTheLock) {
  auto clock = std::make_shared<ManualClock>();
  auto sessions = std::make_shared<SessionService>(q.services()->database_service, clock);
  sessions->create("old");
  sessions->create("fresh");
  // The lambda is a temporary that lives to the end of this statement, and pg::run returns after
  // the coroutine has finished, so the captured references stay valid across each co_await.
  pg::run([&]() -> Task<void> {
    co_await sessions->set_connection("old", "pg");
    co_await sessions->begin_transaction("old");
    co_await sessions->execute_query("old", "INSERT INTO " + table + " VALUES (1, 'x')", {}, false, std::nullopt);
  }());
  // Both sessions were last used at clock zero. At 1799 s they are under the limit of 1800 and
  // nothing expires; two more seconds make 1801 and both do. The returned 2 counts "old" as well,
  // although it stays in the list.
  clock->advance(std::chrono::seconds(1799));
  EXPECT_EQ(pg::run(sessions->cleanup_inactive(std::chrono::seconds(1800))), 0u);
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(pg::run(sessions->cleanup_inactive(std::chrono::seconds(1800))), 2u);
  // The one that held a transaction stays until its tab is told.
  ASSERT_EQ(sessions->list().size(), 1u);
  EXPECT_EQ(sessions->list()[0].session_id, "old");
  EXPECT_EQ(count(), "0") << "the expired session's transaction was rolled back";
  EXPECT_EQ(idle_in_transaction(), "0");

  // A session used after the pass took its snapshot keeps its work: the
  // pass waits on the session's lock, the session is used meanwhile.
  sessions->create("busy");
  pg::run(sessions->set_connection("busy", "pg"));
  clock->advance(std::chrono::seconds(3600));
  // This is the lock the cleanup pass needs for "busy". Holding it stops the pass between choosing
  // the session, idle for 3600 s, and expiring it.
  auto lock = q.services()->pool_manager->session_lock("busy");
  auto guard = pg::run(lock->lock());
  auto pass = std::async(std::launch::async, [&] { return pg::run(sessions->cleanup_inactive(std::chrono::seconds(1800))); });
  // Gives the pass time to pick "busy" and reach the lock; the statement below has to come after
  // that.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Refreshes the session's last activity. It runs on the thread that holds the guard, so this
  // call must not need the session's lock itself, or the test would hang here.
  pg::run(sessions->execute_query("busy", "SELECT 1", {}, false, std::nullopt));
  guard.unlock();
  // Zero shows that the pass looked at the activity again once it had the lock and did not act on
  // its snapshot.
  EXPECT_EQ(pass.get(), 0u);
  EXPECT_TRUE(sessions->get("busy").has_value());
}

// A tab idle past the limit inside a transaction: the expiry rolls it back
// and closes its connection; the tab's next call is told so, and the one
// after runs on a fresh connection (here autocommitted, as outside any
// transaction).
TEST_F(Sessions, IdleExpiryInsideATransactionTellsTheTabNext) {
  auto clock = std::make_shared<ManualClock>();
  auto sessions = std::make_shared<SessionService>(q.services()->database_service, clock);
  const struct {
    const char* name;
    std::vector<std::string> before;  // statements that leave the transaction open
    bool next_is_commit;              // the tab's next call: COMMIT instead of a statement
  } cases[] = {
      {"begin", {"BEGIN", "INSERT INTO {t} VALUES (1, 'x')"}, false},
      {"own connection, then begin", {"SET application_name = 'idle tab'", "BEGIN", "INSERT INTO {t} VALUES (1, 'x')"},
       false},
      {"begin, then commit", {"BEGIN ISOLATION LEVEL SERIALIZABLE", "INSERT INTO {t} VALUES (1, 'x')"}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves row 3 committed. The table must be empty for the counts below and
    // for the same ids to be inserted again.
    pg::psql(db->name(), "TRUNCATE " + table);
    const std::string id = "idle" + std::to_string(++n);
    sessions->create(id);
    const auto with_table = [&](std::string sql) {
      // The table name is known only at run time, so the cases write {t} for it. The first
      // occurrence is replaced, and statements without one, such as BEGIN, pass unchanged.
      if (auto at = sql.find("{t}"); at != std::string::npos) sql.replace(at, 3, table);
      return sql;
    };
    pg::run([&]() -> Task<void> {
      co_await sessions->set_connection(id, "pg");
      for (const auto& sql : c.before) co_await sessions->execute_query(id, with_table(sql), {}, false, std::nullopt);
    }());
    ASSERT_TRUE(sessions->is_in_transaction(id));
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(pg::run(sessions->cleanup_inactive(std::chrono::seconds(1))), 1u);
    EXPECT_EQ(count(), "0");
    EXPECT_TRUE(queries::eventually([&] { return idle_in_transaction() == "0"; }));
    // The session is out of the transaction as soon as it has been rolled back, even though the
    // tab has not been told yet.
    EXPECT_FALSE(sessions->is_in_transaction(id));
    // A second pass leaves the untold session alone.
    clock->advance(std::chrono::seconds(2));
    EXPECT_EQ(pg::run(sessions->cleanup_inactive(std::chrono::seconds(1))), 0u);

    std::optional<AppError> told;
    try {
      if (c.next_is_commit) {
        pg::run(sessions->commit_transaction(id));
      } else {
        pg::run(sessions->execute_query(id, with_table("INSERT INTO {t} VALUES (2, 'y')"), {}, false, std::nullopt));
      }
    } catch (const AppError& e) {
      told = e;
    }
    ASSERT_TRUE(told.has_value()) << "the next call is told";
    EXPECT_EQ(told->code(), "CONN_011");
    // The message names the limit given to cleanup_inactive, 1 second, and not the 2 seconds the
    // tab was really idle.
    EXPECT_NE(told->message().find("rolled back because its connection was closed after the tab was idle for more "
                                   "than 1 second"),
              std::string::npos)
        << told->message();
    EXPECT_EQ(count(), "0") << "the told statement did not run";

    pg::run(sessions->execute_query(id, with_table("INSERT INTO {t} VALUES (3, 'z')"), {}, false, std::nullopt));
    EXPECT_FALSE(sessions->is_in_transaction(id));
    // One row means that row 1 went with the rollback, row 2 was refused, and row 3 was committed
    // without a COMMIT.
    EXPECT_EQ(count(), "1") << "the statement after ran on a fresh connection and stands";
    pg::run(sessions->close(id));
  }
}

// The same on MariaDB with autocommit turned off in the tab: the server's
// transaction goes with the closed connection, and the fresh connection the
// tab gets next autocommits again.
TEST(SessionsIdle, MariadbAutocommitOffIsRolledBackAndTold) {
  my::TempDatabase db("ks_idle");
  my::mariadb(db.name(), "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  auto clock = std::make_shared<ManualClock>();
  auto sessions = std::make_shared<SessionService>(q.services()->database_service, clock);
  // innodb_trx lists the transactions of the whole server, so it is joined to the process list to
  // count those whose connection is in this test's database.
  const auto open_here = [&] {
    return my::mariadb(db.name(), "SELECT count(*) FROM information_schema.innodb_trx x JOIN "
                                  "information_schema.processlist p ON p.id = x.trx_mysql_thread_id "
                                  "WHERE p.db = DATABASE()");
  };
  sessions->create("tab");
  pg::run([&]() -> Task<void> {
    co_await sessions->set_connection("tab", "my");
    co_await sessions->execute_query("tab", "SET autocommit = 0", {}, false, std::nullopt);
    co_await sessions->execute_query("tab", "INSERT INTO t VALUES (1)", {}, false, std::nullopt);
  }());
  // No BEGIN was typed: with autocommit off the INSERT opened the transaction, and the session has
  // to know this to tell the tab of its loss later.
  ASSERT_TRUE(sessions->is_in_transaction("tab"));
  EXPECT_EQ(open_here(), "1");
  clock->advance(std::chrono::seconds(120));
  EXPECT_EQ(pg::run(sessions->cleanup_inactive(std::chrono::seconds(60))), 1u);
  EXPECT_TRUE(queries::eventually([&] { return open_here() == "0"; }));
  EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t"), "0");

  std::optional<AppError> told;
  try {
    pg::run(sessions->execute_query("tab", "INSERT INTO t VALUES (2)", {}, false, std::nullopt));
  } catch (const AppError& e) {
    told = e;
  }
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(told->code(), "CONN_011");
  // Again the limit and not the idle time: 60 s reads as "1 minute", though the clock moved by
  // 120.
  EXPECT_NE(told->message().find("idle for more than 1 minute"), std::string::npos) << told->message();
  pg::run(sessions->execute_query("tab", "INSERT INTO t VALUES (3)", {}, false, std::nullopt));
  EXPECT_FALSE(sessions->is_in_transaction("tab"));
  // Row 3 is visible to another client, so it was committed at once. Had the fresh connection kept
  // autocommit off, the row would still be open and missing here.
  EXPECT_EQ(my::mariadb(db.name(), "SELECT group_concat(id) FROM t"), "3");
  EXPECT_EQ(open_here(), "0");
  pg::run(sessions->close("tab"));
}

// Sessions, connections and lock order under load: every task ends.
TEST_F(Sessions, ManyConcurrentTasksFinish) {
  q.add_pg_connection("pg2", db->name());
  auto sessions = q.sessions();
  // Odd numbers start on pg and even ones on pg2, so four sessions compete for each connection.
  for (int i = 0; i < 8; ++i) {
    sessions->create("s" + std::to_string(i));
    pg::run(sessions->set_connection("s" + std::to_string(i), i % 2 ? "pg" : "pg2"));
  }
  std::atomic<int> done{0};
  std::vector<std::future<void>> tasks;
  // The coroutines run after the loop's iterations: the lambda whose frame
  // they refer to lives on, and each takes its number as an argument.
  auto work = [&](int t) -> Task<void> {
    // The session is t % 8 and the operation t % 5. As 8 and 5 share no factor, each of the 40
    // pairs comes up, five times in 200 tasks. Task 9, for example, moves s1 to pg2, since 9 % 3
    // is 0.
    const std::string id = "s" + std::to_string(t % 8);
    try {
      switch (t % 5) {
        case 0: co_await sessions->begin_transaction(id); break;
        case 1: co_await sessions->execute_query(id, "SELECT 1", {}, false, std::nullopt); break;
        case 2: co_await sessions->commit_transaction(id); break;
        case 3: co_await sessions->rollback_transaction(id); break;
        case 4: co_await sessions->set_connection(id, t % 3 ? "pg" : "pg2"); break;
      }
    } catch (const AppError&) {
      // TX_001 / TX_005 / ... are expected outcomes of the mix.
    }
    // Reached after an AppError too, so a refused operation counts as ended. Any other exception
    // skips it and is thrown again by the get() on the task's future.
    ++done;
  };
  for (int t = 0; t < 200; ++t) {
    // Each task has a strand of its own, so the tasks may run in parallel with one another while
    // the steps of a single one stay in sequence.
    tasks.push_back(asio::co_spawn(asio::make_strand(Runtime::global().executor()), work(t), asio::use_future));
  }
  EXPECT_TRUE(queries::eventually([&] { return done.load() == 200; }, std::chrono::seconds(90)))
      << done.load() << " of 200 ended";
  for (auto& f : tasks) f.get();
  // The mix can leave transactions open, when a begin was not followed by a commit or rollback.
  // Closing the sessions must end those as well, which the next line checks on the server.
  for (int i = 0; i < 8; ++i) pg::run(sessions->close("s" + std::to_string(i)));
  EXPECT_TRUE(queries::eventually([&] { return idle_in_transaction() == "0"; }));
}

// SQLite has no pool to fork: the session's transaction gets a second
// connection to the file, and another tab's write waits for it instead of
// joining it (and surviving nothing of its rollback).
TEST(SqliteSessions, OtherWritesWaitInsteadOfJoining) {
  std::string pattern = (fs::temp_directory_path() / "korvanest-sessions-XXXXXX").string();
  // mkdtemp writes the generated name over the X characters in the string's own buffer, so the
  // path is copied from it only afterwards.
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  const std::string path = (dir / "data.db").string();
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);", nullptr, nullptr, nullptr), SQLITE_OK);
  // The table is made through a handle of the test's own, closed before the app opens the file so
  // that it can't hold a lock there.
  sqlite3_close(raw);

  SessionApp q;
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = path;
  q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  q.open("a", "lite");
  q.ok("sessions_begin_transaction", {{"sessionId", "a"}});
  ASSERT_TRUE(q.exec("a", "INSERT INTO t VALUES (1, 'session')").ok);
  // Runs on its own thread because SQLite allows one writer at a time: the insert can't finish
  // until the session's transaction has ended.
  auto other = std::async(std::launch::async, [&] { return q.plain("lite", "INSERT INTO t VALUES (2, 'other')"); });
  // Gives the other insert time to run into the open transaction before the rollback lets it go
  // on.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  q.ok("sessions_rollback_transaction", {{"sessionId", "a"}});
  auto written = other.get();
  EXPECT_TRUE(written.ok) << written.value.dump();
  auto rows = q.plain("lite", "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok);
  // One row is left, and it must be row 2. Had the second insert joined the session's transaction,
  // the rollback would have removed it as well.
  ASSERT_EQ(rows.value["rows"].size(), 1u) << rows.value.dump();
  // Searching the dumped cell accepts the id as a number or as a string.
  EXPECT_NE(rows.value["rows"][0][0].dump().find('2'), std::string::npos) << rows.value.dump();
  q.ok("sessions_close", {{"sessionId", "a"}});
  std::error_code ec;
  // With an error_code, a failed removal of the directory is ignored instead of thrown, so it
  // can't fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvanest::testing::sessions
