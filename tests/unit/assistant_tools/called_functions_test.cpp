// How the assistant reads the functions and tables a statement names: as the
// server resolves them, whatever the quoting or escapes.
#include <gtest/gtest.h>

#include "services/assistant/validators/called_functions.hpp"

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
  };
  for (const auto& c : cases) EXPECT_EQ(pg_function_refusal(c.entry).has_value(), c.refused) << c.entry.name;
  for (auto name : acting_stable_functions()) {
    EXPECT_TRUE(pg_function_refusal({std::string(name), "pg_catalog", 's', true, "internal", ""})) << name;
  }
}

TEST(CalledFunctions, LookupTextsKeepTheNamesLiteral) {
  const std::string pg = pg_function_lookup_sql({"a'b", "c\\d"});
  EXPECT_NE(pg.find(R"(IN (E'a''b', E'c\\d'))"), std::string::npos) << pg;
  const std::string my = my_function_lookup_sql({"a'b", "c\\d"});
  EXPECT_NE(my.find(R"(IN ('a''b', 'c\\d'))"), std::string::npos) << my;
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
  const auto masked = mask_secret_columns({"rolname", "rolpassword"}, rows);
  EXPECT_EQ(masked, std::vector<std::string>{"rolpassword"});
  EXPECT_EQ(json(rows).dump(), R"([["ann","[masked]"],["bob",null]])");
}

}  // namespace
}  // namespace korvanest::services::assistant::validators
