// A query tab's transaction is the one the server holds: a procedure that
// commits, a COMMIT the server answers with a rollback, a typed ABORT and a
// connection killed from outside each leave the tab in the server's state,
// say what happened, and a ROLLBACK that cannot take everything back says
// what stays. What the server holds is read with the engines' own clients.
#include <gtest/gtest.h>

#include <future>

#include "../mysql/my_test_support.hpp"
#include "../postgres/pg_test_support.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

bool mentions(const json& value, const std::string& text) { return value.dump().find(text) != std::string::npos; }

TEST(ServerState, MariadbTabFollowsAProcedureThatCommits) {
  my::TempDatabase db("ks_call");
  my::mariadb(db.name(),
              "CREATE TABLE t (id INT) ENGINE=InnoDB;\nDELIMITER //\n"
              "CREATE PROCEDURE commits() BEGIN INSERT INTO t VALUES (1); COMMIT; END//\n"
              "CREATE PROCEDURE commits_and_goes_on() BEGIN INSERT INTO t VALUES (1); COMMIT; "
              "INSERT INTO t VALUES (2); END//\nDELIMITER ;");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  const struct {
    const char* name;
    std::vector<const char*> opening;
    const char* call;
    bool open_after;        // the server still holds a transaction after the CALL
    const char* rows_left;  // after the tab's ROLLBACK
  } cases[] = {
      {"BEGIN, a procedure that commits", {"BEGIN"}, "CALL commits()", false, "0,1"},
      {"BEGIN, a procedure that commits and writes again", {"BEGIN"}, "CALL commits_and_goes_on()", true, "0,1"},
      {"the tab's own connection, START TRANSACTION", {"SET @keep = 1", "START TRANSACTION"}, "CALL commits()",
       false, "0,1"},
      // Autocommit is on there: what follows the COMMIT commits at once.
      {"the tab's own connection, commits and writes again", {"SET @keep = 1", "START TRANSACTION"},
       "CALL commits_and_goes_on()", false, "0,1,2"},
      {"autocommit off, commits and writes again", {"SET autocommit = 0"}, "CALL commits_and_goes_on()", true,
       "0,1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tab = "tab" + std::to_string(++n);
    q.open(tab, "my");
    for (const char* sql : c.opening) ASSERT_TRUE(in_tab(q, "my", tab, sql).ok) << sql;
    ASSERT_TRUE(in_tab(q, "my", tab, "INSERT INTO t VALUES (0)").ok);
    ASSERT_TRUE(open_in(q, tab));
    auto called = in_tab(q, "my", tab, c.call);
    ASSERT_TRUE(called.ok) << called.value.dump();
    EXPECT_EQ(open_in(q, tab), c.open_after);
    EXPECT_TRUE(mentions(called.value["warnings"], c.open_after ? "went on in a new one" : "ended the open transaction"))
        << called.value.dump();
    auto rolled_back = in_tab(q, "my", tab, "ROLLBACK");
    if (c.open_after) {
      ASSERT_TRUE(rolled_back.ok) << rolled_back.value.dump();
      ASSERT_TRUE(rolled_back.value["kept"].is_string()) << rolled_back.value.dump();
      EXPECT_TRUE(mentions(rolled_back.value["kept"], "committed it")) << rolled_back.value.dump();
    } else {
      // Nothing is open to roll back: never a plain success.
      EXPECT_FALSE(rolled_back.ok) << rolled_back.value.dump();
      EXPECT_EQ(code_of(rolled_back.value), "TX_005") << rolled_back.value.dump();
    }
    EXPECT_FALSE(open_in(q, tab));
    EXPECT_EQ(my::mariadb(db.name(), "SELECT group_concat(id ORDER BY id) FROM t"), c.rows_left);
    // The tab goes on: its next statement commits.
    ASSERT_TRUE(in_tab(q, "my", tab, "SET @@session.autocommit = 1").ok);
    ASSERT_TRUE(in_tab(q, "my", tab, "DELETE FROM t").ok);
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t"), "0");
    q.ok("sessions_close", {{"sessionId", tab}});
  }
}

// A COMMIT of a transaction that an error aborted is answered with a
// rollback: the tab is told, and is out of the transaction as the server
// is. A typed ABORT ends it as ROLLBACK does.
TEST(ServerState, PostgresTabLeavesATransactionTheServerEnded) {
  pg::TempDatabase db("ks_abort");
  pg::psql(db.name(), "CREATE TABLE t (id int)");
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  const struct {
    const char* name;
    std::vector<const char*> opening;
  } places[] = {{"BEGIN", {"BEGIN"}}, {"the tab's own connection", {"SET search_path = public", "BEGIN"}}};
  int n = 0;
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    const std::string tab = "tab" + std::to_string(++n);
    q.open(tab, "pg");
    for (const char* sql : place.opening) ASSERT_TRUE(in_tab(q, "pg", tab, sql).ok) << sql;
    ASSERT_TRUE(in_tab(q, "pg", tab, "INSERT INTO t VALUES (1)").ok);
    EXPECT_FALSE(in_tab(q, "pg", tab, "SELECT 1 / 0").ok);
    auto commit = in_tab(q, "pg", tab, "COMMIT");
    EXPECT_FALSE(commit.ok);
    EXPECT_TRUE(mentions(commit.value, "none of its changes were saved")) << commit.value.dump();
    EXPECT_FALSE(open_in(q, tab));
    EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM t"), "0");

    ASSERT_TRUE(in_tab(q, "pg", tab, "BEGIN").ok);
    ASSERT_TRUE(in_tab(q, "pg", tab, "INSERT INTO t VALUES (2)").ok);
    auto aborted = in_tab(q, "pg", tab, "ABORT");
    ASSERT_TRUE(aborted.ok) << aborted.value.dump();
    EXPECT_TRUE(mentions(aborted.value["warnings"], "ended the open transaction")) << aborted.value.dump();
    EXPECT_FALSE(open_in(q, tab));
    // The next statement commits at once.
    ASSERT_TRUE(in_tab(q, "pg", tab, "INSERT INTO t VALUES (3)").ok);
    EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',') FROM t"), "3");
    pg::psql(db.name(), "DELETE FROM t");
    q.ok("sessions_close", {{"sessionId", tab}});
  }
}

