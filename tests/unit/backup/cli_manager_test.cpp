/*
 * Checks how CliToolManager finds the program for a database tool and how a tool's version is read
 * from its output. The lookup tests share a fixture that keeps everything inside a scratch folder,
 * so programs installed on the machine cannot change a result. Each test writes small scripts
 * where a tool might be and compares the path it gets back. Found paths are cached, so a test that
 * changes the folders between two lookups has to clear the cache to see the change.
 */
#include "providers/backup_restore/utils/cli_manager.hpp"

#include <gtest/gtest.h>

#include "backup_test_support.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using testing::ScratchDir;

class ToolLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<CliToolManager>(app_.path());
    manager_->set_use_which(false);
    // The fixture does not create this folder, so system lookups find nothing until a test writes
    // scripts below it.
    manager_->set_system_dirs_root(app_ / "no-system");
  }
  void tool(const std::string& rel) { testing::write_script(app_ / ("tools/" + rel), "echo stand-in\n"); }
  std::string resolve(std::optional<std::uint32_t> major, const std::string& t = "pg_dump") {
    return manager_->resolve_cli_tool({major, "postgresql", t});
  }
  std::string tools(const std::string& rel) { return app_ / ("tools/" + rel); }

  ScratchDir app_;
  std::unique_ptr<CliToolManager> manager_;
};

TEST_F(ToolLookupTest, HighestNumberedFolderWinsWithoutPreferredMajor) {
  // Majors are compared as numbers, since as text "9" would beat "14". The suffixes "16beta", ""
  // and "-1" do not count as majors, while "+15" further down is read as 15.
  for (auto d : {"postgresql-9", "postgresql-14", "postgresql-16beta", "postgresql-", "postgresql--1"}) {
    tool(std::string(d) + "/pg_dump");
  }
  std::filesystem::create_directories(tools("postgresql-16"));  // no pg_dump inside
  EXPECT_EQ(resolve(std::nullopt), tools("postgresql-14/pg_dump"));
  manager_->clear_cache();
  tool("postgresql-+15/pg_dump");
  EXPECT_EQ(resolve(std::nullopt), tools("postgresql-+15/pg_dump"));
}

TEST_F(ToolLookupTest, PreferredMajorThenToolsFolderThenCustomPathFirst) {
  tool("pg_dump");
  tool("postgresql-15/pg_dump");
  tool("postgresql-16/pg_dump");
  EXPECT_EQ(resolve(15u), tools("postgresql-15/pg_dump"));
  // With a preferred major the numbered folders are not scanned.
  EXPECT_EQ(resolve(13u), tools("pg_dump"));
  testing::write_script(app_ / "custom/pg_dump", "echo custom\n");
  manager_->set_custom_path("postgresql", "pg_dump", app_ / "custom/pg_dump");
  // The path for major 15 was already looked up above, yet the custom path set since then wins
  // without a call to clear_cache.
  EXPECT_EQ(resolve(15u), app_ / "custom/pg_dump");
  // A configured path that does not exist is passed over.
  manager_->set_custom_path("postgresql", "pg_dump", app_ / "gone/pg_dump");
  EXPECT_EQ(resolve(15u), tools("postgresql-15/pg_dump"));
}

TEST_F(ToolLookupTest, CacheKeepsAPathUntilCleared) {
  tool("postgresql-16/pg_dump");
  EXPECT_EQ(resolve(std::nullopt), tools("postgresql-16/pg_dump"));
  std::filesystem::remove_all(tools("postgresql-16"));
  tool("postgresql-14/pg_dump");
  // The file is gone by now. A cached path is returned without checking that it still exists.
  EXPECT_EQ(resolve(std::nullopt), tools("postgresql-16/pg_dump"));
  manager_->clear_cache();
  EXPECT_EQ(resolve(std::nullopt), tools("postgresql-14/pg_dump"));
}

TEST_F(ToolLookupTest, SystemFoldersAndMissingTool) {
  testing::write_script(app_ / "no-system/usr/lib/postgresql/13/bin/pg_restore", "");
  testing::write_script(app_ / "no-system/usr/lib/postgresql/15/bin/pg_restore", "");
  EXPECT_EQ(resolve(std::nullopt, "pg_restore"), app_ / "no-system/usr/lib/postgresql/15/bin/pg_restore");
  EXPECT_EQ(resolve(13u, "pg_restore"), app_ / "no-system/usr/lib/postgresql/13/bin/pg_restore");
  try {
    resolve(std::nullopt, "psql");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_003");
    EXPECT_EQ(e.message(), "CLI tool 'psql' not found for postgresql");
  }
}

TEST(ToolLookup, WhichFindsSystemTools) {
  ScratchDir app;
  CliToolManager manager(app.path());
  // Here `which` stays switched on. Where sh lives differs between machines, so only the last
  // letter of the path is compared.
  EXPECT_EQ(manager.resolve_cli_tool({std::nullopt, "system", "sh"}).back(), 'h');
}

TEST(ToolVersion, ParsesTheToolsVersionTexts) {
  // The number after "Ver" wins over a later one, so mariadb-dump gives 10.19 and not 10.11.19. A
  // number without a dot, such as 2024, is passed over.
  struct Case {
    const char* text;
    const char* tool;
    std::optional<std::string> version;
  } cases[] = {
      {"pg_dump (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n", "pg_dump", "15.18"},
      {"pg_dump (PostgreSQL) 16.4\n", "pg_dump", "16.4"},
      {"mariadb-dump  Ver 10.19 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)\n", "mariadb-dump", "10.19"},
      {"mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)\n", "mysqldump", "8.0.36"},
      {"mongorestore\nVersion: 100.9.5\n", "mongorestore", "100.9.5"},
      {"built 2024\nrelease 3.2.1 here\n", "pg_dump", "3.2.1"},
      {"no numbers at all\n", "psql", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_version(c.text, c.tool), c.version) << c.text;
}

TEST(ToolVersion, ProbeRunsTheToolAndSurvivesOneThatCannotRun) {
  ScratchDir dir;
  // The script writes to stderr, so the probe must read that stream too.
  testing::write_script(dir / "pg_dump", "echo 'pg_dump (PostgreSQL) 16.2' >&2\n");
  EXPECT_EQ(probe_tool_version(dir / "pg_dump", "pg_dump"), "16.2");
  EXPECT_EQ(probe_tool_version(dir / "missing", "pg_dump"), std::nullopt);
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
