// A query tab's script run statement by statement through the real program:
// one outcome per statement, the first failure stops it (or not, when the
// caller chose to go on), a cancel stops the running statement and the rest,
// and typed transaction statements act on the tab's session. What the server
// holds afterwards is read with psql, the mariadb client and sqlite3.
#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "../mysql/my_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct ScriptApp : SessionApp {
  // Kept apart from run() so that a test can add an event channel to the arguments and start the
  // command without waiting for it.
  json script_args(const std::string& connection, const std::string& script, json options, bool go_on) {
    return {{"connectionId", connection}, {"query", script}, {"options", std::move(options)},
            {"continueOnError", go_on}};
  }
  // A failing statement does not fail the command: its error is inside the answer, next to the
  // outcomes of the others.
  json run(const std::string& connection, const std::string& script, json options = json::object(),
           bool go_on = false) {
    return ok("db_queries_execute_script", script_args(connection, script, std::move(options), go_on));
  }
  // Runs the script as typed by the user in an open session, which is what lets its transaction
  // statements through.
  json in_tab(const std::string& connection, const std::string& session, const std::string& script,
              bool go_on = false) {
    return run(connection, script, {{"sessionId", session}, {"userAuthored", true}}, go_on);
  }
};

// "ok,error,skipped" — the statements' statuses in order.
std::string statuses(const json& run) {
  std::string out;
  for (const auto& s : run["statements"]) {
    if (!out.empty()) out += ',';
    out += s["status"].get<std::string>();
  }
  return out;
}

