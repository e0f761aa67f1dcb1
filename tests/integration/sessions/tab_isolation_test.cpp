// What one query tab sets on the server stays with that tab: a statement
// that changes the session (USE, SET NAMES, SET search_path, a replication
// role, foreign-key checks, autocommit) gives the tab a connection of its
// own, and another tab's statements on the same saved connection run as if
// nothing had been set. Pooled connections are reset before reuse and never
// handed on inside a transaction. What the server holds afterwards is read
// with the engines' own clients.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sqlite3.h>

#include "../mysql/my_test_support.hpp"
#include "../postgres/pg_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

// A saved connection with a single pooled server connection, so that a
// leak through the pool cannot hide behind another connection.
void add_single_connection(SessionApp& q, const std::string& id, const std::string& url, const std::string& type) {
  q.add_connection(id, url, false, type);
  auto entry = q.services()->pool_manager->stored_connection(id);
  ASSERT_TRUE(entry.has_value());
  entry->config.pool.max_connections = 1;
  q.services()->pool_manager->insert_stored_connection(id, std::move(*entry));
}

// The InnoDB transactions open on connections to these databases. The
// server's list holds every client's, and other tests run beside this one.
std::string transactions_in(const std::string& database, const std::string& other) {
  return my::mariadb(database,
                     "SELECT count(*) FROM information_schema.innodb_trx x JOIN information_schema.processlist p "
                     "ON p.id = x.trx_mysql_thread_id WHERE p.db IN ('" +
                         database + "', '" + other + "')");
}

// One case: tab 1 types `set`, then each side runs its statements; `check`
// reads what the server holds from outside.
struct Case {
  const char* name;
  const char* set;
  std::vector<const char*> tab1_after;  // each must succeed
  std::vector<const char*> tab2_after;  // each must succeed
  std::vector<const char*> tab2_refused;
  std::function<void()> check;
};

void run_cases(SessionApp& q, const std::string& connection, const std::function<void()>& fresh,
               const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    q.open("tab1", connection);
    q.open("tab2", connection);
    auto set = in_tab(q, connection, "tab1", c.set);
    ASSERT_TRUE(set.ok) << set.value.dump();
    // The other tab first, so that it would get the connection tab 1 used
    // were that connection pooled again.
    for (const char* sql : c.tab2_after) {
      auto r = in_tab(q, connection, "tab2", sql);
      EXPECT_TRUE(r.ok) << sql << "\n" << r.value.dump();
    }
    for (const char* sql : c.tab2_refused) {
      auto r = in_tab(q, connection, "tab2", sql);
      EXPECT_FALSE(r.ok) << sql << " ran in tab 2 as if tab 1's setting were its own";
    }
    for (const char* sql : c.tab1_after) {
      auto r = in_tab(q, connection, "tab1", sql);
      EXPECT_TRUE(r.ok) << sql << "\n" << r.value.dump();
    }
    c.check();
    q.ok("sessions_close", {{"sessionId", "tab1"}});
    q.ok("sessions_close", {{"sessionId", "tab2"}});
  }
}

