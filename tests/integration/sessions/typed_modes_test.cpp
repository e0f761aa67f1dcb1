// A transaction opened in a query tab with modes (an isolation level, read
// only, a consistent snapshot, SQLite's locking behaviours) is the tab's
// session transaction, opened by the typed statement itself: the server
// runs it in those modes, a following DELETE runs inside it, and the typed
// ROLLBACK takes the DELETE back. Read back from outside the program.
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

bool in_transaction(SessionApp& q, const std::string& session) {
  return q.ok("sessions_is_in_transaction", {{"sessionId", session}}).get<bool>();
}

TEST(SessionTypedModes, PostgresOpensWithTheTypedModes) {
  pg::TempDatabase db("ks_modes");
  const struct {
    const char* opening;
    const char* isolation;
    const char* read_only;
  } cases[] = {
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", "serializable", "off"},
      {"start transaction read write;", "read committed", "off"},
      {"BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", "repeatable read", "on"},
      {"/* report */ begin work isolation level serializable read only deferrable", "serializable", "on"},
  };
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  q.open("tab", "pg");
  const std::string idle_in_tx = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                 "state LIKE 'idle in transaction%'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opening);
    pg::psql(db.name(), "DROP TABLE IF EXISTS t; CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2), (3);");
    auto begun = q.exec("tab", c.opening);
    ASSERT_TRUE(begun.ok) << begun.value.dump();
    EXPECT_TRUE(in_transaction(q, "tab"));
    EXPECT_EQ(q.first_cell("tab", "SHOW transaction_isolation"), c.isolation);
    EXPECT_EQ(q.first_cell("tab", "SHOW transaction_read_only"), c.read_only);
    auto deleted = q.exec("tab", "DELETE FROM t");
    const bool writes = std::string(c.read_only) == "off";
    EXPECT_EQ(deleted.ok, writes) << deleted.value.dump();
    if (writes) {
      EXPECT_EQ(q.first_cell("tab", "SELECT count(*) FROM t"), "0");
    }
    EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM t"), "3") << "nothing is committed";
    auto rolled_back = q.exec("tab", "ROLLBACK");
    ASSERT_TRUE(rolled_back.ok) << rolled_back.value.dump();
    EXPECT_FALSE(in_transaction(q, "tab"));
    EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM t"), "3");
    EXPECT_EQ(pg::psql(db.name(), idle_in_tx), "0") << "no connection is left inside a transaction";
  }
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

