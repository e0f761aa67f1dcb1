#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../mysql/my_test_support.hpp"
#include "providers/database/utils/sql/script_preflight.hpp"
#include "providers/database/utils/sql/script_splitter.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

using services::sessions::PinnedRunControl;
namespace sql = providers::database::utils::sql;

class RunPinned : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() { db = new pg::TempDatabase("ks_pinned"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  SessionApp q;
  std::vector<std::size_t> positions;

  void SetUp() override {
    q.add_pg_connection("pg", db->name());
    pg::psql(db->name(), "DROP TABLE IF EXISTS items; CREATE TABLE items (id int PRIMARY KEY, label text NOT NULL);");
  }

  static std::vector<std::string> inserts(std::size_t n, std::size_t failing = 0) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= n; ++i) {
      out.push_back("INSERT INTO items VALUES (" + std::to_string(i) + ", " +
                    (i == failing ? std::string("NULL") : "'item " + std::to_string(i) + " «ü»'") + ")");
    }
    return out;
  }

  std::optional<AppError> run(std::vector<std::string> statements, std::shared_ptr<PinnedRunControl> control = nullptr,
                              std::function<void(std::size_t)> on_hook = {}) {
    positions.clear();
    auto hook = [this, on_hook](std::size_t position, std::uint64_t rows) {
      EXPECT_EQ(rows, 1u);
      positions.push_back(position);
      if (on_hook) on_hook(position);
    };
    try {
      pg::run(q.sessions()->run_pinned("pg", {}, std::move(statements), std::move(control), hook));
    } catch (const AppError& e) {
      return e;
    }
    return std::nullopt;
  }

  std::string count() { return pg::psql(db->name(), "SELECT count(*) FROM items"); }
  void expect_no_import_session() {
    for (const auto& s : q.sessions()->list()) EXPECT_NE(s.session_id.rfind("import-", 0), 0u) << s.session_id;
  }
};

TEST_F(RunPinned, TenThousandStatementsInOrderInOneTransaction) {
  auto failure = run(inserts(10000));
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(positions.size(), 10000u);
  for (std::size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], i + 1);
  EXPECT_EQ(count(), "10000");
  expect_no_import_session();
}

TEST_F(RunPinned, AFailureLeavesNothing) {
  auto failure = run(inserts(50, 37));
  ASSERT_TRUE(failure);
  EXPECT_EQ(positions.size(), 36u);
  EXPECT_EQ(count(), "0");
  expect_no_import_session();
}

TEST_F(RunPinned, CancelWhileRunningAnswersQueryCancelledAndLeavesNothing) {
  auto control = std::make_shared<PinnedRunControl>();
  auto statements = inserts(10000);
  statements.insert(statements.begin() + 5000, "SELECT pg_sleep(60)");
  auto tracker = q.services()->query_tracker;
  std::thread canceller;
  auto started = std::chrono::steady_clock::now();
  auto failure = run(statements, control, [&](std::size_t position) {
    if (position != 5000) return;
    // As the import's cancel command does: flag, then the running query.
    canceller = std::thread([&] {
      std::optional<std::string> id;
      queries::eventually([&] {
        id = control->current();
        return id.has_value() && pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                                                       "'%pg_sleep(60)%' AND pid <> pg_backend_pid()") == "1";
      });
      started = std::chrono::steady_clock::now();
      control->cancel_requested = true;
      if (id) pg::run(tracker->cancel_tracked_query(*id));
    });
  });
  if (canceller.joinable()) canceller.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "QUERY_002") << failure->what();
  const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "cancel answered after " << answered.count() << " ms\n";
  EXPECT_EQ(positions.size(), 5000u);
  EXPECT_EQ(count(), "0");
  expect_no_import_session();
}

TEST_F(RunPinned, CancelBeforeTheFirstStatementAndEmptyScripts) {
  auto control = std::make_shared<PinnedRunControl>();
  control->cancel_requested = true;
  auto failure = run(inserts(3), control);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "QUERY_002");
  EXPECT_TRUE(positions.empty());
  EXPECT_FALSE(run({}));
  expect_no_import_session();
  auto unknown = pg::error_of([&]() -> Task<void> {
    std::vector<std::string> none;
    std::vector<std::string> one{"SELECT 1"};
    co_await q.sessions()->run_pinned("missing", std::move(none), std::move(one), nullptr, {});
  });
  EXPECT_FALSE(unknown.code().empty());
  expect_no_import_session();
}

// The statements' log events reach the shell in batches, yet each is its
// own event, in the script's order, with the failure last and marked.
TEST_F(RunPinned, EveryStatementIsLoggedInOrderUpToTheFailure) {
  q.app.shell.clear_events();
  auto statements = inserts(700, 650);
  auto failure = run(statements);
  ASSERT_TRUE(failure);
  auto logs = q.app.shell.events_named("execution-log");
  ASSERT_EQ(logs.size(), 650u);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    ASSERT_EQ(logs[i].payload["statement"], statements[i]) << i;
    ASSERT_EQ(logs[i].payload["isError"].get<bool>(), i == 649) << i;
  }
  EXPECT_EQ(logs[0].payload["rowsAffected"], 1);
  EXPECT_NE(logs[649].payload["errorMessage"].get<std::string>().find("null value"), std::string::npos)
      << logs[649].payload.dump();
  EXPECT_EQ(count(), "0");
}