TEST(TabIsolation, MariadbSettingsStayWithTheirTab) {
  my::TempDatabase db("ks_iso");
  my::TempDatabase other("ks_iso_other");
  SessionApp q;
  add_single_connection(q, "my", db.url(), "mariadb");
  const std::string d = db.name();
  const std::string o = other.name();
  auto fresh = [&] {
    my::mariadb(d,
                "DROP TABLE IF EXISTS child; DROP TABLE IF EXISTS parent; DROP TABLE IF EXISTS t;"
                "CREATE TABLE t (id INT, s VARCHAR(40)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;"
                "CREATE TABLE parent (id INT PRIMARY KEY) ENGINE=InnoDB;"
                "CREATE TABLE child (id INT, parent_id INT, FOREIGN KEY (parent_id) REFERENCES parent (id)) "
                "ENGINE=InnoDB;");
    my::mariadb(o, "DROP TABLE IF EXISTS t; CREATE TABLE t (id INT, s VARCHAR(40)) ENGINE=InnoDB;");
    // A stored function that changes the session out of sight of the
    // statement that calls it.
    my::mariadb(d,
                "DROP FUNCTION IF EXISTS sets_zone;\nDELIMITER //\n"
                "CREATE FUNCTION sets_zone() RETURNS INT BEGIN SET SESSION time_zone = '+05:00'; SET @leak = 1; "
                "RETURN 1; END//\nDELIMITER ;");
  };
  const std::string use_other = "USE `" + o + "`";
  // Fails ("Subquery returns more than 1 row") where the function's
  // settings reached the session.
  const char* untouched = "SELECT IF(@@time_zone = '+00:00' AND @leak IS NULL, 1, (SELECT 1 UNION SELECT 2))";
  const std::vector<Case> cases = {
      {"a stored function that sets the time zone and a variable", "SELECT sets_zone()", {}, {untouched}, {}, [] {}},
      {"USE another database",
       use_other.c_str(),
       {"INSERT INTO t (id) VALUES (1)"},
       {"INSERT INTO t (id) VALUES (2)"},
       {},
       [&] {
         EXPECT_EQ(my::mariadb(o, "SELECT group_concat(id) FROM t"), "1");
         EXPECT_EQ(my::mariadb(d, "SELECT group_concat(id) FROM t"), "2");
       }},
      {"SET NAMES latin1",
       "SET NAMES latin1",
       {},
       {"INSERT INTO t VALUES (1, 'Zürich 😀')"},
       {},
       [&] {
         // Stored as written, not encoded twice.
         EXPECT_EQ(my::mariadb(d, "SELECT hex(s) FROM t"), "5AC3BC7269636820F09F9880");
       }},
      {"SET foreign_key_checks = 0",
       "SET foreign_key_checks = 0",
       {"INSERT INTO child VALUES (1, 99)"},
       {},
       {"INSERT INTO child VALUES (2, 98)"},
       [&] { EXPECT_EQ(my::mariadb(d, "SELECT group_concat(id) FROM child"), "1"); }},
      {"SET autocommit = 0",
       "SET autocommit = 0",
       {"INSERT INTO t (id) VALUES (1)"},
       {"INSERT INTO t (id) VALUES (2)"},
       {},
       [&] {
         // Tab 1's insert waits for its COMMIT; tab 2's is committed.
         EXPECT_TRUE(open_in(q, "tab1"));
         EXPECT_FALSE(open_in(q, "tab2"));
         EXPECT_EQ(my::mariadb(d, "SELECT group_concat(id) FROM t"), "2");
         EXPECT_EQ(transactions_in(d, o), "1");
         auto committed = in_tab(q, "my", "tab1", "COMMIT");
         ASSERT_TRUE(committed.ok) << committed.value.dump();
         EXPECT_EQ(my::mariadb(d, "SELECT group_concat(id ORDER BY id) FROM t"), "1,2");
         // Autocommit stays off in tab 1: the next write waits for the next COMMIT.
         ASSERT_TRUE(in_tab(q, "my", "tab1", "DELETE FROM t").ok);
         EXPECT_TRUE(open_in(q, "tab1"));
         auto rolled_back = in_tab(q, "my", "tab1", "ROLLBACK");
         ASSERT_TRUE(rolled_back.ok) << rolled_back.value.dump();
         EXPECT_EQ(my::mariadb(d, "SELECT count(*) FROM t"), "2");
         // SET autocommit = 1 ends it for good.
         ASSERT_TRUE(in_tab(q, "my", "tab1", "SET @@session.autocommit = 1").ok);
         EXPECT_FALSE(open_in(q, "tab1"));
         ASSERT_TRUE(in_tab(q, "my", "tab1", "DELETE FROM t WHERE id = 1").ok);
         EXPECT_EQ(my::mariadb(d, "SELECT group_concat(id) FROM t"), "2");
       }},
      {"a transaction with a consistent snapshot, then DDL",
       "START TRANSACTION WITH CONSISTENT SNAPSHOT",
       {"INSERT INTO t (id) VALUES (1)"},
       {"INSERT INTO t (id) VALUES (2)"},
       {},
       [&] {
         EXPECT_TRUE(open_in(q, "tab1"));
         EXPECT_EQ(my::mariadb(d, "SELECT group_concat(id) FROM t"), "2");
         auto rolled_back = in_tab(q, "my", "tab1", "ROLLBACK");
         ASSERT_TRUE(rolled_back.ok) << rolled_back.value.dump();
         EXPECT_EQ(my::mariadb(d, "SELECT group_concat(id) FROM t"), "2");
       }},
  };
  run_cases(q, "my", fresh, cases);
  EXPECT_EQ(transactions_in(d, o), "0");

  // Two-phase forms are refused in a tab, and session statements without one.
  q.open("tab", "my");
  for (const char* xa : {"XA START 'x'", "xa begin 'y'", "XA RECOVER"}) {
    auto r = in_tab(q, "my", "tab", xa);
    EXPECT_FALSE(r.ok) << xa;
    EXPECT_EQ(code_of(r.value), "VALID_001");
    EXPECT_NE(r.value.dump().find("Two-phase"), std::string::npos) << r.value.dump();
  }
  q.ok("sessions_close", {{"sessionId", "tab"}});
  for (const char* sql : {"SET NAMES latin1", "USE mysql", "SET autocommit = 0", "SAVEPOINT a"}) {
    auto r = q.call("db_queries_execute", {{"connectionId", "my"}, {"query", sql}, {"options", {{"userAuthored", true}}}});
    EXPECT_FALSE(r.ok) << sql;
    EXPECT_EQ(code_of(r.value), "VALID_001") << sql;
  }
}

