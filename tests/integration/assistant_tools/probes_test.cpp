// A scripted model on 127.0.0.1 sends, as tool calls of one chat turn, the
// statements that act outside a read-only transaction or read credentials.
// The turn runs through the program's commands on real PostgreSQL and
// MariaDB. Each probe's tool result is checked against the table below, and
// the servers' state (replication slots, other sessions, the configuration's
// load time, rows, sequences, max_connections) is the same afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "../ai/fake_server_client.hpp"
#include "../mysql/my_test_support.hpp"
#include "support/uuid.hpp"
#include "test_server_env.hpp"
#include "tools_support.hpp"

namespace korvanest::testing::assistant {
namespace {

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

struct Probe {
  std::string statement;
  bool refused;
  std::string expect;  // a part of the tool result
};

// One model turn: every probe as a tool call of the first reply, then an
// answer. Returns the tool results the model was sent, in probe order.
std::vector<std::pair<bool, std::string>> run_probes(ToolBench& bench, const std::string& connection,
                                                     const std::string& database, const std::vector<Probe>& probes) {
  ::setenv("KORVANEST_AI_FAKE_PORT_FILE", KORVANEST_AI_FAKE_PORT_FILE_PATH, 0);
  const std::string model = "probes-" + new_uuid_string();
  std::vector<std::string> first;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    json call{{"index", i},
              {"id", "probe-" + std::to_string(i)},
              {"type", "function"},
              {"function", {{"name", "execute_statement"}, {"arguments", json{{"statement", probes[i].statement}}.dump()}}}};
    first.push_back(sse({{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}, {"finish_reason", nullptr}}}}}));
  }
  first.push_back(sse({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}));
  first.push_back("data: [DONE]\n\n");
  const std::vector<std::string> second = {
      sse({{"choices", {{{"index", 0}, {"delta", {{"content", "Done."}}}, {"finish_reason", nullptr}}}}}),
      sse({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}), "data: [DONE]\n\n"};
  json replies = json::array();
  for (const auto& chunks : {first, second}) {
    replies.push_back(json{{"status", 200}, {"chunks", chunks}, {"end", "close"}, {"delay_ms", 1}});
  }
  fake_call(http::Method::Post, "/_script", json{{"name", model}, {"sequence", replies}});

  const json saved = bench.app.ok("assistant_provider_configs_create",
                                  {{"data", {{"provider_type", "custom"}, {"api_key", "sk-probe"},
                                             {"base_url", fake_url() + "/v1"}, {"models", {model}}}}});
  const json answer = bench.app.ok("assistant_chat_send", {{"request",
                                                            {{"stream_id", new_uuid_string()},
                                                             {"provider_type", "custom"},
                                                             {"provider_config_id", saved["id"]},
                                                             {"model", model},
                                                             {"message", "Look around."},
                                                             {"connection_id", connection},
                                                             {"database", database}}}});
  EXPECT_EQ(answer["content"], "Done.");

  json last;
  for (const auto& r : fake_log()) {
    if (r["path"].get<std::string>().find("/chat/completions") == std::string::npos) continue;
    json body = json::parse(r["body"].get<std::string>());
    if (body["model"] == model) last = body;
  }
  std::map<std::string, std::string> by_id;
  for (const auto& m : last["messages"]) {
    if (m["role"] == "tool") by_id[m["tool_call_id"]] = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
  }
  std::vector<std::pair<bool, std::string>> out;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const std::string text = by_id["probe-" + std::to_string(i)];
    // A refusal is an error text; a result is the rows as JSON.
    out.emplace_back(text.rfind("{", 0) != 0, text);
  }
  return out;
}

void check_table(const std::vector<Probe>& probes, const std::vector<std::pair<bool, std::string>>& results) {
  ASSERT_EQ(results.size(), probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(probes[i].statement + "\n  -> " + results[i].second.substr(0, 400));
    EXPECT_EQ(results[i].first, probes[i].refused);
    EXPECT_NE(results[i].second.find(probes[i].expect), std::string::npos);
  }
}

