/*
 * Runs single statements through the execute command and checks the answer's exact JSON, the
 * automatic row limit, rows kept in the core, read-only refusal, logging and history. One database
 * serves the suite, so a test that changes it has to undo that or leave the rows others count as
 * they were; the app, its settings and its history are new for each test. Most checks go through
 * the command interface, a few call the service directly, and `pg::psql` looks at the database
 * from outside the app. The history tests also search the app's files on disk for the secrets they
 * typed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "query_test_support.hpp"
#include "services/database/result_store.hpp"
#include "services/database/service.hpp"
#include "test_server_env.hpp"

namespace korvanest::testing::queries {
namespace {

// Compares with a file of golden/; KORVANEST_UPDATE_GOLDEN=1 rewrites it
// (review the diff before keeping it).
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KORVANEST_QUERY_GOLDEN_DIR) + "/" + name;
  // Only the presence of the variable counts, so even the value 0 switches to rewriting. In that
  // mode nothing is compared and the check passes.
  if (std::getenv("KORVANEST_UPDATE_GOLDEN")) {
    std::ofstream(path) << actual << "\n";
    return;
  }
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // Removes the one newline that the rewrite adds. A golden file that cannot be opened reads as
  // empty text and so fails against any real answer.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  EXPECT_EQ(actual, text) << name;
}

class Execute : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;

  static void SetUpTestSuite() {
    db = new pg::TempDatabase("kq_execute");
    // `golden_mix` gathers values that are easily damaged on the way to JSON: 18446744073709551615
    // is the largest unsigned 64-bit number, beyond a signed one, and there are quotes, a line
    // break, empty strings and nulls. `big_rows` has 2000 rows, well above the default limit of
    // 500, and ANALYZE gives the server the statistics that row estimates rest on.
    pg::psql(db->name(),
             "CREATE TYPE mood AS ENUM ('ok', 'sad');"
             "CREATE TABLE golden_mix (id int8 PRIMARY KEY, label text NOT NULL, amount numeric(12,2), "
             "big numeric(20,0), flag bool, doc jsonb, tags text[], created timestamptz, feeling mood, raw bytea, "
             "uid uuid);"
             "INSERT INTO golden_mix VALUES "
             "(1, 'Zoë \"quoted\" line\nbreak', 12.50, 18446744073709551615, true, "
             "'{\"n\": 18446744073709551615, \"s\": \"x\"}', ARRAY['a','b,c'], '2025-03-04 09:15:02.12+00', 'ok', "
             "'\\x00ff', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'),"
             "(2, 'plain', -0.01, 0, false, '[]', '{}', '1999-12-31 23:59:59+00', 'sad', '', NULL),"
             "(3, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);"
             "ANALYZE golden_mix;"
             "CREATE TABLE big_rows AS SELECT g AS id, 'row ' || g AS label FROM generate_series(1, 2000) g;"
             "ANALYZE big_rows;"
             "CREATE TABLE guarded (id int PRIMARY KEY, v text);"
             "INSERT INTO guarded VALUES (1, 'kept');"
             "CREATE FUNCTION sneaky_insert() RETURNS int LANGUAGE sql AS "
             "$$ INSERT INTO guarded VALUES (99, 'sneaked') RETURNING 1 $$;");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  // Both names lead to the same database; "ro" is registered as read-only, so a difference between
  // them comes from the connection and not from the data.
  void SetUp() override {
    q.add_pg_connection("pg", db->name());
    q.add_pg_connection("ro", db->name(), true);
  }

  json execute(const std::string& connection, const std::string& sql, json options = nullptr) {
    json args = {{"connectionId", connection}, {"query", sql}};
    // Without options the key is left out altogether, so the command sees an absent argument
    // rather than a null one.
    if (!options.is_null()) args["options"] = options;
    return q.ok("db_queries_execute", args);
  }
};

TEST_F(Execute, ResultsAreTheGoldenJsonByteForByte) {
  expect_golden("select_golden_mix.json", execute("pg", "SELECT * FROM golden_mix ORDER BY id").dump());
  expect_golden("select_golden_mix_with_table.json",
                execute("pg", "SELECT * FROM golden_mix ORDER BY id",
                        {{"tableContext", {{"database", db->name()}, {"table", "golden_mix"}}}})
                    .dump());
  // Sets each label to itself: three rows count as updated, yet the data stays fit for the golden
  // comparisons.
  expect_golden("update_three.json", execute("pg", "UPDATE golden_mix SET label = label WHERE id <= 3").dump());
  // The answer crosses the bridge as the writer wrote it: the same bytes.
  auto answer = q.call("db_queries_execute", {{"connectionId", "pg"}, {"query", "SELECT * FROM golden_mix ORDER BY id"}});
  ASSERT_TRUE(answer.ok) << answer.text;
  expect_golden("select_golden_mix.json", answer.text);
  // The writer's own bytes, before any JSON library touches them.
  auto service = q.services()->database_service;
  // Calls the service without the command layer, so a difference here but not above, or the other
  // way round, tells which layer changed the bytes.
  auto direct = pg::run(service->execute_query_traced("pg", "SELECT * FROM golden_mix ORDER BY id", {}));
  expect_golden("select_golden_mix.json", domain::serialize_query_result_to_json(direct));
}

TEST_F(Execute, IntegersAboveTheSignedRangeTravelExactly) {
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. Subtracting 1 on the
  // server must give exactly 9223372036854775807; a value that had been wrapped or rounded through
  // a double on the way would show up here.
  auto r = execute("pg", "SELECT $1::numeric::text AS n, $2::numeric - 1 AS m",
                   {{"params", json::array({{{"name", "n"}, {"value", json(18446744073709551615ull)}},
                                            {{"name", "m"}, {"value", json(9223372036854775808ull)}}})}});
  EXPECT_EQ(r["rows"].dump(), R"([["18446744073709551615","9223372036854775807"]])");
}

TEST_F(Execute, ABigTableGetsTheAutomaticLimitAndLimitedStatementsDoNot) {
  auto all = execute("pg", "SELECT * FROM big_rows");
  EXPECT_EQ(all["autoLimitApplied"], 500);
  EXPECT_EQ(all["rowsInPage"], 500);
  EXPECT_EQ(all["rows"].size(), 500u);
  // The estimate speaks of the whole table, 2000 rows, and not of the 500 that were returned.
  EXPECT_EQ(all["estimatedCount"], 2000);

  struct Case {
    const char* sql;
    std::size_t rows;
  };
  // Statements with their own limit, or with a row lock, run as written. The 700 rows are chosen
  // above 500, so a default limit added by mistake would show in the count.
  for (const auto& c : {Case{"SELECT * FROM big_rows LIMIT 10", 10}, Case{"SELECT * FROM big_rows FOR UPDATE", 2000},
                        Case{"SELECT * FROM big_rows FETCH FIRST 700 ROWS ONLY", 700}}) {
    auto r = execute("pg", c.sql);
    EXPECT_FALSE(r.contains("autoLimitApplied")) << c.sql;
    EXPECT_EQ(r["rows"].size(), c.rows) << c.sql;
  }
  // A limit added here would silently make a shortened copy, so the new table is counted from
  // outside.
  auto into = execute("pg", "SELECT * INTO big_copy FROM big_rows");
  EXPECT_FALSE(into.contains("autoLimitApplied"));
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM big_copy"), "2000");
  pg::psql(db->name(), "DROP TABLE big_copy");
}

// A page that reads kept rows asks with keepRows: an answer it takes whole
// is the ordinary answer byte for byte; a larger one (more rows than a page
// takes, or a cell longer than the grid is given) keeps its rows in the
// core, the answer carrying the grid's first block of them.
TEST_F(Execute, AnswersAboveAPageKeepTheirRows) {
  // Uses EXPECT because the lambda returns a value, and the ASSERT macros work only in functions
  // that return void.
  auto kept = [&](const std::string& sql, json options) {
    json args = {{"connectionId", "pg"}, {"query", sql}, {"options", options}, {"keepRows", true}};
    auto answer = q.call("db_queries_execute", args);
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer;
  };
  expect_golden("select_golden_mix.json", kept("SELECT * FROM golden_mix ORDER BY id", json::object()).text);
  // The automatic limit cuts this answer to 500 rows, which still fits a page, so no rows are kept
  // and there is no `resultId`.
  const json limited = json::parse(kept("SELECT * FROM big_rows ORDER BY id", json::object()).text);
  EXPECT_FALSE(limited.contains("resultId"));
  EXPECT_EQ(limited["autoLimitApplied"], 500);
  EXPECT_EQ(limited["rows"].size(), 500u);

  const json disabled = {{"autoLimit", {{"mode", "disabled"}}}};
  // The same statement without `keepRows` is the reference that the kept blocks are compared with.
  const json whole = execute("pg", "SELECT * FROM big_rows ORDER BY id", disabled);
  const json big = json::parse(kept("SELECT * FROM big_rows ORDER BY id", disabled).text);
  ASSERT_TRUE(big.contains("resultId")) << big.dump().substr(0, 300);
  EXPECT_EQ(big["totalRows"], 2000);
  EXPECT_EQ(big["columns"], whole["columns"]);
  ASSERT_EQ(big["rows"].size(), 200u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(big["rows"][i], whole["rows"][i]) << i;
  // Asks for 20 rows from offset 1990 of 2000, so only 10 are left to give; the last of them is
  // row 1999 of the full answer.
  const json tail = q.ok("db_results_rows", {{"resultId", big["resultId"]}, {"offset", 1990}, {"count", 20}});
  ASSERT_EQ(tail["rows"].size(), 10u);
  EXPECT_EQ(tail["rows"][9], whole["rows"][1999]);
  // Each kept result in this test is closed once read; the check at the end that none is open
  // depends on it.
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", big["resultId"]}}), true);

  // One row, one long text: kept too, the grid given its start and its size.
  const json one = json::parse(kept("SELECT 1 AS n, repeat('é', 5000) AS long_text", json::object()).text);
  ASSERT_TRUE(one.contains("resultId"));
  // The preview is counted in characters and the size in bytes: `é` takes two bytes in UTF-8, so
  // 5000 of them make 10000 bytes, while the grid gets the first 256 characters.
  std::string preview;
  for (int i = 0; i < 256; ++i) preview += "é";
  EXPECT_EQ(one["rows"][0][1], preview);
  EXPECT_EQ(one["cut"], json::parse(R"([{"row":0,"column":1,"bytes":10000,"text":true}])"));
  const json cell = q.ok("db_results_cell", {{"resultId", one["resultId"]}, {"row", 0}, {"column", 1}});
  EXPECT_EQ(cell["text"].get<std::string>().size(), 10000u);
  // A null `next` means that the whole cell came in one piece and nothing is left to fetch.
  EXPECT_TRUE(cell["next"].is_null());
  q.ok("db_results_close", {{"resultId", one["resultId"]}});

  // In the tab's session as well, inside its open transaction too, where the kept rows are the transaction's own.
  const json in_session = {{"sessionId", "kept-tab"}, {"autoLimit", {{"mode", "disabled"}}}, {"userAuthored", true}};
  for (const char* sql : {"BEGIN", "INSERT INTO big_rows VALUES (9999, 'uncommitted')"}) {
    q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query", sql}, {"options", in_session}});
  }
  const json session_kept = json::parse(kept("SELECT * FROM big_rows ORDER BY id", in_session).text);
  ASSERT_TRUE(session_kept.contains("resultId")) << session_kept.dump().substr(0, 300);
  // The 2000 committed rows plus the uncommitted one. Its id 9999 sorts last, so it stands at
  // offset 2000.
  EXPECT_EQ(session_kept["totalRows"], 2001);
  const json last_row = q.ok("db_results_rows", {{"resultId", session_kept["resultId"]}, {"offset", 2000}, {"count", 1}});
  EXPECT_EQ(last_row["rows"][0], json::parse(R"([9999, "uncommitted"])"));
  q.ok("db_results_close", {{"resultId", session_kept["resultId"]}});
  q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query", "ROLLBACK"}, {"options", in_session}});
  // Counted from outside after the rollback: the other tests rely on `big_rows` having 2000 rows
  // again.
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM big_rows"), "2000");

  // A read that fails once its rows were being kept leaves no kept result behind.
  auto failed = q.call("db_queries_execute", {{"connectionId", "pg"},
                                              {"query", "SELECT g, 1 / (g - 1500) FROM generate_series(1, 2000) g"},
                                              {"options", disabled},
                                              {"keepRows", true}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
}

// A page's error names the place in the statement as typed, however the
// page is read: kept in the core or whole, in a tab's session and inside its
// open transaction. The server's words are those about the statement alone.
TEST_F(Execute, APagesErrorNamesTheStatementAsTyped) {
  // Keeps what follows the first ": ", so that a different lead-in from the app does not count as
  // a different error.
  const auto server_words = [](const std::string& message) { return message.substr(message.find(": ") + 2); };
  // An explicit limit makes these reads go by pages, while the reference read below has its limit
  // disabled.
  const json in_tab = {{"sessionId", "err-tab"},
                       {"userAuthored", true},
                       {"autoLimit", {{"mode", "explicit"}, {"value", 500}}}};
  const auto in_tab_run = [&](const std::string& sql) {
    q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query", sql}, {"options", in_tab}});
  };
  // Both statements stop in the middle, one after WHERE and one inside an open parenthesis, so any
  // text that paging puts after them could change what the server complains about or where.
  for (const std::string sql : {"SELECT id\nFROM big_rows\nWHERE", "SELECT id FROM big_rows WHERE id IN (1, 2"}) {
    SCOPED_TRACE(sql);
    auto alone = q.call("db_queries_execute",
                        {{"connectionId", "pg"}, {"query", sql}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    ASSERT_FALSE(alone.ok);
    const std::string expected = server_words(alone.value["message"]);
    for (const bool in_transaction : {false, true}) {
      for (const bool keep : {false, true}) {
        SCOPED_TRACE(std::string(keep ? "kept" : "whole") + (in_transaction ? ", in a transaction" : ""));
        // The failure ends the transaction's use: each read has one of its own.
        if (in_transaction) in_tab_run("BEGIN");
        json args = {{"connectionId", "pg"}, {"query", sql}, {"options", in_tab}};
        if (keep) args["keepRows"] = true;
        auto paged = q.call("db_queries_execute", args);
        // Rolled back before the assertions, so a failed check does not leave the session inside a
        // broken transaction.
        if (in_transaction) in_tab_run("ROLLBACK");
        ASSERT_FALSE(paged.ok);
        const std::string message = paged.value["message"];
        EXPECT_EQ(server_words(message), expected) << message;
        // The name of the paging construct must not reach the user, who never typed it.
        EXPECT_EQ(message.find("korvanest_page"), std::string::npos) << message;
      }
    }
  }
}

TEST_F(Execute, TheLimitFollowsOptionsAndSettings) {
  struct Case {
    const char* setting_enabled;
    const char* setting_limit;
    json options;
    // Empty means that `autoLimitApplied` must be missing from the answer, which is different from
    // its being 0.
    std::optional<int> applied;
    std::size_t rows;
  };
  // Text that is no number and negative numbers fall back to 500, "+20" counts as 20, and 0
  // switches the limit off. The enabled setting is off for exactly "false"; "False" leaves it on.
  // A limit given in the options beats the setting of 20, and an offset of 1995 returns the
  // remaining 5 of 2000 rows with no limit reported.
  const std::vector<Case> cases = {
      {nullptr, "abc", nullptr, 500, 500},
      {nullptr, "-5", nullptr, 500, 500},
      {nullptr, "+20", nullptr, 20, 20},
      {nullptr, "0", nullptr, std::nullopt, 2000},
      {"false", "20", nullptr, std::nullopt, 2000},
      {"False", "20", nullptr, 20, 20},
      {nullptr, "20", {{"autoLimit", {{"mode", "disabled"}}}}, std::nullopt, 2000},
      {nullptr, "20", {{"autoLimit", {{"mode", "explicit"}, {"value", 7}}}}, 7, 7},
      {nullptr, "20", {{"limit", 9}}, 9, 9},
      {nullptr, "20", {{"offset", 1995}}, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    // Both settings are written in each round, with "true" standing in for a null, so nothing
    // carries over from the case before.
    q.set_setting("auto_limit.enabled", c.setting_enabled ? c.setting_enabled : "true");
    q.set_setting("auto_limit.limit", c.setting_limit);
    auto r = execute("pg", "SELECT * FROM big_rows ORDER BY id", c.options);
    SCOPED_TRACE(std::string(c.setting_limit) + " " + c.options.dump());
    EXPECT_EQ(r["rows"].size(), c.rows);
    if (c.applied) EXPECT_EQ(r["autoLimitApplied"], *c.applied);
    else EXPECT_FALSE(r.contains("autoLimitApplied"));
  }
}

TEST_F(Execute, AReadOnlyConnectionRefusesWritesOnBothSides) {
  auto refused = q.rejected("db_queries_execute",
                            {{"connectionId", "ro"}, {"query", "INSERT INTO guarded VALUES (2, 'x')"}});
  EXPECT_EQ(refused["code"], "QUERY_010");
  EXPECT_EQ(refused["message"], "Connection 'ro' is in read-only mode. Write queries are not allowed.");
  EXPECT_EQ(q.rejected("db_queries_execute", {{"connectionId", "ro"}, {"query", "DROP TABLE guarded"}})["message"],
            "Connection 'ro' is in read-only mode. DDL queries are not allowed.");
  // A query that also writes is refused for what it does, not as "a read".
  EXPECT_EQ(q.rejected("db_queries_execute", {{"connectionId", "ro"}, {"query", "SELECT * INTO copied FROM guarded"}})
                ["message"],
            "Connection 'ro' is in read-only mode. This query also changes data or takes locks (for example "
            "SELECT ... INTO, a locking hint or NEXT VALUE FOR), so it is not allowed.");
  // Reading still works on the same connection, so the refusals above come from the kind of
  // statement.
  EXPECT_EQ(execute("ro", "SELECT v FROM guarded")["rows"].dump(), R"([["kept"]])");

  // A write the classifier cannot see (a function called from a SELECT) is
  // refused by the server, which holds the session read-only.
  auto server = q.rejected("db_queries_execute", {{"connectionId", "ro"}, {"query", "SELECT sneaky_insert()"}});
  EXPECT_NE(server["message"].get<std::string>().find("read-only transaction"), std::string::npos) << server.dump();
  // Only id 1 is left: neither the refused insert of 2 nor the function's insert of 99 got
  // through.
  EXPECT_EQ(pg::psql(db->name(), "SELECT string_agg(id::text, ',') FROM guarded"), "1");
}

TEST_F(Execute, EveryStatementIsLoggedAndFailuresAreRecordedToo) {
  q.app.shell.clear_events();
  execute("pg", "SELECT 1", {{"saveToHistory", true}, {"tabId", "t1"}});
  auto failed = q.rejected("db_queries_execute",
                           {{"connectionId", "pg"}, {"query", "SELECT * FROM no_such_table"},
                            {"options", {{"saveToHistory", true}}}});
  EXPECT_EQ(failed["code"], "QUERY_001");
  // The server answered, so the error reaches the user as it was.
  EXPECT_FALSE(failed.contains("context")) << failed.dump();
  // Runs without `saveToHistory`, so it is logged but not recorded. That is why three log events
  // below go with two history updates and two history rows.
  execute("pg", "SELECT 2");
  // The log events may arrive after the answers, so the test polls until all three are there
  // before reading them by position.
  ASSERT_TRUE(eventually([&] { return q.app.shell.events_named("execution-log").size() >= 3; }));
  auto logs = q.app.shell.events_named("execution-log");
  EXPECT_EQ(logs[0].payload["tabId"], "t1");
  EXPECT_EQ(logs[0].payload["rowCount"], 1);
  EXPECT_EQ(logs[0].payload["statementType"], "QUERY");
  EXPECT_TRUE(logs[1].payload["isError"].get<bool>());
  EXPECT_NE(logs[1].payload["errorMessage"].get<std::string>().find("[QUERY_001]"), std::string::npos);
  // A failed statement has no row count, and null keeps that apart from a result of 0 rows.
  EXPECT_TRUE(logs[1].payload["rowCount"].is_null());
  EXPECT_EQ(q.app.shell.events_named("history-updated").size(), 2u);
  EXPECT_EQ(q.history_rows("pg"), 2);
}

// A password typed in a statement reaches the server but is never stored:
// not in history_list, not found by history_search, not in a saved query,
// not anywhere in the store's files.
TEST_F(Execute, PasswordsTypedInStatementsAreNotStored) {
  // Roles belong to the whole server and not to the temporary database, so the process id keeps
  // parallel runs apart. The spaces force a quoted name, which the masking has to leave intact.
  const std::string role = "hist pw role " + std::to_string(::getpid());
  const std::string secret = "Typed-Secret-4711";
  const std::string quoted = "\"" + role + "\"";
  pg::psql(db->name(), "DROP ROLE IF EXISTS " + quoted);
  execute("pg", "CREATE ROLE " + quoted + " LOGIN PASSWORD '" + secret + "'", {{"saveToHistory", true}});
  // Each variant, such as "-2" here, begins with the same secret, so one search for the common
  // part finds a leak of any of them.
  execute("pg", "ALTER ROLE " + quoted + " WITH ENCRYPTED PASSWORD '" + secret + "-2' VALID UNTIL 'infinity'",
          {{"saveToHistory", true}});
  // The role does not exist, so the server refuses this one; a failed statement is recorded too
  // and must be masked as well.
  q.rejected("db_queries_execute", {{"connectionId", "pg"},
                                    {"query", "ALTER ROLE no_such_role_here PASSWORD '" + secret + "-3'"},
                                    {"options", {{"saveToHistory", true}}}});
  // The server has the password the user typed.
  EXPECT_EQ(pg::psql(db->name(), "SELECT rolpassword IS NOT NULL FROM pg_authid WHERE rolname = '" + role + "'"), "t");
  // Saved queries are stored by a different command than history, so they are checked separately.
  q.ok("queries_create", {{"data", {{"name", "make role"}, {"query", "CREATE USER x PASSWORD '" + secret + "-4'"}}}});

  const json listed = q.ok("history_list", {{"connectionId", "pg"}});
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_EQ(listed.dump().find(secret), std::string::npos) << listed.dump();
  // The newest entry comes first, so index 2 is the first statement that ran. Only the password is
  // replaced; the rest stays readable.
  EXPECT_EQ(listed[2]["query"], "CREATE ROLE " + quoted + " LOGIN PASSWORD '***'");
  EXPECT_EQ(listed[1]["query"], "ALTER ROLE " + quoted + " WITH ENCRYPTED PASSWORD '***' VALID UNTIL 'infinity'");
  // A match here would mean that the search still looks at the unmasked text. The search after it
  // finds the CREATE ROLE entry, which shows that the empty result is not just a search that finds
  // nothing.
  EXPECT_TRUE(q.ok("history_search", {{"connectionId", "pg"}, {"searchTerm", secret}}).empty());
  EXPECT_EQ(q.ok("history_search", {{"connectionId", "pg"}, {"searchTerm", "CREATE ROLE"}}).size(), 1u);
  EXPECT_EQ(q.ok("queries_get_tree", json::object()).dump().find(secret), std::string::npos);

  // The store's file and its journal, as they are on disk now.
  for (const auto& e : std::filesystem::recursive_directory_iterator(q.app.dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path();
  }
  // Dropping the temporary database would not remove the role, so it is dropped by hand.
  pg::psql(db->name(), "DROP ROLE " + quoted);
}

// Every form of secret the program can recognise stays out of the history:
// the connection's own password wherever it stands (Redis AUTH and HELLO,
// refused by the program, are still recorded), the Redis commands that
// carry a password, MariaDB's replication password and an unquoted
// IDENTIFIED BY word with the server's error that repeats it, and
// key=value passwords and URL passwords inside literals. Not in
// history_list, not found by history_search, nowhere in the store's files.
TEST_F(Execute, HistoryKeepsNoSecretOfAnyForm) {
  // `at` throws when a variable is missing, so an incomplete environment stops the test instead of
  // letting it search for an empty secret.
  const auto env = read_env_file();
  const std::string redis_pw = env.at("KORVANEST_TEST_REDIS_PASSWORD");
  const std::string maria_pw = env.at("KORVANEST_TEST_MARIADB_PASSWORD");
  const std::string pg_pw = pg::server().password;
  q.add_connection("rd", "redis://:" + redis_pw + "@" + env.at("KORVANEST_TEST_REDIS_HOST") + ":" +
                             env.at("KORVANEST_TEST_REDIS_PORT") + "/0", false, "redis");
  q.add_connection("my", "mysql://" + env.at("KORVANEST_TEST_MARIADB_USER") + ":" + maria_pw + "@" +
                             env.at("KORVANEST_TEST_MARIADB_HOST") + ":" + env.at("KORVANEST_TEST_MARIADB_PORT") + "/" +
                             env.at("KORVANEST_TEST_MARIADB_DB"), false, "mariadb");
  // 64 hex digits, the length of the SHA-256 hash that Redis takes after `#` in an ACL rule.
  const std::string hash(64, 'a');
  struct Case {
    const char* connection;
    std::string statement;
    // The parts of the statement that must not turn up anywhere; one statement can carry several,
    // as the ACL case does with three.
    std::vector<std::string> secrets;
  };
  // The order matters, since the checks below pick entries by position. Several statements end in
  // something the server does not accept, such as the CONFIG SET pairs with a parameter name left
  // without a value, so the test passwords are not really set there.
  const std::vector<Case> cases = {
      {"rd", "AUTH " + redis_pw, {redis_pw}},
      {"rd", "AUTH default " + redis_pw, {redis_pw}},
      {"rd", "HELLO 3 AUTH default " + redis_pw, {redis_pw}},
      {"rd", "ACL SETUSER hist_nobody on >Acl-Secret-1 <Acl-Secret-2 #" + hash + " no_such_rule",
       {"Acl-Secret-1", "Acl-Secret-2", hash}},
      {"rd", "CONFIG SET masterauth Cfg-Secret-1 no_such_parameter", {"Cfg-Secret-1"}},
      {"rd", "CONFIG SET requirepass Cfg-Secret-2 no_such_parameter", {"Cfg-Secret-2"}},
      {"rd", "MIGRATE 127.0.0.1 1 hist_no_such_key 0 10 AUTH Mig-Secret-1", {"Mig-Secret-1"}},
      {"rd", "MIGRATE 127.0.0.1 1 hist_no_such_key 0 10 AUTH2 someone Mig-Secret-2", {"Mig-Secret-2"}},
      {"my", "CHANGE MASTER TO MASTER_PASSWORD='Rep-Secret-1', MASTER_NO_SUCH_OPTION=1", {"Rep-Secret-1"}},
      {"my", "CREATE USER hist_nobody IDENTIFIED BY BareSecret4711", {"BareSecret4711"}},
      {"my", "SELECT '" + maria_pw + "' AS own", {maria_pw}},
      {"pg", "SELECT 'host=h password=Kv-Secret-1 dbname=x' AS conninfo", {"Kv-Secret-1"}},
      {"pg", "SELECT dblink_connect('dbname=x password=Kv-Secret-2')", {"Kv-Secret-2"}},
      {"pg", "SELECT 'postgresql://u:Url-Secret-1@h/db' AS url", {"Url-Secret-1"}},
      {"pg", "SELECT '" + pg_pw + "' AS own", {pg_pw}},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // The result is ignored because some of these succeed and others are refused; what counts is
    // the record each one leaves.
    q.call("db_queries_execute",
           {{"connectionId", c.connection}, {"query", c.statement}, {"options", {{"saveToHistory", true}}}});
    for (const auto& secret : c.secrets) all.push_back(secret);
  }
  for (const char* connection : {"rd", "my", "pg"}) {
    const json listed = q.ok("history_list", {{"connectionId", connection}});
    EXPECT_FALSE(listed.empty()) << connection;
    // Each history is searched for the secrets of all connections, not just its own.
    for (const auto& secret : all) {
      EXPECT_EQ(listed.dump().find(secret), std::string::npos) << secret << " in " << listed.dump();
      EXPECT_TRUE(q.ok("history_search", {{"connectionId", connection}, {"searchTerm", secret}}).empty()) << secret;
    }
  }
  const json redis_rows = q.ok("history_list", {{"connectionId", "rd"}});
  // One entry for each of the eight Redis statements. With the newest first, index 7 is the plain
  // AUTH, 5 is HELLO and 4 is the ACL rule.
  ASSERT_EQ(redis_rows.size(), 8u);
  EXPECT_EQ(redis_rows[7]["query"], "AUTH ***");
  EXPECT_NE(redis_rows[7]["error"].get<std::string>().find("cannot run in the query editor"), std::string::npos);
  EXPECT_EQ(redis_rows[5]["query"], "HELLO 3 AUTH default ***");
  // The signs `>`, `<` and `#` stay in front of the masks, so the entry still shows which kind of
  // rule was typed.
  EXPECT_EQ(redis_rows[4]["query"], "ACL SETUSER hist_nobody on >*** <*** #*** no_such_rule");
  const json maria_rows = q.ok("history_list", {{"connectionId", "my"}});
  ASSERT_EQ(maria_rows.size(), 3u);
  EXPECT_EQ(maria_rows[1]["query"], "CREATE USER hist_nobody IDENTIFIED BY ***");
  // The server's syntax error quotes the text around the mistake, which is the password itself
  // here, so the stored message needs the same masking as the statement.
  EXPECT_NE(maria_rows[1]["error"].get<std::string>().find("near '***'"), std::string::npos) << maria_rows[1].dump();

  for (const auto& e : std::filesystem::recursive_directory_iterator(q.app.dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& secret : all) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << e.path();
  }
}

TEST_F(Execute, AnotherSessionsOpenTransactionRefusesUserStatements) {
  auto pool = q.services()->pool_manager;
  auto handle = pg::run(pool->get_connection_provider("pg"));
  // A coroutine lambda reads its captures through the closure object, so the lambda is a named
  // local that outlives the run; a temporary one could be gone before the coroutine uses `handle`.
  auto begin = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->begin_transaction();
  };
  pg::run(begin());
  // The transaction was begun on the provider directly, so its owner is entered by hand here.
  pool->session_bindings().insert_or_assign("pg", "session-a");
  auto refused = q.rejected("db_queries_execute", {{"connectionId", "pg"},
                                                   {"query", "SELECT 1"},
                                                   {"options", {{"sessionId", "session-b"}, {"userAuthored", true}}}});
  EXPECT_EQ(refused["code"], "TX_001");
  EXPECT_EQ(refused["message"], "Transaction is already active");
  // Nothing else runs inside another session's transaction either: its
  // rollback would silently undo it.
  for (json options : {json{{"sessionId", "session-b"}, {"userAuthored", false}}, json::object()}) {
    auto other = q.rejected("db_queries_execute", {{"connectionId", "pg"}, {"query", "SELECT 1"}, {"options", options}});
    EXPECT_EQ(other["code"], "TX_001") << options.dump();
  }
  // The session that owns the transaction passes, so the refusals depend on who asks.
  execute("pg", "SELECT 1", {{"sessionId", "session-a"}, {"userAuthored", true}});
  auto rollback = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->rollback_transaction();
  };
  pg::run(rollback());
  // The test leaves the entry for `session-a` in place, so it is the end of the transaction that
  // lets `session-b` in.
  execute("pg", "SELECT 1", {{"sessionId", "session-b"}, {"userAuthored", true}});
}

TEST_F(Execute, ATableEstimateIsAnnouncedButNotRecorded) {
  q.app.shell.clear_events();
  auto service = q.services()->database_service;
  std::optional<std::string> tab = "t9";
  // The 2000 comes from the statistics gathered by ANALYZE in the suite's set-up.
  auto count = pg::run(service->estimate_table_row_count("pg", "big_rows", std::nullopt, tab));
  EXPECT_EQ(count, 2000);
  ASSERT_TRUE(eventually([&] { return !q.app.shell.events_named("execution-log").empty(); }));
  auto log = q.app.shell.events_named("execution-log")[0].payload;
  // The logged statement is written as an SQL comment, so running it again from the log would do
  // nothing.
  EXPECT_EQ(log["statement"], "-- ESTIMATED COUNT: big_rows");
  EXPECT_EQ(log["rowCount"], 2000);
  EXPECT_EQ(log["tabId"], "t9");
  EXPECT_EQ(q.history_rows("pg"), 0);
}

TEST_F(Execute, AnUnknownConnectionIsRefusedWithoutARecord) {
  q.app.shell.clear_events();
  auto r = q.rejected("db_queries_execute", {{"connectionId", "nope"}, {"query", "SELECT 1"}});
  EXPECT_EQ(r["code"], "CONN_002");
  // The refusal comes before the statement counts as executed, so unlike a failed query it leaves
  // no log event.
  EXPECT_TRUE(q.app.shell.events_named("execution-log").empty());
}

TEST_F(Execute, OptionsAreReadBeforeAnythingRuns) {
  auto r = q.rejected("db_queries_execute",
                      {{"connectionId", "pg"}, {"query", "SELECT 1"}, {"options", {{"autoLimit", nullptr}}}});
  // Arguments that cannot be read are answered with plain text instead of an object with a code.
  // The assertion stops here because reading another type as a string would throw.
  ASSERT_TRUE(r.is_string()) << r.dump();
  EXPECT_NE(r.get<std::string>().find("invalid args `options` for command `db_queries_execute`"), std::string::npos);
}

}  // namespace
}  // namespace korvanest::testing::queries
