// The export of a query tab's result on the real servers: a statement that
// changes data is never run again for it (the table read back with psql, the
// mariadb client and sqlite3 stays as it was, and nothing is made at the
// path), and with the tab's session the rows are read where the tab's
// statements run: its SET search_path or USE, its open transaction with its
// uncommitted rows, which stays open and usable after the export, also after
// one that failed. A kept answer of a write is written from the rows the
// core holds.
#include <gtest/gtest.h>

#include "../mysql/my_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "export_test_support.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "services/database/result_store.hpp"
#include "services/export/export_service.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;
using queries::code_of;

const std::string kRefusal(services::export_::kRerunChangesData);

// What the query tests share on every engine: a scratch folder, the
// program with one connection, and the export and session commands.
class ResultExport : public ::testing::Test {
 protected:
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-result-export");
  std::string connection;

  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  json args(const std::string& sql, const std::string& format, const std::string& file, json extra = json::object()) {
    json options = {{"filePath", path(file)}};
    for (auto& [key, value] : extra.items()) options[key] = value;
    return {{"connectionId", connection}, {"query", sql}, {"databaseName", ""}, {"format", format},
            {"options", std::move(options)}};
  }
  shell::InvokeResult export_result(const std::string& sql, const std::string& format, const std::string& file,
                                    json extra = json::object()) {
    return q.call("exports_query", args(sql, format, file, std::move(extra)));
  }
  // A statement typed in the tab, as the page sends it.
  json in_tab(const std::string& session, const std::string& sql) {
    return q.ok("db_queries_execute",
                {{"connectionId", connection}, {"query", sql},
                 {"options", {{"sessionId", session}, {"userAuthored", true}}}});
  }
  void open_session(const std::string& session) {
    q.ok("sessions_create", {{"sessionId", session}});
    q.ok("sessions_set_connection", {{"sessionId", session}, {"connectionId", connection}});
  }
  bool in_transaction(const std::string& session) {
    return q.ok("sessions_is_in_transaction", {{"sessionId", session}}).get<bool>();
  }

  // The second column of every CSV row after the header.
  std::vector<std::string> csv_values(const std::string& file) {
    std::vector<std::string> out;
    const json rows = read_csv_rows(dir / file);
    for (std::size_t i = 1; i < rows.size(); ++i) out.push_back(rows[i][1].get<std::string>());
    return out;
  }
  std::vector<std::string> json_values(const std::string& file, const std::string& key) {
    std::vector<std::string> out;
    for (const json& row : read_json_exact(dir / file)) out.push_back(row[key].get<std::string>());
    return out;
  }
  std::vector<std::string> values(const std::string& format, const std::string& file) {
    return format == "csv" ? csv_values(file) : json_values(file, "v");
  }

  // Every statement is refused before anything runs, in both formats (the
  // text road and the value road): an existing file at the path keeps its
  // bytes, a path in a missing folder makes no folder, no temporary file is
  // left, and `table` (read by the engine's own client) is unchanged.
  void expect_refused(const std::vector<std::string>& statements, const std::function<std::string()>& table) {
    const std::string before = table();
    write_file(dir / "mine.csv", "my own file\n");
    for (const std::string& sql : statements) {
      for (const std::string format : {"csv", "json"}) {
        SCOPED_TRACE(format + ": " + sql);
        auto refused = export_result(sql, format, "mine.csv");
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(code_of(refused.value), "EXPORT_001");
        EXPECT_EQ(refused.value["message"].get<std::string>().rfind(kRefusal, 0), 0u) << refused.value.dump();
        EXPECT_EQ(read_file(dir / "mine.csv"), "my own file\n");
        auto in_missing = export_result(sql, format, "new/sub/out." + format, {{"sessionId", "tab-refused"}});
        EXPECT_FALSE(in_missing.ok);
        EXPECT_FALSE(fs::exists(dir / "new"));
        EXPECT_TRUE(stray_files(dir).empty());
      }
    }
    EXPECT_EQ(table(), before);
  }
};

// ---------------------------------------------------------------- PostgreSQL

class PgResultExport : public ResultExport {
 protected:
  pg::TempDatabase db{"result_export_pg"};