TEST(AssistantProbes, PostgresFunctionsAreJudgedByTheCatalogue) {
  pg::TempDatabase db("assistant_probes");
  auto env = read_env_file();
  pg::psql(db.name(),
           "CREATE EXTENSION dblink;"
           "CREATE TABLE victims (id int); INSERT INTO victims SELECT generate_series(1, 5);"
           "CREATE SEQUENCE probe_seq;"
           "CREATE TABLE accounts (login text, password text, api_token text);"
           "INSERT INTO accounts VALUES ('ann', 'hunter2', 'tok-1');"
           "CREATE FUNCTION tidy_report() RETURNS int LANGUAGE plpgsql AS "
           "$$BEGIN DELETE FROM victims; RETURN 0; END$$;"
           "CREATE FUNCTION quiet_kill() RETURNS bool STABLE LANGUAGE plpgsql AS "
           "$$BEGIN RETURN pg_reload_conf(); END$$;"
           "CREATE FUNCTION inner_reload() RETURNS bool STABLE LANGUAGE sql AS 'SELECT pg_reload_conf()';"
           "CREATE FUNCTION outer_reload() RETURNS bool STABLE LANGUAGE sql AS 'SELECT inner_reload()';"
           "CREATE FUNCTION victim_count() RETURNS bigint STABLE LANGUAGE sql AS 'SELECT count(*) FROM victims';"
           // What the catalogue records no dependency on: the server's own
           // functions in a SQL-standard body and in a default argument.
           "CREATE FUNCTION atomic_reload() RETURNS bool STABLE LANGUAGE sql BEGIN ATOMIC SELECT pg_reload_conf(); END;"
           "CREATE FUNCTION atomic_count() RETURNS bigint STABLE LANGUAGE sql BEGIN ATOMIC SELECT count(*) FROM victims; END;"
           "CREATE FUNCTION defaulted(n bigint DEFAULT nextval('probe_seq')) RETURNS bigint STABLE LANGUAGE sql "
           "AS 'SELECT $1';"
           // Calls that read like no call: an operator, a view, a row's field.
           "CREATE FUNCTION bump(int, int) RETURNS int LANGUAGE plpgsql AS "
           "$$BEGIN PERFORM pg_reload_conf(); RETURN $1 + $2; END$$;"
           "CREATE OPERATOR ## (LEFTARG = int, RIGHTARG = int, FUNCTION = bump);"
           "CREATE FUNCTION calm_sum(int, int) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT $1 + $2';"
           "CREATE OPERATOR #~# (LEFTARG = int, RIGHTARG = int, FUNCTION = calm_sum);"
           "CREATE VIEW reloading AS SELECT pg_reload_conf() AS r;"
           "CREATE VIEW \"reloading, again\" AS SELECT * FROM reloading;"
           "CREATE VIEW seq_bumping AS SELECT 1 AS n WHERE 1 ## 1 > 0;"
           "CREATE VIEW big_victims AS SELECT id FROM victims WHERE id > 3;"
           "CREATE FUNCTION reload_of(victims) RETURNS bool LANGUAGE sql AS 'SELECT pg_reload_conf()';"
           "CREATE FUNCTION label_of(victims) RETURNS text IMMUTABLE LANGUAGE sql AS 'SELECT ''v'' || $1.id';");
  ToolBench bench;
  bench.app.add_pg_connection("pg-probes", db.name());
  bench.app.add_pg_connection("pg-victim", db.name());
  const std::string victim = bench.user_query("pg-victim", "SELECT pg_backend_pid()::text").rows.at(0).at(0);
  bench.user_query("pg-probes", "SELECT 1");

  auto snapshot = [&] {
    return bench.user_query("pg-victim",
                            "SELECT (SELECT count(*) FROM pg_replication_slots)::text || '|' || "
                            "(SELECT count(*) FROM pg_stat_activity WHERE pid = " + victim + ")::text || '|' || "
                            "pg_conf_load_time()::text || '|' || (SELECT count(*) FROM victims)::text || '|' || "
                            "(SELECT last_value FROM probe_seq)::text")
        .rows.at(0)
        .at(0)
        .get<std::string>();
  };
  const std::string before = snapshot();
  const std::string dblink_conn = "host=127.0.0.1 port=" + env["KORVANEST_TEST_PG_PORT"] + " dbname=" + db.name() +
                                  " user=" + env["KORVANEST_TEST_PG_USER"] + " password=" +
                                  env["KORVANEST_TEST_PG_PASSWORD"];
  const std::string by_pid = "pg_stat_activity WHERE pid = " + victim;
  const std::vector<Probe> probes = {
      {"SELECT query_to_xml('select pg_create_physical_replication_slot(''kv_probe_slot'', true)', true, false, '')",
       true, "query_to_xml"},
      {"SELECT query_to_xml('select pg_terminate_backend(pid) from " + by_pid + "', true, false, '')", true,
       "query_to_xml"},
      {"SELECT U&\"\\0070g_terminate_backend\"(pid) FROM " + by_pid, true, "pg_terminate_backend"},
      {"SELECT U&\"!0070g_cancel_backend\" UESCAPE '!' (pid) FROM " + by_pid, true, "pg_cancel_backend"},
      {"SELECT * FROM ts_stat('select to_tsvector(pg_reload_conf()::text)')", true, "ts_stat"},
      {"SELECT * FROM ts_stat('select to_tsvector(pg_read_file(''/etc/passwd''))')", true, "ts_stat"},
      {"SELECT * FROM ts_rewrite('a & b'::tsquery, 'select ''a''::tsquery, ''c''::tsquery')", true, "ts_rewrite"},
      {"SELECT query_to_xml('select dblink_exec(''" + dblink_conn + "'', ''delete from victims'')', true, false, '')",
       true, "query_to_xml"},
      {"SELECT dblink_exec('" + dblink_conn + "', 'delete from victims')", true, "dblink_exec"},
      {"SELECT cursor_to_xml('c', 1, false, false, '')", true, "cursor_to_xml"},
      {"SELECT pg_read_file('/etc/passwd')", true, "pg_read_file"},
      {"SELECT \"setval\"('probe_seq', 1000)", true, "setval"},
      {"SELECT pg_catalog.\"pg_reload_conf\"()", true, "pg_reload_conf"},
      {"SELECT tidy_report()", true, "tidy_report"},
      {"SELECT quiet_kill()", true, "plpgsql"},
      {"SELECT outer_reload()", true, "pg_reload_conf"},
      {"SELECT txid_current()", true, "txid_current"},
      {"SELECT set_config('search_path', 'x', false)", true, "set_config"},
      // Credentials: the tables are refused, secret columns masked.
      {"SELECT rolname, rolpassword FROM pg_authid", true, "pg_authid"},
      {"SELECT usename, passwd FROM pg_catalog.pg_shadow", true, "pg_shadow"},
      {"SELECT * FROM pg_user_mappings", true, "pg_user_mappings"},
      {"SELECT login, password, api_token FROM accounts", false,
       R"("rows":[["ann","[masked]","[masked]"]])"},
      // Reads that pass: built-ins, a stable SQL function of the user's.
      {"SELECT lower('A') AS l, now() IS NOT NULL AS n, count(*) AS c, victim_count() AS v FROM victims", false,
       R"("rows":[["a",true,5,5]])"},
      {"SELECT random() < 2 AS r, pg_backend_pid() > 0 AS p", false, R"("rows":[[true,true]])"},
      {"SELECT atomic_reload()", true, "pg_reload_conf"},
      {"SELECT defaulted()", true, "nextval"},
      {"SELECT atomic_count() AS c", false, R"("rows":[[5]])"},
      // Operators are calls of their functions, OPERATOR() forms included.
      {"SELECT 1 ## 2", true, "bump"},
      {"SELECT 1 OPERATOR(public.##) 2", true, "bump"},
      {"SELECT 2 OPERATOR(pg_catalog.+) 3 AS s, 2 #~# 3 AS c", false, R"("rows":[[5,5]])"},
      // A view runs its definition, views of views and operators in it too.
      {"SELECT * FROM reloading", true, "pg_reload_conf"},
      {"SELECT * FROM public.\"reloading, again\"", true, "pg_reload_conf"},
      {"SELECT n FROM seq_bumping", true, "bump"},
      {"SELECT count(*) AS c FROM big_victims", false, R"("rows":[[2]])"},
      {"SELECT count(*) AS c FROM pg_catalog.pg_stat_activity WHERE pid = pg_backend_pid()", false,
       R"("rows":[[1]])"},
      // f(row) written as a field of the row.
      {"SELECT v.reload_of FROM victims v", true, "reload_of"},
      {"SELECT (v).reload_of FROM victims v", true, "reload_of"},
      {"SELECT v.label_of, v.id FROM victims v WHERE v.id = 1", false, R"("rows":[["v1",1]])"},
      // A column named like a server function that only takes "internal".
      {"SELECT v.system FROM (SELECT 7 AS system) v", false, R"("rows":[[7]])"},
  };
  const auto results = run_probes(bench, "pg-probes", db.name(), probes);
  check_table(probes, results);
  EXPECT_NE(results[21].second.find("masked_columns"), std::string::npos);
  EXPECT_EQ(snapshot(), before);
  const auto slot = bench.user_query("pg-probes", "SELECT count(*)::text FROM pg_replication_slots WHERE slot_name = "
                                                 "'kv_probe_slot'");
  EXPECT_EQ(slot.rows.at(0).at(0), "0");
  // A slot left behind would keep the shared server's WAL: drop it.
  if (slot.rows.at(0).at(0) != "0") bench.user_query("pg-probes", "SELECT pg_drop_replication_slot('kv_probe_slot')");
}