// The server closes a tab's connection from outside (KILL CONNECTION,
// pg_terminate_backend) in each state a tab can be in: the statement after
// it is told what was lost, if anything, naming the lost connection, and
// the one after that runs, in the database or schema the tab had chosen;
// never "Server has gone away" for good. The statement the loss hit is
// never run again.
struct KilledEngine {
  std::string name;
  std::vector<std::string> connections;
  const char* own_id;      // the id of the tab's server connection
  const char* long_sql;    // runs for 20 s
  std::function<std::string(const std::string& sql)> admin;  // the engine's client, on the test's database
  std::function<void(const std::string& id)> kill;
  // The id of the server connection running long_sql; "" when none runs it.
  std::function<std::string()> running_long;
  std::function<std::string(const std::string& table)> rows_of;  // "id,id,..." of a table, or ""
};

struct KilledCase {
  std::string name;
  std::vector<std::string> opening;
  bool told;               // the next statement fails, saying what was lost
  bool elsewhere = false;  // the tab runs in its own database or schema ("other")
};

void expect_tab_survives_kills(SessionApp& q, const KilledEngine& engine, const std::vector<KilledCase>& cases,
                               const std::string& other) {
  int n = 0;
  for (const std::string& connection : engine.connections) {
  for (const bool while_running : {false, true}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(engine.name + ", " + connection + ": " + c.name +
                 (while_running ? ", killed while a statement runs" : ", killed idle"));
    const std::string tab = "tab" + std::to_string(++n);
    q.open(tab, connection);
    for (const auto& sql : c.opening) ASSERT_TRUE(in_tab(q, connection, tab, sql).ok) << sql;
    auto id = in_tab(q, connection, tab, engine.own_id);
    ASSERT_TRUE(id.ok) << id.value.dump();
    const std::string thread = id.value["rows"][0][0].dump();
    shell::InvokeResult lost;
    if (while_running) {
      auto running = q.app.shell.invoke("db_queries_execute",
                                        {{"connectionId", connection},
                                         {"query", engine.long_sql},
                                         {"options", {{"sessionId", tab}, {"userAuthored", true}}}});
      // Without session state the statement runs on any pooled connection.
      std::string runner;
      ASSERT_TRUE(queries::eventually([&] { return !(runner = engine.running_long()).empty(); }));
      if (c.told) EXPECT_EQ(runner, thread);
      engine.kill(runner);
      ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      lost = running.get();
      EXPECT_FALSE(lost.ok);
    } else {
      engine.kill(thread);
      lost = in_tab(q, connection, tab, "INSERT INTO t VALUES (1)");
      EXPECT_EQ(lost.ok, !c.told) << lost.value.dump();
    }
    if (c.told) {
      EXPECT_EQ(code_of(lost.value), "CONN_011") << lost.value.dump();
      EXPECT_TRUE(queries::says_connection_lost(lost.value)) << lost.value.dump();
      if (c.elsewhere) EXPECT_TRUE(mentions(lost.value, other)) << lost.value.dump();
    }
    for (int i = 0; i < 3; ++i) {
      auto after = in_tab(q, connection, tab, "INSERT INTO t VALUES (2)");
      EXPECT_TRUE(after.ok) << after.value.dump();
    }
    EXPECT_FALSE(open_in(q, tab));
    // Nothing of an open transaction stays, and the statement the loss hit
    // did not run again.
    const std::string here = c.elsewhere ? other + ".t" : "t";
    const std::string there = c.elsewhere ? "t" : other + ".t";
    EXPECT_EQ(engine.rows_of(here), while_running || c.told ? "2,2,2" : "1,2,2,2");
    EXPECT_EQ(engine.rows_of(there), "");
    engine.admin("DELETE FROM t; DELETE FROM " + other + ".t");
    q.ok("sessions_close", {{"sessionId", tab}});
  }
  }
  }
}

