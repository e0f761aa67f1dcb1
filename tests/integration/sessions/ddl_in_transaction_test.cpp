// DDL typed inside a tab session's transaction. MariaDB would commit the
// transaction before it, so that the ROLLBACK the user types later answers
// ok while the earlier rows stay: the statement is refused while the
// transaction is open, and the transaction keeps its work. PostgreSQL and
// SQLite run DDL inside the transaction, and ROLLBACK takes it back with the
// rows. Read back with the mariadb client, psql and a second SQLite
// connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sqlite3.h>

#include "../mysql/my_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

namespace fs = std::filesystem;

// Types statements through the app into databases made for the test, then compares the app's
// answer with what a reader outside the app's connections finds. That second view matters because
// it sees only committed data, so an answer that claims too much shows up as a wrong row count.
// Two tests cover MariaDB, one for statements typed in a tab and one for a batch that fails, and
// the third runs the same steps on PostgreSQL and SQLite. In the tab tests a session is opened
// before its first statement and closed after its last.
TEST(DdlInTransaction, MariadbRefusesWhatWouldCommitTheOpenTransaction) {
  my::TempDatabase db("ks_ddl");
  my::mariadb(db.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  q.open("tab", "my");
  const struct {
    const char* statement;
    bool refused;
  } cases[] = {
      {"CREATE TABLE made (x INT)", true},
      {"/*!40101 ALTER TABLE t ADD c INT */", true},
      {"truncate t", true},
      {"CREATE TEMPORARY TABLE tmp (x INT)", false},
      {"INSERT INTO t VALUES (2)", false},
  };
  // The cases share one tab and one table, so each must end with t empty and no transaction open,
  // or the next count starts wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    ASSERT_TRUE(q.exec("tab", "BEGIN").ok);
    ASSERT_TRUE(q.exec("tab", "INSERT INTO t VALUES (1)").ok);
    auto r = q.exec("tab", c.statement);
    EXPECT_EQ(r.ok, !c.refused) << r.value.dump();
    if (c.refused) {
      EXPECT_EQ(code_of(r.value), "VALID_001");
      // A refusal must leave the transaction open, otherwise the ROLLBACK below would have nothing
      // to take back.
      EXPECT_TRUE(q.ok("sessions_is_in_transaction", {{"sessionId", "tab"}}).get<bool>());
    }
    // The client reads over its own connection and cannot see uncommitted rows. An implicit commit
    // by the tested statement would make this 1 before the ROLLBACK is typed.
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t"), "0") << "nothing was committed";
    auto rolled_back = q.exec("tab", "ROLLBACK");
    ASSERT_TRUE(rolled_back.ok) << rolled_back.value.dump();
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t"), "0");
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                                     "DATABASE() AND TABLE_NAME = 'made'"),
              "0");
  }
  // Outside a transaction the same DDL runs.
  auto made = q.exec("tab", "CREATE TABLE made (x INT)");
  // This also needs the refused CREATE from the first case to have left nothing behind, since an
  // existing table of that name would make it fail.
  EXPECT_TRUE(made.ok) << made.value.dump();
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

