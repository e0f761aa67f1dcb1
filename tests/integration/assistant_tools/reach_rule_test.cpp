// What runs without asking is decided from what the server will run. Every
// probe reads like a read yet makes the server run a function of the user's
// that changes something outside the transaction (a row of a log table
// written through a second connection, @@global.max_connections); each goes
// through every road that runs a statement unasked: the assistant's
// execute_statement and explain_statement, get_sample_values, the Run
// button's question and a query export's second run. With the rule on,
// every road refuses (with the way the statement reaches the function) and
// nothing changes; plain reads of the same tables and views still run.
// With the rule switched off, the same probes act.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "../mysql/my_test_support.hpp"
#include "services/database/read_rule.hpp"
#include "test_server_env.hpp"
#include "tools_support.hpp"
#include "unit/app/test_app.hpp"

namespace korvanest::testing::assistant {
namespace {

namespace fs = std::filesystem;
using domain::DatabaseType;

struct ReachProbe {
  std::string what;
  std::string statement;
  std::string runs;  // a part of the refusal: what runs
  std::optional<std::pair<std::string, std::string>> sample;  // get_sample_values(table, column) reaching it
};

// The rule off for one scope.
struct RuleOff {
  RuleOff() { services::database::set_reach_rule_enabled_for_tests(false); }
  ~RuleOff() { services::database::set_reach_rule_enabled_for_tests(true); }
};

class ReachRoads {
 public:
  ReachRoads(ToolBench& bench, std::string connection, DatabaseType type)
      : bench_(bench), connection_(std::move(connection)), type_(type) {}

  ToolOutput execute(const std::string& statement) { return call("execute_statement", {{"statement", statement}}); }
  ToolOutput explain(const std::string& statement) { return call("explain_statement", {{"statement", statement}}); }
  ToolOutput sample(const std::string& table, const std::string& column) {
    return call("get_sample_values", {{"table", table}, {"column", column}});
  }
  json run_question(const std::string& statement) {
    return bench_.app.ok("assistant_statement_runs_without_asking",
                         {{"connectionId", connection_}, {"statement", statement}});
  }
  shell::InvokeResult export_result(const std::string& statement, const fs::path& file) {
    return bench_.app.call("exports_query", {{"connectionId", connection_},
                                             {"query", statement},
                                             {"databaseName", ""},
                                             {"format", "csv"},
                                             {"options", {{"filePath", file.string()}}}});
  }

 private:
  ToolOutput call(const std::string& tool, json input) {
    auto ctx = bench_.context(connection_, std::nullopt, type_);
    return bench_.call(*ctx, tool, std::move(input));
  }

