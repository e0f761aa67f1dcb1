#include <gtest/gtest.h>
#include <zlib.h>

#include "backup_test_support.hpp"
#include "providers/backup_restore/clients/mysql.hpp"

namespace korvanest::providers::backup_restore {
namespace {

using domain::backup_restore::BackupConfig;
using domain::backup_restore::RestoreConfig;
using testing::ScratchDir;

// Stand-in tools in the application's tools folder: each records its
// arguments (one a line) and MYSQL_PWD, and answers like the real tool.
class MysqlStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = std::make_shared<CliToolManager>(app_.path());
    tools_->set_use_which(false);
    tools_->set_system_dirs_root(app_ / "none");
  }
  // `sandbox`: whether its --help offers --sandbox, as MariaDB's client does.
  void stand_in(const std::string& name, const std::string& version, const std::string& body, bool sandbox = true) {
    testing::write_script(app_ / ("tools/" + name),
                          "if [ \"$1\" = --version ]; then echo '" + version + "'; exit 0; fi\n"
                          "if [ \"$2\" = --help ]; then echo '" + (sandbox ? "  --sandbox  Disallow" : "  --batch") +
                              "'; exit 0; fi\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (app_ / "argv") + "\n"
                          "printf '%s' \"$MYSQL_PWD\" > " + (app_ / "pwd") + "\n" + body);
  }
  std::vector<std::string> argv() {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(app_ / "argv"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool has(const std::string& arg) {
    auto a = argv();
    return std::find(a.begin(), a.end(), arg) != a.end();
  }
  domain::connection::ConnectionConfig connection() {
    domain::connection::ConnectionConfig c;
    c.host = "127.0.0.1";
    c.port = 3307;
    c.database = "shop";
    c.auth = domain::connection::AuthConfig{};
    c.auth->username = "app";
    c.auth->password = "se cr'et";
    return c;
  }

  ScratchDir app_;
  std::shared_ptr<CliToolManager> tools_;
};

TEST_F(MysqlStandIn, ListingCarriesTheUrlsTlsArgumentsAndPasswordOnlyInEnv) {
  stand_in("mariadb", "stand-in client 1.0", "printf 'information_schema\\nmysql\\nshop\\nperformance_schema\\nsys\\n'\n");
  MysqlBackupClient engine(tools_, true);
  auto names = testing::run_task(engine.list_backup_databases(
      "mysql://app:p%40ss@db.local:3307/shop?ssl-mode=VERIFY_IDENTITY&ssl-ca=%2Fetc%2Fca.pem"));
  EXPECT_EQ(names, (std::vector<std::string>{"mysql", "shop", "sys"}));
  EXPECT_EQ(argv(), (std::vector<std::string>{"--host=db.local", "--port=3307", "--protocol=TCP", "--user=app",
                                              "--ssl-mode=VERIFY_IDENTITY", "--ssl-ca=/etc/ca.pem", "--batch",
                                              "--skip-column-names", "-e", "SHOW DATABASES"}));
  EXPECT_EQ(testing::read_file(app_ / "pwd"), "p@ss");
}

TEST_F(MysqlStandIn, MariadbToolsGetTlsInTheirOwnSpelling) {
  stand_in("mariadb", "mariadb  Ver 15.1 Distrib 10.11.19-MariaDB", "");
  MysqlBackupClient engine(tools_, true);
  testing::run_task(engine.create_backup_database("mysql://app@h/x?ssl-mode=VERIFY_IDENTITY", "new`db"));
  EXPECT_TRUE(has("--ssl-verify-server-cert"));
  EXPECT_FALSE(has("--ssl-mode=VERIFY_IDENTITY"));
  EXPECT_TRUE(has("CREATE DATABASE IF NOT EXISTS `new``db`"));
}

TEST_F(MysqlStandIn, OptionLikeNamesAreRefusedBeforeAnyToolRuns) {
  stand_in("mysqldump", "mysqldump  Ver 8.0.36", "");
  MysqlBackupClient engine(tools_, false);
  BackupConfig c;
  c.output_path = app_ / "out.sql";
  c.selected_items = {"orders", "--result-file=/etc/passwd"};
  EXPECT_THROW(testing::run_task(engine.backup_database(c, "", connection(), nullptr, nullptr)), AppError);
  c.selected_items = {};
  c.database = "-x";
  EXPECT_THROW(testing::run_task(engine.backup_database(c, "", connection(), nullptr, nullptr)), AppError);
  EXPECT_FALSE(std::filesystem::exists(app_ / "argv"));
  EXPECT_FALSE(std::filesystem::exists(app_ / "out.sql"));
}

TEST_F(MysqlStandIn, DumpArgumentsFollowFlavourAndToolVersion) {
  // The dump tool writes its --result-file; the output appears only on success.
  const std::string write_result =
      "for a in \"$@\"; do case \"$a\" in --result-file=*) echo dumped > \"${a#--result-file=}\";; esac; done\n";
  stand_in("mysqldump", "mysqldump  Ver 8.0.36 for Linux", write_result);
  MysqlBackupClient mysql(tools_, false);
  BackupConfig c;
  c.output_path = app_ / "out.sql";
  c.overwrite = true;  // each run below writes the same file
  c.selected_items = {"orders"};
  auto conn = connection();
  conn.ssl = domain::connection::SslConfig{};
  auto r = testing::run_task(mysql.backup_database(c, "", conn, nullptr, nullptr));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(testing::read_file(app_ / "out.sql"), "dumped\n");
  auto a = argv();
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a[3], "--ssl-mode=DISABLED");
  EXPECT_TRUE(has("--column-statistics=0"));
  EXPECT_TRUE(has("--single-transaction") && has("--routines") && has("--triggers"));
  EXPECT_EQ(testing::read_file(app_ / "pwd"), "se cr'et");
  for (const auto& arg : a) EXPECT_EQ(arg.find("se cr'et"), std::string::npos);

  // Debian's mysqldump is MariaDB's and refuses --column-statistics.
  stand_in("mysqldump", "mysqldump  Ver 10.19 Distrib 10.11.19-MariaDB", write_result);
  tools_->clear_cache();
  auto fresh = std::make_shared<CliToolManager>(app_.path());
  (void)fresh;
  std::filesystem::rename(app_ / "tools/mysqldump", app_ / "tools/mysqldump2");
  tools_->set_custom_path("mysql", "mysqldump", app_ / "tools/mysqldump2");
  c.mysql = domain::backup_restore::MysqlBackupOptions{false, false, false, false, false};
  testing::run_task(mysql.backup_database(c, "", connection(), nullptr, nullptr));
  EXPECT_FALSE(has("--column-statistics=0"));
  EXPECT_FALSE(has("--single-transaction") || has("--routines") || has("--triggers"));
}

TEST_F(MysqlStandIn, RestoreFeedsTheScriptOnStdinWithTheChosenOptions) {
  stand_in("mariadb", "stand-in", "cat > " + (app_ / "received") + "\n");
  MysqlBackupClient engine(tools_, true);
  const std::string script = "CREATE TABLE `a;b` (x INT);\n-- 'quoted' \"path\"\n";
  const std::string path = app_ / "dump; it's \"odd\".sql.gz";
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, script.data(), static_cast<unsigned>(script.size()));
  gzclose(f);
  RestoreConfig rc;
  rc.input_path = path;
  rc.mysql = domain::backup_restore::MysqlRestoreOptions{true, true, true};
  auto r = testing::run_task(engine.restore_database(rc, "", connection(), nullptr, nullptr));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(testing::read_file(app_ / "received"), script);
  EXPECT_TRUE(has("--force"));
  EXPECT_TRUE(has("--init-command=SET SESSION foreign_key_checks=0, unique_checks=0"));
  EXPECT_EQ(argv().back(), "shop");
  EXPECT_EQ(argv().front(), "--sandbox");
  EXPECT_FALSE(has("-e"));
}