// Strings come back without their JSON quotes and other values in their JSON form, so a number 3
// reads "3" and a NULL reads "null".
std::string cell(const json& outcome, std::size_t row = 0, std::size_t column = 0) {
  const auto& value = outcome["result"]["rows"][row][column];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

class PgScript : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() { db = new pg::TempDatabase("ks_script"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    reset_table();
    q.add_pg_connection("pg", db->name());
  }
  // Static and separate from SetUp, because a test that runs several cases calls it again between
  // them.
  static void reset_table() {
    pg::psql(db->name(), "DROP TABLE IF EXISTS t; CREATE TABLE t (id int PRIMARY KEY, note text);"
                         "INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');");
  }
  std::string count() { return pg::psql(db->name(), "SELECT count(*) FROM t"); }
  ScriptApp q;
};

TEST_F(PgScript, ThreeStatementsGiveThreeOutcomes) {
  // Once on the pool, once in a tab's session: the same outcomes.
  q.open("tab", "pg");
  for (json options : {json::object(), json{{"sessionId", "tab"}, {"userAuthored", true}}}) {
    SCOPED_TRACE(options.dump());
    // The first pass commits row 4, and the second would fail on the primary key if it were still
    // there.
    pg::psql(db->name(), "DELETE FROM t WHERE id = 4");
    const std::string script = "select 1 as a;\ninsert into t values (4, 'd');\nselect 2 as b, 3 as c";
    auto run = q.run("pg", script, options);
    ASSERT_EQ(run["statements"].size(), 3u) << run.dump();
    EXPECT_EQ(statuses(run), "ok,ok,ok");
    const auto& s = run["statements"];
    EXPECT_EQ(s[0]["sql"], "select 1 as a");
    EXPECT_EQ(s[0]["rowsReturned"], 1);
    // An outcome fills one of the two counts: a SELECT has rows returned and no rows affected, and
    // the INSERT below has it the other way round.
    EXPECT_TRUE(s[0]["rowsAffected"].is_null());
    EXPECT_EQ(cell(s[0]), "1");
    EXPECT_EQ(s[1]["rowsAffected"], 1);
    EXPECT_TRUE(s[1]["rowsReturned"].is_null());
    EXPECT_EQ(s[2]["result"]["columns"].size(), 2u);
    EXPECT_EQ(cell(s[2], 0, 1), "3");
    // The index is zero-based and names the last statement that returned rows, here the third.
    EXPECT_EQ(run["lastResultIndex"], 2);
    EXPECT_FALSE(run["cancelled"].get<bool>());
    for (const auto& outcome : s) {
      EXPECT_TRUE(outcome["error"].is_null());
      EXPECT_GE(outcome["executionTimeMs"].get<double>(), 0.0);
    }
    // Offsets count the page's UTF-16 units and cover each statement with its `;`.
    EXPECT_EQ(script.substr(s[1]["start"].get<std::size_t>(),
                            s[1]["end"].get<std::size_t>() - s[1]["start"].get<std::size_t>()),
              "insert into t values (4, 'd');");
    // Three rows from the setup and the inserted one, read over a separate connection, so the
    // insert was committed in both passes.
    EXPECT_EQ(count(), "4");
  }
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

TEST_F(PgScript, TheFirstFailureStopsTheScriptUnlessItGoesOn) {
  // Id 1 is already in the table, so the second insert breaks the primary key while the statements
  // around it are valid.
  const std::string script =
      "insert into t values (10, 'x'); insert into t values (1, 'duplicate'); insert into t values (11, 'y'); "
      "select count(*) from t";
  // Starting from three rows, stopping leaves ids 1, 2, 3 and 10, which is 4. Going on adds id 11
  // as well, which is 5. In both cases the row from before the failure stays, as nothing wraps the
  // script in one transaction.
  const struct {
    bool go_on;
    const char* statuses;
    const char* rows;
  } cases[] = {
      {false, "ok,error,skipped,skipped", "4"},
      {true, "ok,error,ok,ok", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.go_on);
    // Id 10 from the first case would otherwise make the second fail one statement too early.
    reset_table();
    auto run = q.run("pg", script, json::object(), c.go_on);
    EXPECT_EQ(statuses(run), c.statuses) << run.dump();
    const auto& failed = run["statements"][1];
    EXPECT_NE(failed["error"]["message"].get<std::string>().find("duplicate key"), std::string::npos)
        << failed.dump();
    EXPECT_TRUE(failed["result"].is_null());
    // The third statement has no error in either case: it was skipped or it succeeded, and a
    // skipped one does not inherit the failure.
    EXPECT_TRUE(run["statements"][2]["error"].is_null());
    EXPECT_EQ(count(), c.rows);
    if (c.go_on) {
      EXPECT_EQ(cell(run["statements"][3]), "5");
      EXPECT_EQ(run["lastResultIndex"], 3);
    } else {
      // The only SELECT was skipped, so there is no result to point at.
      EXPECT_TRUE(run["lastResultIndex"].is_null());
    }
  }
}

TEST_F(PgScript, SemicolonsInsideConstructsAndEmptyStatements) {
  const std::string script =
      "select 'a;b' as s;;\n"
      ";\n"
      "select $body$ x; y $body$ as d; -- a comment; with a semicolon\n"
      "select /* ; */ 3 as n, E'it\\'s; fine' as e;\n"
      "-- trailing comment only;\n";
  auto run = q.run("pg", script);
  // Three statements are left out of many semicolons: the doubled one, the one on its own line and
  // the trailing comment produce no outcome.
  ASSERT_EQ(run["statements"].size(), 3u) << run.dump();
  EXPECT_EQ(statuses(run), "ok,ok,ok");
  EXPECT_EQ(cell(run["statements"][0]), "a;b");
  // The blanks inside the dollar quotes belong to the value and must survive the splitting.
  EXPECT_EQ(cell(run["statements"][1]), " x; y ");
  EXPECT_EQ(cell(run["statements"][2]), "3");
  EXPECT_EQ(cell(run["statements"][2], 0, 1), "it's; fine");
  // A script of nothing runs nothing and is no error.
  EXPECT_EQ(q.run("pg", " ;; -- nothing\n")["statements"].size(), 0u);
}

TEST_F(PgScript, EachStatementFollowsTheLimitAndTheReadOnlyRule) {
  // The limit applies to each statement, not to the script: five generated rows are cut to 2, and
  // the second SELECT still returns its own row.
  auto limited = q.run("pg", "select g from generate_series(1, 5) g; select 'x' as y",
                       {{"autoLimit", {{"mode", "explicit"}, {"value", 2}}}});
  EXPECT_EQ(statuses(limited), "ok,ok");
  EXPECT_EQ(limited["statements"][0]["rowsReturned"], 2);
  EXPECT_EQ(limited["statements"][0]["result"]["autoLimitApplied"], 2);

  q.add_pg_connection("locked", db->name(), true);
  // Going on after errors shows that the refusal concerns the DELETE alone; the SELECT after it
  // runs on the same read-only connection.
  auto refused = q.run("locked", "select 1; delete from t; select 2", json::object(), true);
  EXPECT_EQ(statuses(refused), "ok,error,ok");
  EXPECT_EQ(refused["statements"][1]["error"]["code"], "QUERY_010");
  EXPECT_EQ(count(), "3");
}

TEST_F(PgScript, ACancelStopsTheRunningStatementAndTheRest) {
  const auto channel = q.app.shell.create_channel();
  // The script is told to go on after errors, so the skipped INSERT at the end shows that a cancel
  // is not treated as one more failure to step over. The query id is what the cancel later refers
  // to.
  json args = q.script_args("pg", "select 1; select pg_sleep(30); insert into t values (20, 'never')",
                            {{"queryId", "script-1"}}, true);
  args["onEvent"] = shell::HeadlessShell::channel_ref(channel);
  auto call = q.app.shell.invoke("db_queries_execute_script", args);
  // The first outcome came as an event while the second statement runs.
  ASSERT_TRUE(q.app.shell.wait_channel(channel, 1, 30s));
  // The cancel has to meet a running statement, so the test waits until the server reports the
  // sleep as active. The polling query holds the same text and excludes itself by pid.
  ASSERT_TRUE(queries::eventually([&] {
    return pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND "
                                "position('pg_sleep(30)' in query) > 0 AND pid <> pg_backend_pid()") == "1";
  }));
  auto first = q.app.shell.channel_messages(channel);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["type"], "statement");
  EXPECT_EQ(first[0]["data"]["status"], "ok");
  EXPECT_EQ(first[0]["data"]["rowsReturned"], 1);

  q.ok("db_queries_cancel", {{"queryId", "script-1"}});
  // The wait is shorter than the 30 second sleep, so a cancel that did not interrupt the statement
  // would normally run into it.
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  auto answer = call.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(statuses(answer.value), "ok,cancelled,skipped");
  EXPECT_TRUE(answer.value["cancelled"].get<bool>());
  EXPECT_EQ(answer.value["statements"][1]["error"]["code"], "QUERY_002");
  EXPECT_EQ(count(), "3") << "nothing after the cancelled statement ran";
  // The cancelled script must also leave the list of active queries.
  EXPECT_EQ(q.ok("db_queries_list_active", json::object()).dump(), "[]");
  // Two events for three statements: the finished and the cancelled one are announced, while the
  // skipped one appears only in the final answer.
  EXPECT_EQ(q.app.shell.channel_messages(channel).size(), 2u);
}

