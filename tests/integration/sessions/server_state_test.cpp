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

// The server closes a tab's connection from outside (KILL CONNECTION) in
// each state a tab can be in: the statement after it is told what was
// lost, if anything, and the one after that runs; never "Server has gone
// away" for good.
TEST(ServerState, MariadbTabReconnectsAfterItsConnectionWasKilled) {
  my::TempDatabase db("ks_killed");
  my::mariadb(db.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  q.add_connection("my-tls", db.url("ssl-mode=REQUIRED"), false, "mariadb");
  const struct {
    const char* name;
    std::vector<const char*> opening;
    bool told;  // the next statement fails, saying what was lost
  } cases[] = {
      {"no session state", {}, false},
      {"the tab's own connection", {"SET @keep = 1"}, true},
      {"BEGIN", {"BEGIN"}, true},
      {"BEGIN on the tab's own connection", {"SET @keep = 1", "BEGIN"}, true},
      {"autocommit off", {"SET autocommit = 0", "INSERT INTO t VALUES (0)"}, true},
  };
  int n = 0;
  for (const std::string connection : {"my", "my-tls"}) {
  for (const bool while_running : {false, true}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(connection + ": " + c.name + (while_running ? ", killed while a statement runs" : ", killed idle"));
    const std::string tab = "tab" + std::to_string(++n);
    q.open(tab, connection);
    for (const char* sql : c.opening) ASSERT_TRUE(in_tab(q, connection, tab, sql).ok) << sql;
    auto id = in_tab(q, connection, tab, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(id.ok) << id.value.dump();
    const std::string thread = id.value["rows"][0][0].dump();
    if (while_running) {
      auto running = q.app.shell.invoke("db_queries_execute",
                                        {{"connectionId", connection},
                                         {"query", "SELECT SLEEP(20)"},
                                         {"options", {{"sessionId", tab}, {"userAuthored", true}}}});
      ASSERT_TRUE(queries::eventually([&] {
        return my::mariadb(db.name(), "SELECT count(*) FROM information_schema.processlist WHERE id = " + thread +
                                          " AND info LIKE 'SELECT SLEEP%'") == "1";
      }));
      my::mariadb(db.name(), "KILL CONNECTION " + thread);
      ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      auto failed = running.get();
      // Without session state the statement ran on a pooled connection.
      EXPECT_FALSE(failed.ok);
      if (c.told) EXPECT_EQ(code_of(failed.value), "CONN_011") << failed.value.dump();
    } else {
      my::mariadb(db.name(), "KILL CONNECTION " + thread);
      auto next = in_tab(q, connection, tab, "INSERT INTO t VALUES (1)");
      EXPECT_EQ(next.ok, !c.told) << next.value.dump();
      if (c.told) EXPECT_EQ(code_of(next.value), "CONN_011") << next.value.dump();
    }
    for (int i = 0; i < 3; ++i) {
      auto after = in_tab(q, connection, tab, "INSERT INTO t VALUES (2)");
      EXPECT_TRUE(after.ok) << after.value.dump();
    }
    EXPECT_FALSE(open_in(q, tab));
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t WHERE id = 2"), "3");
    my::mariadb(db.name(), "DELETE FROM t");
    q.ok("sessions_close", {{"sessionId", tab}});
  }
  }
  }
}

}  // namespace
}  // namespace korvanest::testing::sessions