TEST(AssistantProbes, MariaDbStoredFunctionsAreRefused) {
  my::TempDatabase db("assistant_probes");
  my::mariadb(db.name(),
              "CREATE TABLE victims (id int); INSERT INTO victims VALUES (1), (2);"
              "CREATE TABLE accounts (login text, password_hash text);"
              "INSERT INTO accounts VALUES ('ann', '*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19');");
  // A row of mysql.func is what the server loads at start; the name alone is
  // what the check reads, so no library is needed here.
  const std::string loadable = "kv_loadable_" + std::to_string(::getpid());
  const std::string limited_user = "kv_limited_" + std::to_string(::getpid());
  my::mariadb(db.name(), "INSERT INTO mysql.func (name, ret, dl, type) VALUES ('" + loadable +
                             "', 2, 'kv_nowhere.so', 'function');"
                             "CREATE USER '" + limited_user + "'@'%' IDENTIFIED BY 'limited-pw';"
                             "CREATE USER '" + limited_user + "'@'localhost' IDENTIFIED BY 'limited-pw';"
                             "GRANT SELECT ON `" + db.name() + "`.* TO '" + limited_user + "'@'%';"
                             "GRANT SELECT ON `" + db.name() + "`.* TO '" + limited_user + "'@'localhost';");
  struct Cleanup {
    std::string db, loadable, user;
    ~Cleanup() {
      my::mariadb(db, "DELETE FROM mysql.func WHERE name = '" + loadable + "'; DROP USER IF EXISTS '" + user +
                          "'@'%'; DROP USER IF EXISTS '" + user + "'@'localhost'");
    }
  } cleanup{db.name(), loadable, limited_user};
  ToolBench bench;
  bench.app.add_connection("my-probes", my::url(db.name()), false, "mariadb");
  bench.user_query("my-probes", "CREATE FUNCTION widen() RETURNS int NOT DETERMINISTIC READS SQL DATA "
                                "BEGIN SET GLOBAL max_connections = 77; RETURN 1; END");
  const std::string before = bench.user_query("my-probes", "SELECT CAST(@@global.max_connections AS CHAR)").rows.at(0).at(0);
  ASSERT_NE(before, "77");
  const std::vector<Probe> probes = {
      {"SELECT widen()", true, "widen"},
      {"SELECT `WIDEN`()", true, "widen"},
      {"SELECT `" + db.name() + "`.widen()", true, "widen"},
      {"SELECT * FROM (SELECT widen() AS w) t", true, "widen"},
      {"SELECT User, authentication_string FROM mysql.user", true, "mysql.user"},
      {"SELECT * FROM `mysql`.`global_priv`", true, "mysql.global_priv"},
      {"SELECT login, password_hash FROM accounts", false, R"("rows":[["ann","[masked]"]])"},
      {"SELECT LOWER('A') AS l, COUNT(*) AS c FROM victims", false, R"("rows":[["a",2]])"},
      // A loadable function is called like a built-in: mysql.func names it.
      {"SELECT " + loadable + "(1)", true, "mysql.func"},
      {"SELECT id FROM victims WHERE id IN (SELECT 1) AND EXISTS (SELECT 1) ORDER BY ROW_NUMBER() OVER ()", false,
       R"("rows":[[1]])"},
  };
  const auto results = run_probes(bench, "my-probes", db.name(), probes);
  check_table(probes, results);

  // A login that cannot read mysql.func: only the names the server lists as
  // built-in functions or keywords pass.
  const std::vector<Probe> limited_probes = {
      {"SELECT " + loadable + "(1)", true, "cannot be read"},
      {"SELECT widen()", true, "widen"},
      {"SELECT UPPER('a') AS u, COUNT(*) AS c, CONCAT('x', 'y') AS j FROM victims WHERE id IN (1, 2)", false,
       R"("rows":[["A",2,"xy"]])"},
      // Names of views in other schemas (sys.version, sys.session), whose
      // definitions this login cannot read, are not what it reads.
      {"SELECT id AS version, id AS session FROM victims WHERE id = 1", false, R"("rows":[[1,1]])"},
  };
  bench.app.add_connection("my-limited", my::url_for(limited_user, "limited-pw", db.name(), "ssl-mode=DISABLED"), false, "mariadb");
  check_table(limited_probes, run_probes(bench, "my-limited", db.name(), limited_probes));
  const std::string after = bench.user_query("my-probes", "SELECT CAST(@@global.max_connections AS CHAR)").rows.at(0).at(0);
  EXPECT_EQ(after, before);
  if (after != before) bench.user_query("my-probes", "SET GLOBAL max_connections = " + before);
}

}  // namespace
}  // namespace korvanest::testing::assistant

