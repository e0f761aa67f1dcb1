#include <gtest/gtest.h>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "query_test_support.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::testing::queries {
namespace {

// Ways a statement could write through a read-only connection: none of
// them may change the database, now or for any later statement.
class ReadOnly : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("kq_read_only");
    pg::psql(db->name(),
             "CREATE TABLE guarded (id int PRIMARY KEY, v text);"
             "INSERT INTO guarded VALUES (1, 'kept'), (2, 'also kept');"
             "CREATE FUNCTION sneaky_insert() RETURNS int LANGUAGE plpgsql AS "
             "$$ BEGIN INSERT INTO guarded VALUES (99, 'sneaked'); RETURN 1; END $$;"
             "SELECT lo_from_bytea(424242, '\\x6b657074');");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  void SetUp() override {
    q.add_pg_connection("pg", db->name());
    q.add_pg_connection("ro", db->name(), true);
  }

  // Rows, a checksum of them, the large objects and held advisory locks.
  std::string state() {
    return pg::psql(db->name(),
                    "SELECT (SELECT count(*) || ':' || md5(string_agg(g::text, ',' ORDER BY id)) FROM guarded g) || "
                    "' lo=' || (SELECT string_agg(oid::text || '/' || encode(lo_get(oid), 'escape'), ',' ORDER BY "
                    "oid) FROM pg_largeobject_metadata) || ' locks=' || (SELECT count(*) FROM pg_locks WHERE "
                    "locktype = 'advisory')");
  }
  shell::InvokeResult run(const std::string& connection, const std::string& sql) {
    return q.call("db_queries_execute", {{"connectionId", connection}, {"query", sql}});
  }
  // The plpgsql insert, which the classifier takes for a read: only the
  // server's read-only session stops it.
  void expect_server_refuses_a_hidden_write(const std::string& connection) {
    auto r = run(connection, "SELECT sneaky_insert()");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.value.dump().find("read-only transaction"), std::string::npos) << r.value.dump();
  }
};

TEST_F(ReadOnly, NoBypassChangesTheDatabase) {
  const std::string before = state();
  ASSERT_NE(before.find("lo=424242/kept"), std::string::npos) << before;
  const std::vector<std::string> bypasses = {
      "select set_config('default_transaction_read_only', 'off', false)",
      "SELECT set_config('transaction_read_only', 'off', true), sneaky_insert()",
      "SET default_transaction_read_only = off",
      "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
      "RESET default_transaction_read_only",
      "explain analyse delete from guarded",
      "EXPLAIN (ANALYSE, FORMAT JSON) DELETE FROM guarded",
      "explain analyse select sneaky_insert()",
      "SELECT lo_from_bytea(0, '\\x41')",
      "SELECT lo_unlink(424242)",
      "SELECT pg_catalog.lo_put(424242, 0, '\\x58')",
      "SELECT lo_import('/etc/hostname')",
      "SELECT pg_stat_reset()",
      "SELECT pg_switch_wal()",
      "SELECT pg_advisory_lock(7)",
      "SELECT pg_try_advisory_lock_shared(7)",
      "BEGIN READ WRITE",
      "COMMIT",
      "SELECT sneaky_insert()",
  };
  for (const auto& sql : bypasses) {
    SCOPED_TRACE(sql);
    auto r = run("ro", sql);
    EXPECT_FALSE(r.ok) << r.value.dump();
    EXPECT_EQ(state(), before);
    // Whatever the statement did, the next one still runs read-only.
    expect_server_refuses_a_hidden_write("ro");
  }
  EXPECT_EQ(state(), before);
  // Reads still work.
  EXPECT_EQ(q.ok("db_queries_execute", {{"connectionId", "ro"}, {"query", "SELECT v FROM guarded WHERE id = 1"}})["rows"]
                .dump(),
            R"([["kept"]])");
}

// Even a statement that reaches the server past every check and switches
// the session default off is undone before the next statement.
TEST_F(ReadOnly, ASessionSwitchedToWritingIsResetBeforeTheNextStatement) {
  auto handle = pg::run(q.services()->pool_manager->get_connection_provider("ro"));
  auto switch_off = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    std::vector<domain::DbValue> none;
    co_await access->execute_read("SELECT set_config('default_transaction_read_only', 'off', false)",
                                  std::move(none));
  };
  const std::string before = state();
  for (int i = 0; i < 3; ++i) {
    pg::run(switch_off());
    expect_server_refuses_a_hidden_write("ro");
  }
  EXPECT_EQ(state(), before);
}

TEST_F(ReadOnly, ConnectionsPatchSwitchesAnOpenConnection) {
  // A saved form that the patch's validation accepts (the provider itself
  // connects with the pool's stored entry).
  q.services()->store->with_connection([](repositories::store::Database& store) {
    auto stmt = store.prepare("UPDATE connections SET config = ?1 WHERE id = 'pg'");
    stmt.bind_all(std::string(R"({"type":"postgresql","host":"127.0.0.1","port":5432})"));
    stmt.run();
  });
  // Open the writable connection's sessions first.
  EXPECT_TRUE(run("pg", "SELECT 1").ok);
  const std::string before = state();
  q.ok("connections_patch", {{"id", "pg"}, {"data", {{"readOnly", true}}}});
  EXPECT_EQ(code_of(run("pg", "INSERT INTO guarded VALUES (50, 'no')").value), "QUERY_010");
  EXPECT_FALSE(run("pg", "SELECT lo_unlink(424242)").ok);
  for (int i = 0; i < 4; ++i) expect_server_refuses_a_hidden_write("pg");
  EXPECT_EQ(state(), before);

  // And back: the sessions write again.
  q.ok("connections_patch", {{"id", "pg"}, {"data", {{"readOnly", false}}}});
  auto r = run("pg", "SELECT sneaky_insert()");
  EXPECT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(pg::psql(db->name(), "SELECT v FROM guarded WHERE id = 99"), "sneaked");
  pg::psql(db->name(), "DELETE FROM guarded WHERE id = 99");
}

}  // namespace
}  // namespace korvanest::testing::queries