TEST_F(PgScript, TransactionStatementsActOnTheTabsSession) {
  q.open("tab", "pg");
  // Six statements in one session: the count of 0 is seen inside the transaction and the 3 after
  // the ROLLBACK. The isolation level read back shows that the whole BEGIN was passed on, options
  // included.
  auto run = q.in_tab("pg", "tab",
                      "BEGIN ISOLATION LEVEL REPEATABLE READ; delete from t; select count(*) from t; "
                      "show transaction_isolation; ROLLBACK; select count(*) from t");
  EXPECT_EQ(statuses(run), "ok,ok,ok,ok,ok,ok") << run.dump();
  EXPECT_EQ(run["statements"][1]["rowsAffected"], 3);
  EXPECT_EQ(cell(run["statements"][2]), "0");
  EXPECT_EQ(cell(run["statements"][3]), "repeatable read");
  EXPECT_EQ(cell(run["statements"][5]), "3");
  EXPECT_EQ(count(), "3");
  EXPECT_FALSE(q.ok("sessions_is_in_transaction", {{"sessionId", "tab"}}).get<bool>());

  // A script that leaves its transaction open: the tab's next statement is in it.
  auto open = q.in_tab("pg", "tab", "begin; delete from t where id = 1");
  EXPECT_EQ(statuses(open), "ok,ok");
  EXPECT_TRUE(q.ok("sessions_is_in_transaction", {{"sessionId", "tab"}}).get<bool>());
  EXPECT_EQ(count(), "3") << "nothing committed";
  // The session sees its own uncommitted delete, 2 rows, while psql just above still counted 3.
  EXPECT_EQ(q.first_cell("tab", "select count(*) from t"), "2");
  EXPECT_EQ(statuses(q.in_tab("pg", "tab", "rollback")), "ok");
  EXPECT_EQ(count(), "3");

  // Without a session a typed BEGIN never reaches a pooled connection.
  auto refused = q.run("pg", "select 1; begin; delete from t", {{"userAuthored", true}}, true);
  // The refused BEGIN is one failed statement, and as the script goes on, the DELETE after it runs
  // without a transaction around it.
  EXPECT_EQ(statuses(refused), "ok,error,ok");
  EXPECT_EQ(refused["statements"][1]["error"]["code"], "VALID_001");
  EXPECT_EQ(count(), "0") << "the DELETE ran on its own, committed";
  // No backend may be left inside a transaction, which a BEGIN sent over a pooled connection would
  // have caused.
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                 "state LIKE 'idle in transaction%'"),
            "0");
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

