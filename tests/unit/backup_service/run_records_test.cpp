/*
 * Works out a server's major version, masks secrets in the outcome of a backup run, and reads
 * option records from JSON, comparing each with fixed expectations. A version comes from the
 * server's text or from a reported number, which takes precedence when usable. Masking accepts
 * either a result or an error and hands back the same kind. The configuration tests pin how
 * absent, null and empty option records differ, and that integers are judged by value.
 */
#include <gtest/gtest.h>

#include "domain/backup_restore/records.hpp"
#include "services/backup_restore/run_records.hpp"

namespace korvanest::services::backup_restore {
namespace {

namespace br = domain::backup_restore;

TEST(ServerMajor, FirstNumberOfTheVersionText) {
  // The first run of digits counts wherever it starts, so "v8" gives 8. 99999999999 does not fit
  // 32 bits and gives no version; the search does not go on to the 1 after the dot.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"PostgreSQL 16.2 on aarch64-unknown-linux-gnu", 16},
      {"10.11.6-MariaDB-0+deb12u1", 10},
      {"100.9.5", 100},
      {"v8", 8},
      {"no digits", std::nullopt},
      {"99999999999.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(parse_major_version(text), major) << text;
}

TEST(ServerMajorVersion, TheReportedNumberWinsOverTheText) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> number;
    std::optional<std::uint32_t> major;
  };
  // The reported number is divided by 10000: 160002 gives 16 and 90624 gives 9. For the
  // CockroachDB text 130000 gives 13, where the text alone would give 23. Zero counts as not
  // reported.
  const Case cases[] = {
      {"PostgreSQL 16.2 (Debian 16.2-1.pgdg120+2) on x86_64-pc-linux-gnu", 160002, 16},
      // A text whose first number is not the major: the number decides.
      {"CockroachDB CCL v23.1.11 (x86_64-pc-linux-gnu)", 130000, 13},
      {"PostgreSQL 9.6.24 on x86_64", 90624, 9},
      // No usable number: the text's first number, as before.
      {"PostgreSQL 15.4", std::nullopt, 15},
      {"PostgreSQL 15.4", 0, 15},
      {"8.0.35", std::nullopt, 8},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_major_version(c.text, c.number), c.major) << c.text;
}

TEST(RunOutcome, MaskingTouchesTheMessagesOnly) {
  br::BackupResult r;
  r.success = false;
  // The path looks like a URL with a password on purpose: it has to come back unchanged, since an
  // edited path would no longer name the file.
  r.output_path = "/b/postgresql://u:pw@h/db";
  r.cli_output = "pg_dump: connecting to postgresql://u:pw@h/db";
  r.error_message = "failed password=hunter2 here";
  r.warning = "redis://:secret@cache:6379/0";
  // std::get throws if masking returned the other alternative, so this also checks that a result
  // stays a result.
  auto masked = std::get<br::BackupResult>(redact_backup_outcome(r));
  EXPECT_EQ(masked.output_path, r.output_path);
  // Only the password is replaced; user, host and database stay readable for diagnosis. The two
  // checks below ask only that the secret is gone and leave the mask's form open.
  EXPECT_EQ(masked.cli_output, "pg_dump: connecting to postgresql://u:***@h/db");
  EXPECT_EQ(masked.error_message->find("hunter2"), std::string::npos);
  EXPECT_EQ(masked.warning->find("secret"), std::string::npos);

  AppError e(ErrorCode::BACKUP_001, "pg_dump failed: postgresql://u:pw@h/db");
  // Context, code and category have to survive the rewriting of the message, because callers can
  // tell errors apart by them.
  e.add_context("connection_id", "c1");
  auto err = std::get<AppError>(redact_backup_outcome(e));
  EXPECT_EQ(err.code(), "BACKUP_001");
  EXPECT_EQ(err.message(), "pg_dump failed: postgresql://u:***@h/db");
  EXPECT_EQ(err.context()->at("connection_id"), "c1");
  EXPECT_EQ(err.category(), ErrorCategory::Backup);
}

// Absent, {} and null option records, and the defaults each engine reads.
TEST(ConfigReading, OptionRecordsAbsentEmptyOrNull) {
  // extra is pasted in before the closing brace, so unless empty it has to start with a comma.
  auto backup = [](const char* extra) {
    return br::read_backup_config(json::parse(std::string(R"({"connectionId":"c","outputPath":"/o")") + extra + "}"));
  };
  auto restore = [](const char* extra) {
    return br::read_restore_config(json::parse(std::string(R"({"connectionId":"c","inputPath":"/i")") + extra + "}"));
  };
  EXPECT_FALSE(backup("").mysql.has_value());
  EXPECT_FALSE(backup(R"(,"mysql":null)").mysql.has_value());
  const auto mysql = backup(R"(,"mysql":{})").mysql;
  ASSERT_TRUE(mysql);
  EXPECT_TRUE(mysql->single_transaction);
  EXPECT_FALSE(mysql->add_drop_database);

  const auto redis = backup(R"(,"redis":{"databaseNumber":15})").redis;
  EXPECT_EQ(redis->method, br::RedisBackupMethod::KeyLevel);
  EXPECT_EQ(redis->database_number, 15);
  EXPECT_FALSE(backup(R"(,"redis":{})").redis->database_number.has_value());
  // A server may have more than 256 databases.
  EXPECT_EQ(backup(R"(,"redis":{"databaseNumber":299})").redis->database_number, 299u);
  EXPECT_EQ(restore(R"(,"redis":{"targetDatabase":299})").redis->target_database, 299u);
  EXPECT_EQ(backup(R"(,"sqlite":{})").sqlite->format, br::SqliteBackupFormat::BinaryCopy);

  const auto pg = restore(R"(,"postgres":{})").postgres;
  ASSERT_TRUE(pg);
  EXPECT_FALSE(pg->drop_existing || pg->create_database || pg->single_transaction || pg->no_owner);
  // An absent job count stays empty instead of becoming a number, so code using it can tell "not
  // given" from a chosen value.
  EXPECT_FALSE(pg->parallel_jobs.has_value());
  EXPECT_FALSE(restore(R"(,"postgres":null)").postgres.has_value());
  EXPECT_TRUE(restore(R"(,"sqlite":{})").sqlite->replace_database);
  EXPECT_EQ(restore(R"(,"redis":{})").redis->conflict_strategy, br::RedisConflictStrategy::Replace);
}

TEST(ConfigReading, IntegersAreReadByValueNotByHowTheyWereBuilt) {
  // The JSON library stores a C++ int as a signed number, while parsed text gives an unsigned one
  // for 16. The assertion below makes sure this test really covers the signed form.
  json built = {{"connectionId", "c"}, {"outputPath", "/o"}, {"serverMajor", 16}, {"redis", {{"databaseNumber", 3}}}};
  ASSERT_FALSE(built["serverMajor"].is_number_unsigned());
  const auto c = br::read_backup_config(built);
  EXPECT_EQ(c.server_major, 16u);
  EXPECT_EQ(c.redis->database_number, 3);
  built["serverMajor"] = -1;
  EXPECT_THROW(br::read_backup_config(built), std::invalid_argument);
  // 4294967296 is 2^32 and would become 0 if cut to 32 bits; like -1, it has to be refused, not
  // wrapped.
  built["serverMajor"] = 4294967296LL;
  EXPECT_THROW(br::read_backup_config(built), std::invalid_argument);
}

}  // namespace
}  // namespace korvanest::services::backup_restore