// ROLLBACK TO SAVEPOINT runs inside the session's transaction; a chained
// end is refused and leaves that transaction as it was.
TEST(SessionTypedModes, PostgresSavepointsAndChainedEnds) {
  pg::TempDatabase db("ks_modes");
  pg::psql(db.name(), "CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2), (3);");
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  q.open("tab", "pg");
  // As a query tab sends it: the session in the options.
  auto tab = [&](const std::string& sql) {
    return q.call("db_queries_execute", {{"connectionId", "pg"},
                                         {"query", sql},
                                         {"options", {{"sessionId", "tab"}, {"userAuthored", true}}}});
  };
  ASSERT_TRUE(tab("BEGIN ISOLATION LEVEL REPEATABLE READ").ok);
  ASSERT_TRUE(tab("DELETE FROM t WHERE id = 1").ok);
  ASSERT_TRUE(tab("SAVEPOINT s").ok);
  ASSERT_TRUE(tab("DELETE FROM t").ok);
  auto back = tab("rollback to savepoint s");
  ASSERT_TRUE(back.ok) << back.value.dump();
  EXPECT_TRUE(in_transaction(q, "tab"));
  EXPECT_EQ(q.first_cell("tab", "SELECT count(*) FROM t"), "2");
  EXPECT_EQ(q.first_cell("tab", "SHOW transaction_isolation"), "repeatable read");

  for (const char* chained : {"COMMIT AND CHAIN", "rollback and chain;"}) {
    SCOPED_TRACE(chained);
    auto refused = tab(chained);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(code_of(refused.value), "VALID_001");
    EXPECT_NE(refused.value.dump().find("AND CHAIN"), std::string::npos) << refused.value.dump();
    EXPECT_TRUE(in_transaction(q, "tab"));
    EXPECT_EQ(q.first_cell("tab", "SELECT count(*) FROM t"), "2");
  }
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM t"), "3");
  ASSERT_TRUE(tab("ROLLBACK AND NO CHAIN").ok);
  EXPECT_FALSE(in_transaction(q, "tab"));
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM t"), "3");
  // A failed opening leaves no transaction behind.
  auto bad = tab("BEGIN ISOLATION LEVEL SERIALIZABLE, READ ONLY, WITH CONSISTENT SNAPSHOT");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(code_of(bad.value), "TX_002");
  EXPECT_FALSE(in_transaction(q, "tab"));
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

TEST(SessionTypedModes, MariadbOpensWithTheTypedModes) {
  my::TempDatabase db("ks_modes");
  const struct {
    const char* opening;
    bool snapshot;  // the read view is taken when the transaction opens
    bool writes;
  } cases[] = {
      {"START TRANSACTION READ WRITE", false, true},
      {"start transaction with consistent snapshot;", true, true},
      {"START TRANSACTION WITH CONSISTENT SNAPSHOT, READ WRITE", true, true},
      {"START TRANSACTION READ ONLY", false, false},
      {"BEGIN WORK", false, true},
  };
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  q.open("tab", "my");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opening);
    my::mariadb(db.name(),
                "DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS other; CREATE TABLE t (id INT) ENGINE=InnoDB;"
                "CREATE TABLE other (id INT) ENGINE=InnoDB; INSERT INTO t VALUES (1), (2), (3);");
    auto begun = q.exec("tab", c.opening);
    ASSERT_TRUE(begun.ok) << begun.value.dump();
    EXPECT_TRUE(in_transaction(q, "tab"));
    // Committed from outside after the opening: a snapshot taken at the
    // opening does not see it, one taken at the first read does.
    my::mariadb(db.name(), "INSERT INTO other VALUES (1)");
    EXPECT_EQ(q.first_cell("tab", "SELECT count(*) FROM other"), c.snapshot ? "0" : "1");
    EXPECT_EQ(q.first_cell("tab", "SELECT @@in_transaction"), "1");
    auto deleted = q.exec("tab", "DELETE FROM t");
    EXPECT_EQ(deleted.ok, c.writes) << deleted.value.dump();
    if (c.writes) {
      EXPECT_EQ(q.first_cell("tab", "SELECT count(*) FROM t"), "0");
    }
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t"), "3") << "nothing is committed";
    auto rolled_back = q.exec("tab", "ROLLBACK");
    ASSERT_TRUE(rolled_back.ok) << rolled_back.value.dump();
    EXPECT_FALSE(in_transaction(q, "tab"));
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t"), "3");
    // The pool's connections are out of any transaction: a plain statement
    // of another tab commits at once.
    ASSERT_TRUE(q.plain("my", "INSERT INTO other VALUES (2)").ok);
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM other"), "2");
  }
  q.ok("sessions_close", {{"sessionId", "tab"}});

  // A tab's statement that comes without a session never opens or ends a
  // transaction on a pooled connection.
  for (const char* typed : {"START TRANSACTION READ WRITE", "BEGIN", "ROLLBACK", "COMMIT AND CHAIN"}) {
    SCOPED_TRACE(typed);
    auto refused = q.call("db_queries_execute",
                          {{"connectionId", "my"}, {"query", typed}, {"options", {{"userAuthored", true}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(code_of(refused.value), "VALID_001");
    ASSERT_TRUE(q.plain("my", "INSERT INTO other VALUES (3)").ok);
  }
  EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM other WHERE id = 3"), "4");
}

// Another connection to the file, as a second program would open it.
struct Outsider {
  sqlite3* db = nullptr;
  explicit Outsider(const std::string& path) { sqlite3_open(path.c_str(), &db); }
  ~Outsider() { sqlite3_close(db); }
  int exec(const char* sql) const { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  std::string count() const {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr);
    std::string out = sqlite3_step(stmt) == SQLITE_ROW ? std::to_string(sqlite3_column_int(stmt, 0)) : "busy";
    sqlite3_finalize(stmt);
    return out;
  }
};

TEST(SessionTypedModes, SqliteOpensWithTheTypedBehaviour) {
  std::string pattern = (fs::temp_directory_path() / "korvanest-modes-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const fs::path dir = pattern;
  const std::string path = (dir / "data.db").string();
  const struct {
    const char* opening;
    bool write_lock_taken;  // another writer is kept out before the first write
  } cases[] = {
      {"BEGIN DEFERRED", false},
      {"begin immediate transaction;", true},
      {"BEGIN EXCLUSIVE TRANSACTION", true},
      {"BEGIN TRANSACTION", false},
  };
  {
    Outsider outside(path);
    ASSERT_EQ(outside.exec("CREATE TABLE t (id INTEGER)"), SQLITE_OK);
    SessionApp q;
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = path;
    q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
    q.open("tab", "lite");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.opening);
      ASSERT_EQ(outside.exec("DELETE FROM t; INSERT INTO t VALUES (1), (2), (3)"), SQLITE_OK);
      auto begun = q.exec("tab", c.opening);
      ASSERT_TRUE(begun.ok) << begun.value.dump();
      EXPECT_TRUE(in_transaction(q, "tab"));
      const int rc = outside.exec("BEGIN IMMEDIATE");
      EXPECT_EQ(rc, c.write_lock_taken ? SQLITE_BUSY : SQLITE_OK);
      if (rc == SQLITE_OK) outside.exec("ROLLBACK");
      auto deleted = q.exec("tab", "DELETE FROM t");
      ASSERT_TRUE(deleted.ok) << deleted.value.dump();
      EXPECT_EQ(q.first_cell("tab", "SELECT count(*) FROM t"), "0");
      auto rolled_back = q.exec("tab", "ROLLBACK");
      ASSERT_TRUE(rolled_back.ok) << rolled_back.value.dump();
      EXPECT_FALSE(in_transaction(q, "tab"));
      EXPECT_EQ(outside.count(), "3");
      // The file is free again for other writers.
      EXPECT_EQ(outside.exec("BEGIN IMMEDIATE"), SQLITE_OK);
      outside.exec("ROLLBACK");
    }
    q.ok("sessions_close", {{"sessionId", "tab"}});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvanest::testing::sessions