TEST_F(PgScript, StatementBoundariesForTheCursor) {
  // The page counts UTF-16 units: 'Zürich 😀' is 9 of them and 13 bytes.
  const std::string text = "select 'Zürich 😀' as city;\nselect 2 as b";
  // The same text in UTF-16, so that the expected offsets come from searching it and not from
  // counting by hand. The first semicolon is at 26, so the first statement ends at 27; after the
  // line break the second starts at 28 and ends at 41.
  const std::u16string wide = u"select 'Zürich 😀' as city;\nselect 2 as b";
  const auto second = wide.find(u"select 2");
  // Three units past the start puts the cursor inside the second statement, at 31, which gives
  // index 1 below.
  auto at = q.ok("db_queries_script_statements", {{"connectionId", "pg"}, {"query", text}, {"cursor", second + 3}});
  ASSERT_EQ(at["statements"].size(), 2u) << at.dump();
  EXPECT_EQ(at["statements"][0]["start"], 0);
  EXPECT_EQ(at["statements"][0]["end"], wide.find(u';') + 1);
  EXPECT_EQ(at["statements"][1]["start"], second);
  EXPECT_EQ(at["statements"][1]["end"], wide.size());
  EXPECT_EQ(at["atCursor"], 1);
  // Inside the surrogate pair of the emoji: the first statement.
  auto inside = q.ok("db_queries_script_statements",
                     {{"connectionId", "pg"}, {"query", text}, {"cursor", wide.find(u"😀") + 1}});
  // The emoji takes units 15 and 16, so this cursor is 16, in the middle of a character but still
  // inside the range 0 to 27.
  EXPECT_EQ(inside["atCursor"], 0);
  // Without a cursor: only the boundaries; a refused construct: its message.
  EXPECT_TRUE(q.ok("db_queries_script_statements", {{"connectionId", "pg"}, {"query", text}})["atCursor"].is_null());
  // Data lines after a COPY from stdin are not SQL. The command itself still succeeds: it returns
  // no statements and puts the reason into the refused field.
  auto refused = q.ok("db_queries_script_statements",
                      {{"connectionId", "pg"}, {"query", "copy t from stdin;\n1\tx\n\\.\n"}, {"cursor", 0}});
  EXPECT_EQ(refused["statements"].size(), 0u);
  EXPECT_TRUE(refused["refused"].is_string());
  // A negative cursor is a bad argument, not a refused script, so the call itself is rejected and
  // names the argument.
  auto bad = q.rejected("db_queries_script_statements", {{"connectionId", "pg"}, {"query", text}, {"cursor", -1}});
  EXPECT_NE(bad.dump().find("cursor"), std::string::npos);
}