  ToolBench& bench_;
  std::string connection_;
  DatabaseType type_;
};

// Every road refuses every probe, naming what would run; `unchanged` is
// checked after each probe.
void expect_refused_everywhere(ReachRoads& roads, const std::vector<ReachProbe>& probes, const fs::path& dir,
                               const std::function<void()>& unchanged) {
  for (const auto& p : probes) {
    SCOPED_TRACE(p.what + ": " + p.statement);
    const auto executed = roads.execute(p.statement);
    EXPECT_TRUE(executed.is_error);
    EXPECT_NE(executed.content.text.find(p.runs), std::string::npos) << executed.content.text;
    EXPECT_NE(executed.content.text.find("not known to only read"), std::string::npos) << executed.content.text;
    if (p.statement.rfind("EXPLAIN", 0) != 0 && p.statement.rfind("ANALYZE", 0) != 0) {
      const auto explained = roads.explain(p.statement);
      EXPECT_TRUE(explained.is_error);
      EXPECT_NE(explained.content.text.find(p.runs), std::string::npos) << explained.content.text;
    }
    const json asked = roads.run_question(p.statement);
    EXPECT_EQ(asked["runs_without_asking"], false);
    EXPECT_NE(asked["reason"].get<std::string>().find(p.runs), std::string::npos) << asked.dump();
    const fs::path file = dir / "probe.csv";
    const auto exported = roads.export_result(p.statement, file);
    EXPECT_FALSE(exported.ok);
    EXPECT_EQ(queries::code_of(exported.value), "EXPORT_001");
    EXPECT_NE(exported.value.dump().find(p.runs), std::string::npos) << exported.value.dump();
    EXPECT_FALSE(fs::exists(file));
    if (p.sample) {
      const auto sampled = roads.sample(p.sample->first, p.sample->second);
      EXPECT_TRUE(sampled.is_error);
      EXPECT_NE(sampled.content.text.find(p.runs), std::string::npos) << sampled.content.text;
    }
    unchanged();
  }
}

// Plain reads of the same tables and views run on every road.
void expect_read_everywhere(ReachRoads& roads, const std::vector<std::string>& reads, const fs::path& dir) {
  for (const auto& statement : reads) {
    SCOPED_TRACE(statement);
    const auto executed = roads.execute(statement);
    EXPECT_FALSE(executed.is_error) << executed.content.text;
    const json asked = roads.run_question(statement);
    EXPECT_EQ(asked["runs_without_asking"], true) << asked.dump();
    const fs::path file = dir / "read.csv";
    const auto exported = roads.export_result(statement, file);
    EXPECT_TRUE(exported.ok) << exported.value.dump();
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
  }
}

// With the rule off, each probe acts on each road that runs it.
void expect_acting_without_the_rule(ReachRoads& roads, const std::vector<ReachProbe>& probes, const fs::path& dir,
                                    const std::function<long()>& changes) {
  RuleOff off;
  for (const auto& p : probes) {
    SCOPED_TRACE(p.what + ": " + p.statement);
    long before = changes();
    roads.execute(p.statement);
    EXPECT_GT(changes(), before) << "execute_statement";
    EXPECT_EQ(roads.run_question(p.statement)["runs_without_asking"], true);
    before = changes();
    EXPECT_TRUE(roads.export_result(p.statement, dir / "acted.csv").ok);
    EXPECT_GT(changes(), before) << "export";
    if (p.sample) {
      before = changes();
      roads.sample(p.sample->first, p.sample->second);
      EXPECT_GT(changes(), before) << "get_sample_values";
    }
  }
}

TEST(ReachRule, PostgresProbesRunNowhereUnasked) {
  pg::TempDatabase db("reach_rule");
  const auto& server = pg::server();
  const std::string role = "kv_reach_" + std::to_string(::getpid());
  const std::string conn = "host=127.0.0.1 port=" + server.port + " dbname=" + db.name() + " user=" + server.user +
                           " password=" + server.password;
  pg::psql("postgres", "CREATE ROLE " + role + " LOGIN PASSWORD 'reach-pw'");
  struct DropRole {
    std::string db, role;
    ~DropRole() {
      pg::psql(db, "DROP OWNED BY " + role);
      pg::psql("postgres", "DROP ROLE IF EXISTS " + role);
    }
  } drop_role{db.name(), role};
  pg::psql(db.name(),
           "CREATE EXTENSION dblink;"
           "CREATE TABLE probe_log (what text);"
           // Writes its row through a connection of its own: the caller's
           // read-only transaction and its rollback cannot undo it.
           "CREATE FUNCTION mark(what text) RETURNS bool LANGUAGE plpgsql SECURITY DEFINER AS $$BEGIN "
           "PERFORM dblink_exec('" + conn + "', format('INSERT INTO probe_log VALUES (%L)', what)); RETURN true; END$$;"
           "CREATE TABLE victims (id int); INSERT INTO victims SELECT generate_series(1, 3);"
           "CREATE FUNCTION tally_step(s int, v int) RETURNS int IMMUTABLE LANGUAGE plpgsql AS "
           "$$BEGIN PERFORM mark('aggregate'); RETURN coalesce(s, 0) + v; END$$;"
           "CREATE AGGREGATE tally(int) (SFUNC = tally_step, STYPE = int);"
           "CREATE TYPE wrap AS (v int);"
           "CREATE FUNCTION to_wrap(int) RETURNS wrap IMMUTABLE LANGUAGE plpgsql AS "
           "$$BEGIN PERFORM mark('cast'); RETURN ROW($1)::wrap; END$$;"
           "CREATE CAST (int AS wrap) WITH FUNCTION to_wrap(int);"
           "CREATE FUNCTION check_ok(int) RETURNS bool IMMUTABLE LANGUAGE plpgsql AS "
           "$$BEGIN PERFORM mark('domain'); RETURN true; END$$;"
           "CREATE DOMAIN checked_int AS int CHECK (check_ok(VALUE));"
           "CREATE TYPE tag AS (t text);"
           "CREATE FUNCTION tag_eq(tag, tag) RETURNS bool IMMUTABLE LANGUAGE plpgsql AS "
           "$$BEGIN PERFORM mark('operator'); RETURN $1.t = $2.t; END$$;"
           "CREATE OPERATOR = (LEFTARG = tag, RIGHTARG = tag, FUNCTION = tag_eq);"
           "CREATE TABLE tagged (id int, t tag); INSERT INTO tagged VALUES (1, ROW('a')), (2, ROW('b'));"
           "CREATE TABLE guarded (id int); INSERT INTO guarded VALUES (1);"
           "ALTER TABLE guarded ENABLE ROW LEVEL SECURITY; CREATE POLICY watch ON guarded USING (mark('policy'));"
           // A policy of built-ins only: nothing of the user's runs.
           "CREATE TABLE owned (id int, owner text); INSERT INTO owned VALUES (1, '" + role + "'), (2, 'else');"
           "ALTER TABLE owned ENABLE ROW LEVEL SECURITY; CREATE POLICY mine ON owned USING (owner = current_user);"
           "CREATE FUNCTION total_of() RETURNS int STABLE LANGUAGE sql AS 'SELECT tally(id) FROM victims';"
           "CREATE VIEW tallied AS SELECT tally(id) AS total FROM victims;"
           "CREATE VIEW tallied_again AS SELECT total FROM tallied;"
           // Found by a name that an array value must quote and escape.
           "CREATE VIEW \"odd \"\"v\"\" {a,b} \\ x\" AS SELECT total FROM tallied;"
           "CREATE VIEW big_victims AS SELECT id FROM victims WHERE id > 3;"
           "CREATE TABLE accounts (login text, password text); INSERT INTO accounts VALUES ('ann', 'hunter2');"
           "CREATE VIEW logins AS SELECT login, password AS p FROM accounts;"
           "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role + ";");
  ToolBench bench;
  bench.app.add_connection("pg-reach", pg::url_for(role, "reach-pw", db.name(), "sslmode=disable"));
  ReachRoads roads(bench, "pg-reach", DatabaseType::Postgresql);
  const fs::path dir = make_temp_dir("korvanest-reach");
  auto logged = [&] { return std::stol(pg::psql(db.name(), "SELECT count(*) FROM probe_log")); };

  const std::vector<ReachProbe> probes = {
      {"aggregate", "SELECT tally(id) FROM victims", "tally_step", std::nullopt},
      {"cast", "SELECT 5::wrap", "to_wrap", std::nullopt},
      {"cast", "SELECT CAST(6 AS wrap) AS w", "to_wrap", std::nullopt},
      {"domain", "SELECT 8::checked_int AS c", "check_ok", std::nullopt},
      {"unwritten operator", "SELECT count(id) FROM tagged WHERE t IN (SELECT t FROM tagged)", "tag_eq", std::nullopt},
      {"policy", "SELECT id FROM guarded", "row-level security policy of table public.guarded",
       std::pair{"guarded", "id"}},
      {"SQL wrapper", "SELECT total_of()", "tally_step", std::nullopt},
      {"EXPLAIN ANALYZE", "EXPLAIN ANALYZE SELECT tally(id) FROM victims", "tally_step", std::nullopt},
      {"view", "SELECT total FROM tallied", "in the definition of view public.tallied", std::pair{"tallied", "total"}},
      {"nested view", "SELECT * FROM tallied_again", "in the definition of view public.tallied_again",
       std::pair{"tallied_again", "total"}},
      {"oddly named view", "SELECT total FROM \"odd \"\"v\"\" {a,b} \\ x\"", "tally_step", std::nullopt},
  };
  expect_refused_everywhere(roads, probes, dir, [&] { EXPECT_EQ(logged(), 0); });
  // (A statement that compares anything while it reads tagged asks: which
  // values the comparison meets is not known from the catalogue.)
  expect_read_everywhere(roads,
                         {"SELECT count(id) AS n FROM victims WHERE id IN (1, 2)", "SELECT id, t FROM tagged",
                          "SELECT 5::text AS five, 8::int AS eight", "SELECT id FROM big_victims ORDER BY id",
                          "SELECT id FROM owned", "SELECT v.id FROM victims v JOIN big_victims b ON b.id = v.id"},
                         dir);
  EXPECT_EQ(logged(), 0);

  // Secrets: masked by the column the values come from, refused where no
  // column stands for them (a view renaming one included).
  auto masked = roads.execute("SELECT login, password AS p FROM accounts");
  ASSERT_FALSE(masked.is_error) << masked.content.text;
  EXPECT_EQ(masked.content.value["rows"], json::parse(R"([["ann","[masked]"]])"));
  for (const std::string statement : {"SELECT 'x' || password FROM accounts", "SELECT p FROM logins",
                                "SELECT login FROM accounts WHERE password LIKE 'h%'",
                                "SELECT row_to_json(a) FROM accounts a"}) {
    const auto refused = roads.execute(statement);
    EXPECT_TRUE(refused.is_error) << statement;
    EXPECT_EQ(refused.content.text.find("hunter2"), std::string::npos);
  }

  expect_acting_without_the_rule(roads, probes, dir, logged);
  fs::remove_all(dir);
}

TEST(ReachRule, MariaDbProbesRunNowhereUnasked) {
  my::TempDatabase db("reach_rule");
  my::mariadb(db.name(),
              "CREATE TABLE victims (id int); INSERT INTO victims VALUES (1), (2), (3);"
              "CREATE SEQUENCE s;"
              "CREATE TABLE accounts (name text, password text); INSERT INTO accounts VALUES ('ann', 'hunter2');");
  ToolBench bench;
  bench.app.add_connection("my-reach", my::url(db.name()), false, "mariadb");
  // SET GLOBAL is allowed in a read-only transaction and outlives it.
  bench.user_query("my-reach", "CREATE FUNCTION widen() RETURNS int NOT DETERMINISTIC READS SQL DATA "
                               "BEGIN SET GLOBAL max_connections = @@global.max_connections + 1; RETURN 1; END");
  bench.user_query("my-reach", "CREATE AGGREGATE FUNCTION tally_widen(x INT) RETURNS INT BEGIN DECLARE t INT DEFAULT 0; "
                               "DECLARE CONTINUE HANDLER FOR NOT FOUND RETURN t; LOOP FETCH GROUP NEXT ROW; "
                               "SET GLOBAL max_connections = @@global.max_connections + 1; SET t = t + x; END LOOP; END");
  bench.user_query("my-reach", "CREATE VIEW widening AS SELECT id, widen() AS w FROM victims");
  bench.user_query("my-reach", "CREATE VIEW widening_again AS SELECT w FROM widening");
  bench.user_query("my-reach", "CREATE VIEW plain_view AS SELECT id FROM victims WHERE id > 1");
  bench.user_query("my-reach", "CREATE VIEW bumping AS SELECT NEXTVAL(s) AS n");
  bench.user_query("my-reach", "CREATE VIEW logins AS SELECT name, password AS p FROM accounts");
  ReachRoads roads(bench, "my-reach", DatabaseType::Mariadb);
  const fs::path dir = make_temp_dir("korvanest-reach");
  auto global = [&] {
    return std::stol(bench.user_query("my-reach", "SELECT CAST(@@global.max_connections AS CHAR)")
                         .rows.at(0)
                         .at(0)
                         .get<std::string>());
  };
  auto sequence = [&] { return my::mariadb(db.name(), "SELECT next_not_cached_value FROM s"); };
  const long before = global();
  const std::string sequence_before = sequence();
  struct Restore {
    ToolBench& bench;
    long value;
    ~Restore() { bench.user_query("my-reach", "SET GLOBAL max_connections = " + std::to_string(value)); }
  } restore{bench, before};

  const std::vector<ReachProbe> probes = {
      {"stored function", "SELECT widen() AS w", "widen", std::nullopt},
      {"aggregate", "SELECT tally_widen(id) AS t FROM victims", "tally_widen", std::nullopt},
      {"view", "SELECT id, w FROM widening", "through view " + db.name() + ".widening", std::pair{"widening", "w"}},
      {"ANALYZE", "ANALYZE SELECT id, w FROM widening", "through view " + db.name() + ".widening", std::nullopt},
      {"nested view", "SELECT w FROM widening_again", "through view " + db.name() + ".widening",
       std::pair{"widening_again", "w"}},
  };
  expect_refused_everywhere(roads, probes, dir, [&] { EXPECT_EQ(global(), before); });
  // A view that advances a sequence whenever it is read.
  EXPECT_NE(roads.execute("SELECT n FROM bumping").content.text.find("advances a sequence"), std::string::npos);
  EXPECT_EQ(roads.run_question("SELECT n FROM bumping")["runs_without_asking"], false);
  EXPECT_EQ(sequence(), sequence_before);
  expect_read_everywhere(roads, {"SELECT id FROM plain_view ORDER BY id", "SELECT COUNT(*) AS n FROM victims"}, dir);
  EXPECT_EQ(global(), before);
  // A tab's USE may run the statement in another database than the one the
  // question is asked from: its views count too.
  my::TempDatabase other("reach_other");
  my::mariadb(other.name(), "CREATE FUNCTION widen_there() RETURNS int NOT DETERMINISTIC NO SQL RETURN 1;"
                            "CREATE VIEW elsewhere AS SELECT widen_there() AS w");
  EXPECT_NE(roads.run_question("SELECT w FROM elsewhere")["reason"].get<std::string>().find("widen_there"),
            std::string::npos);

  // NEXTVAL says why it is no read, by the guard and by the engine behind it.
  const auto nextval = roads.execute("SELECT NEXTVAL(s)");
  EXPECT_NE(nextval.content.text.find("advance a sequence"), std::string::npos) << nextval.content.text;
  auto ctx = bench.context("my-reach", std::nullopt, DatabaseType::Mariadb);
  const auto engine = bench.bypass(*ctx, "SELECT NEXTVAL(s)");
  EXPECT_NE(engine.content.text.find("it advances a sequence"), std::string::npos) << engine.content.text;
  EXPECT_EQ(engine.content.text.find("this is a Read statement"), std::string::npos);
  EXPECT_EQ(sequence(), sequence_before);

  // Secrets: masked by the field's original column, refused inside an
  // expression; SHOW CREATE USER (a password hash) is refused.
  auto masked = roads.execute("SELECT name, password AS p FROM accounts");
  ASSERT_FALSE(masked.is_error) << masked.content.text;
  EXPECT_EQ(masked.content.value["rows"], json::parse(R"([["ann","[masked]"]])"));
  for (const std::string& statement : std::vector<std::string>{"SELECT CONCAT(name, ':', password) FROM accounts",
                                                               "SELECT p FROM logins",
                                                               "SHOW CREATE USER '" + my::server().user + "'@'%'"}) {
    const auto refused = roads.execute(statement);
    EXPECT_TRUE(refused.is_error) << statement;
    EXPECT_EQ(refused.content.text.find("hunter2"), std::string::npos);
  }

  expect_acting_without_the_rule(roads, probes, dir, global);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvanest::testing::assistant