  void SetUp() override {
    pg::psql(db.name(), R"SQL(
CREATE TABLE t (id int PRIMARY KEY, v text);
INSERT INTO t VALUES (1, 'one'), (2, 'two');
CREATE SCHEMA alt;
CREATE TABLE alt.t (id int PRIMARY KEY, v text);
INSERT INTO alt.t VALUES (10, 'alt ten');
)SQL");
    connection = "pg";
    q.add_pg_connection(connection, db.name());
  }
  std::string table() { return pg::psql(db.name(), "SELECT id, v FROM t ORDER BY id"); }
};

TEST_F(PgResultExport, StatementsThatChangeDataAreNeverRunAgain) {
  expect_refused({"INSERT INTO t VALUES (3, 'three') RETURNING *", "UPDATE t SET v = v || '!' RETURNING *",
                  "DELETE FROM t WHERE id = 1 RETURNING *",
                  "WITH gone AS (DELETE FROM t RETURNING *) SELECT * FROM gone",
                  "SELECT * INTO copied FROM t",
                  // The whole text of a script tab, as the page used to send it.
                  "UPDATE t SET v = v || '!'; SELECT id, v FROM t ORDER BY id"},
                 [this] { return table(); });
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM pg_tables WHERE tablename = 'copied'"), "0");
}

// The script ran once in the tab; the export of its shown result runs that
// SELECT alone, so the UPDATE before it is not applied a second time.
TEST_F(PgResultExport, AScriptsShownStatementIsExportedAlone) {
  open_session("tab-script");
  auto run = q.ok("db_queries_execute_script",
                  {{"connectionId", connection},
                   {"query", "UPDATE t SET v = v || '!'; SELECT id, v FROM t ORDER BY id"},
                   {"continueOnError", false},
                   {"options", {{"sessionId", "tab-script"}, {"userAuthored", true}}}});
  const std::string shown = run["statements"][1]["sql"];
  ASSERT_TRUE(export_result(shown, "csv", "s.csv", {{"sessionId", "tab-script"}}).ok);
  EXPECT_EQ(csv_values("s.csv"), (std::vector<std::string>{"one!", "two!"}));
  EXPECT_EQ(table(), "1|one!\n2|two!");
}

TEST_F(PgResultExport, ReadsWhereTheTabsStatementsRun) {
  open_session("tab");
  in_tab("tab", "SET search_path TO alt");
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(export_result("SELECT id, v FROM t ORDER BY id", format, "path." + format, {{"sessionId", "tab"}}).ok);
    EXPECT_EQ(values(format, "path." + format), (std::vector<std::string>{"alt ten"}));
    // Without the session: the connection's own search path, as before.
    ASSERT_TRUE(export_result("SELECT id, v FROM t ORDER BY id", format, "plain." + format).ok);
    EXPECT_EQ(values(format, "plain." + format), (std::vector<std::string>{"one", "two"}));
  }
}