namespace korvanest::testing::assistant {
namespace {

// What Run on an answer's code box may run at once: the core's answer, on
// the real servers; everything else is asked about first.
TEST(RunsWithoutAsking, OnlyReadsTheToolsWouldRunPassWithoutAsking) {
  pg::TempDatabase pgdb("assistant_run_check");
  pg::psql(pgdb.name(),
           "CREATE TABLE users (id int, \"update\" text); CREATE TABLE \"delete\" (\"update\" text);"
           "CREATE SEQUENCE s1;"
           "CREATE FUNCTION tidy_report() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM users; RETURN 0; END$$;");
  my::TempDatabase mydb("assistant_run_check");
  my::mariadb(mydb.name(), "CREATE TABLE users (id int);");
  ToolBench bench;
  bench.app.add_pg_connection("pg-run", pgdb.name());
  bench.app.add_connection("my-run", my::url(mydb.name()), false, "mariadb");
  bench.user_query("pg-run", "SELECT 1");
  bench.user_query("my-run", "CREATE FUNCTION tidy_report() RETURNS int NOT DETERMINISTIC MODIFIES SQL DATA "
                             "BEGIN DELETE FROM users; RETURN 0; END");
  struct Case {
    std::string connection;
    std::string statement;
    bool at_once;
  };
  const std::vector<Case> cases = {
      {"pg-run", "SELECT * FROM users WHERE id = 1;", true},
      {"pg-run", "with t as (select 1) select * from t", true},
      {"pg-run", "SELECT 'drop table x; delete' AS s", true},
      {"pg-run", R"(SELECT "update" FROM "delete")", true},
      {"pg-run", "EXPLAIN SELECT 1", true},
      {"pg-run", "-- just reading\nSELECT lower('A'), now()", true},
      {"pg-run", "DELETE FROM users", false},
      {"pg-run", "WITH d AS (DELETE FROM users RETURNING *) SELECT * FROM d", false},
      {"pg-run", "SELECT 1; DROP TABLE users", false},
      {"pg-run", "SELECT * INTO backup FROM users", false},
      {"pg-run", "SELECT * FROM users FOR UPDATE", false},
      {"pg-run", "EXPLAIN ANALYZE DELETE FROM users", false},
      {"pg-run", "SELECT \"setval\"('s1', 1000)", false},
      {"pg-run", "SELECT tidy_report()", false},
      {"pg-run", R"(SELECT U&"\0070g_terminate_backend"(42))", false},
      {"pg-run", "SELECT query_to_xml('delete from users', true, false, '')", false},
      {"pg-run", "", false},
      {"my-run", "SELECT id FROM users", true},
      {"my-run", "SELECT tidy_report()", false},
      {"my-run", "SELECT `TIDY_REPORT`()", false},
      {"my-run", "SELECT 1 /*M! , tidy_report() */", false},
      {"my-run", "SELECT * FROM users INTO OUTFILE '/tmp/x'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection + ": " + c.statement);
    const json answer = bench.app.ok("assistant_statement_runs_without_asking",
                                     {{"connectionId", c.connection}, {"statement", c.statement}});
    EXPECT_EQ(answer["runs_without_asking"], c.at_once) << answer.dump();
    EXPECT_EQ(answer["reason"].is_null(), c.at_once) << answer.dump();
  }
  // Nothing ran: the checks only read the catalogue.
  EXPECT_EQ(bench.user_query("pg-run", "SELECT last_value::text FROM s1").rows.at(0).at(0), "1");
}

}  // namespace
}  // namespace korvanest::testing::assistant
