// The title bar's read-only switch on a connection that is already open:
// every server connection the program holds for it (the pool's, a tab
// session's, a session transaction's) follows at once, so a statement the
// classifier takes for a read but that writes (a function with side effects,
// SQLite's ANALYZE) is stopped by the server; work that bypasses the
// classifier (import, truncate with its foreign-key switch, drop, rename,
// staged edits) is refused before it starts. What the server holds is read
// back with the engines' own clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sqlite3.h>

#include "../mysql/my_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path dir;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "korvanest-ro-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string file(const std::string& name, const std::string& text) const {
    const auto path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

// The test rows carry a bare configuration; the title bar's command saves
// the whole record again, so the row gets one that passes its checks.
void save_config(SessionApp& q, const std::string& id, domain::DatabaseType type, const std::string& url,
                 const std::optional<std::string>& file = std::nullopt) {
  domain::connection::ConnectionConfig config;
  config.type = type;
  if (file) {
    config.file_path = *file;
  } else {
    config.host = "127.0.0.1";
    config.database = "test";
    config.connection_string = url;
  }
  const std::string text = domain::connection::serialize_connection_config(config);
  q.services()->store->with_connection([&](repositories::store::Database& db) {
    auto stmt = db.prepare("UPDATE connections SET config = ?1 WHERE id = ?2");
    stmt.bind_all(text, id);
    stmt.run();
  });
}

void switch_read_only(SessionApp& q, const std::string& connection, bool on) {
  auto patched = q.ok("connections_patch", {{"id", connection}, {"data", {{"readOnly", on}}}});
  EXPECT_EQ(patched["readOnly"], on) << patched.dump();
}

// Where a statement of the user can run on one connection: a tab without a
// session (the pool), a tab session, and a tab session inside a
// transaction that was opened before the switch.
struct Places {
  SessionApp& q;
  std::string connection;
  std::vector<std::pair<std::string, std::function<shell::InvokeResult(const std::string&)>>> all() {
    return {
        {"pool", [this](const std::string& sql) { return q.plain(connection, sql); }},
        {"session", [this](const std::string& sql) { return q.exec("tab", sql); }},
        {"session transaction", [this](const std::string& sql) { return q.exec("txn", sql); }},
    };
  }
  void open(const std::string& warm_up) {
    q.open("tab", connection);
    q.open("txn", connection);
    for (auto& [name, run] : all()) ASSERT_TRUE(run(warm_up).ok) << name;
    auto begun = q.exec("txn", "BEGIN");
    ASSERT_TRUE(begun.ok) << begun.value.dump();
    ASSERT_TRUE(q.exec("txn", warm_up).ok);
  }
};