TEST_F(PgResultExport, ReadsInsideTheOpenTransactionAndLeavesItOpen) {
  open_session("tab");
  in_tab("tab", "BEGIN");
  in_tab("tab", "INSERT INTO t VALUES (3, 'uncommitted')");
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(export_result("SELECT id, v FROM t ORDER BY id", format, "tx." + format, {{"sessionId", "tab"}}).ok);
    EXPECT_EQ(values(format, "tx." + format), (std::vector<std::string>{"one", "two", "uncommitted"}));
    // A read that fails half way: the transaction is as it was, not aborted.
    write_file(dir / ("fail." + format), "before\n");
    auto failed = export_result("SELECT id, 10 / (id - 3) AS v FROM t ORDER BY id", format, "fail." + format,
                                {{"sessionId", "tab"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(read_file(dir / ("fail." + format)), "before\n");
    EXPECT_TRUE(in_transaction("tab"));
    EXPECT_EQ(in_tab("tab", "SELECT count(*) FROM t")["rows"][0][0], 3);
  }
  EXPECT_EQ(table(), "1|one\n2|two");  // not committed by the export
  in_tab("tab", "COMMIT");
  EXPECT_EQ(table(), "1|one\n2|two\n3|uncommitted");
  EXPECT_TRUE(stray_files(dir).empty());
}

// A cancel while the read runs on the transaction's connection: the
// export ends as cancelled and the transaction is as it was.
TEST_F(PgResultExport, ACancelInsideTheTabsTransactionKeepsIt) {
  q.set_setting("export.chunk_size", "100");
  open_session("tab");
  in_tab("tab", "BEGIN");
  in_tab("tab", "INSERT INTO t VALUES (3, 'uncommitted')");
  const std::string slow = "SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g";
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    auto pending = q.app.shell.invoke("exports_query", args(slow, format, "slow." + format, {{"sessionId", "tab"}}));
    ASSERT_TRUE(queries::eventually([&] {
      return pg::psql(db.name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                 "state = 'active' AND query LIKE '%pg_sleep(0.002)%' AND pid <> pg_backend_pid()") !=
             "0";
    }));
    q.ok("exports_cancel", json::object());
    auto result = pending.get();
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(code_of(result.value), "QUERY_002") << result.value.dump();
    EXPECT_FALSE(fs::exists(dir / ("slow." + format)));
    EXPECT_TRUE(in_transaction("tab"));
    EXPECT_EQ(in_tab("tab", "SELECT count(*) FROM t")["rows"][0][0], 3);
  }
  in_tab("tab", "ROLLBACK");
  EXPECT_EQ(table(), "1|one\n2|two");
}

// A whole answer the core keeps is written from its rows when its
// statement may change data: nothing runs, the table is not touched again.
TEST_F(PgResultExport, AKeptAnswerOfAWriteIsWrittenWithoutRunningIt) {
  auto held = q.services()->result_store->create();
  domain::ResultColumn id;
  id.name = "id";
  id.type = "integer";
  domain::ResultColumn v;
  v.name = "v";
  v.type = "text";
  held->set_columns({id, v});
  held->append(std::vector<domain::ResultRow>{{1, "one!"}, {2, "two!"}});
  held->flush();
  const std::string sql = "UPDATE t SET v = v || '!' RETURNING id, v";
  // Not whole (its stream was stopped, or still runs): refused as without it.
  auto refused = export_result(sql, "csv", "held.csv", {{"resultId", held->id()}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], kRefusal);
  EXPECT_FALSE(fs::exists(dir / "held.csv"));
  held->mark_complete();
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    auto written = export_result(sql, format, "held." + format, {{"resultId", held->id()}, {"sessionId", "tab"}});
    ASSERT_TRUE(written.ok) << written.value.dump();
    EXPECT_EQ(values(format, "held." + format), (std::vector<std::string>{"one!", "two!"}));
  }
  EXPECT_EQ(table(), "1|one\n2|two");
  // An id the core no longer holds: refused.
  q.ok("db_results_close", {{"resultId", held->id()}});
  EXPECT_FALSE(export_result(sql, "csv", "gone.csv", {{"resultId", held->id()}}).ok);
  EXPECT_EQ(table(), "1|one\n2|two");
}

// A read that calls a function the catalogue marks volatile may change
// data: it is never run again, where a call of a function that only reads
// still is.
TEST_F(PgResultExport, ReadsCallingVolatileFunctionsAreNeverRunAgain) {
  pg::psql(db.name(), R"SQL(
CREATE SEQUENCE s;
CREATE TABLE visits (at timestamptz DEFAULT now());
CREATE FUNCTION log_visit() RETURNS int LANGUAGE plpgsql AS $$
BEGIN INSERT INTO visits DEFAULT VALUES; RETURN 1; END $$;
)SQL");
  auto state = [this] {
    return pg::psql(db.name(), "SELECT last_value, is_called FROM s") + " " +
           pg::psql(db.name(), "SELECT count(*) FROM visits");
  };
  expect_refused({"SELECT nextval('s')", "SELECT id, public.log_visit() FROM t", "SELECT * FROM t WHERE LOG_VISIT() > 0"},
                 state);
  EXPECT_EQ(state(), "1|f 0");

  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    auto written = export_result("SELECT now(), random(), gen_random_uuid(), upper(v) AS v, * FROM t ORDER BY id",
                                 format, "stable." + format);
    ASSERT_TRUE(written.ok) << written.value.dump();
  }
  EXPECT_EQ(read_csv_rows(dir / "stable.csv").size(), 3u);
  EXPECT_EQ(json_values("stable.json", "v"), (std::vector<std::string>{"ONE", "TWO"}));
  EXPECT_EQ(state(), "1|f 0");
}