// A tab's own SQL_SELECT_LIMIT caps what its statements return, as in the
// server's own client: the automatic limit only ever lowers it. Pages that
// reach past the cap are short or empty; another tab keeps the default.
// Each page is read as the query tab reads it (its rows kept in the core
// once they are more than the page takes whole) and as a plain answer;
// inside the tab's transaction too, and after a stored function that set the
// cap where the statement's words do not show it.
TEST(TabIsolation, MariadbSelectLimitOfATabCapsItsPages) {
  my::TempDatabase db("ks_cap");
  SessionApp q;
  add_single_connection(q, "my", db.url(), "mariadb");
  my::mariadb(db.name(), "CREATE TABLE t (a INT PRIMARY KEY); INSERT INTO t VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10)");
  my::mariadb(db.name(), "DELIMITER //\nCREATE FUNCTION cap_five() RETURNS INT NO SQL BEGIN SET SESSION "
                         "sql_select_limit = 5; RETURN 1; END//\nDELIMITER ;");
  q.open("tab1", "my");
  q.open("tab2", "my");
  const auto read = [&](const std::string& tab, std::uint64_t size, std::uint64_t offset, bool keep) {
    json args = {{"connectionId", "my"},
                 {"query", "SELECT a FROM t ORDER BY a"},
                 {"options", {{"sessionId", tab}, {"userAuthored", true}, {"offset", offset},
                              {"autoLimit", {{"mode", "explicit"}, {"value", size}}}}}};
    if (keep) args["keepRows"] = true;
    auto r = q.call("db_queries_execute", args);
    EXPECT_TRUE(r.ok) << r.value.dump();
    std::string cells;
    for (const auto& row : r.value["rows"]) cells += (cells.empty() ? "" : ",") + row[0].dump();
    EXPECT_EQ(r.value["columns"].size(), 1u) << r.value.dump();
    return cells;
  };
  const auto page = [&](const std::string& tab, std::uint64_t size, std::uint64_t offset) {
    const std::string kept = read(tab, size, offset, true);
    EXPECT_EQ(kept, read(tab, size, offset, false)) << "the page read with keepRows differs";
    return kept;
  };
  ASSERT_TRUE(in_tab(q, "my", "tab1", "SET SQL_SELECT_LIMIT = 4").ok);
  EXPECT_EQ(page("tab1", 500, 0), "1,2,3,4");
  EXPECT_EQ(page("tab1", 3, 0), "1,2,3");
  EXPECT_EQ(page("tab1", 3, 3), "4");
  EXPECT_EQ(page("tab1", 3, 6), "");
  EXPECT_EQ(page("tab2", 500, 0), "1,2,3,4,5,6,7,8,9,10");
  ASSERT_TRUE(in_tab(q, "my", "tab1", "BEGIN").ok);
  EXPECT_EQ(page("tab1", 500, 0), "1,2,3,4");
  ASSERT_TRUE(in_tab(q, "my", "tab1", "ROLLBACK").ok);
  // A limit above the page's keeps the page; a new value is read again.
  ASSERT_TRUE(in_tab(q, "my", "tab1", "SET @@session.sql_select_limit = 20").ok);
  EXPECT_EQ(page("tab1", 5, 0), "1,2,3,4,5");
  EXPECT_EQ(page("tab1", 500, 0), "1,2,3,4,5,6,7,8,9,10");
  ASSERT_TRUE(in_tab(q, "my", "tab1", "SET SQL_SELECT_LIMIT = 2").ok);
  EXPECT_EQ(page("tab1", 500, 0), "1,2");
  ASSERT_TRUE(in_tab(q, "my", "tab1", "SELECT cap_five() AS x").ok);
  EXPECT_EQ(page("tab1", 500, 0), "1,2,3,4,5");
  ASSERT_TRUE(in_tab(q, "my", "tab1", "SET SQL_SELECT_LIMIT = DEFAULT").ok);
  EXPECT_EQ(page("tab1", 500, 0), "1,2,3,4,5,6,7,8,9,10");
  q.ok("sessions_close", {{"sessionId", "tab1"}});
  q.ok("sessions_close", {{"sessionId", "tab2"}});
}