// A statement batch (the grid's commit, any caller's) on MariaDB that fails
// half way: its answer says "rolled back" only when the server undid
// everything, and otherwise what stays, as the mariadb client then finds it.
TEST(DdlInTransaction, MariadbBatchSaysWhatTheServerKept) {
  my::TempDatabase db("ks_batch");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  const struct {
    const char* name;
    std::vector<std::string> statements;
    bool rolled_back;
    const char* kept;  // a part of the answer's "kept", or "" for none
    // Counts include the row with id 10 that the setup inserts, so "1" means the batch left no new
    // row in m.
    const char* myisam_rows;
    // Table i starts empty, so "1" means an insert was committed by the DDL that followed it.
    const char* innodb_rows;
  } cases[] = {
      {"innodb only",
       {"INSERT INTO i VALUES (1)", "INSERT INTO i VALUES (2)", "INSERT INTO i VALUES (1)"},
       true, "", "1", "0"},
      {"myisam edits, the third fails",
       {"UPDATE m SET v = 'x' WHERE id = 10", "INSERT INTO m VALUES (1, 'a')", "INSERT INTO m VALUES (1, 'b')"},
       false, "could not undo every change of statements 1 to 3", "2", "0"},
      {"innodb then myisam",
       {"INSERT INTO i VALUES (1)", "INSERT INTO m VALUES (1, 'a')", "INSERT INTO nowhere VALUES (1)"},
       false, "non-transactional engine", "2", "0"},
      {"ddl commits what came before it",
       {"INSERT INTO i VALUES (1)", "CREATE TABLE made (x INT)", "INSERT INTO i VALUES (1)"},
       false, "statements 1 to 2 were committed", "1", "1"},
      {"failing ddl still commits",
       {"INSERT INTO i VALUES (1)", "CREATE TABLE i (x INT)"},
       false, "statement 1 was committed", "1", "1"},
      {"a statement refused half way",
       {"INSERT INTO i VALUES (1)", "COMMIT"},
       true, "", "1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for every case, because MyISAM rows and DDL outlive a failed batch. Dropping made as
    // well clears what the DDL case leaves.
    my::mariadb(db.name(),
                "DROP TABLE IF EXISTS m, i, made;"
                "CREATE TABLE m (id INT PRIMARY KEY, v VARCHAR(10)) ENGINE=MyISAM; INSERT INTO m VALUES (10, 'old');"
                "CREATE TABLE i (id INT PRIMARY KEY) ENGINE=InnoDB;");
    // The command itself answers normally even though the batch fails; the failure is read from
    // the fields of that answer.
    auto r = q.ok("db_queries_execute_in_transaction", {{"connectionId", "my"}, {"queries", c.statements}});
    EXPECT_FALSE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(r["rolledBack"].get<bool>(), c.rolled_back) << r.dump();
    if (*c.kept) {
      ASSERT_TRUE(r["kept"].is_string()) << r.dump();
      EXPECT_NE(r["kept"].get<std::string>().find(c.kept), std::string::npos) << r.dump();
      // The error text must contain the whole kept text, so a caller that shows only the error
      // still tells the user what stayed.
      EXPECT_NE(r["error"].get<std::string>().find(r["kept"].get<std::string>()), std::string::npos);
    } else {
      EXPECT_TRUE(r["kept"].is_null()) << r.dump();
    }
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM m"), c.myisam_rows);
    // In the DDL case, CREATE TABLE commits id 1, then the second insert of id 1 fails on the
    // primary key, which leaves 1 row. With InnoDB alone the same duplicate undoes both earlier
    // inserts and leaves 0.
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM i"), c.innodb_rows);
  }
}

TEST(DdlInTransaction, PostgresAndSqliteRollTheDdlBackWithTheRows) {
  pg::TempDatabase pg_db("ks_ddl");
  pg::psql(pg_db.name(), "CREATE TABLE t (id int)");
  std::string pattern = (fs::temp_directory_path() / "korvanest-ddl-XXXXXX").string();
  // mkdtemp replaces the X characters inside pattern itself, so dir may be taken from it only
  // after this call.
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  const std::string path = (dir / "data.db").string();
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "CREATE TABLE t (id INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto sqlite_count = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(outside, sql, -1, &stmt, nullptr);
    // Whatever keeps the step from giving a row, a failed prepare included, yields "busy", which
    // cannot pass for the expected "0".
    std::string out = sqlite3_step(stmt) == SQLITE_ROW ? std::to_string(sqlite3_column_int(stmt, 0)) : "busy";
    // An unfinished statement would hold its read lock on the file and keep the connection from
    // closing.
    sqlite3_finalize(stmt);
    return out;
  };

  SessionApp q;
  q.add_pg_connection("pg", pg_db.name());
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = path;
  q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  const struct {
    const char* connection;
    std::function<std::string(const char*)> read;
  } engines[] = {
      {"pg", [&](const char* sql) { return pg::psql(pg_db.name(), sql); }},
      {"lite", sqlite_count},
  };
  for (const auto& e : engines) {
    SCOPED_TRACE(e.connection);
    const std::string session = std::string("tab-") + e.connection;
    q.open(session, e.connection);
    ASSERT_TRUE(q.exec(session, "BEGIN").ok);
    ASSERT_TRUE(q.exec(session, "INSERT INTO t VALUES (1)").ok);
    auto made = q.exec(session, "CREATE TABLE made (x int)");
    ASSERT_TRUE(made.ok) << made.value.dump();
    ASSERT_TRUE(q.exec(session, "ROLLBACK").ok);
    EXPECT_EQ(e.read("SELECT count(*) FROM t"), "0");
    // The engines list their tables in different catalogs. Wrapping the name in std::string
    // compares its text; two char pointers would compare addresses.
    EXPECT_EQ(e.read(std::string(e.connection) == "pg" ? "SELECT count(*) FROM pg_tables WHERE tablename = 'made'"
                                                      : "SELECT count(*) FROM sqlite_master WHERE name = 'made'"),
              "0");
    q.ok("sessions_close", {{"sessionId", session}});
  }
  sqlite3_close(outside);
  std::error_code ec;
  // With the error_code overload a failed cleanup does not throw and so cannot fail the test.
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvanest::testing::sessions