// The catalogue is asked where the read would run: a function made in the
// tab's open transaction is seen, and the question leaves the transaction
// open. A question that fails refuses the export, whatever the statement
// reads (a table too may run code: its policies, its columns' types).
TEST_F(PgResultExport, TheCatalogueIsAskedInTheTabsSession) {
  open_session("tab");
  in_tab("tab", "BEGIN");
  in_tab("tab", "CREATE FUNCTION bump() RETURNS int LANGUAGE sql AS 'INSERT INTO t VALUES (3, ''bumped'') RETURNING 1'");
  auto refused = export_result("SELECT bump()", "csv", "bump.csv", {{"sessionId", "tab"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], kRefusal + " (function 'public.bump' is volatile: the server does not promise "
                                                 "that it only reads)");
  EXPECT_FALSE(fs::exists(dir / "bump.csv"));
  EXPECT_TRUE(in_transaction("tab"));
  EXPECT_EQ(in_tab("tab", "SELECT count(*) FROM t")["rows"][0][0], 2);
  in_tab("tab", "ROLLBACK");

  in_tab("tab", "BEGIN");
  EXPECT_FALSE(q.call("db_queries_execute", {{"connectionId", connection}, {"query", "SELECT 1 / 0"},
                                             {"options", {{"sessionId", "tab"}, {"userAuthored", true}}}})
                   .ok);
  auto unchecked = export_result("SELECT upper(v) FROM t", "csv", "aborted.csv", {{"sessionId", "tab"}});
  ASSERT_FALSE(unchecked.ok);
  EXPECT_EQ(code_of(unchecked.value), "EXPORT_001");
  EXPECT_EQ(unchecked.value["message"].get<std::string>().rfind(services::export_::kCalledFunctionsUnchecked, 0), 0u)
      << unchecked.value.dump();
  auto plain = export_result("SELECT id, v FROM t", "csv", "aborted.csv", {{"sessionId", "tab"}});
  ASSERT_FALSE(plain.ok);
  EXPECT_EQ(plain.value["message"].get<std::string>().rfind(services::export_::kCalledFunctionsUnchecked, 0), 0u)
      << plain.value.dump();
  EXPECT_FALSE(fs::exists(dir / "aborted.csv"));
  in_tab("tab", "ROLLBACK");
  EXPECT_EQ(table(), "1|one\n2|two");
}

// The read rule's questions outside a transaction run on a connection of
// their own that stays open: read-only, bounded, with nothing left on it
// afterwards (no open transaction, also after a refusal) and the question
// still prepared there; the connections the user's statements run on never
// see it.
TEST_F(PgResultExport, TheQuestionsConnectionIsLeftAsItWasFound) {
  auto written = export_result("SELECT id, upper(v) AS v FROM t ORDER BY id", "csv", "asked.csv");
  ASSERT_TRUE(written.ok) << written.value.dump();
  EXPECT_EQ(csv_values("asked.csv"), (std::vector<std::string>{"ONE", "TWO"}));

  auto handle = pg::run(q.services()->pool_manager->get_connection_provider(connection));
  auto access = pg::run(handle->shared());
  const std::string question =
      "SELECT pg_backend_pid()::text, current_setting('transaction_read_only'), current_setting('statement_timeout'), "
      "(SELECT count(*) FROM pg_catalog.pg_prepared_statements)::text";
  auto ask = [&](std::chrono::milliseconds limit) {
    auto rows = pg::run(access->execute_catalogue_read(question, {}, limit)).rows;
    EXPECT_EQ(rows.size(), 1u);
    std::vector<std::string> out;
    for (const auto& cell : rows.at(0)) out.push_back(cell.get<std::string>());
    return out;
  };
  const auto first = ask(std::chrono::milliseconds(1500));
  EXPECT_EQ(std::vector<std::string>(first.begin() + 1, first.end()),
            (std::vector<std::string>{"on", "1500ms", "2"}));  // the rule's question and this one
  auto session = [&] {
    return pg::psql(db.name(), "SELECT state, xact_start IS NULL FROM pg_stat_activity WHERE pid = " + first[0]);
  };
  EXPECT_EQ(session(), "idle|t");

  auto refused = pg::error_of([&]() -> Task<void> {
    co_await access->execute_catalogue_read("SELECT 1 / 0", {}, std::chrono::milliseconds(1500));
  });
  EXPECT_NE(refused.message().find("division by zero"), std::string::npos) << refused.message();
  EXPECT_EQ(session(), "idle|t");
  EXPECT_EQ(ask(std::chrono::milliseconds(2500)), (std::vector<std::string>{first[0], "on", "2500ms", "3"}));

  auto own = pg::run(access->execute_read(
      "SELECT pg_backend_pid()::text, (SELECT count(*) FROM pg_catalog.pg_prepared_statements)::text", {}));
  EXPECT_NE(own.rows.at(0)[0], first[0]);
  EXPECT_EQ(own.rows.at(0)[1], "0");
}

// A kept answer of a read that called a volatile function is written from
// its rows: the sequence is not advanced again.
TEST_F(PgResultExport, AKeptAnswerOfAVolatileReadIsWrittenWithoutRunningIt) {
  pg::psql(db.name(), "CREATE SEQUENCE s");
  auto held = q.services()->result_store->create();
  domain::ResultColumn v;
  v.name = "v";
  v.type = "bigint";
  held->set_columns({v});
  held->append(std::vector<domain::ResultRow>{{1}});
  held->flush();
  held->mark_complete();
  auto written = export_result("SELECT nextval('s') AS v", "csv", "held.csv", {{"resultId", held->id()}});
  ASSERT_TRUE(written.ok) << written.value.dump();
  EXPECT_EQ(read_csv_rows(dir / "held.csv").size(), 2u);
  EXPECT_EQ(pg::psql(db.name(), "SELECT last_value, is_called FROM s"), "1|f");
}

// ------------------------------------------------------------------- MariaDB

class MariadbResultExport : public ResultExport {
 protected:
  my::TempDatabase db{"result_export_my"};
  my::TempDatabase other{"result_export_my_other"};

  void SetUp() override {
    my::mariadb(db.name(), "CREATE TABLE t (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB;"
                           "INSERT INTO t VALUES (1, 'one'), (2, 'two');");
    my::mariadb(other.name(), "CREATE TABLE t (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB;"
                              "INSERT INTO t VALUES (10, 'other ten');");
    connection = "my";
    q.add_connection(connection, db.url(), false, "mariadb");
  }
  std::string table() { return my::mariadb(db.name(), "SELECT id, v FROM t ORDER BY id"); }
};

TEST_F(MariadbResultExport, StatementsThatChangeDataAreNeverRunAgain) {
  expect_refused({"INSERT INTO t VALUES (3, 'three') RETURNING id, v", "DELETE FROM t WHERE id = 1 RETURNING id, v",
                  "REPLACE INTO t VALUES (2, 'replaced') RETURNING id, v",
                  "UPDATE t SET v = CONCAT(v, '!'); SELECT id, v FROM t ORDER BY id"},
                 [this] { return table(); });
}

TEST_F(MariadbResultExport, ReadsWhereTheTabsStatementsRun) {
  open_session("tab");
  in_tab("tab", "USE `" + other.name() + "`");
  ASSERT_TRUE(export_result("SELECT id, v FROM t ORDER BY id", "csv", "use.csv", {{"sessionId", "tab"}}).ok);
  EXPECT_EQ(csv_values("use.csv"), (std::vector<std::string>{"other ten"}));
  ASSERT_TRUE(export_result("SELECT id, v FROM t ORDER BY id", "csv", "plain.csv").ok);
  EXPECT_EQ(csv_values("plain.csv"), (std::vector<std::string>{"one", "two"}));

  in_tab("tab", "USE `" + db.name() + "`");
  in_tab("tab", "BEGIN");
  in_tab("tab", "INSERT INTO t VALUES (3, 'uncommitted')");
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(export_result("SELECT id, v FROM t ORDER BY id", format, "tx." + format, {{"sessionId", "tab"}}).ok);
    EXPECT_EQ(values(format, "tx." + format), (std::vector<std::string>{"one", "two", "uncommitted"}));
    EXPECT_FALSE(export_result("SELECT id, v FROM no_such_table", format, "fail." + format, {{"sessionId", "tab"}}).ok);
    EXPECT_TRUE(in_transaction("tab"));
  }
  EXPECT_EQ(table(), "1\tone\n2\ttwo");
  in_tab("tab", "ROLLBACK");
  EXPECT_EQ(table(), "1\tone\n2\ttwo");
}