// The tab's database follows its session: a USE typed in one tab is
// answered with the tab's current database (what its picker then shows),
// and a database picked for a tab is changed in that tab's session alone.
TEST(TabIsolation, MariadbTabsReportAndPickTheirOwnDatabase) {
  my::TempDatabase db("ks_pick");
  my::TempDatabase other("ks_pick_other");
  SessionApp q;
  add_single_connection(q, "my", db.url(), "mariadb");
  const std::string d = db.name();
  const std::string o = other.name();
  my::mariadb(d, "CREATE TABLE t (id INT) ENGINE=InnoDB");
  my::mariadb(o, "CREATE TABLE t (id INT) ENGINE=InnoDB");
  q.open("tab1", "my");
  q.open("tab2", "my");

  auto used = in_tab(q, "my", "tab1", "USE `" + o + "`");
  ASSERT_TRUE(used.ok) << used.value.dump();
  EXPECT_EQ(used.value["sessionDatabase"], o);
  auto plain = in_tab(q, "my", "tab2", "SELECT 1");
  ASSERT_TRUE(plain.ok);
  EXPECT_FALSE(plain.value.contains("sessionDatabase")) << "nothing changed the session";

  // Tab 2 runs on the pool's connections: its database is the
  // connection's, which the page switches; nothing runs in its session.
  EXPECT_TRUE(q.ok("sessions_use_database", {{"sessionId", "tab2"}, {"database", o}})["database"].is_null());
  // Picked for tab 1: its own session moves, tab 2 stays where it was.
  auto picked = q.ok("sessions_use_database", {{"sessionId", "tab1"}, {"database", d}});
  EXPECT_EQ(picked["database"], d);
  ASSERT_TRUE(in_tab(q, "my", "tab1", "INSERT INTO t VALUES (1)").ok);
  ASSERT_TRUE(in_tab(q, "my", "tab2", "INSERT INTO t VALUES (2)").ok);
  picked = q.ok("sessions_use_database", {{"sessionId", "tab1"}, {"database", o}});
  EXPECT_EQ(picked["database"], o);
  ASSERT_TRUE(in_tab(q, "my", "tab1", "INSERT INTO t VALUES (3)").ok);
  ASSERT_TRUE(q.plain("my", "INSERT INTO t VALUES (4)").ok);
  EXPECT_EQ(my::mariadb(d, "SELECT group_concat(id ORDER BY id) FROM t"), "1,2,4");
  EXPECT_EQ(my::mariadb(o, "SELECT group_concat(id) FROM t"), "3");

  // A name with a quote and a dot is a name, not SQL.
  auto odd = q.call("sessions_use_database", {{"sessionId", "tab1"}, {"database", "no`such.db"}});
  EXPECT_FALSE(odd.ok);
  EXPECT_EQ(q.first_cell("tab1", "SELECT DATABASE()"), o);
  q.ok("sessions_close", {{"sessionId", "tab1"}});
  q.ok("sessions_close", {{"sessionId", "tab2"}});
}

