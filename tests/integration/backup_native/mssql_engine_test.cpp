// The SQL Server engine against the TDS stand-in (scripted with a .bak's
// header and file list) and a container kept in a folder: what the engine
// sends, in which order, and what it leaves behind on every path.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "../../unit/backup/backup_test_support.hpp"
#include "container_fake.hpp"
#include "providers/backup_restore/clients/mssql.hpp"
#include "tds_standin.hpp"

namespace korvanest::testing {
namespace {

namespace br = domain::backup_restore;
namespace tds = testing::tds;
using providers::backup_restore::MssqlBackupClient;

class MssqlEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = std::make_shared<tds::BackupScript>(tds::demo_backup_script());
    tds::Options options;
    auto script = script_;
    options.handler = [script](const tds::Request& r) { return tds::backup_reply(*script, r); };
    standin_ = std::make_unique<tds::Standin>(options);
    standin_->start();
    containers_ = std::make_shared<ContainerFake>(dir_ / "containers");
    engine_ = std::make_unique<MssqlBackupClient>(containers_);
  }
  void TearDown() override { standin_->stop(); }

  std::string url(const std::string& host = "127.0.0.1") const {
    return "sqlserver://sa:Stand-in%231@" + host + ":" + std::to_string(standin_->port()) +
           ";database=shop?encrypt=off&trustServerCertificate=true";
  }
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& s : standin_->statements()) {
      if (s.rfind("BACKUP", 0) == 0 || s.rfind("RESTORE", 0) == 0 || s.rfind("ALTER", 0) == 0 ||
          s.rfind("IF DB_ID", 0) == 0 || s.rfind("SELECT CONVERT", 0) == 0) {
        out.push_back(s);
      }
    }
    return out;
  }
  bool logged_in() const {
    for (const auto& r : standin_->received()) {
      if (r.kind == tds::Request::Kind::Login) return true;
    }
    return false;
  }

  br::BackupResult backup(br::BackupConfig config, const std::string& tool_url, std::vector<br::BackupProgress>* seen = nullptr) {
    domain::connection::ConnectionConfig connection;
    connection.database = "shop";
    br::ProgressCallback cb;
    if (seen) cb = [seen](br::BackupProgress p) { seen->push_back(std::move(p)); };
    return run_task(engine_->backup_database(std::move(config), tool_url, connection, cb, new_flag()));
  }
  br::BackupResult restore(br::RestoreConfig config, const std::string& tool_url) {
    domain::connection::ConnectionConfig connection;
    connection.database = "shop";
    return run_task(engine_->restore_database(std::move(config), tool_url, connection, nullptr, new_flag()));
  }
  template <class Fn>
  std::string error_of(Fn fn) {
    try {
      fn();
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "no error";
  }
  br::RestoreConfig restore_config(const std::string& target, bool container) {
    br::RestoreConfig c;
    c.database = target;
    c.input_path = dir_ / "shop.bak";
    write_file(c.input_path, "TAPE.bak-bytes");
    if (container) {
      containers_->listed = "korvanest-mssql";
    }
    return c;
  }

  ScratchDir dir_;
  std::shared_ptr<tds::BackupScript> script_;
  std::unique_ptr<tds::Standin> standin_;
  std::shared_ptr<ContainerFake> containers_;
  std::unique_ptr<MssqlBackupClient> engine_;
};

TEST_F(MssqlEngine, LocalServerWritesTheBakWhereAsked) {
  script_->on_backup = [](const std::string& path) { write_file(path, "bak-bytes"); };
  br::BackupConfig c;
  c.database = "a]b";
  c.output_path = dir_ / "out.bak";
  std::vector<br::BackupProgress> seen;
  auto r = backup(c, url(), &seen);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output_path, c.output_path);
  EXPECT_EQ(r.file_size, 9u);
  EXPECT_FALSE(r.warning);
  EXPECT_EQ(statements(), std::vector<std::string>{"BACKUP DATABASE [a]]b] TO DISK = N'" + c.output_path + "'"});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].current_object, "Starting MSSQL backup...");
  EXPECT_EQ(seen[1].percent, 100);
  EXPECT_EQ(seen[1].bytes_processed, 9u);
  // The local server was still looked up by its port.
  EXPECT_TRUE(containers_->called("find 127.0.0.1:"));
}

TEST_F(MssqlEngine, AnUnchangedFileIsNotTakenForTheBackup) {
  // The server wrote its .bak somewhere else: the file already at the output
  // path keeps its modification time.
  br::BackupConfig c;
  c.output_path = dir_ / "old.bak";
  c.overwrite = true;  // the server may write over it
  write_file(c.output_path, "an older backup");
  auto r = backup(c, url());
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.output_path);
  EXPECT_FALSE(r.file_size);
  ASSERT_TRUE(r.warning);
  EXPECT_NE(r.warning->find("\"Copy .bak from local docker container to host\""), std::string::npos);
  EXPECT_EQ(read_file(c.output_path), "an older backup");
}