// A stored function may do anything (this one inserts), and a sequence
// advances: neither is run again. Built-ins still run.
TEST_F(MariadbResultExport, StoredFunctionsAndSequencesAreNeverRunAgain) {
  my::mariadb(db.name(), "CREATE TABLE visits (id INT AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB;"
                         "CREATE SEQUENCE s;");
  q.ok("db_queries_execute", {{"connectionId", connection},
                              {"query", "CREATE FUNCTION log_visit() RETURNS INT MODIFIES SQL DATA "
                                        "BEGIN INSERT INTO visits VALUES (NULL); RETURN 1; END"}});
  auto state = [this] {
    return my::mariadb(db.name(), "SELECT next_not_cached_value FROM s") + " " +
           my::mariadb(db.name(), "SELECT COUNT(*) FROM visits");
  };
  const std::string before = state();
  expect_refused({"SELECT NEXTVAL(s)", "SELECT NEXT VALUE FOR s", "SELECT id, log_visit() FROM t",
                  "SELECT id FROM t WHERE `" + db.name() + "`.LOG_VISIT () > 0"},
                 state);
  EXPECT_EQ(state(), before);
  auto written = export_result("SELECT id, UPPER(v) AS v, NOW(), RAND() FROM t ORDER BY id", "csv", "built.csv");
  ASSERT_TRUE(written.ok) << written.value.dump();
  EXPECT_EQ(csv_values("built.csv"), (std::vector<std::string>{"ONE", "TWO"}));
}