// The pool itself, as the program's own statements reach it: a connection
// whose session was changed is reset before the next caller gets it, and
// one the server still holds inside a transaction is closed.
TEST(TabIsolation, MariadbPoolResetsAndNeverHandsOnATransaction) {
  my::TempDatabase db("ks_iso");
  my::TempDatabase other("ks_iso_other");
  my::mariadb(db.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  my::mariadb(other.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  SessionApp q;
  add_single_connection(q, "my", db.url(), "mariadb");
  auto handle = my::run(q.services()->pool_manager->get_connection_provider("my"));
  auto provider = handle->provider();
  auto write = [&](const std::string& sql) { my::run(provider->execute_write(sql, {})); };
  const struct {
    std::string set;
  } cases[] = {{"USE `" + other.name() + "`"}, {"SET autocommit = 0"}, {"START TRANSACTION"}, {"SET NAMES latin1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    my::mariadb(db.name(), "DELETE FROM t");
    write(c.set);
    write("INSERT INTO t VALUES (1)");
    EXPECT_EQ(my::mariadb(db.name(), "SELECT count(*) FROM t"), "1") << "the insert ran elsewhere or uncommitted";
    EXPECT_EQ(my::mariadb(other.name(), "SELECT count(*) FROM t"), "0");
    auto charset = my::run(provider->execute_read("SELECT @@character_set_client, @@autocommit", {}));
    EXPECT_EQ(charset.rows.at(0).at(0), "utf8mb4");
    EXPECT_EQ(charset.rows.at(0).at(1).dump(), "1");
  }
  EXPECT_EQ(transactions_in(db.name(), other.name()), "0");
}

TEST(TabIsolation, PostgresSettingsStayWithTheirTab) {
  pg::TempDatabase db("ks_iso");
  SessionApp q;
  add_single_connection(q, "pg", db.url(), "postgresql");
  auto fresh = [&] {
    pg::psql(db.name(),
             "DROP SCHEMA IF EXISTS other CASCADE; DROP TABLE IF EXISTS t, child, parent;"
             "CREATE SCHEMA other; CREATE TABLE t (id int); CREATE TABLE other.t (id int);"
             "INSERT INTO other.t VALUES (10), (11);"
             "CREATE TABLE parent (id int PRIMARY KEY); CREATE TABLE child (id int, parent_id int REFERENCES parent);"
             // What the session's settings and locks can be changed by, out of sight of the statement's words.
             "CREATE OR REPLACE FUNCTION public.sets_path() RETURNS int LANGUAGE plpgsql AS "
             "$$ BEGIN PERFORM set_config('search_path', 'other', false); RETURN 1; END $$;"
             "CREATE OR REPLACE FUNCTION public.takes_lock() RETURNS void LANGUAGE sql AS $$ SELECT pg_advisory_lock(4242) $$;"
             "CREATE OR REPLACE FUNCTION public.trigger_sets_path() RETURNS trigger LANGUAGE plpgsql AS "
             "$$ BEGIN PERFORM set_config('search_path', 'other', false); RETURN NEW; END $$;"
             "DROP TABLE IF EXISTS logged CASCADE; CREATE TABLE logged (id int);"
             "CREATE TRIGGER sets_path BEFORE INSERT ON logged FOR EACH ROW EXECUTE FUNCTION public.trigger_sets_path();"
             "CREATE OR REPLACE VIEW path_view AS SELECT public.sets_path() AS v;");
  };
  // The other tab's INSERT lands in public.t: the pooled connection the
  // first tab's statement ran on was made clean before it was lent again.
  const auto landed_in_public = [&] {
    EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',') FROM public.t"), "2");
    EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',' ORDER BY id) FROM other.t"), "10,11");
  };
  const std::vector<Case> cases = {
      {"a function that sets search_path", "SELECT public.sets_path()", {}, {"INSERT INTO t VALUES (2)"}, {},
       landed_in_public},
      {"a trigger that sets search_path", "INSERT INTO logged VALUES (1)", {}, {"INSERT INTO t VALUES (2)"}, {},
       landed_in_public},
      {"a view over a function that sets search_path", "SELECT * FROM path_view", {}, {"INSERT INTO t VALUES (2)"},
       {}, landed_in_public},
      {"a function that takes an advisory lock", "SELECT public.takes_lock()", {}, {"SELECT 1"}, {},
       [&] {
         EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242"),
                   "0");
       }},
      // Quoted, set_config is still the session-changing call: the tab keeps
      // a connection of its own for it.
      {"the quoted \"set_config\"",
       "SELECT \"set_config\"('search_path', 'other', false)",
       {"INSERT INTO t VALUES (1)"},
       {"INSERT INTO t VALUES (2)"},
       {},
       [&] {
         EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',' ORDER BY id) FROM other.t"), "1,10,11");
         EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',') FROM public.t"), "2");
       }},
      {"SET search_path",
       "SET search_path = other",
       {"INSERT INTO t VALUES (1)"},
       {"INSERT INTO t VALUES (2)"},
       {},
       [&] {
         EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',' ORDER BY id) FROM other.t"), "1,10,11");
         EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',') FROM public.t"), "2");
       }},
      {"SET session_replication_role = replica",
       "SET session_replication_role = replica",
       {"INSERT INTO child VALUES (1, 99)"},
       {},
       {"INSERT INTO child VALUES (2, 98)"},
       [&] { EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',') FROM child"), "1"); }},
      {"a setting, then a typed transaction with modes on the tab's own connection",
       "SET search_path = other",
       {"BEGIN ISOLATION LEVEL SERIALIZABLE", "DELETE FROM t", "ROLLBACK", "INSERT INTO t VALUES (3)"},
       {"INSERT INTO t VALUES (4)"},
       {},
       [&] {
         EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',' ORDER BY id) FROM other.t"), "3,10,11");
         EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',') FROM public.t"), "4");
         EXPECT_FALSE(open_in(q, "tab1"));
       }},
      {"START TRANSACTION READ WRITE, DELETE, ROLLBACK",
       "START TRANSACTION READ WRITE",
       {"DELETE FROM other.t", "SAVEPOINT s", "DELETE FROM t", "ROLLBACK TO SAVEPOINT s", "RELEASE SAVEPOINT s",
        "ROLLBACK"},
       {"INSERT INTO t VALUES (5)"},
       {},
       [&] {
         EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM other.t"), "2");
         EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',') FROM public.t"), "5");
       }},
  };
  run_cases(q, "pg", fresh, cases);
  EXPECT_EQ(pg::psql(db.name(),
                     "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                     "state LIKE 'idle in transaction%'"),
            "0");

  // The pool resets a connection whose session a statement changed.
  auto handle = my::run(q.services()->pool_manager->get_connection_provider("pg"));
  auto provider = handle->provider();
  fresh();
  my::run(provider->execute_write("SET search_path = other", {}));
  my::run(provider->execute_write("INSERT INTO t VALUES (6)", {}));
  EXPECT_EQ(pg::psql(db.name(), "SELECT string_agg(id::text, ',') FROM public.t"), "6");
  auto path = my::run(provider->execute_read("SHOW search_path", {}));
  EXPECT_EQ(path.rows.at(0).at(0), "\"$user\", public");
}