// The connection's read-only flag is read once for the script and still
// stops its first write, naming the connection; nothing is applied.
TEST_F(RunPinned, AReadOnlyConnectionRefusesTheScriptsWrites) {
  q.add_pg_connection("pg_ro", db->name(), true);
  std::vector<std::string> statements{"SELECT 1", "INSERT INTO items VALUES (1, 'a')"};
  std::optional<AppError> failure;
  try {
    pg::run(q.sessions()->run_pinned("pg_ro", {}, std::move(statements), nullptr, {}));
  } catch (const AppError& e) {
    failure = e;
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "QUERY_010") << failure->what();
  EXPECT_NE(std::string(failure->what()).find("'pg_ro'"), std::string::npos) << failure->what();
  EXPECT_EQ(count(), "0");
  expect_no_import_session();
}

// Closing the script's session while a statement runs stops it on the
// server and rolls the script back.
TEST_F(RunPinned, ClosingTheSessionStopsTheRunningStatement) {
  auto statements = inserts(20);
  statements.insert(statements.begin() + 10, "SELECT pg_sleep(60)");
  std::thread closer;
  auto failure = run(statements, nullptr, [&](std::size_t position) {
    if (position != 10) return;
    closer = std::thread([&] {
      queries::eventually([&] {
        return pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                                    "'%pg_sleep(60)%' AND pid <> pg_backend_pid()") == "1";
      });
      for (const auto& s : q.sessions()->list()) {
        if (s.session_id.rfind("import-", 0) == 0) pg::run(q.sessions()->close(s.session_id));
      }
    });
  });
  if (closer.joinable()) closer.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(positions.size(), 10u);
  EXPECT_EQ(count(), "0");
  expect_no_import_session();
}

TEST_F(RunPinned, SetupFailureCarriesItsPhase) {
  auto failure = pg::error_of([&]() -> Task<void> {
    std::vector<std::string> setup{"SELECT * FROM no_such_table"};
    co_await q.sessions()->run_pinned("pg", std::move(setup), inserts(2), nullptr, {});
  });
  ASSERT_TRUE(failure.context());
  EXPECT_EQ(failure.context()->at("import_phase"), "setup");
  EXPECT_EQ(count(), "0");
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// pg_dump --inserts of a schema with a rule, an SQL-standard function body,
// a view and awkward data: split, checked and run into an empty database.
TEST_F(RunPinned, PgDumpInsertsRoundTrip) {
  pg::TempDatabase source("ks_dump_src");
  pg::psql(source.name(),
           "CREATE TABLE \"odd.name\" (id uuid PRIMARY KEY, n numeric(30,10), doc jsonb, note text);"
           "INSERT INTO \"odd.name\" VALUES ('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 12345678901234567890.0123456789, "
           "'{\"k\": [1, \"a;b\"]}', E'two\\nlines; with ''quotes'' and $$dollars$$');"
           "CREATE TABLE log (id int);"
           "CREATE RULE log_insert AS ON INSERT TO \"odd.name\" DO ALSO (INSERT INTO log VALUES (1); "
           "INSERT INTO log VALUES (2));"
           "CREATE FUNCTION twice(x int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT CASE WHEN x > 0 THEN x * 2 "
           "ELSE 0 END; END;"
           "CREATE VIEW v AS SELECT id, twice(1) AS t FROM \"odd.name\";");
  const std::string dump_path = ::testing::TempDir() + "ks_dump.sql";
  const auto& env = pg::server();
  const std::string command = "PGPASSWORD=" + shell_quote(env.password) + " " KORVANEST_PG_BIN_DIR "/pg_dump --inserts -h " +
                              env.host + " -p " + env.port + " -U " + shell_quote(env.user) + " -d " +
                              shell_quote(source.name()) + " -f " + shell_quote(dump_path);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dump_path);
  std::stringstream text;
  text << in.rdbuf();
  const auto statements = sql::split_sql_statements(text.str(), sql::SqlDialect::Postgresql);
  ASSERT_NO_THROW(sql::sql_import_preflight(statements, sql::SqlDialect::Postgresql));

  pg::TempDatabase target("ks_dump_dst");
  q.add_pg_connection("dst", target.name());
  pg::run(q.sessions()->run_pinned("dst", {}, statements, nullptr, {}));
  EXPECT_EQ(pg::psql(target.name(), "SELECT twice(21)"), "42");
  EXPECT_EQ(pg::psql(target.name(), "SELECT t FROM v"), "2");
  EXPECT_EQ(pg::psql(target.name(), "SELECT note FROM \"odd.name\""),
            pg::psql(source.name(), "SELECT note FROM \"odd.name\""));
  EXPECT_EQ(pg::psql(target.name(), "SELECT n::text || doc::text FROM \"odd.name\""),
            pg::psql(source.name(), "SELECT n::text || doc::text FROM \"odd.name\""));
  EXPECT_EQ(pg::psql(target.name(), "SELECT count(*) FROM pg_rules WHERE rulename = 'log_insert'"), "1");
  pg::psql(target.name(), "INSERT INTO \"odd.name\" (id) VALUES (gen_random_uuid())");
  EXPECT_EQ(pg::psql(target.name(), "SELECT count(*) FROM log"), "2") << "the rule's two actions run";
}