// The commands that bypass the classifier, each refused with the one
// read-only error on a switched connection.
void expect_bypassing_commands_refused(SessionApp& q, const std::string& connection, const std::string& database,
                                       const std::string& csv) {
  const struct {
    const char* command;
    json args;
  } cases[] = {
      {"imports_from_csv",
       {{"config",
         {{"connectionId", connection}, {"tableName", "t"}, {"filePath", csv}, {"format", "csv"},
          {"options", json::object()}, {"database", database}}}}},
      {"tables_truncate",
       {{"connectionId", connection}, {"databaseName", database}, {"table", "child"},
        {"options", {{"disableFkChecks", true}, {"cascade", true}}}}},
      {"tables_drop", {{"connectionId", connection}, {"databaseName", database}, {"table", "child"}}},
      {"tables_rename",
       {{"connectionId", connection}, {"databaseName", database}, {"oldName", "child"}, {"newName", "kid"}}},
      {"db_queries_execute_in_transaction",
       {{"connectionId", connection}, {"queries", {"SELECT 1", "DELETE FROM child"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = q.call(c.command, c.args);
    if (r.ok && r.value.is_object() && r.value.contains("success")) {
      // The batch answers with its own outcome.
      EXPECT_FALSE(r.value["success"].get<bool>());
      EXPECT_TRUE(r.value["results"].empty()) << "nothing ran";
      EXPECT_NE(r.value["error"].get<std::string>().find("read-only mode"), std::string::npos) << r.value.dump();
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(code_of(r.value), "QUERY_010") << r.value.dump();
  }
}

// A script through the mariadb client's standard input, where DELIMITER works.
void mariadb_script(const std::string& database, const std::string& script) {
  const auto& s = my::server();
  const std::string command = "MYSQL_PWD='" + s.password + "' mariadb --no-defaults --batch --skip-ssl -h " + s.host +
                              " -P " + s.port + " -u '" + s.user + "' -D '" + database + "'";
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  std::fwrite(script.data(), 1, script.size(), pipe);
  ASSERT_EQ(::pclose(pipe), 0) << script;
}

TEST(ReadOnlySwitch, MariadbReachesEveryOpenConnection) {
  my::TempDatabase db("ks_ro");
  mariadb_script(db.name(),
                 "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
                 "CREATE TABLE child (id INT, pid INT, FOREIGN KEY (pid) REFERENCES t (id)) ENGINE=InnoDB;\n"
                 "INSERT INTO t VALUES (1); INSERT INTO child VALUES (1, 1);\n"
                 "DELIMITER //\n"
                 "CREATE FUNCTION f() RETURNS INT MODIFIES SQL DATA "
                 "BEGIN INSERT INTO t SELECT MAX(id) + 1 FROM t; RETURN 1; END//\n"
                 "DELIMITER ;\n");
  TempFolder folder;
  const auto csv = folder.file("rows.csv", "id\n100\n101\n");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  save_config(q, "my", domain::DatabaseType::Mariadb, db.url());
  Places places{q, "my"};
  places.open("SELECT 1");
  const auto rows = [&] { return my::mariadb(db.name(), "SELECT count(*) FROM t"); };

  switch_read_only(q, "my", true);
  for (auto& [name, run] : places.all()) {
    SCOPED_TRACE(name);
    auto r = run("SELECT f()");
    EXPECT_FALSE(r.ok) << r.value.dump();
    EXPECT_EQ(rows(), "1");
  }
  // The transaction opened before the switch can still be ended.
  auto ended = q.exec("txn", "ROLLBACK");
  EXPECT_TRUE(ended.ok) << ended.value.dump();
  EXPECT_FALSE(q.exec("txn", "SELECT f()").ok);
  expect_bypassing_commands_refused(q, "my", db.name(), csv);
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM child"), "1");

  // Switched back, the same connections write again.
  switch_read_only(q, "my", false);
  for (auto& [name, run] : places.all()) {
    SCOPED_TRACE(name);
    auto r = run("SELECT f()");
    EXPECT_TRUE(r.ok) << r.value.dump();
  }
  EXPECT_EQ(rows(), "4");
  q.ok("sessions_close", {{"sessionId", "tab"}});
  q.ok("sessions_close", {{"sessionId", "txn"}});
}

TEST(ReadOnlySwitch, PostgresReachesEveryOpenConnection) {
  pg::TempDatabase db("ks_ro");
  pg::psql(db.name(),
           "CREATE TABLE t (id int PRIMARY KEY); CREATE TABLE child (id int, pid int REFERENCES t (id));"
           "INSERT INTO t VALUES (1); INSERT INTO child VALUES (1, 1);"
           "CREATE FUNCTION f() RETURNS int LANGUAGE sql AS $$ INSERT INTO t SELECT max(id) + 1 FROM t "
           "RETURNING 1 $$;");
  TempFolder folder;
  const auto csv = folder.file("rows.csv", "id\n100\n101\n");
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  save_config(q, "pg", domain::DatabaseType::Postgresql, db.url());
  Places places{q, "pg"};
  places.open("SELECT 1");
  const auto rows = [&] { return pg::psql(db.name(), "SELECT count(*) FROM t"); };

  switch_read_only(q, "pg", true);
  for (auto& [name, run] : places.all()) {
    SCOPED_TRACE(name);
    auto r = run("SELECT f()");
    EXPECT_FALSE(r.ok) << r.value.dump();
  }
  auto ended = q.exec("txn", "ROLLBACK");
  EXPECT_TRUE(ended.ok) << ended.value.dump();
  EXPECT_EQ(rows(), "1");
  expect_bypassing_commands_refused(q, "pg", db.name(), csv);
  EXPECT_EQ(rows(), "1");
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM child"), "1");

  switch_read_only(q, "pg", false);
  EXPECT_TRUE(q.plain("pg", "SELECT f()").ok);
  EXPECT_EQ(rows(), "2");
  q.ok("sessions_close", {{"sessionId", "tab"}});
  q.ok("sessions_close", {{"sessionId", "txn"}});
}

// What a tab types to make its transactions writable again is refused with
// the read-only error, in the tab's session and inside its transaction, on a
// connection switched read-only and on one saved read-only; a plain BEGIN
// still opens a transaction that cannot write.
struct LiftCase {
  const char* engine;
  const char* sql;
};

void expect_read_write_refused(SessionApp& q, const std::vector<LiftCase>& cases, const std::string& engine,
                               const std::function<std::string()>& rows) {
  for (const auto& c : cases) {
    if (c.engine != engine) continue;
    SCOPED_TRACE(c.sql);
    for (const char* session : {"tab", "txn"}) {
      SCOPED_TRACE(session);
      auto r = q.exec(session, c.sql);
      EXPECT_FALSE(r.ok) << r.value.dump();
      EXPECT_EQ(code_of(r.value), "QUERY_010") << r.value.dump();
      EXPECT_NE(r.value.dump().find("READ WRITE"), std::string::npos) << r.value.dump();
      EXPECT_FALSE(q.exec(session, "DELETE FROM t").ok);
    }
    EXPECT_EQ(rows(), "1");
  }
}

const std::vector<LiftCase> kLiftCases = {
    {"my", "START TRANSACTION READ WRITE"},
    {"my", "start transaction with consistent snapshot, read write"},
    {"my", "SET SESSION TRANSACTION READ WRITE"},
    {"my", "SET transaction_read_only = 0"},
    {"my", "SET @@session.tx_read_only = OFF"},
    {"pg", "START TRANSACTION READ WRITE"},
    {"pg", "BEGIN ISOLATION LEVEL SERIALIZABLE, READ WRITE"},
    {"pg", "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE"},
    {"pg", "SET default_transaction_read_only = off"},
    {"pg", "SET transaction_read_only TO off"},
    {"pg", "RESET default_transaction_read_only"},
};

TEST(ReadOnlySwitch, MariadbTypedReadWriteKeepsTheLock) {
  my::TempDatabase db("ks_rw");
  my::mariadb(db.name(), "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB; INSERT INTO t VALUES (1);");
  const auto rows = [&] { return my::mariadb(db.name(), "SELECT count(*) FROM t"); };
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved read-only" : "switched read-only");
    SessionApp q;
    q.add_connection("my", db.url(), saved, "mariadb");
    save_config(q, "my", domain::DatabaseType::Mariadb, db.url());
    q.open("tab", "my");
    q.open("txn", "my");
    ASSERT_TRUE(q.exec("tab", "SELECT 1").ok);
    if (!saved) switch_read_only(q, "my", true);
    ASSERT_TRUE(q.exec("txn", "BEGIN").ok);
    expect_read_write_refused(q, kLiftCases, "my", rows);
    EXPECT_EQ(q.first_cell("tab", "SELECT @@session.tx_read_only"), "1");
    ASSERT_TRUE(q.exec("txn", "ROLLBACK").ok);
    // A plain opening stays read-only.
    ASSERT_TRUE(q.exec("tab", "START TRANSACTION").ok);
    EXPECT_FALSE(q.exec("tab", "DELETE FROM t").ok);
    ASSERT_TRUE(q.exec("tab", "ROLLBACK").ok);
    EXPECT_EQ(rows(), "1");
    q.ok("sessions_close", {{"sessionId", "tab"}});
    q.ok("sessions_close", {{"sessionId", "txn"}});
  }
}

TEST(ReadOnlySwitch, PostgresTypedReadWriteKeepsTheLock) {
  pg::TempDatabase db("ks_rw");
  pg::psql(db.name(), "CREATE TABLE t (id int PRIMARY KEY); INSERT INTO t VALUES (1);");
  const auto rows = [&] { return pg::psql(db.name(), "SELECT count(*) FROM t"); };
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved read-only" : "switched read-only");
    SessionApp q;
    q.add_pg_connection("pg", db.name(), saved);
    save_config(q, "pg", domain::DatabaseType::Postgresql, db.url());
    q.open("tab", "pg");
    q.open("txn", "pg");
    ASSERT_TRUE(q.exec("tab", "SELECT 1").ok);
    if (!saved) switch_read_only(q, "pg", true);
    ASSERT_TRUE(q.exec("txn", "BEGIN").ok);
    expect_read_write_refused(q, kLiftCases, "pg", rows);
    EXPECT_EQ(q.first_cell("tab", "SHOW default_transaction_read_only"), "on");
    ASSERT_TRUE(q.exec("txn", "ROLLBACK").ok);
    ASSERT_TRUE(q.exec("tab", "BEGIN").ok);
    EXPECT_FALSE(q.exec("tab", "DELETE FROM t").ok);
    ASSERT_TRUE(q.exec("tab", "ROLLBACK").ok);
    EXPECT_EQ(rows(), "1");
    q.ok("sessions_close", {{"sessionId", "tab"}});
    q.ok("sessions_close", {{"sessionId", "txn"}});
  }
}

// ANALYZE reads as a query to the classifier but writes sqlite_stat1 into
// the file; a session transaction runs on a second connection to the file.
TEST(ReadOnlySwitch, SqliteReachesEveryOpenConnection) {
  TempFolder folder;
  const std::string path = (folder.dir / "data.db").string();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE t (id INTEGER PRIMARY KEY); CREATE INDEX t_id ON t (id);"
                           "CREATE TABLE child (id INTEGER, pid INTEGER REFERENCES t (id));"
                           "INSERT INTO t VALUES (1); INSERT INTO child VALUES (1, 1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  const auto stat_tables = [&] {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'sqlite_stat%'", -1, &stmt, nullptr);
    const int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(raw);
    return n;
  };
  const auto csv = folder.file("rows.csv", "id\n100\n101\n");
  SessionApp q;
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = path;
  q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  save_config(q, "lite", domain::DatabaseType::Sqlite, "", path);
  Places places{q, "lite"};
  places.open("SELECT 1");

  switch_read_only(q, "lite", true);
  for (auto& [name, run] : places.all()) {
    SCOPED_TRACE(name);
    auto r = run("ANALYZE");
    EXPECT_FALSE(r.ok) << r.value.dump();
    EXPECT_EQ(stat_tables(), 0);
  }
  auto ended = q.exec("txn", "ROLLBACK");
  EXPECT_TRUE(ended.ok) << ended.value.dump();
  expect_bypassing_commands_refused(q, "lite", "main", csv);

  // Switched back, the pool's connection writes again.
  switch_read_only(q, "lite", false);
  auto analyzed = q.plain("lite", "ANALYZE");
  EXPECT_TRUE(analyzed.ok) << analyzed.value.dump();
  EXPECT_GT(stat_tables(), 0);
  q.ok("sessions_close", {{"sessionId", "tab"}});
  q.ok("sessions_close", {{"sessionId", "txn"}});
}

// A connection saved read-only and switched off while open writes at once,
// without a reconnect (SQLite opened it read-only and opens it again).
TEST(ReadOnlySwitch, SqliteSavedReadOnlySwitchedOff) {
  TempFolder folder;
  const std::string path = (folder.dir / "data.db").string();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t (id INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  SessionApp q;
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = path;
  q.add_connection("lite", providers::database::connection_url::build_connection_url(config), true, "sqlite");
  save_config(q, "lite", domain::DatabaseType::Sqlite, "", path);
  EXPECT_EQ(code_of(q.plain("lite", "INSERT INTO t VALUES (1)").value), "QUERY_010");
  switch_read_only(q, "lite", false);
  auto inserted = q.plain("lite", "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(inserted.ok) << inserted.value.dump();
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(raw, "SELECT count(*) FROM t", -1, &stmt, nullptr);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

}  // namespace
}  // namespace korvanest::testing::sessions