// The server writes the file itself: over one the program did not write,
// and without the user's yes, it is not asked to.
TEST_F(MssqlEngine, AForeignFileIsNotHandedToTheServer) {
  br::BackupConfig c;
  c.output_path = dir_ / "thesis.bak";
  write_file(c.output_path, "my thesis");
  EXPECT_NE(error_of([&] { backup(c, url()); }).find("BACKUP_001 The output path"), std::string::npos);
  EXPECT_EQ(read_file(c.output_path), "my thesis");
}

TEST_F(MssqlEngine, RefusalsBeforeAnyContact) {
  br::BackupConfig c;
  c.output_path = dir_ / "out.bak";
  c.mssql.emplace();
  c.mssql->encryption = true;
  c.mssql->encryptor_type = br::MssqlEncryptorType::Key;
  c.mssql->encryption_certificate = "cert";
  EXPECT_EQ(error_of([&] { backup(c, url()); }),
            "BACKUP_001 MSSQL backup encryption is enabled but no encryptor certificate/key name was provided");
  c.mssql.reset();
  c.scope = br::BackupScope::SchemaOnly;
  EXPECT_NE(error_of([&] { backup(c, url()); }).find("scope SchemaOnly is not supported"), std::string::npos);
  c.scope = br::BackupScope::FullDatabase;
  EXPECT_FALSE(logged_in());

  // A remote server is refused by the backup and the restore themselves,
  // without the availability check: no login, no Docker.
  const std::string remote = "sqlserver://sa:pw@db.example.com:1433;database=shop";
  EXPECT_NE(error_of([&] { backup(c, remote); }).find("BACKUP_001 Backup/restore isn't available for a remote SQL Server"),
            std::string::npos);
  auto rc = restore_config("shop", false);
  EXPECT_NE(error_of([&] { restore(rc, remote); }).find("BACKUP_002 Backup/restore isn't available"), std::string::npos);
  EXPECT_NE(error_of([&] { run_task(engine_->list_backup_databases(remote)); }).find("BACKUP_001 Backup/restore isn't available"),
            std::string::npos);
  EXPECT_FALSE(logged_in());
  for (const auto& call : containers_->calls()) EXPECT_EQ(call.find("db.example.com"), std::string::npos) << call;

  auto support = run_task(engine_->check_availability("sqlserver://[::1]:1433"));
  EXPECT_FALSE(support.supported);
  EXPECT_TRUE(run_task(engine_->check_availability(url())).supported);
}

TEST_F(MssqlEngine, ContainerBackupIsPulledStagedAndRemovedThere) {
  containers_->listed = "korvanest-mssql";
  std::string server_path;
  script_->on_backup = [&](const std::string& path) {
    server_path = path;
    write_file(containers_->host_path("korvanest-mssql", path), "bak from the container");
  };
  br::BackupConfig c;
  c.output_path = dir_ / "pulled.bak";
  auto r = backup(c, url());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output_path, c.output_path);
  EXPECT_EQ(read_file(c.output_path), "bak from the container");
  EXPECT_TRUE(std::regex_match(server_path, std::regex("/tmp/korvanest-backup-[0-9a-f-]{36}\\.bak")));
  auto calls = containers_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].substr(0, calls[1].find(' ', 3)), "cp korvanest-mssql:" + server_path);
  EXPECT_EQ(calls[2], "exec korvanest-mssql rm -f " + server_path);
  EXPECT_FALSE(std::filesystem::exists(containers_->host_path("korvanest-mssql", server_path)));
  // Only the backup is left in the folder: no staging entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);  // pulled.bak, containers

  // A failed statement removes the file there too, and nothing is pulled.
  script_->failures = {{"BACKUP DATABASE", tds::ServerError{3201, 1, 16, "Cannot open backup device."}}};
  c.output_path = dir_ / "second.bak";
  EXPECT_NE(error_of([&] { backup(c, url()); }).find("MSSQL statement failed: Cannot open backup device."),
            std::string::npos);
  calls = containers_->calls();
  EXPECT_EQ(calls.back().rfind("exec korvanest-mssql rm -f /tmp/korvanest-backup-", 0), 0u);
  EXPECT_EQ(calls[calls.size() - 2].rfind("find", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(c.output_path));

  // A failed copy fails the backup, and the server's file is still removed.
  script_->failures.clear();
  containers_->cp_error = "Error response from daemon: no space left";
  EXPECT_EQ(error_of([&] { backup(c, url()); }), "BACKUP_001 `docker cp` failed: Error response from daemon: no space left");
  EXPECT_EQ(containers_->calls().back().rfind("exec korvanest-mssql rm -f /tmp/korvanest-backup-", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(c.output_path));
}

TEST_F(MssqlEngine, RestoreInPlaceAndUnderAnotherName) {
  // Shop into shop: in place, no MOVE; the file goes in, is made readable, and is removed.
  auto c = restore_config("shop", true);
  auto r = restore(c, url());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output_path, c.input_path);
  EXPECT_EQ(r.file_size, 14u);
  auto calls = containers_->calls();
  ASSERT_EQ(calls.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(calls[1], m, std::regex("cp " + c.input_path + " korvanest-mssql:(/tmp/korvanest-restore-[0-9a-f-]{36}\\.bak)")));
  const std::string b = m[1];
  EXPECT_EQ(calls[2], "exec korvanest-mssql chmod 644 " + b);
  EXPECT_EQ(calls[3], "exec korvanest-mssql rm -f " + b);
  EXPECT_EQ(statements(), (std::vector<std::string>{
                              "RESTORE HEADERONLY FROM DISK = N'" + b + "'",
                              "IF DB_ID(N'shop') IS NOT NULL ALTER DATABASE [shop] SET OFFLINE WITH ROLLBACK IMMEDIATE",
                              "RESTORE DATABASE [shop] FROM DISK = N'" + b + "' WITH REPLACE",
                          }));
  standin_->clear_received();

  // Into shop_copy (a server outside Docker): every file moves to the data folder.
  c = restore_config("shop_copy", false);
  containers_->listed.reset();
  r = restore(c, url());
  EXPECT_TRUE(r.success);
  const std::string disk = c.input_path;
  EXPECT_EQ(statements().back(), "RESTORE DATABASE [shop_copy] FROM DISK = N'" + disk +
                                     "' WITH REPLACE, MOVE N'Shop' TO N'/var/opt/mssql/data/shop_copy.mdf', MOVE "
                                     "N'Shop_log' TO N'/var/opt/mssql/data/shop_copy_log.ldf', MOVE N'Shop_2' TO "
                                     "N'/var/opt/mssql/data/shop_copy_2.ndf'");
  EXPECT_EQ(statements()[1], "SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath'))");
}

