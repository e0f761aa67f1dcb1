#include "providers/backup_restore/clients/factory.hpp"

#include <gtest/gtest.h>

#include "backup_test_support.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using domain::DatabaseType;
using V = std::vector<std::string>;

TEST(BackupFactory, EveryTypeGetsItsEngineWithItsConstants) {
  auto tools = std::make_shared<CliToolManager>("/nonexistent");
  struct Case {
    DatabaseType type;
    V extensions, tools;
    std::optional<std::string> family;
    bool versioned, local_file, cli;
    V formats;
  } cases[] = {
      {DatabaseType::Postgresql, {"dump", "sql", "backup", "tar", "gz"}, {"pg_dump", "pg_restore", "psql"}, std::nullopt,
       true, true, true, {"custom", "plain", "tar", "directory"}},
      {DatabaseType::Mysql, {"sql", "gz"}, {"mysqldump", "mysql"}, "mysql", false, true, true, {"sql"}},
      {DatabaseType::Mariadb, {"sql", "gz"}, {"mariadb-dump", "mariadb"}, "mariadb", false, true, true, {"sql"}},
      {DatabaseType::Mongodb, {"archive", "gz", "bson"}, {"mongodump", "mongorestore"}, std::nullopt, false, true, true,
       {"archive", "directory"}},
      {DatabaseType::Cockroachdb, {"crdb"}, {}, std::nullopt, false, false, false, {"crdb"}},
      {DatabaseType::Sqlite, {"db", "sqlite", "sqlite3", "sql"}, {}, std::nullopt, false, true, false,
       {"binary_copy", "sql_dump"}},
      {DatabaseType::Oracle, {"db", "sqlite", "sqlite3", "sql"}, {}, std::nullopt, false, true, false,
       {"binary_copy", "sql_dump"}},
      {DatabaseType::Mssql, {"bak"}, {}, std::nullopt, false, true, false, {"bak"}},
      {DatabaseType::Redis, {"json", "rdb"}, {}, std::nullopt, false, true, false, {"rdb_snapshot", "key_level"}},
  };
  for (const auto& c : cases) {
    auto e = create_backup_client(c.type, tools);
    SCOPED_TRACE(std::string(domain::database_type_wire_name(c.type)));
    EXPECT_EQ(e->file_extensions(), c.extensions);
    EXPECT_EQ(e->required_tools(), c.tools);
    EXPECT_EQ(e->primary_tool(), c.tools.empty() ? std::nullopt : std::optional(c.tools[0]));
    EXPECT_EQ(e->tool_family(), c.family);
    EXPECT_EQ(e->uses_versioned_tools(), c.versioned);
    EXPECT_EQ(e->restore_needs_local_file(), c.local_file);
    EXPECT_EQ(e->capabilities().requires_cli_tools, c.cli);
    EXPECT_EQ(e->capabilities().supported_formats, c.formats);
  }
}

TEST(BackupFactory, FormatsFromFileNamesAndContents) {
  testing::ScratchDir dir;
  testing::write_file(dir / "archive.gz", "PGDMP\x01\x0e");
  testing::write_file(dir / "plain.gz", "\x1f\x8b rest");
  testing::write_file(dir / "noext", std::string("SQLite format 3\0rest", 20));
  auto tools = std::make_shared<CliToolManager>("/nonexistent");
  auto pg = create_backup_client(DatabaseType::Postgresql, tools);
  auto lite = create_backup_client(DatabaseType::Sqlite, tools);
  auto mongo = create_backup_client(DatabaseType::Mongodb, tools);
  auto my = create_backup_client(DatabaseType::Mysql, tools);
  using O = std::optional<std::string>;
  EXPECT_EQ(pg->format_for_extension(dir / "archive.gz"), O("custom"));
  EXPECT_EQ(pg->format_for_extension(dir / "plain.gz"), std::nullopt);
  EXPECT_EQ(pg->format_for_extension("/x/a.backup"), O("custom"));
  EXPECT_EQ(pg->format_for_extension("/x/a.sql"), O("plain"));
  EXPECT_EQ(lite->format_for_extension(dir / "noext"), O("binary"));
  EXPECT_EQ(lite->format_for_extension("/x/a.sql"), O("sql"));
  EXPECT_EQ(lite->format_for_extension("/x/a.SQL"), std::nullopt);
  EXPECT_EQ(mongo->format_for_extension(dir.path()), O("directory"));
  EXPECT_EQ(mongo->format_for_extension("/x/noext"), O("archive"));
  EXPECT_EQ(my->format_for_extension("/x/a.sql.gz"), O("compressed"));
}

TEST(BackupFactory, DefaultOperations) {
  auto tools = std::make_shared<CliToolManager>("/nonexistent");
  auto lite = create_backup_client(DatabaseType::Sqlite, tools);
  domain::backup_restore::RestoreConfig rc;
  EXPECT_EQ(testing::run_task(lite->restore_connection_url(rc, "postgresql://h/a")), "postgresql://h/a");
  rc.database = "b c";
  EXPECT_EQ(testing::run_task(lite->restore_connection_url(rc, "postgresql://h/a")), "postgresql://h/b%20c");
  EXPECT_TRUE(testing::run_task(lite->list_backup_databases("x")).empty());
  EXPECT_TRUE(testing::run_task(lite->check_availability("x")).supported);
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