// A client that cannot refuse the script's client commands restores
// nothing: it is never started with the script.
TEST_F(MysqlStandIn, ClientWithoutSandboxIsRefused) {
  stand_in("mariadb", "old client 10.3", "cat > " + (app_ / "received") + "\n", false);
  MysqlBackupClient engine(tools_, true);
  testing::write_file(app_ / "dump.sql", "system touch /tmp/x;\n");
  RestoreConfig rc;
  rc.input_path = app_ / "dump.sql";
  const auto refusal = testing::run_task(engine.restore_refusal(rc, connection()));
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("--sandbox"), std::string::npos) << *refusal;
  try {
    testing::run_task(engine.restore_database(rc, "", connection(), nullptr, nullptr));
    ADD_FAILURE() << "restored with a client that runs client commands";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_002");
    EXPECT_EQ(e.message(), *refusal);
  }
  EXPECT_FALSE(std::filesystem::exists(app_ / "received"));
}

TEST(MysqlUrl, Parts) {
  auto p = parse_mysql_url("mysql://u:p%21x@h:3307/db");
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.password, "p!x");
  EXPECT_EQ(p.host, "h");
  EXPECT_EQ(p.port, 3307);
  EXPECT_EQ(p.database, "db");
  EXPECT_EQ(parse_mysql_url("mysql://h").port, 3306);
  auto bad = parse_mysql_url("mysql://h:port/db");
  EXPECT_EQ(bad.host, "h");
  EXPECT_EQ(bad.port, 3306);
  EXPECT_EQ(parse_mysql_url("mysql://u%40x@h/d").user, "u%40x");
  EXPECT_EQ(mysql_size_query("it's\\", {"a'b"}),
            "SELECT TABLE_NAME, COALESCE(DATA_LENGTH, 0) + COALESCE(INDEX_LENGTH, 0) FROM information_schema.TABLES "
            "WHERE TABLE_SCHEMA = 'it''s\\\\' AND TABLE_NAME IN ('a''b')");
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
