// A query tab whose session the idle expiry closed, coming back to work.
// With nothing held on the server, the tab's statements run in a session of
// its own again: a typed BEGIN opens its transaction and ROLLBACK takes it
// back, a SET is accepted. With session settings of its own (SET
// search_path, USE), the tab is told once that they were lost, and nothing
// runs where those settings would have sent it; the statement after runs
// with the connection's own database and settings. What the server holds is
// read with psql and the mariadb client.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../mysql/my_test_support.hpp"
#include "../postgres/pg_test_support.hpp"
#include "session_test_support.hpp"
#include "support/clock.hpp"

namespace korvanest::testing::sessions {
namespace {

using services::sessions::SessionService;

shell::InvokeResult statement_in_tab(SessionApp& q, const std::string& connection, const std::string& session,
                           const std::string& sql) {
  return q.call("db_queries_execute", {{"connectionId", connection},
                                       {"query", sql},
                                       {"options", {{"sessionId", session}, {"userAuthored", true}}}});
}

struct ComingBack {
  std::string connection;
  std::string settings;  // sends the tab's unqualified `t` to the other place
  std::function<std::string()> main_ids;   // ids in the connection's own t, as "1,2"
  std::function<std::string()> other_ids;  // ids in the other place's t
  std::function<std::string()> open_transactions;
};

void come_back_after_expiry(SessionApp& q, const ComingBack& e) {
  auto clock = std::make_shared<ManualClock>();
  auto sessions = std::make_shared<SessionService>(q.services()->database_service, clock);
  q.services()->session_service = sessions;
  const auto expire = [&](std::size_t expected) {
    clock->advance(std::chrono::seconds(120));
    EXPECT_EQ(pg::run(sessions->cleanup_inactive(std::chrono::seconds(60))), expected);
  };
  const auto ok = [&](const std::string& session, const std::string& sql) {
    auto r = statement_in_tab(q, e.connection, session, sql);
    EXPECT_TRUE(r.ok) << sql << "\n" << r.value.dump();
  };

  {
    SCOPED_TRACE("a session that held nothing");
    q.open("plain", e.connection);
    ok("plain", "SELECT 1");
    expire(1);
    EXPECT_FALSE(sessions->get("plain").has_value());
    ok("plain", "BEGIN");
    ok("plain", "INSERT INTO t VALUES (1)");
    EXPECT_TRUE(sessions->is_in_transaction("plain")) << "the typed BEGIN is the tab's transaction";
    EXPECT_EQ(e.main_ids(), "") << "uncommitted";
    ok("plain", "ROLLBACK");
    EXPECT_EQ(e.main_ids(), "");
    EXPECT_EQ(e.open_transactions(), "0");
    ok("plain", e.settings);
    ok("plain", "INSERT INTO t VALUES (2)");
    EXPECT_EQ(e.other_ids(), "2") << "the setting stays with the tab";
    pg::run(sessions->close("plain"));
  }
  {
    SCOPED_TRACE("a session with settings of its own");
    q.open("set", e.connection);
    ok("set", e.settings);
    expire(1);
    auto told = statement_in_tab(q, e.connection, "set", "INSERT INTO t VALUES (5)");
    ASSERT_FALSE(told.ok) << "the tab is told before anything runs without its settings";
    EXPECT_EQ(told.value["code"], "CONN_011");
    const std::string message = told.value["message"].get<std::string>();
    EXPECT_NE(message.find("idle for more than 1 minute"), std::string::npos) << message;
    EXPECT_NE(message.find("USE or SET"), std::string::npos) << message;
    EXPECT_EQ(e.main_ids(), "");
    EXPECT_EQ(e.other_ids(), "2");
    ok("set", "INSERT INTO t VALUES (6)");
    EXPECT_EQ(e.main_ids(), "6") << "the statement after runs with the connection's own settings";
    EXPECT_EQ(e.other_ids(), "2");
    pg::run(sessions->close("set"));
  }
}

TEST(IdleTab, PostgresqlComesBack) {
  pg::TempDatabase db("ks_idle_tab");
  pg::psql(db.name(), "CREATE TABLE t (id int); CREATE SCHEMA other; CREATE TABLE other.t (id int)");
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  const auto ids = [&](const std::string& table) {
    return pg::psql(db.name(), "SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM " + table);
  };
  come_back_after_expiry(q, {"pg", "SET search_path = other", [&] { return ids("public.t"); },
                             [&] { return ids("other.t"); }, [&] {
                               return pg::psql(db.name(),
                                               "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                               "current_database() AND state LIKE 'idle in transaction%'");
                             }});
}

TEST(IdleTab, MariadbComesBack) {
  my::TempDatabase db("ks_idle_tab");
  my::TempDatabase other("ks_idle_other");
  my::mariadb(db.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  my::mariadb(other.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  const auto ids = [](const std::string& database) {
    return my::mariadb(database, "SELECT coalesce(group_concat(id ORDER BY id), '') FROM t");
  };
  come_back_after_expiry(q, {"my", "USE `" + other.name() + "`", [&] { return ids(db.name()); },
                             [&] { return ids(other.name()); }, [&] {
                               return my::mariadb(db.name(),
                                                  "SELECT count(*) FROM information_schema.innodb_trx x JOIN "
                                                  "information_schema.processlist p ON p.id = "
                                                  "x.trx_mysql_thread_id WHERE p.db IN ('" +
                                                      db.name() + "', '" + other.name() + "')");
                             }});
}

}  // namespace
}  // namespace korvanest::testing::sessions