TEST(MariadbScript, StatementsOutcomesAndTheFirstFailure) {
  my::TempDatabase db("ks_script");
  // InnoDB is named because the rollback at the end of the test needs a transactional engine.
  my::mariadb(db.name(), "CREATE TABLE t (id INT PRIMARY KEY, note TEXT) ENGINE=InnoDB; INSERT INTO t VALUES (1, 'a');");
  ScriptApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  // Covers MySQL's own syntax: a double-quoted string holding a semicolon, a # comment with
  // another, a doubled quote and an empty statement between two semicolons.
  auto run = q.run("my",
                   "select \"a;b\" as s; # a comment; here\n"
                   "insert into t values (2, 'it''s; two');;\n"
                   "insert into t values (1, 'again');\n"
                   "select count(*) from t");
  // The empty statement has no outcome, so the duplicate key is the third, and the default of
  // stopping skips the last SELECT.
  EXPECT_EQ(statuses(run), "ok,ok,error,skipped") << run.dump();
  EXPECT_EQ(cell(run["statements"][0]), "a;b");
  EXPECT_EQ(run["statements"][1]["rowsAffected"], 1);
  EXPECT_NE(run["statements"][2]["error"]["message"].get<std::string>().find("Duplicate"), std::string::npos);
  EXPECT_EQ(my::mariadb(db.name(), "SELECT note FROM t WHERE id = 2"), "it's; two");

  // The count is the rows matched (the grid's edits check it); the server's
  // own line says what changed, in the outcome and in the result.
  auto same = q.run("my", "update t set note = note; update t set note = 'x' where id = 1");
  ASSERT_EQ(statuses(same), "ok,ok") << same.dump();
  // Ids 1 and 2 both match, though setting a note to itself changes neither.
  EXPECT_EQ(same["statements"][0]["rowsAffected"], 2);
  EXPECT_EQ(same["statements"][0]["info"], "Rows matched: 2  Changed: 0  Warnings: 0");
  EXPECT_EQ(same["statements"][0]["result"]["info"], "Rows matched: 2  Changed: 0  Warnings: 0");
  // Here the note of id 1 really goes from 'a' to 'x', so one row matched and one changed.
  EXPECT_EQ(same["statements"][1]["info"], "Rows matched: 1  Changed: 1  Warnings: 0");
  auto one = q.ok("db_queries_execute", {{"connectionId", "my"},
                                         {"query", "UPDATE t SET note = 'x' WHERE id = 1"},
                                         {"options", {{"userAuthored", true}}}});
  // The note is already 'x', so the server changes nothing, yet the count is 1 because the row was
  // matched.
  EXPECT_EQ(one["totalRows"], 1) << one.dump();
  EXPECT_EQ(one["info"], "Rows matched: 1  Changed: 0  Warnings: 0");

  // A CALL that selects three times answers with all three result sets.
  my::mariadb(db.name(), "DELIMITER //\nCREATE PROCEDURE three() BEGIN SELECT 1 AS a; SELECT 'x' AS b, 2 AS c "
                         "UNION ALL SELECT 'y', 3; SELECT id FROM t WHERE id > 99; END//");
  q.open("caller", "my");
  auto call = q.ok("db_queries_execute", {{"connectionId", "my"},
                                          {"query", "CALL three()"},
                                          {"options", {{"sessionId", "caller"}, {"userAuthored", true}}}});
  q.ok("sessions_close", {{"sessionId", "caller"}});
  EXPECT_EQ(call["rows"], json::parse("[[1]]")) << call.dump();
  // The first result set is the answer's own rows, and the other two of the three follow in
  // moreResults.
  ASSERT_EQ(call["moreResults"].size(), 2u) << call.dump();
  EXPECT_EQ(call["moreResults"][0]["columns"][1]["name"], "c");
  EXPECT_EQ(call["moreResults"][0]["rows"], json::parse(R"([["x",2],["y",3]])"));
  EXPECT_EQ(call["moreResults"][1]["columns"][0]["name"], "id");
  // A SELECT without rows still counts as a result set and keeps its column names.
  EXPECT_TRUE(call["moreResults"][1]["rows"].empty());
  auto single = q.ok("db_queries_execute",
                     {{"connectionId", "my"}, {"query", "SELECT 1"}, {"options", {{"userAuthored", true}}}});
  // The field is left out entirely when there is a single result, so its presence can serve as the
  // test for more.
  EXPECT_FALSE(single.contains("moreResults"));

  // A DELIMITER script is refused in the editor's words: nothing is cut.
  auto refused = q.ok("db_queries_script_statements",
                      {{"connectionId", "my"}, {"query", "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT 1; END//"}});
  EXPECT_EQ(refused["statements"].size(), 0u);
  EXPECT_TRUE(refused["refused"].get<std::string>().starts_with("DELIMITER is a command of the mysql client"))
      << refused.dump();

  q.open("tab", "my");
  // The longer form of START TRANSACTION must be recognised as well. The count of 0 inside it and
  // the 2 rows read afterwards show that the DELETE was undone.
  auto tab = q.in_tab("my", "tab", "start transaction read write; delete from t; select count(*) from t; rollback");
  EXPECT_EQ(statuses(tab), "ok,ok,ok,ok") << tab.dump();
  EXPECT_EQ(cell(tab["statements"][2]), "0");
  EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t"), "2");
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

TEST(SqliteScript, StatementsAndASessionTransaction) {
  // mkdtemp replaces the six X characters in place, so the name needs a writable buffer, and the
  // directory is known only after the call.
  std::string pattern = (fs::temp_directory_path() / "korvanest-script-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  const std::string path = (dir / "data.db").string();
  {
    // The app lives in this inner block, so it is destroyed before the file is opened from
    // outside.
    ScriptApp q;
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = path;
    // The connection URL is built by the program's own function from a config, not written out by
    // hand here.
    q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
    auto run = q.run("lite",
                     "create table t (id integer primary key, note text);\n"
                     "insert into t values (1, 'a;b'), (2, '[x;y]');;\n"
                     "select note from t order by id");
    EXPECT_EQ(statuses(run), "ok,ok,ok") << run.dump();
    // One INSERT with two rows counts 2, and the semicolon and brackets inside its strings do not
    // split it.
    EXPECT_EQ(run["statements"][1]["rowsAffected"], 2);
    EXPECT_EQ(cell(run["statements"][2], 1), "[x;y]");

    q.open("tab", "lite");
    // SQLite's own BEGIN IMMEDIATE must be accepted as a transaction start too; the DELETE shows
    // inside it and is undone by the ROLLBACK.
    auto tab = q.in_tab("lite", "tab", "begin immediate; delete from t; select count(*) from t; rollback");
    EXPECT_EQ(statuses(tab), "ok,ok,ok,ok") << tab.dump();
    EXPECT_EQ(cell(tab["statements"][2]), "0");
    q.ok("sessions_close", {{"sessionId", "tab"}});
  }
  // Reads the file with the SQLite library itself, independently of the program. The 2 rows show
  // that the first script was committed and the session's DELETE was not.
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &outside), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(outside, "SELECT count(*) FROM t", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
  sqlite3_finalize(stmt);
  sqlite3_close(outside);
  std::error_code ec;
  // With an error code passed in, a failed clean-up does not throw and so does not fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvanest::testing::sessions
