// The tool commands through the real command table on the headless shell:
// a download from the local server (its address and test key given through
// the loopback-only environment overrides), the path modes, and the checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "../../unit/app/test_app.hpp"
#include "providers/backup_restore/utils/tool_settings.hpp"
#include "support/app_error.hpp"
#include "tools_test_support.hpp"

namespace korvanest::testing {
namespace {

namespace fs = std::filesystem;

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

class ToolCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "www/cli-tools");
    key_ = std::make_unique<TestKey>(dir_.path());
    server_ = std::make_unique<LocalToolServer>(dir_ / "www");
    ::setenv("KORVANEST_CLI_TOOLS_URL", server_->url("/cli-tools/").c_str(), 1);
    ::setenv("KORVANEST_CLI_TOOLS_PUBLIC_KEY", hex(key_->public_raw()).c_str(), 1);
    app_ = std::make_unique<TestApp>();
  }
  void TearDown() override {
    app_.reset();
    ::unsetenv("KORVANEST_CLI_TOOLS_URL");
    ::unsetenv("KORVANEST_CLI_TOOLS_PUBLIC_KEY");
  }
  shell::InvokeResult call(const std::string& name, const json& args = json::object()) {
    return app_->shell.invoke_wait(name, args);
  }
  std::string tools() const { return (app_->dir / "data/tools").string(); }

  ScratchDir dir_;
  std::unique_ptr<TestKey> key_;
  std::unique_ptr<LocalToolServer> server_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(ToolCommandsTest, DownloadThenTheCheckFindsTheInstalledTool) {
  write_archive(dir_ / "www/pg16.tgz", false,
                {{ArchiveEntry::File, "pg_dump", "#!/bin/sh\necho 'pg_dump (PostgreSQL) 16.4'\n"}});
  json manifest = {{"schemaVersion", 1},
                   {"tools",
                    {{"postgresql",
                      {{"16",
                        {{std::string(providers::backup_restore::tool_platform_key()),
                          {{"url", server_->url("/pg16.tgz")},
                           {"sha256", sha256_hex(read_file(dir_ / "www/pg16.tgz"))},
                           {"format", "tgz"},
                           {"sizeMb", 1.25},
                           {"binaries", {"pg_dump"}}}}}}}}}}};
  write_file(dir_ / "www/cli-tools/manifest.json", manifest.dump());
  write_file(dir_ / "www/cli-tools/manifest.json.sig", key_->sign(manifest.dump()));

  auto before = call("cli_tools_check_installed", {{"databaseType", "postgresql"}, {"serverMajor", 16}});
  ASSERT_TRUE(before.ok) << before.text;
  // The machine may have a pg_dump of its own; the installed one must win after.
  EXPECT_NE(before.value.value("path", ""), tools() + "/postgresql-16/pg_dump");
  EXPECT_EQ(before.value["requiredTools"], json::array({"pg_dump", "pg_restore", "psql"}));
  auto status = call("cli_tools_download_status", {{"databaseType", "postgresql"}});
  EXPECT_EQ(status.text,
            R"({"downloadable":true,"databaseType":"postgresql","toolName":"pg_dump","version":"16","downloadSizeMb":1.25,"serverMajor":16})");

  auto done = call("cli_tools_download", {{"databaseType", "postgresql"}, {"major", nullptr}});
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_TRUE(done.value.is_null());
  auto events = app_->shell.events_named("backup://download-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().payload["phase"], "done");

  auto after = call("cli_tools_check_installed", {{"databaseType", "postgresql"}, {"serverMajor", 16}});
  EXPECT_EQ(after.value["status"], "found");
  EXPECT_EQ(after.value["path"], tools() + "/postgresql-16/pg_dump");
  EXPECT_EQ(after.value["version"], "16.4");
  struct stat st {};
  ASSERT_EQ(::stat((tools() + "/postgresql-16").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ToolCommandsTest, CustomPathsAndTheModesThatRemoveThem) {
  const std::string tool = dir_ / "bin/my pg_dump";
  write_script(tool, "echo 'pg_dump (PostgreSQL) 14.5'\n");
  EXPECT_EQ(call("cli_configs_list").text, "[]");

  auto set = call("cli_configs_update",
                  {{"config", {{"databaseType", "postgresql"}, {"pathMode", "custom_path"}, {"customPath", tool}}}});
  ASSERT_TRUE(set.ok) << set.text;
  const std::string listed = R"([{"databaseType":"postgresql","pathMode":"custom_path","customPath":")" + tool + R"("}])";
  EXPECT_EQ(call("cli_configs_list").text, listed);
  EXPECT_EQ(call("cli_tools_check_installed", {{"databaseType", "postgresql"}}).value["path"], tool);

  // Without a path the stored one stays.
  call("cli_configs_update", {{"config", json::array({"postgresql", "custom_path"})}});
  EXPECT_EQ(call("cli_configs_list").text, listed);

  auto check = call("cli_tools_check_version", {{"databaseType", "postgresql"}, {"serverVersion", "PostgreSQL 16.2"}});
  EXPECT_EQ(check.text,
            R"({"compatible":false,"clientVersion":"14.5","serverVersion":"PostgreSQL 16.2","message":"pg_dump 14.5 is older than the server (major 16). Install pg_dump 16 or newer to back up this server."})");
  EXPECT_EQ(call("cli_tools_check_version", {{"databaseType", "postgresql"}, {"serverVersion", "14.11"}}).text,
            R"({"compatible":true,"clientVersion":"14.5","serverVersion":"14.11"})");
  EXPECT_EQ(call("cli_tools_check_version", {{"databaseType", "postgresql"}}).text,
            R"({"compatible":true,"clientVersion":"14.5"})");

  for (const char* mode : {"auto_detect", "app_managed"}) {
    SCOPED_TRACE(mode);
    call("cli_configs_update", {{"config", json::array({"pg", "custom_path", tool})}});
    EXPECT_EQ(call("cli_configs_list").text, listed);  // stored under the wire name
    ASSERT_TRUE(call("cli_configs_update", {{"config", {{"databaseType", "postgresql"}, {"pathMode", mode}}}}).ok);
    EXPECT_EQ(call("cli_configs_list").text, "[]");
    // The machine's own pg_dump (if any) may be found again, never the removed one.
    EXPECT_NE(call("cli_tools_check_installed", {{"databaseType", "postgresql"}}).value.value("path", ""), tool);
  }

  call("cli_configs_update", {{"config", {{"databaseType", "sqlite"}, {"pathMode", "custom_path"}, {"customPath", tool}}}});
  call("cli_configs_update", {{"config", {{"databaseType", "no:such"}, {"pathMode", "custom_path"}, {"customPath", tool}}}});
  auto both = call("cli_configs_list").value;
  ASSERT_EQ(both.size(), 2u);
  std::set<std::string> types = {both[0]["databaseType"], both[1]["databaseType"]};
  EXPECT_EQ(types, (std::set<std::string>{"no", "sqlite"}));
}

TEST_F(ToolCommandsTest, MalformedConfigsAreRefusedNamingTheArgument) {
  struct Case {
    json config;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {json::array({"mysql"}), "invalid length 1, expected struct CliToolConfig with 3 elements"},
      {{{"databaseType", "mysql"}}, "missing field `pathMode`"},
      {{{"databaseType", "mysql"}, {"pathMode", "manual"}},
       "unknown variant `manual`, expected one of `auto_detect`, `custom_path`, `app_managed`"},
  };
  for (const auto& c : cases) {
    auto r = call("cli_configs_update", {{"config", c.config}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "invalid args `config` for command `cli_configs_update`: " + c.reason);
  }
  auto relative = call("cli_configs_update",
                       {{"config", {{"databaseType", "mysql"}, {"pathMode", "custom_path"}, {"customPath", "bin/x"}}}});
  EXPECT_EQ(relative.value["code"], "VALID_002");
  EXPECT_EQ(call("cli_configs_list").text, "[]");
}

TEST_F(ToolCommandsTest, ChecksPerEngineAndTheirErrors) {
  for (const char* t : {"sqlite", "mssql", "redis", "cockroachdb"}) {
    EXPECT_EQ(call("cli_tools_check_installed", {{"databaseType", t}}).text, "null") << t;
  }
  auto maria = call("cli_tools_check_installed", {{"databaseType", "mariadb"}}).value;
  EXPECT_EQ(maria["toolName"], "mariadb-dump");
  EXPECT_EQ(maria["requiredTools"], json::array({"mariadb-dump", "mariadb"}));
  EXPECT_EQ(call("cli_tools_check_version", {{"databaseType", "redis"}, {"serverVersion", "7.0.15"}}).text,
            R"({"compatible":true,"serverVersion":"7.0.15"})");
  for (const char* cmd : {"cli_tools_check_installed", "cli_tools_check_version"}) {
    auto bad = call(cmd, {{"databaseType", "nosuchdb"}});
    EXPECT_EQ(bad.value["code"], "VALID_002");
    EXPECT_EQ(bad.value["message"], "Unknown database type: nosuchdb");
  }
  auto missing = call("cli_tools_check_version", {{"databaseType", "mongodb"}, {"serverVersion", "7.0.5"}});
  EXPECT_EQ(missing.value["code"], "BACKUP_003") << missing.text;

  // Version only on standard error; a tool without a version is compatible.
  const std::string err_tool = dir_ / "bin/mysqldump";
  write_script(err_tool, "echo 'mysqldump  Ver 8.0.36 for Linux' >&2\n");
  call("cli_configs_update", {{"config", {{"databaseType", "mysql"}, {"pathMode", "custom_path"}, {"customPath", err_tool}}}});
  EXPECT_EQ(call("cli_tools_check_version", {{"databaseType", "mysql"}, {"serverVersion", "8.0.1"}}).text,
            R"({"compatible":true,"clientVersion":"8.0.36","serverVersion":"8.0.1"})");
  write_script(err_tool, "echo nothing here\n");
  call("cli_configs_update", {{"config", {{"databaseType", "mysql"}, {"pathMode", "custom_path"}}}});
  EXPECT_EQ(call("cli_tools_check_version", {{"databaseType", "mysql"}, {"serverVersion", "8.0.1"}}).text,
            R"({"compatible":true,"serverVersion":"8.0.1"})");

  auto nobody = call("cli_databases_list", {{"connectionId", "no-such-id"}});
  EXPECT_EQ(nobody.value["code"], "CONN_002");
  EXPECT_EQ(nobody.value["context"], json({{"connection_id", "no-such-id"}}));
  auto no_arg = call("cli_tools_download", {{"databaseType", "postgresql"}, {"major", -1}});
  EXPECT_FALSE(no_arg.ok);
  EXPECT_EQ(no_arg.value, "invalid args `major` for command `cli_tools_download`: invalid value: integer `-1`, expected u32");
}

// MongoDB answers its tool status as the other engines do: a record with the
// stand-in mongodump's path and version when found, "not_found" otherwise.
TEST_F(ToolCommandsTest, MongodbToolStatusIsARecordLikeTheOtherEngines) {
  const fs::path bin = dir_ / "standin bin";
  fs::create_directories(bin);
  fs::create_symlink(std::string(KORVANEST_STANDINS_DIR) + "/mongotool.py", bin / "mongodump");
  fs::create_directories(dir_ / "mongo state");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  struct Restore {
    std::string path;
    ~Restore() {
      ::setenv("PATH", path.c_str(), 1);
      ::unsetenv("KORVANEST_FAKE_MONGO_DIR");
    }
  } restore{old_path};
  ::setenv("KORVANEST_FAKE_MONGO_DIR", (dir_ / "mongo state").c_str(), 1);

  // Not on the search path yet.
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = call("cli_tools_check_installed", {{"databaseType", "mongodb"}});
  ASSERT_TRUE(missing.ok) << missing.text;
  EXPECT_EQ(missing.text,
            R"({"databaseType":"mongodb","toolName":"mongodump","status":"not_found",)"
            R"("requiredTools":["mongodump","mongorestore"]})");

  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  call("cli_configs_update", {{"config", {{"databaseType", "mongodb"}, {"pathMode", "auto_detect"}}}});
  auto found = call("cli_tools_check_installed", {{"databaseType", "mongodb"}, {"serverMajor", 7}});
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(found.value["databaseType"], "mongodb");
  EXPECT_EQ(found.value["toolName"], "mongodump");
  EXPECT_EQ(found.value["status"], "found");
  EXPECT_EQ(found.value["version"], "100.10.0");
  EXPECT_EQ(fs::path(found.value["path"].get<std::string>()).filename(), "mongodump") << found.text;
  EXPECT_EQ(found.value["requiredTools"], json::array({"mongodump", "mongorestore"}));
  // The same record shape as PostgreSQL's: the same members in the same order.
  auto pg = call("cli_tools_check_installed", {{"databaseType", "postgresql"}});
  ASSERT_TRUE(pg.ok) << pg.text;
  std::vector<std::string> mongo_keys, pg_keys;
  for (const auto& [k, v] : found.value.items()) mongo_keys.push_back(k);
  for (const auto& [k, v] : pg.value.items()) pg_keys.push_back(k);
  if (pg.value["status"] == "found") {
    EXPECT_EQ(mongo_keys, pg_keys);
  }

  auto version = call("cli_tools_check_version", {{"databaseType", "mongodb"}, {"serverVersion", "7.0.14"}});
  ASSERT_TRUE(version.ok) << version.text;
  EXPECT_EQ(version.value["compatible"], true);
  EXPECT_EQ(version.value["clientVersion"], "100.10.0");
}

}  // namespace
}  // namespace korvanest::testing
