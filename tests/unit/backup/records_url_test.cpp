/*
 * Turns small JSON texts into backup and restore configurations, and connection URLs or
 * configurations into arguments and environment values for database command-line tools, checking
 * each outcome against fixed values. The record tests cover refusals, defaults and the exact JSON
 * written for results and progress. The URL tests put a database name into a connection address
 * and check that it stays a name there, and that passwords go into the environment map instead of
 * the argument list.
 */
#include <gtest/gtest.h>

#include "domain/backup_restore/records.hpp"
#include "domain/backup_restore/url.hpp"

namespace korvanest::domain::backup_restore {
namespace {

// Malformed text raises the JSON library's own parse error, which is not a std::invalid_argument,
// so a typo in the tables below fails the test instead of passing as a refusal.
json parse(const char* text) { return json::parse(text); }

TEST(BackupRecords, ConfigsAreRefusedForBadValues) {
  const char* backups[] = {
      R"({"connectionId":"c"})",
      R"({"connectionId":"c","outputPath":"/o","selectedItems":null})",
      R"({"connectionId":"c","outputPath":"/o","scope":"all"})",
      R"({"connectionId":"c","outputPath":"/o","postgres":{"parallelJobs":256}})",
      R"({"connectionId":"c","outputPath":"/o","mysql":{"routines":1,"includeRoutines":"yes"}})",
  };
  for (auto text : backups) EXPECT_THROW(read_backup_config(parse(text)), std::invalid_argument) << text;
  // Null is refused for replaceDatabase and collection, although leaving either key out gives a
  // default, as the next test shows.
  const char* restores[] = {
      R"({"connectionId":"c"})",
      R"({"connectionId":"c","inputPath":"/i","redis":{"conflictStrategy":"merge"}})",
      R"({"connectionId":"c","inputPath":"/i","sqlite":{"replaceDatabase":null}})",
      R"({"connectionId":"c","inputPath":"/i","cockroachdb":{"collection":null}})",
  };
  for (auto text : restores) EXPECT_THROW(read_restore_config(parse(text)), std::invalid_argument) << text;
}

TEST(BackupRecords, EmptyOptionRecordsTakeTheirDefaults) {
  // An empty object creates a record filled with defaults, null leaves the record absent, and the
  // unknown key x is ignored.
  auto b = read_backup_config(
      parse(R"({"connectionId":"c","outputPath":"/o","mysql":{},"redis":{},"mssql":{},"postgres":null,"x":1})"));
  ASSERT_TRUE(b.mysql && b.redis && b.mssql);
  EXPECT_TRUE(b.mysql->single_transaction);
  EXPECT_FALSE(b.mysql->include_routines || b.mysql->include_triggers || b.mysql->include_events);
  EXPECT_EQ(b.redis->method, RedisBackupMethod::KeyLevel);
  EXPECT_TRUE(b.redis->include_ttl);
  EXPECT_EQ(b.mssql->encryption_algorithm, MssqlEncryptionAlgorithm::Aes256);
  EXPECT_FALSE(b.postgres.has_value());
  EXPECT_EQ(b.scope, BackupScope::FullDatabase);

  auto r = read_restore_config(
      parse(R"({"connectionId":"c","inputPath":"/i","mysql":{},"sqlite":{},"redis":{},"cockroachdb":{}})"));
  EXPECT_TRUE(r.mysql->disable_fk_checks);
  EXPECT_FALSE(r.mysql->force_continue || r.mysql->disable_unique_checks);
  EXPECT_TRUE(r.sqlite->replace_database);
  EXPECT_FALSE(r.sqlite->verify_integrity);
  EXPECT_EQ(r.redis->conflict_strategy, RedisConflictStrategy::Replace);
  EXPECT_TRUE(r.redis->restore_ttl);
  EXPECT_EQ(r.cockroachdb->collection, "");
}

TEST(BackupRecords, JsonFormsKeepKeyOrderAndLeaveOutAbsentFields) {
  BackupResult r;
  r.duration_ms = 5;
  // The comparison is on dumped text, so a change in key order fails it just as a wrong value
  // does.
  EXPECT_EQ(backup_result_json(r).dump(), R"({"success":false,"cancelled":false,"durationMs":5})");
  BackupProgress p;
  // The float nearest 22.8, widened to double, prints as 22.799999237060547, which is why the
  // expected text does not say 22.8.
  p.percent = 22.8f;
  p.status = BackupProgressStatus::Cancelled;
  EXPECT_EQ(backup_progress_json(p).dump(), R"({"percent":22.799999237060547,"elapsedMs":0,"status":"cancelled"})");
  p.percent = std::nanf("");
  // is_null looks at the stored value: a NaN number would turn into null only when dumped, so the
  // writer has to store null itself.
  EXPECT_TRUE(backup_progress_json(p)["percent"].is_null());
}

TEST(ToolUrl, DatabaseIsPutInPercentEncoded) {
  struct Case {
    const char* url;
    const char* db;
    const char* expected;
  } cases[] = {
      {"postgresql://u:p@h:5432/old?sslmode=require", "new", "postgresql://u:p@h:5432/new?sslmode=require"},
      {"postgresql://h", "new", "postgresql://h/new"},
      {"postgresql://u:p%40x@h/old", "x?sslmode=disable", "postgresql://u:p%40x@h/x%3Fsslmode%3Ddisable"},
      {"postgresql://h/old", "a/b c#d", "postgresql://h/a%2Fb%20c%23d"},
      {"sqlserver://h:1433;database=old;encrypt=true", "new", "sqlserver://h:1433;database=new;encrypt=true"},
      {"sqlserver://h:1433;DATABASE=old", "new", "sqlserver://h:1433;database=new"},
      {"sqlserver://h:1433;encrypt=true", "n;host=evil", "sqlserver://h:1433;encrypt=true;database=n%3Bhost%3Devil"},
      {"no scheme here", "new", "no scheme here"},
  };
  // Reserved characters in the name are escaped, so "x?sslmode=disable" becomes
  // x%3Fsslmode%3Ddisable and adds no parameter. An existing %40 in the password is not encoded
  // twice, and text without a scheme comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(build_tool_connection_url(c.url, c.db), c.expected) << c.url;
}

TEST(ToolUrl, PostgresTargetKeepsEveryDatabaseNameAName) {
  connection::ConnectionConfig cfg;
  EXPECT_THROW(postgres_tool_target(cfg, std::nullopt), AppError);
  cfg.host = "db.local";
  auto t = postgres_tool_target(cfg, std::nullopt);
  // The configuration sets no port, user or database: 5432 is filled in, while -U and -d are left
  // out.
  EXPECT_EQ(postgres_target_args(t), (std::vector<std::string>{"-h", "db.local", "-p", "5432"}));
  cfg.auth = connection::AuthConfig{};
  cfg.auth->username = "app";
  cfg.auth->password = "p@ss:word";
  // libpq tools read a -d value containing "=" as a connection string, so the name is wrapped in
  // dbname='...' to keep it whole.
  t = postgres_tool_target(cfg, std::string("dbname=src host=evil"));
  EXPECT_EQ(postgres_target_args(t), (std::vector<std::string>{"-h", "db.local", "-p", "5432", "-U", "app", "-d",
                                                               "dbname='dbname=src host=evil'"}));
  EXPECT_EQ(postgres_dbname_conninfo(R"(it's a\b)"), R"(dbname='it\'s a\\b')");
  EXPECT_EQ(postgres_tool_env(cfg).at("PGPASSWORD"), "p@ss:word");
  // The URL form is percent-decoded first, because PGPASSWORD is taken literally: p%40ss%3Aword
  // becomes p@ss:word.
  EXPECT_EQ(postgres_url_env("postgresql://app:p%40ss%3Aword@h:5432/db").at("PGPASSWORD"), "p@ss:word");
  EXPECT_TRUE(postgres_url_env("mysql://a:b@h/db").empty());
  EXPECT_EQ(url_without_password("postgresql://app:p%40ss@h:5432/db?sslmode=prefer"),
            "postgresql://app@h:5432/db?sslmode=prefer");
}

}  // namespace
}  // namespace korvanest::domain::backup_restore
