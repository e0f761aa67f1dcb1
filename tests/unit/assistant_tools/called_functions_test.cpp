// How the assistant reads the functions and tables a statement names: as the
// server resolves them, whatever the quoting or escapes.
#include <gtest/gtest.h>

#include "services/assistant/validators/called_functions.hpp"

#include <set>

#include "sql/statement_reach.hpp"

namespace korvanest::services::assistant::validators {
namespace {

using domain::ports::ParserDialect;

std::string names_of(std::string_view sql, ParserDialect dialect = ParserDialect::Postgresql) {
  std::string out;
  for (const auto& n : called_names(sql, dialect)) out += (out.empty() ? "" : " ") + (n.schema.empty() ? "" : n.schema + ".") + n.name;
  return out;
}

TEST(CalledFunctions, NamesAsTheServerResolvesThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT PG_Terminate_Backend(pid) FROM pg_stat_activity", "pg_terminate_backend"},
      {R"(SELECT U&"\0070g_terminate_backend"(pid) FROM t)", "pg_terminate_backend"},
      {R"(SELECT u&"\+000070g_reload_conf"())", "pg_reload_conf"},
      {R"(SELECT U&"!0070g_sleep" UESCAPE '!' (1))", "pg_sleep"},
      {R"(SELECT U&"a\\b"(1))", R"(a\b)"},
      {R"(SELECT "Mixed""Case"(1), pg_catalog."now"())", "Mixed\"Case pg_catalog.now"},
      {"SELECT setval /* a comment */ ('s', 1)", "setval"},
      {"SELECT 'query_to_xml(x)' AS text_only, $$dblink(1)$$", ""},
      {"SELECT count(*) FROM t WHERE id IN (1, 2)", "count in"},
      {"SELECT f(1), f(2)", "f"},
      // A malformed escape matches no function (the server refuses it too).
      {R"(SELECT U&"\00zz"(1))", R"("\00zz")"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(names_of(sql), expected) << sql;
  // MySQL: backquoted and qualified names, compared without case.
  EXPECT_EQ(names_of("SELECT `Shop`.`Tidy_Report`(), NOW()", ParserDialect::Mysql), "shop.tidy_report now");
  EXPECT_EQ(names_of("SELECT \"f(1)\"", ParserDialect::Mysql), "");  // a string there
}

TEST(CalledFunctions, CatalogueVerdicts) {
  struct Case {
    PgFunctionEntry entry;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"lower", "pg_catalog", 'i', true, "internal", ""}, false},
      {{"now", "pg_catalog", 's', true, "internal", ""}, false},
      {{"pg_terminate_backend", "pg_catalog", 'v', true, "internal", ""}, true},
      {{"random", "pg_catalog", 'v', true, "internal", ""}, false},
      {{"pg_stat_get_numscans", "pg_catalog", 'v', true, "internal", ""}, false},
      // The same name from an extension or the user is not the built-in reader.
      {{"random", "public", 'v', false, "sql", "select 4"}, true},
      // Stable, yet running a query given as text, or acting.
      {{"query_to_xml", "pg_catalog", 's', true, "internal", ""}, true},
      {{"cursor_to_xmlschema", "pg_catalog", 's', true, "internal", ""}, true},
      {{"ts_stat", "pg_catalog", 'v', true, "internal", ""}, true},
      {{"ts_rewrite", "pg_catalog", 'i', true, "internal", ""}, true},
      {{"dblink_exec", "public", 'v', false, "c", ""}, true},
      {{"pg_read_file", "pg_catalog", 'v', true, "internal", ""}, true},
      {{"txid_current", "pg_catalog", 's', true, "internal", ""}, true},
      {{"pg_current_xact_id", "pg_catalog", 's', true, "internal", ""}, true},
      {{"pg_stat_clear_snapshot", "pg_catalog", 'v', true, "internal", ""}, true},
      // The user's functions: SQL bodies are followed; other languages refused.
      {{"total", "public", 's', false, "sql", "select sum(x) from t"}, false},
      {{"tidy", "public", 's', false, "plpgsql", "begin delete from t; end"}, true},
      {{"atomic", "public", 's', false, "sql", ""}, true},
      // A SQL-standard body is judged by what the catalogue records of it.
      {{"atomic", "public", 's', false, "sql", "", 'f', true}, false},
      // Code of an extension or of the user in C runs unseen, however marked.
      {{"citext_eq", "public", 'i', false, "c", "citext_eq"}, true},
      {{"alias", "public", 'i', false, "internal", "pg_reload_conf"}, true},
      // The user's aggregate stands for its support functions, judged apart.
      {{"tally", "public", 'i', false, "internal", "aggregate_dummy", 'a'}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_function_refusal(c.entry).has_value(), c.refused) << c.entry.name;
  for (auto name : acting_stable_functions()) {
    EXPECT_TRUE(pg_function_refusal({std::string(name), "pg_catalog", 's', true, "internal", ""})) << name;
  }
}

TEST(CalledFunctions, ReachQuestionsKeepTheNamesLiteral) {
  sql_names::ReachSeeds seeds;
  seeds.functions = {"a'b", "c\\d"};
  seeds.words = {"x'y"};
  const std::string pg = sql_names::pg_reach_sql(seeds);
  EXPECT_NE(pg.find(R"(ARRAY[E'a''b', E'c\\d']::text[])"), std::string::npos) << pg;
  EXPECT_NE(pg.find(R"(ARRAY[E'x''y']::text[])"), std::string::npos);
  const std::string my = sql_names::my_reach_sql(seeds);
  EXPECT_NE(my.find(R"(IN ('a''b', 'c\\d'))"), std::string::npos) << my;
  EXPECT_NE(my.find(R"(IN ('x''y'))"), std::string::npos) << my;
  // Bound instead: one text, whatever the names, and each name an element
  // of its array value exactly.
  seeds.fields = {"", "NULL", "{a,b}", "q\"t"};
  const auto bound = sql_names::pg_reach_question(seeds);
  EXPECT_EQ(bound.sql, sql_names::pg_reach_question({}).sql);
  EXPECT_EQ(bound.params, (std::vector<std::string>{R"({"a'b","c\\d"})", R"({"","NULL","{a,b}","q\"t"})", "{}",
                                                    R"({"x'y"})"}));
  EXPECT_EQ(bound.literal, sql_names::pg_reach_sql(seeds));
}

// The operators a statement uses: those written, and the comparisons the
// constructs use unwritten, so that the user's operators on the types
// involved are judged.
TEST(CalledFunctions, SeedsHoldTheOperatorsConstructsUse) {
  auto ops = [](std::string_view sql) {
    std::string out;
    for (const auto& o : sql_names::reach_seeds(sql, ParserDialect::Postgresql).operators) out += (out.empty() ? "" : " ") + o;
    return out;
  };
  const std::string comparisons = "= <> < > <= >=";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT t FROM tagged", ""},
      {"SELECT count(id) FROM tagged WHERE t IN (SELECT t FROM tagged)", comparisons},
      {"SELECT 1 FROM t WHERE a BETWEEN 1 AND 2", comparisons},
      {"SELECT DISTINCT t FROM tagged", comparisons},
      {"SELECT a FROM x UNION SELECT a FROM y", comparisons},
      {"SELECT a FROM x JOIN y USING (a)", comparisons},
      {"SELECT CASE t WHEN 1 THEN 2 END FROM x", comparisons},
      {"SELECT a FROM x ORDER BY a", comparisons},
      {"SELECT a ## b FROM x", "##"},
      {"SELECT 1 WHERE a != b", comparisons},
      {"SELECT 1 WHERE a ~~ b", "~~"},
      {"SELECT 1 WHERE a LIKE b", "~~ !~~ ~~* !~~* ~ !~"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(ops(sql), expected) << sql;
}

// What the catalogue's answer says, judged: how the statement reaches what
// is refused is told, and what the answer does not describe refuses.
TEST(CalledFunctions, ReachJudgementTellsTheWay) {
  using sql_names::PgReach;
  using sql_names::PgReachObject;
  auto object = [](char kind, unsigned long oid, std::string name, std::string flags, std::string language = {},
                   std::string body = {}) {
    PgReachObject o;
    o.kind = kind;
    o.oid = oid;
    o.name = std::move(name);
    o.schema = "public";
    o.flags = std::move(flags);
    o.language = std::move(language);
    o.body = std::move(body);
    return o;
  };
  PgReach reach;
  for (auto o : {object('r', 20001, "tallied_again", "v-", "", " SELECT tallied.total FROM tallied;"),
                 object('r', 20002, "tallied", "v-", "", " SELECT tally(victims.id) AS total FROM victims;"),
                 object('p', 20003, "tally", "ia-", "internal", "aggregate_dummy"),
                 object('p', 20004, "tally_step", "if-", "plpgsql", "begin ... end")}) {
    reach.objects[{o.kind, o.oid}] = o;
  }
  reach.edges = {{{'r', 20001}, {}, "named"},
                 {{'r', 20002}, {'r', 20001}, "view"},
                 {{'p', 20003}, {'r', 20002}, "view"},
                 {{'p', 20004}, {'p', 20003}, "aggregate"}};
  auto judged = sql_names::judge_pg_reach(reach, false);
  ASSERT_TRUE(judged.refusal);
  EXPECT_EQ(*judged.refusal,
            "function 'public.tally_step' is written in plpgsql, whose body can do anything (plain SQL functions alone "
            "are followed into their bodies); the statement reaches it as a support function of aggregate "
            "public.tally, in the definition of view public.tallied, in the definition of view public.tallied_again");

  // The same views over a SQL aggregate step: nothing refuses, the views'
  // definitions and the step's body come back to be read.
  reach.objects[{'p', 20004}] = object('p', 20004, "tally_step", "if-", "sql", "SELECT $1 + $2");
  judged = sql_names::judge_pg_reach(reach, false);
  EXPECT_FALSE(judged.refusal);
  EXPECT_EQ(judged.bodies, std::vector<std::string>{"SELECT $1 + $2"});
  EXPECT_EQ(judged.views.size(), 2u);

  // A built-in the view calls: judged by the catalogue's word on it.
  reach.objects[{'p', 2622}] = object('p', 2622, "pg_reload_conf", "vf-", "internal");
  reach.objects[{'p', 2622}].schema = "pg_catalog";
  reach.edges.push_back({{'p', 2622}, {'r', 20002}, "calls"});
  judged = sql_names::judge_pg_reach(reach, false);
  ASSERT_TRUE(judged.refusal);
  EXPECT_NE(judged.refusal->find("pg_catalog.pg_reload_conf' is volatile"), std::string::npos) << *judged.refusal;
  EXPECT_NE(judged.refusal->find("called in view public.tallied"), std::string::npos) << *judged.refusal;

  // A foreign table, and an object the answer does not describe.
  PgReach foreign;
  foreign.objects[{'r', 20010}] = object('r', 20010, "remote", "f-");
  foreign.edges = {{{'r', 20010}, {}, "named"}};
  EXPECT_NE(sql_names::judge_pg_reach(foreign, false).refusal.value_or("").find("foreign-data wrapper"),
            std::string::npos);
  foreign.objects.clear();
  EXPECT_NE(sql_names::judge_pg_reach(foreign, false).refusal.value_or("").find("could not be read"),
            std::string::npos);
}

TEST(CalledFunctions, CredentialTablesAreRefused) {
  struct Case {
    std::string sql;
    ParserDialect dialect;
    std::optional<std::string> database;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"SELECT rolname, rolpassword FROM pg_authid", ParserDialect::Postgresql, "app", true},
      {R"(SELECT * FROM pg_catalog."pg_shadow")", ParserDialect::Postgresql, "app", true},
      {R"(SELECT * FROM U&"pg\005fuser\005fmappings")", ParserDialect::Postgresql, "app", true},
      {"SELECT * FROM information_schema.user_mapping_options", ParserDialect::Postgresql, "app", true},
      {"SELECT rolname FROM pg_roles", ParserDialect::Postgresql, "app", false},
      {"SELECT User, authentication_string FROM mysql.user", ParserDialect::Mysql, "app", true},
      {"SELECT * FROM `MySQL`.`Global_Priv`", ParserDialect::Mysql, "app", true},
      {"SELECT * FROM user", ParserDialect::Mysql, "mysql", true},
      // An application's own table named user is not the account table.
      {"SELECT * FROM user", ParserDialect::Mysql, "shop", false},
      {"SELECT * FROM shop.user", ParserDialect::Mysql, "mysql", false},
      {"SELECT name, password_hash FROM sys.sql_logins", ParserDialect::Mssql, "master", true},
      {"SELECT * FROM [master].[sys].[SQL_LOGINS]", ParserDialect::Mssql, "master", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credential_table_refusal(c.sql, c.dialect, c.database).has_value(), c.refused) << c.sql;
  }
  EXPECT_TRUE(credential_table_name_refusal("mysql.user", ParserDialect::Mysql, "app"));
  EXPECT_TRUE(credential_table_name_refusal("pg_catalog.pg_authid", ParserDialect::Postgresql, "app"));
  EXPECT_FALSE(credential_table_name_refusal("users", ParserDialect::Postgresql, "app"));
}

TEST(CalledFunctions, SecretColumnsAreMasked) {
  for (std::string_view name : {"password", "rolpassword", "Password_Hash", "authentication_string", "api_key",
                                "client_secret", "user_pwd", "token", "refresh_token", "db_credentials"}) {
    EXPECT_TRUE(is_secret_column_name(name)) << name;
  }
  for (std::string_view name : {"email", "passenger", "tokenizer", "user_id", "compass"}) {
    EXPECT_FALSE(is_secret_column_name(name)) << name;
  }
  std::vector<std::vector<json>> rows = {{"ann", "SCRAM-SHA-256$4096:abc"}, {"bob", nullptr}};
  const auto masked = mask_secret_columns({"rolname", "rolpassword"}, {}, rows);
  EXPECT_EQ(masked, std::vector<std::string>{"rolpassword"});
  EXPECT_EQ(json(rows).dump(), R"([["ann","[masked]"],["bob",null]])");

  // By the source column the server names: `password AS p` is masked, a
  // source it named but could not be looked up too, a computed value (no
  // source) and another column are not.
  rows = {{"ann", "hunter2", "h2", "x", "y"}};
  EXPECT_EQ(mask_secret_columns({"login", "p", "q", "r", "s"},
                                {std::string("login"), std::string("password"), std::string(), std::nullopt,
                                 std::string("email")},
                                rows),
            (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(json(rows).dump(), R"([["ann","[masked]","[masked]","x","y"]])");
}

// Where a secret column may stand in what the tools run: as a select-list
// item (its result column is masked by name or by source), not where its
// value is computed on, compared or carried under another name.
TEST(CalledFunctions, SecretColumnsOutsideASelectItemAreRefused) {
  using sql_names::SecretText;
  struct Case {
    std::string sql;
    ParserDialect dialect;
    SecretText kind;
    bool refused;
  };
  const auto pg = ParserDialect::Postgresql;
  const auto my = ParserDialect::Mysql;
  const auto statement = SecretText::Statement;
  const std::vector<Case> cases = {
      {"SELECT login, password FROM accounts", pg, statement, false},
      {"SELECT a.login, a.password AS p, api_token tok FROM public.accounts a WHERE a.login = 'ann'", pg, statement, false},
      {"SELECT p FROM (SELECT password AS p FROM accounts) s", pg, statement, false},
      {"WITH c AS (SELECT password FROM accounts) SELECT * FROM c", pg, statement, false},
      {"SELECT id, get_token(id) FROM api_keys", pg, statement, false},
      {"SELECT 'x' || password FROM accounts", pg, statement, true},
      {"SELECT CONCAT(name, ':', password) FROM accounts", my, statement, true},
      {"SELECT login FROM accounts WHERE password LIKE 'a%'", pg, statement, true},
      {"SELECT login FROM accounts ORDER BY password", pg, statement, true},
      {"SELECT (SELECT password FROM accounts LIMIT 1) AS p", pg, statement, true},
      {"SELECT login FROM accounts UNION SELECT password FROM accounts", pg, statement, true},
      {"SELECT upper(U&\"pass\\0077ord\") FROM accounts", pg, statement, true},
      {"SELECT md5(`PassWord`) FROM accounts", my, statement, true},
      // MySQL names a derived table's column as its own source.
      {"SELECT p FROM (SELECT password AS p FROM accounts) s", my, statement, true},
      {"WITH c AS (SELECT password AS p FROM accounts) SELECT p FROM c", my, statement, true},
      {"SELECT s.password FROM (SELECT password FROM accounts) s", my, statement, false},
      // A view's column keeps its name as the source of what reads it.
      {" SELECT accounts.login, accounts.password FROM accounts;", pg, SecretText::ViewDefinition, false},
      {" SELECT accounts.login, accounts.password AS p FROM accounts;", pg, SecretText::ViewDefinition, true},
      {"select `d`.`accounts`.`password` AS `password` from `d`.`accounts`", my, SecretText::ViewDefinition, false},
      // A function's result has no source column at all.
      {"SELECT password FROM accounts LIMIT 1", pg, SecretText::FunctionBody, true},
      {"SELECT count(*) FROM accounts", pg, SecretText::FunctionBody, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql_names::secret_column_refusal(c.sql, c.dialect, c.kind).has_value(), c.refused) << c.sql;
  }
  // Whole rows of a table that holds one (PostgreSQL row values).
  const std::set<std::string> secret_tables{"accounts"};
  for (std::string_view sql : {"SELECT row_to_json(u) FROM accounts u", "SELECT u FROM accounts AS u",
                               "SELECT to_jsonb(accounts.*) FROM accounts", "SELECT (a).* FROM accounts a"}) {
    EXPECT_TRUE(sql_names::secret_column_refusal(sql, pg, statement, secret_tables)) << sql;
  }
  EXPECT_FALSE(sql_names::secret_column_refusal("SELECT row_to_json(v) FROM victims v", pg, statement, secret_tables));
  EXPECT_FALSE(sql_names::secret_column_refusal("SELECT a.* FROM accounts a", pg, statement, secret_tables));
}

}  // namespace
}  // namespace korvanest::services::assistant::validators