TEST_F(MssqlEngine, RefusedPlanAndFailedRestoreCleanUp) {
  // A FILESTREAM file: refused under another name before anything is changed.
  script_->files.push_back({tds::Cell("Docs"), tds::Cell("S")});
  auto c = restore_config("shop_copy", true);
  EXPECT_NE(error_of([&] { restore(c, url()); }).find("BACKUP_002 Restoring this backup under a different database name isn't supported"),
            std::string::npos);
  EXPECT_EQ(containers_->calls().back().rfind("exec korvanest-mssql rm -f /tmp/korvanest-restore-", 0), 0u);
  for (const auto& s : statements()) EXPECT_EQ(s.find("OFFLINE"), std::string::npos) << s;
  // ... and restores in place.
  c = restore_config("SHOP", true);
  EXPECT_TRUE(restore(c, url()).success);
  standin_->clear_received();

  // The RESTORE fails: the database is brought back online, the file removed,
  // the server's error reported.
  script_->header_database = "broken";
  c = restore_config("broken", true);
  EXPECT_EQ(error_of([&] { restore(c, url()); }),
            "BACKUP_002 MSSQL statement failed: Exclusive access could not be obtained because the database is in use.");
  const auto s = statements();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[1].rfind("IF DB_ID(N'broken') IS NOT NULL ALTER DATABASE [broken] SET OFFLINE", 0), 0u);
  EXPECT_EQ(s[2].rfind("RESTORE DATABASE [broken] FROM DISK", 0), 0u);
  EXPECT_EQ(s[3], "ALTER DATABASE [broken] SET ONLINE");
  EXPECT_EQ(containers_->calls().back().rfind("exec korvanest-mssql rm -f /tmp/korvanest-restore-", 0), 0u);

  // The copy into the container fails: whatever reached it is removed.
  containers_->cp_error = "Error: No such container: korvanest-mssql";
  EXPECT_EQ(error_of([&] { restore(c, url()); }), "BACKUP_002 `docker cp` failed: Error: No such container: korvanest-mssql");
  EXPECT_EQ(containers_->calls().back().rfind("exec korvanest-mssql rm -f /tmp/korvanest-restore-", 0), 0u);
}

TEST_F(MssqlEngine, ListsOnlyUserDatabases) {
  EXPECT_EQ(run_task(engine_->list_backup_databases(url())), (std::vector<std::string>{"Shop Archive", "shop"}));
  EXPECT_EQ(standin_->statements().back(), "SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name");
}

TEST_F(MssqlEngine, DriverErrorsAreMasked) {
  // A server message that quotes a connection string with its password.
  script_->failures = {{"BACKUP DATABASE", tds::ServerError{50000, 1, 16, "bad target sqlserver://sa:Hunter2pass@x:1433"}}};
  br::BackupConfig c;
  c.output_path = dir_ / "x.bak";
  const auto e = error_of([&] { backup(c, url()); });
  EXPECT_EQ(e.find("Hunter2pass"), std::string::npos) << e;
  EXPECT_NE(e.find("sqlserver://sa:***@x"), std::string::npos) << e;
}

}  // namespace
}  // namespace korvanest::testing