TEST(ServerState, MariadbTabReconnectsAfterItsConnectionWasKilled) {
  my::TempDatabase db("ks_killed");
  my::TempDatabase other_db("ks_killed_other");
  const std::string other = other_db.name();
  my::mariadb(db.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  my::mariadb(other, "CREATE TABLE t (id INT) ENGINE=InnoDB");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  q.add_connection("my-tls", db.url("ssl-mode=REQUIRED"), false, "mariadb");
  const auto admin = [&](const std::string& sql) { return my::mariadb(db.name(), sql); };
  KilledEngine engine{
      "MariaDB",
      {"my", "my-tls"},
      "SELECT CONNECTION_ID()",
      "SELECT SLEEP(20)",
      admin,
      [&](const std::string& id) { admin("KILL CONNECTION " + id); },
      [&] { return admin("SELECT id FROM information_schema.processlist WHERE info LIKE 'SELECT SLEEP%'"); },
      [&](const std::string& table) { return admin("SELECT coalesce(group_concat(id ORDER BY id), '') FROM " + table); }};
  const std::string use = "USE `" + other + "`";
  const std::vector<KilledCase> cases = {
      {"no session state", {}, false},
      {"the tab's own connection", {"SET @keep = 1"}, true},
      {"BEGIN", {"BEGIN"}, true},
      {"BEGIN on the tab's own connection", {"SET @keep = 1", "BEGIN"}, true},
      {"autocommit off", {"SET autocommit = 0", "INSERT INTO t VALUES (0)"}, true},
      {"the tab's own database", {use}, true, true},
      {"the tab's own database, autocommit off", {use, "SET autocommit = 0", "INSERT INTO t VALUES (0)"}, true, true},
  };
  expect_tab_survives_kills(q, engine, cases, other);
}

// The database the tab had chosen was dropped while its connection was
// gone: said once, and the tab goes on in the connection's own database.
TEST(ServerState, MariadbTabWhoseDatabaseWentGoesOnInItsConnectionsOwn) {
  my::TempDatabase db("ks_gone");
  my::mariadb(db.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  const std::string other = db.name() + "_other";
  my::mariadb(db.name(), "CREATE DATABASE `" + other + "`");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  q.open("tab", "my");
  ASSERT_TRUE(in_tab(q, "my", "tab", "USE `" + other + "`").ok);
  auto id = in_tab(q, "my", "tab", "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.ok) << id.value.dump();
  my::mariadb(db.name(), "KILL CONNECTION " + id.value["rows"][0][0].dump());
  auto lost = in_tab(q, "my", "tab", "SELECT 1");
  EXPECT_EQ(code_of(lost.value), "CONN_011") << lost.value.dump();
  my::mariadb(db.name(), "DROP DATABASE `" + other + "`");
  auto refused = in_tab(q, "my", "tab", "INSERT INTO t VALUES (1)");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(mentions(refused.value, "could not be chosen again")) << refused.value.dump();
  for (int i = 0; i < 2; ++i) {
    auto after = in_tab(q, "my", "tab", "INSERT INTO t VALUES (2)");
    EXPECT_TRUE(after.ok) << after.value.dump();
  }
  EXPECT_EQ(my::mariadb(db.name(), "SELECT group_concat(id) FROM t"), "2,2");
}

TEST(ServerState, PostgresTabReconnectsAfterItsBackendWasTerminated) {
  pg::TempDatabase db("ks_killed");
  pg::psql(db.name(), "CREATE TABLE t (id int); CREATE SCHEMA other; CREATE TABLE other.t (id int)");
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  const auto admin = [&](const std::string& sql) { return pg::psql(db.name(), sql); };
  KilledEngine engine{
      "PostgreSQL",
      {"pg"},
      "SELECT pg_backend_pid()",
      "SELECT pg_sleep(20)",
      admin,
      // Waits until the backend has gone.
      [&](const std::string& id) { admin("SELECT pg_terminate_backend(" + id + ", 10000)"); },
      [&] {
        return admin("SELECT pid FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%pg_sleep(20)%' "
                     "AND pid <> pg_backend_pid()");
      },
      [&](const std::string& table) { return admin("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM " + table); }};
  const std::vector<KilledCase> cases = {
      {"no session state", {}, false},
      {"the tab's own connection", {"SET application_name = 'keep'"}, true},
      {"BEGIN", {"BEGIN", "INSERT INTO t VALUES (0)"}, true},
      {"BEGIN on the tab's own connection", {"SET application_name = 'keep'", "BEGIN", "INSERT INTO t VALUES (0)"},
       true},
      {"the tab's own schema", {"SET search_path = other"}, true, true},
      {"the tab's own schema, BEGIN", {"SET search_path = other", "BEGIN", "INSERT INTO t VALUES (0)"}, true, true},
  };
  expect_tab_survives_kills(q, engine, cases, "other");
}

}  // namespace
}  // namespace korvanest::testing::sessions