TEST(TabIsolation, PostgresTabReportsItsSchema) {
  pg::TempDatabase db("ks_pick");
  pg::psql(db.name(), "CREATE SCHEMA \"my schema\"");
  SessionApp q;
  add_single_connection(q, "pg", db.url(), "postgresql");
  q.open("tab", "pg");
  auto set = in_tab(q, "pg", "tab", "SET search_path = \"my schema\", public");
  ASSERT_TRUE(set.ok) << set.value.dump();
  EXPECT_EQ(set.value["sessionDatabase"], db.name());
  EXPECT_EQ(set.value["sessionSchema"], "my schema");
  // The database of a PostgreSQL tab is its connection's, which the page
  // switches: inside a transaction the pick is refused and the transaction
  // kept; outside one the tab gives its own connection back (its settings
  // go with it), so its next statement runs on the connection's database.
  ASSERT_TRUE(in_tab(q, "pg", "tab", "BEGIN").ok);
  auto refused = q.call("sessions_use_database", {{"sessionId", "tab"}, {"database", "postgres"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.dump().find("Finish the open transaction"), std::string::npos) << refused.value.dump();
  EXPECT_TRUE(open_in(q, "tab"));
  EXPECT_EQ(q.first_cell("tab", "SELECT current_schema()"), "my schema");
  ASSERT_TRUE(in_tab(q, "pg", "tab", "ROLLBACK").ok);
  EXPECT_TRUE(q.ok("sessions_use_database", {{"sessionId", "tab"}, {"database", "postgres"}})["database"].is_null());
  EXPECT_EQ(q.first_cell("tab", "SELECT current_database()"), db.name());
  EXPECT_EQ(q.first_cell("tab", "SELECT current_schema()"), "public") << "the tab kept the connection of the old database";
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

// The server closes the connection a tab's transaction runs on (killed from
// outside, as an administrator or a time-out would): the tab's next answer
// says the transaction was rolled back, the session is out of it, and the
// statement after runs on a fresh connection.
struct LostCase {
  const char* name;
  std::vector<const char*> opening;  // ends inside a transaction
};

const std::vector<LostCase> kLostCases = {
    {"BEGIN", {"BEGIN"}},
    {"BEGIN on the tab's own connection", {"SET @keep = 1", "BEGIN"}},
    {"autocommit off", {"SET autocommit = 0", "INSERT INTO t VALUES (0)"}},
};

void expect_told_when_closed(SessionApp& q, const std::string& connection, const std::vector<LostCase>& cases,
                             const char* own_id, const std::function<void(const std::string&)>& kill,
                             const std::function<std::string()>& rows) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    q.open("tab", connection);
    for (const char* sql : c.opening) ASSERT_TRUE(in_tab(q, connection, "tab", sql).ok) << sql;
    ASSERT_TRUE(in_tab(q, connection, "tab", "INSERT INTO t VALUES (1)").ok);
    ASSERT_TRUE(open_in(q, "tab"));
    kill(q.first_cell("tab", own_id));
    auto lost = in_tab(q, connection, "tab", "INSERT INTO t VALUES (2)");
    EXPECT_FALSE(lost.ok);
    EXPECT_NE(lost.value.dump().find("The open transaction was rolled back because its connection was closed"),
              std::string::npos)
        << lost.value.dump();
    EXPECT_FALSE(open_in(q, "tab"));
    EXPECT_EQ(rows(), "0");
    auto after = in_tab(q, connection, "tab", "INSERT INTO t VALUES (3)");
    EXPECT_TRUE(after.ok) << after.value.dump();
    EXPECT_EQ(rows(), "1") << "the next statement commits on a fresh connection";
    q.ok("sessions_close", {{"sessionId", "tab"}});
    q.plain(connection, "DELETE FROM t");
  }
}

TEST(TabIsolation, MariadbTabIsToldWhenItsTransactionConnectionCloses) {
  my::TempDatabase db("ks_lost");
  my::mariadb(db.name(), "CREATE TABLE t (id INT) ENGINE=InnoDB");
  SessionApp q;
  q.add_connection("my", db.url(), false, "mariadb");
  expect_told_when_closed(
      q, "my", kLostCases, "SELECT CONNECTION_ID()",
      [&](const std::string& id) { my::mariadb(db.name(), "KILL CONNECTION " + id); },
      [&] { return my::mariadb(db.name(), "SELECT count(*) FROM t"); });
}

TEST(TabIsolation, PostgresTabIsToldWhenItsTransactionConnectionCloses) {
  pg::TempDatabase db("ks_lost");
  pg::psql(db.name(), "CREATE TABLE t (id int)");
  SessionApp q;
  q.add_pg_connection("pg", db.name());
  const std::vector<LostCase> cases = {
      {"BEGIN", {"BEGIN"}},
      {"BEGIN on the tab's own connection", {"SET search_path = public", "BEGIN"}},
  };
  expect_told_when_closed(
      q, "pg", cases, "SELECT pg_backend_pid()",
      [&](const std::string& pid) { pg::psql(db.name(), "SELECT pg_terminate_backend(" + pid + ")"); },
      [&] { return pg::psql(db.name(), "SELECT count(*) FROM t"); });
}

TEST(TabIsolation, SqliteInMemoryRefusesWhatItCannotKeepToOneTab) {
  SessionApp q;
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = ":memory:";
  q.add_connection("mem", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  q.open("tab", "mem");
  ASSERT_TRUE(in_tab(q, "mem", "tab", "CREATE TABLE t (id INTEGER)").ok);
  for (const char* sql : {"BEGIN IMMEDIATE", "BEGIN", "PRAGMA foreign_keys = ON"}) {
    SCOPED_TRACE(sql);
    auto r = in_tab(q, "mem", "tab", sql);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.value.dump().find("in-memory SQLite database"), std::string::npos) << r.value.dump();
    EXPECT_FALSE(open_in(q, "tab"));
  }
  // Plain statements still run, and commit at once.
  ASSERT_TRUE(in_tab(q, "mem", "tab", "INSERT INTO t VALUES (1)").ok);
  EXPECT_EQ(q.first_cell("tab", "SELECT count(*) FROM t"), "1");
  q.ok("sessions_close", {{"sessionId", "tab"}});
}

}  // namespace
}  // namespace korvanest::testing::sessions