// Every SHOW reads: its result is exported like a SELECT's.
TEST_F(MariadbResultExport, ShowStatementsAreExported) {
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    auto written = export_result("SHOW DATABASES", format, "dbs." + format);
    ASSERT_TRUE(written.ok) << written.value.dump();
    EXPECT_NE(read_file(dir / ("dbs." + format)).find(db.name()), std::string::npos);
  }
  auto index = export_result("SHOW INDEX FROM t", "csv", "index.csv");
  ASSERT_TRUE(index.ok) << index.value.dump();
  EXPECT_NE(read_file(dir / "index.csv").find("PRIMARY"), std::string::npos);
}

// -------------------------------------------------------------------- SQLite

class SqliteResultExport : public ResultExport {
 protected:
  std::string file = (dir / "source.db").string();

  void SetUp() override {
    sqlite("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'one'), (2, 'two');");
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = file;
    connection = "lite";
    q.add_connection(connection, providers::database::connection_url::build_connection_url(config), false, "sqlite");
  }
  std::string sqlite(const std::string& script) {
    const auto script_file = dir / "script.sql";
    write_file(script_file, script);
    const std::string out = sh("sqlite3 -bail " + shell_quote(file) + " < " + shell_quote(script_file.string()));
    fs::remove(script_file);
    return out;
  }
};

TEST_F(SqliteResultExport, StatementsThatChangeDataAreNeverRunAgainAndTheTransactionIsRead) {
  expect_refused({"INSERT INTO t VALUES (3, 'three') RETURNING *", "UPDATE t SET v = v || '!' RETURNING *",
                  "DELETE FROM t RETURNING *", "UPDATE t SET v = 'x'; SELECT id, v FROM t"},
                 [this] { return sqlite("SELECT id, v FROM t ORDER BY id;"); });

  open_session("tab");
  in_tab("tab", "BEGIN");
  in_tab("tab", "INSERT INTO t VALUES (3, 'uncommitted')");
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    ASSERT_TRUE(export_result("SELECT id, v FROM t ORDER BY id", format, "tx." + format, {{"sessionId", "tab"}}).ok);
    EXPECT_EQ(values(format, "tx." + format), (std::vector<std::string>{"one", "two", "uncommitted"}));
    EXPECT_FALSE(export_result("SELECT id, v FROM no_such_table", format, "fail." + format, {{"sessionId", "tab"}}).ok);
    EXPECT_TRUE(in_transaction("tab"));
  }
  in_tab("tab", "ROLLBACK");
  EXPECT_EQ(sqlite("SELECT count(*) FROM t;"), "2\n");
}

}  // namespace
}  // namespace korvanest::testing::export_it