// mariadb-dump of tables, a view over a view and awkward data: its sandbox
// line, executable comments and the stand-in tables of the views split,
// check and run into an empty database, and the views exist afterwards.
TEST(RunPinnedMariadb, MariadbDumpRoundTripWithViews) {
  my::TempDatabase source("ks_mdump_src");
  my::mariadb(source.name(),
              "CREATE TABLE `odd.name` (id INT PRIMARY KEY, amount DECIMAL(30,10), doc JSON, note TEXT);"
              "INSERT INTO `odd.name` VALUES (1, 12345678901234567890.0123456789, '{\"k\": [1, \"a;b\"]}', "
              "'two\\nlines; with ''quotes'' and `ticks` */ end'), (2, NULL, NULL, 'Zürich 東京');"
              "CREATE TABLE child (id INT PRIMARY KEY, parent INT, FOREIGN KEY (parent) REFERENCES `odd.name` (id));"
              "INSERT INTO child VALUES (10, 1);"
              "CREATE VIEW v AS SELECT id, upper(note) AS loud FROM `odd.name`;"
              "CREATE VIEW `v two` AS SELECT count(*) AS n FROM v;");
  const std::string dump_path = ::testing::TempDir() + "ks_mdump.sql";
  const auto& env = my::server();
  const std::string command = "MYSQL_PWD=" + shell_quote(env.password) +
                              " mariadb-dump --no-defaults --skip-ssl --default-character-set=utf8mb4 -h " + env.host +
                              " -P " + env.port + " -u " + shell_quote(env.user) + " " + shell_quote(source.name()) +
                              " > " + shell_quote(dump_path);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dump_path);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_NE(text.str().find("/*M!999999\\- enable the sandbox mode */"), std::string::npos)
      << "the dump no longer starts with the sandbox line this test is about";
  const auto statements = sql::split_sql_statements(text.str(), sql::SqlDialect::Mysql);
  ASSERT_NO_THROW(sql::sql_import_preflight(statements, sql::SqlDialect::Mysql));

  my::TempDatabase target("ks_mdump_dst");
  SessionApp q;
  q.add_connection("dst", target.url(), false, "mariadb");
  std::size_t ran = 0;
  pg::run(q.sessions()->run_pinned("dst", {}, statements, nullptr, [&ran](std::size_t, std::uint64_t) { ++ran; }));
  EXPECT_EQ(ran, statements.size());
  const std::string tables = "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = "
                             "database() ORDER BY table_name";
  EXPECT_EQ(my::mariadb(target.name(), tables), my::mariadb(source.name(), tables));
  EXPECT_EQ(my::mariadb(target.name(), "SELECT table_type FROM information_schema.tables WHERE table_schema = "
                                       "database() AND table_name = 'v two'"),
            "VIEW");
  for (const std::string query : {"SELECT * FROM `odd.name` ORDER BY id", "SELECT * FROM child",
                                  "SELECT * FROM v ORDER BY id", "SELECT n FROM `v two`"}) {
    EXPECT_EQ(my::mariadb(target.name(), query), my::mariadb(source.name(), query)) << query;
  }
}

// Statements the server would run nothing of are not sent: they would fail
// the whole import with "Query was empty".
TEST(RunPinnedMariadb, StatementsOfNothingToRunAreNotSent) {
  my::TempDatabase target("ks_mdump_empty");
  SessionApp q;
  q.add_connection("dst", target.url(), false, "mariadb");
  const std::vector<std::string> statements = {
      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n",
      "CREATE TABLE t (id INT PRIMARY KEY)",
      "\n/*!999999 INSERT INTO t VALUES (99) */",
      "/*!40101 INSERT INTO t VALUES (1) */",
  };
  std::vector<std::size_t> seen;
  pg::run(q.sessions()->run_pinned("dst", {}, statements, nullptr,
                                   [&seen](std::size_t position, std::uint64_t) { seen.push_back(position); }));
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(my::mariadb(target.name(), "SELECT group_concat(id) FROM t"), "1");
  // A query tab's text of only such comments answers an empty result.
  auto r = q.call("db_queries_execute", {{"connectionId", "dst"}, {"query", "/*!999999 SELECT 1 */ -- nothing"},
                                         {"options", json::object()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["rows"].size(), 0u);
}

}  // namespace
}  // namespace korvanest::testing::sessions
