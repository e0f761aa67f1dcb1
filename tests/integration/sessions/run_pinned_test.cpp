/*
 * Runs lists of SQL statements through run_pinned against real PostgreSQL and MariaDB servers,
 * then looks from outside, with psql or the mariadb client, at what the database holds. The
 * PostgreSQL tests share one database through the fixture, whose run() turns a thrown AppError
 * into a value and keeps the positions the hook reports. A test then compares three traces of the
 * same script: the hook's positions, the shell's execution-log events and the rows left in the
 * tables. Tests that stop a running script do so from a second thread, because the call that runs
 * the script returns once it has ended.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../mysql/my_test_support.hpp"
#include "sql/script_preflight.hpp"
#include "sql/script_splitter.hpp"
#include "session_test_support.hpp"

namespace korvanest::testing::sessions {
namespace {

using services::sessions::PinnedRunControl;
namespace sql = korvanest::sql;

// GoogleTest builds a new fixture object for each test, so the app and the positions start fresh,
// while the static database is created once and shared by the suite.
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
    // Rows left by an earlier test would spoil count() and collide on the primary key, so the
    // table is rebuilt each time. The NOT NULL on label is what a deliberately failing insert runs
    // into.
    pg::psql(db->name(), "DROP TABLE IF EXISTS items; CREATE TABLE items (id int PRIMARY KEY, label text NOT NULL);");
  }

  // Builds inserts with the ids 1 to n, where id i sits at index i - 1. The failing argument is
  // 1-based too, and its default 0 matches no id, so nothing fails. For example, inserts(50, 37)
  // makes the 37th statement insert (37, NULL), which the NOT NULL column rejects.
  static std::vector<std::string> inserts(std::size_t n, std::size_t failing = 0) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i <= n; ++i) {
      out.push_back("INSERT INTO items VALUES (" + std::to_string(i) + ", " +
                    (i == failing ? std::string("NULL") : "'item " + std::to_string(i) + " «ü»'") + ")");
    }
    return out;
  }

  // Gives back nothing on success and the AppError on failure; an exception of another type passes
  // through to the test. The statements are taken by value, so a caller that passes a named vector
  // can still compare it with the logs afterwards.
  std::optional<AppError> run(std::vector<std::string> statements, std::shared_ptr<PinnedRunControl> control = nullptr,
                              std::function<void(std::size_t)> on_hook = {}) {
    positions.clear();
    auto hook = [this, on_hook](std::size_t position, std::uint64_t rows) {
      // Scripts given to this helper must report one row for each hooked statement. Those with
      // other row counts call run_pinned directly with their own hook.
      EXPECT_EQ(rows, 1u);
      // The position is stored before on_hook runs, so a callback that starts a cancel already
      // finds the current statement recorded.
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
    // With a start of 0, rfind can match nowhere but at index 0, which makes this a test for the
    // prefix: a result of 0 would mean that a script's session is still listed.
    for (const auto& s : q.sessions()->list()) EXPECT_NE(s.session_id.rfind("import-", 0), 0u) << s.session_id;
  }
};

TEST_F(RunPinned, TenThousandStatementsInOrderInOneTransaction) {
  auto failure = run(inserts(10000));
  ASSERT_FALSE(failure) << failure->what();
  ASSERT_EQ(positions.size(), 10000u);
  // Positions are 1-based, hence i + 1. A lost, repeated or swapped report shows up at the first
  // index where it happens.
  for (std::size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], i + 1);
  EXPECT_EQ(count(), "10000");
  expect_no_import_session();
}

TEST_F(RunPinned, AFailureLeavesNothing) {
  auto failure = run(inserts(50, 37));
  ASSERT_TRUE(failure);
  // Statements 1 to 36 succeed and reach the hook, and the 37th fails on its NULL label. The count
  // of 0 below shows that those 36 rows were rolled back.
  EXPECT_EQ(positions.size(), 36u);
  EXPECT_EQ(count(), "0");
  expect_no_import_session();
}

TEST_F(RunPinned, CancelWhileRunningAnswersQueryCancelledAndLeavesNothing) {
  auto control = std::make_shared<PinnedRunControl>();
  auto statements = inserts(10000);
  // Index 5000 is the place after the first 5000 inserts, so the sleep is statement 5001 and the
  // hook's report of position 5000 is the last one before it.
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
        // Both conditions must hold: the control names a tracked query, and the server shows the
        // sleep. The polling query contains the same text, so it leaves itself out by its own
        // backend pid.
        return id.has_value() && pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                                                       "'%pg_sleep(60)%' AND pid <> pg_backend_pid()") == "1";
      });
      // Restarting the clock here makes the printed time cover the cancel alone, without the 5000
      // inserts that come before it.
      started = std::chrono::steady_clock::now();
      control->cancel_requested = true;
      if (id) pg::run(tracker->cancel_tracked_query(*id));
    });
  });
  // If position 5000 was never reached the thread was not started, and joining it would throw. The
  // join also has to come before the assertions, since a fatal one returns from the test and
  // destroying a joinable thread ends the process. After it, the start time written by the thread
  // can be read.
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
  // The flag is already set when the run starts, so the script fails as cancelled before a single
  // position is reported.
  control->cancel_requested = true;
  auto failure = run(inserts(3), control);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "QUERY_002");
  EXPECT_TRUE(positions.empty());
  // An empty list of statements is a success, not an error.
  EXPECT_FALSE(run({}));
  expect_no_import_session();
  // A connection id that was never added must end in an AppError too. The test asks for some code
  // without fixing which one, and checks that no session stays behind.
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
  // The 649 inserts that succeed and the one that fails make 650 events; the 50 statements after
  // the failure have none.
  ASSERT_EQ(logs.size(), 650u);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    ASSERT_EQ(logs[i].payload["statement"], statements[i]) << i;
    // Index 649 is statement 650, the one with the NULL label, so it is the single event marked as
    // an error.
    ASSERT_EQ(logs[i].payload["isError"].get<bool>(), i == 649) << i;
  }
  EXPECT_EQ(logs[0].payload["rowsAffected"], 1);
  // PostgreSQL's message for a violated NOT NULL contains "null value", so the event carries the
  // server's own reason.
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
    // Called directly because the fixture's run() is tied to the connection "pg".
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
  // Ten inserts come first, so the sleep is statement 11 and position 10 is the last one reported.
  statements.insert(statements.begin() + 10, "SELECT pg_sleep(60)");
  std::thread closer;
  auto failure = run(statements, nullptr, [&](std::size_t position) {
    if (position != 10) return;
    closer = std::thread([&] {
      queries::eventually([&] {
        return pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                                    "'%pg_sleep(60)%' AND pid <> pg_backend_pid()") == "1";
      });
      // The test is never told the session's id, so it finds it in the list by its prefix.
      for (const auto& s : q.sessions()->list()) {
        if (s.session_id.rfind("import-", 0) == 0) pg::run(q.sessions()->close(s.session_id));
      }
    });
  });
  // Joined before the fatal assertion, which could otherwise return while the thread is still
  // joinable.
  if (closer.joinable()) closer.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(positions.size(), 10u);
  EXPECT_EQ(count(), "0");
  expect_no_import_session();
}

// Writes go out without waiting for each answer, yet reads, a COPY and
// DDL among them keep the script's order: every statement is logged and
// hooked once, in order, with its own row count.
TEST_F(RunPinned, AMixedScriptKeepsItsOrder) {
  // The vector is const and handed over as a copy, so the logged texts can be compared with it
  // afterwards.
  const std::vector<std::string> statements = {
      "CREATE TABLE more (id int PRIMARY KEY, note text)",
      "INSERT INTO items VALUES (1, 'a')",
      "INSERT INTO items VALUES (2, 'b')",
      "INSERT INTO items VALUES (3, 'c')",
      "INSERT INTO more SELECT id, label FROM items WHERE id = 1",
      "SELECT count(*) FROM items",
      "UPDATE items SET label = label || '!' WHERE id <= 2",
      "COPY (SELECT 1) TO STDOUT",
      "DELETE FROM items WHERE id = 3",
      "ALTER TABLE more ADD COLUMN extra int",
      "INSERT INTO more VALUES (2, 'y', 7)",
  };
  q.app.shell.clear_events();
  std::vector<std::pair<std::size_t, std::uint64_t>> seen;
  // The fixture's run() expects one row per statement, while the counts here range from none for
  // the DDL to two for the UPDATE, so this hook stores the pairs as they come.
  pg::run(q.sessions()->run_pinned("pg", {}, statements, nullptr,
                                   [&](std::size_t position, std::uint64_t rows) { seen.emplace_back(position, rows); }));
  ASSERT_EQ(seen.size(), statements.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].first, i + 1);
  EXPECT_EQ(seen[0].second, 0u);
  EXPECT_EQ(seen[4].second, 1u);
  // The UPDATE covers ids 1 and 2 but not 3, so its count differs from its neighbours'. A count
  // attached to the wrong statement would be noticed.
  EXPECT_EQ(seen[6].second, 2u);
  EXPECT_EQ(seen[8].second, 1u);
  auto logs = q.app.shell.events_named("execution-log");
  ASSERT_EQ(logs.size(), statements.size());
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(logs[i].payload["statement"], statements[i]) << i;
    EXPECT_FALSE(logs[i].payload["isError"].get<bool>()) << logs[i].payload.dump();
  }
  EXPECT_EQ(logs[6].payload["rowsAffected"], 2);
  // Ids 1 and 2 carry the UPDATE's mark and id 3 is gone, so the UPDATE and the DELETE both ran
  // after the inserts.
  EXPECT_EQ(pg::psql(db->name(), "SELECT id, label FROM items ORDER BY id"), "1|a!\n2|b!");
  // Order shows in the data as well: the note of id 1 is "a" and not "a!", because it was copied
  // before the UPDATE. Its extra column is NULL, which psql prints as nothing after the last bar.
  EXPECT_EQ(pg::psql(db->name(), "SELECT id, note, extra FROM more ORDER BY id"), "1|a|\n2|y|7");
}

// A long write among the queued ones is stopped on the server by the
// import's cancel, by closing the script's session and by the backend's end:
// every statement before it ran and is logged, it is logged as failed, none
// after it is logged or hooked, and nothing is left applied or open.
TEST_F(RunPinned, ALongQueuedWriteIsStoppedOnTheServer) {
  // The sleep is part of an INSERT, so the server treats it as a write like its neighbours. Its id
  // 100000 lies outside the 1 to 3000 used by the others.
  const std::string sleeper = "INSERT INTO items SELECT 100000, pg_sleep(60)::text";
  auto statements = inserts(3000);
  // Inserted after 1500 statements, the sleeper is statement 1501 and will sit at index 1500 in
  // the log.
  statements.insert(statements.begin() + 1500, sleeper);
  // Polls for up to 30 seconds and tells whether the sleeper was seen. Asking for the active state
  // means that it is executing, not merely the last text of an idle backend.
  auto sleeping = [&] {
    return queries::eventually(
        [&] {
          return pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)::text%' "
                                      "AND state = 'active' AND pid <> pg_backend_pid()") == "1";
        },
        std::chrono::seconds(30));
  };
  auto tracker = q.services()->query_tracker;
  // One way of ending the script, run from a second thread once the sleeper is active, with the
  // code and the message fragment expected from it.
  struct Case {
    const char* what;
    std::function<void(const std::shared_ptr<PinnedRunControl>&)> stop;
    std::string code;  // empty: any failure but a cancel
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"the import's cancel",
       [&](const std::shared_ptr<PinnedRunControl>& control) {
         control->cancel_requested = true;
         // The id is absent when no tracked query is current; then the flag alone asks for the
         // stop.
         if (auto id = control->current()) pg::run(tracker->cancel_tracked_query(*id));
       },
       "QUERY_002", "canceling statement"},
      {"closing the session",
       [&](const std::shared_ptr<PinnedRunControl>&) {
         for (const auto& s : q.sessions()->list()) {
           if (s.session_id.rfind("import-", 0) == 0) pg::run(q.sessions()->close(s.session_id));
         }
       },
       "QUERY_002", "canceling statement"},
      {"the backend's end",
       [&](const std::shared_ptr<PinnedRunControl>&) {
         pg::psql(db->name(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE "
                              "'%pg_sleep(60)::text%' AND pid <> pg_backend_pid()");
       },
       "", "terminating connection"},
  };
  // The rounds send the same ids into the same table, so each depends on the one before having
  // left nothing behind; a row that stayed would break the next round on its primary key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    q.app.shell.clear_events();
    auto control = std::make_shared<PinnedRunControl>();
    bool stopped = false;
    // Started before the script, because the call below keeps this thread until the script has
    // ended. It finds the right moment by polling the server.
    std::thread stopper([&] {
      stopped = sleeping();
      c.stop(control);
    });
    // The printed time also covers the 1500 inserts and the wait for the sleeper, not just the
    // stop.
    const auto began = std::chrono::steady_clock::now();
    std::optional<AppError> failure;
    positions.clear();
    try {
      pg::run(q.sessions()->run_pinned("pg", {}, statements, control,
                                       [this](std::size_t position, std::uint64_t) { positions.push_back(position); }));
    } catch (const AppError& e) {
      failure = e;
    }
    // The join makes the thread's result readable here, and it must precede the fatal assertions,
    // which return from the test.
    stopper.join();
    ASSERT_TRUE(stopped);
    std::cout << c.what << ": answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
    ASSERT_TRUE(failure);
    // An empty code marks the case where the backend is ended: the script must fail, but not as a
    // cancel.
    if (c.code.empty()) EXPECT_NE(failure->code(), "QUERY_002") << failure->what();
    else EXPECT_EQ(failure->code(), c.code) << failure->what();
    // A backend that ends while the client still has statements queued on
    // its socket resets the connection, and the reset can drop answers the
    // server had sent but the client had not read yet: there the answered
    // statements are a prefix of those before the long one.
    const bool reset = c.code.empty();
    if (reset) ASSERT_LE(positions.size(), 1500u);
    else ASSERT_EQ(positions.size(), 1500u);
    // Even when answers were lost, the reported positions must run from 1 without a gap.
    for (std::size_t i = 0; i < positions.size(); ++i) ASSERT_EQ(positions[i], i + 1);
    const std::size_t answered = positions.size();
    auto logs = q.app.shell.events_named("execution-log");
    // After a reset the failed statement may or may not have its own event. In the other two cases
    // it must have one, which gives 1501 events.
    if (reset) ASSERT_TRUE(logs.size() == answered || logs.size() == answered + 1) << logs.size();
    else ASSERT_EQ(logs.size(), answered + 1);
    for (std::size_t i = 0; i < answered; ++i) ASSERT_FALSE(logs[i].payload["isError"].get<bool>()) << i;
    if (logs.size() > answered) EXPECT_TRUE(logs[answered].payload["isError"].get<bool>());
    // Index 1500 is the sleeper only if all 1500 earlier answers arrived. With 1498 answers the
    // failed event would be at index 1498 and belong to an ordinary insert.
    if (answered == 1500u && logs.size() > answered) {
      EXPECT_EQ(logs[1500].payload["statement"], sleeper);
      // "terminating connection", or the reset's own "connection" text.
      EXPECT_NE(logs[1500].payload["errorMessage"].get<std::string>().find(reset ? "connection" : c.logged),
                std::string::npos)
          << logs[1500].payload.dump();
    }
    EXPECT_EQ(count(), "0");
    expect_no_import_session();
    // A session that vanished from the list could still hold a transaction on the server, so the
    // server is asked as well.
    EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%' "
                                   "AND datname = current_database()"),
              "0");
  }
}

// A source that fails part way (a dump file that changed) fails the
// script after the statements already queued were answered and logged.
TEST_F(RunPinned, ASourceFailureAmongQueuedWritesLeavesNothing) {
  auto statements = std::make_shared<std::vector<std::string>>(inserts(100));
  // The lambda counts its own progress and shares ownership of the statements, so it does not
  // depend on the local variable. It hands out 100 statements and throws on the 101st request,
  // never signalling a normal end with an empty optional.
  services::sessions::StatementSource source = [statements, next = std::size_t{0}]() mutable
      -> std::optional<std::string> {
    if (next == statements->size()) throw AppError::from_message(ErrorCode::IMPORT_002, "the file changed");
    return (*statements)[next++];
  };
  q.app.shell.clear_events();
  positions.clear();
  auto failure = pg::error_of([&]() -> Task<void> {
    co_await q.sessions()->run_pinned("pg", {}, std::move(source), 200, nullptr,
                                      [this](std::size_t position, std::uint64_t) { positions.push_back(position); });
  });
  EXPECT_EQ(failure.code(), "IMPORT_002") << failure.what();
  // All 100 inserts were answered and hooked before the source's error came out, yet the count
  // below is 0, as the transaction is rolled back.
  EXPECT_EQ(positions.size(), 100u);
  auto logs = q.app.shell.events_named("execution-log");
  ASSERT_EQ(logs.size(), 100u);
  for (const auto& log : logs) EXPECT_FALSE(log.payload["isError"].get<bool>());
  EXPECT_EQ(count(), "0");
  expect_no_import_session();
}

TEST_F(RunPinned, SetupFailureCarriesItsPhase) {
  auto failure = pg::error_of([&]() -> Task<void> {
    std::vector<std::string> setup{"SELECT * FROM no_such_table"};
    // The statement that fails is in the setup list, ahead of two valid inserts, and the error's
    // context has to say in which phase it happened.
    co_await q.sessions()->run_pinned("pg", std::move(setup), inserts(2), nullptr, {});
  });
  // The context is optional, so the fatal check guards the access in the next line.
  ASSERT_TRUE(failure.context());
  EXPECT_EQ(failure.context()->at("import_phase"), "setup");
  EXPECT_EQ(count(), "0");
}

// Wraps a value in single quotes, inside which a POSIX shell takes everything literally. A single
// quote cannot appear there, so it becomes: close, escaped quote, reopen. For example, it's turns
// into 'it'\''s', and an empty value into ''.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// pg_dump --inserts of a schema with a rule, an SQL-standard function body,
// a view and awkward data: split, checked and run into an empty database.
TEST_F(RunPinned, PgDumpInsertsRoundTrip) {
  pg::TempDatabase source("ks_dump_src");
  // Semicolons are placed where a simple split would cut wrongly: in a JSON string, an escape
  // string, the rule's parenthesised actions and the ATOMIC body, where the END of the CASE comes
  // before the one that closes the function.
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
  // The password travels in the environment, where pg_dump looks for it instead of prompting.
  const std::string command = "PGPASSWORD=" + shell_quote(env.password) + " " KORVANEST_PG_BIN_DIR "/pg_dump --inserts -h " +
                              env.host + " -p " + env.port + " -U " + shell_quote(env.user) + " -d " +
                              shell_quote(source.name()) + " -f " + shell_quote(dump_path);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dump_path);
  std::stringstream text;
  text << in.rdbuf();
  const auto statements = sql::split_sql_statements(text.str(), sql::SqlDialect::Postgresql);
  // The check runs on the split statements, the same list that is then executed.
  ASSERT_NO_THROW(sql::sql_import_preflight(statements, sql::SqlDialect::Postgresql));

  pg::TempDatabase target("ks_dump_dst");
  q.add_pg_connection("dst", target.name());
  pg::run(q.sessions()->run_pinned("dst", {}, statements, nullptr, {}));
  EXPECT_EQ(pg::psql(target.name(), "SELECT twice(21)"), "42");
  EXPECT_EQ(pg::psql(target.name(), "SELECT t FROM v"), "2");
  EXPECT_EQ(pg::psql(target.name(), "SELECT note FROM \"odd.name\""),
            pg::psql(source.name(), "SELECT note FROM \"odd.name\""));
  // Both columns are compared as text made by the server, so all thirty digits of the number count
  // and none are lost in a floating-point conversion.
  EXPECT_EQ(pg::psql(target.name(), "SELECT n::text || doc::text FROM \"odd.name\""),
            pg::psql(source.name(), "SELECT n::text || doc::text FROM \"odd.name\""));
  EXPECT_EQ(pg::psql(target.name(), "SELECT count(*) FROM pg_rules WHERE rulename = 'log_insert'"), "1");
  // The dump creates the rule after loading the data, so log is still empty here and this one
  // insert gives 2 rows. Had the rule been active during the load, there would be 4.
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
  // The password is passed in the environment and the dump is taken from standard output by the
  // shell's redirection.
  const std::string command = "MYSQL_PWD=" + shell_quote(env.password) +
                              " mariadb-dump --no-defaults --skip-ssl --default-character-set=utf8mb4 -h " + env.host +
                              " -P " + env.port + " -u " + shell_quote(env.user) + " " + shell_quote(source.name()) +
                              " > " + shell_quote(dump_path);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dump_path);
  std::stringstream text;
  text << in.rdbuf();
  // Without that line the test would still pass while no longer covering it, so its absence is a
  // failure.
  ASSERT_NE(text.str().find("/*M!999999\\- enable the sandbox mode */"), std::string::npos)
      << "the dump no longer starts with the sandbox line this test is about";
  const auto statements = sql::split_sql_statements(text.str(), sql::SqlDialect::Mysql);
  ASSERT_NO_THROW(sql::sql_import_preflight(statements, sql::SqlDialect::Mysql));

  my::TempDatabase target("ks_mdump_dst");
  SessionApp q;
  q.add_connection("dst", target.url(), false, "mariadb");
  std::size_t ran = 0;
  pg::run(q.sessions()->run_pinned("dst", {}, statements, nullptr, [&ran](std::size_t, std::uint64_t) { ++ran; }));
  // The hook fires for each statement of the list, including those that hold nothing for the
  // server to run.
  EXPECT_EQ(ran, statements.size());
  const std::string tables = "SELECT table_name, table_type FROM information_schema.tables WHERE table_schema = "
                             "database() ORDER BY table_name";
  EXPECT_EQ(my::mariadb(target.name(), tables), my::mariadb(source.name(), tables));
  // The name with a space is checked by itself against a fixed answer, which does not depend on
  // what the source reports.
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
  // The first and third hold nothing to run: plain comments, and an executable comment for a
  // server version far above the real one. The last has a version the server has long passed, so
  // its INSERT does run.
  const std::vector<std::string> statements = {
      "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19\n",
      "CREATE TABLE t (id INT PRIMARY KEY)",
      "\n/*!999999 INSERT INTO t VALUES (99) */",
      "/*!40101 INSERT INTO t VALUES (1) */",
  };
  std::vector<std::size_t> seen;
  pg::run(q.sessions()->run_pinned("dst", {}, statements, nullptr,
                                   [&seen](std::size_t position, std::uint64_t) { seen.push_back(position); }));
  // Statements that are not sent still count and are reported, so later positions keep matching
  // the script.
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3, 4}));
  // Id 1 comes from the comment that is executed; id 99 would show that the skipped one ran after
  // all.
  EXPECT_EQ(my::mariadb(target.name(), "SELECT group_concat(id) FROM t"), "1");
  // A query tab's text of only such comments answers an empty result.
  auto r = q.call("db_queries_execute", {{"connectionId", "dst"}, {"query", "/*!999999 SELECT 1 */ -- nothing"},
                                         {"options", json::object()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["rows"].size(), 0u);
}

}  // namespace
}  // namespace korvanest::testing::sessions
