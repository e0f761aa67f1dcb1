// The CockroachDB engine through libpq against the PostgreSQL-protocol
// stand-in (crdb_standin.py, itself read by psql) and a container kept in a
// folder: the statements sent, the job followed and cancelled, the copy to
// this machine, and what a failed run leaves of the user's backups and
// databases.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "../../unit/backup/backup_test_support.hpp"
#include "container_fake.hpp"
#include "providers/backup_restore/clients/cockroachdb.hpp"

namespace korvanest::testing {
namespace {

namespace br = domain::backup_restore;
using providers::backup_restore::CockroachdbBackupClient;
using providers::backup_restore::JobTiming;
using nlohmann::json;

// The space and the ampersand make encoding necessary: url() spells them %20 and %26, and the
// command line scan looks for both spellings. Change all three together.
constexpr const char* kPassword = "pw with spaces&more";
constexpr const char* kExtern = "/cockroach/cockroach-data/extern";

// The stand-in program, started for one test and stopped at its end.
class CrdbStandin {
 public:
  // The script is written before the fork, so it exists when the program starts. The constructor
  // then blocks until the child prints "port N" on the pipe, and the URL is usable from then on.
  CrdbStandin(const std::string& folder, json script) : script_path_(folder + "/script.json"), log_path_(folder + "/log.jsonl") {
    set_script(std::move(script));
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", KORVANEST_CRDB_STANDIN, script_path_.c_str(), log_path_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's own write end is closed by now. Were it still open, a child that died early
    // would leave the read below waiting forever instead of giving end of file and an empty line.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("stand-in did not start: " + line);
    port_ = std::stoi(line.substr(5));
  }
  // Waiting after the signal reaps the child and makes sure it has ended before the scratch folder
  // goes away.
  ~CrdbStandin() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Can be called while the program runs. emplace adds the login only where the script has none,
  // and turns the null value that an empty {} gives into an object. Writing beside the file and
  // renaming means a reader sees the old script or the new one, never half of one.
  void set_script(json script) {
    script.emplace("user", "app");
    script.emplace("password", kPassword);
    const std::string tmp = script_path_ + ".new";
    write_file(tmp, script.dump());
    std::filesystem::rename(tmp, script_path_);
  }
  // The host can be replaced to reach the same port under another loopback address.
  std::string url(const std::string& host = "127.0.0.1") const {
    return "postgresql://app:pw%20with%20spaces%26more@" + host + ":" + std::to_string(port_) + "/shop?sslmode=prefer";
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // The log has one JSON object per line, and only the entries with "sql" are statements. It is
  // read afresh on each call and keeps growing over set_script, so indexes and counts include the
  // earlier runs of a test.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_path_));
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j.contains("sql")) out.push_back(j["sql"]);
    }
    return out;
  }
  std::vector<std::string> login_databases() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(log_path_));
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j.contains("login")) out.push_back(j["database"]);
    }
    return out;
  }
  int logins() const {
    int n = 0;
    std::istringstream in(read_file(log_path_));
    for (std::string line; std::getline(in, line);) n += json::parse(line).contains("login");
    return n;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& s : statements()) n += s.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::string script_path_, log_path_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// SetUp prepares the engine and the fake container but starts no server. A test calls start first,
// because the backup and restore helpers take the address from standin_.
class CrdbEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine shares this object with the test, which can therefore change listed or cp_error
    // between runs and read the logged calls afterwards.
    containers_ = std::make_shared<ContainerFake>(dir_ / "containers");
    JobTiming fast;
    // Short polls let a job that passes through several states finish within a fraction of a
    // second.
    fast.poll_interval = std::chrono::milliseconds(20);
    engine_ = std::make_unique<CockroachdbBackupClient>(containers_, fast);
  }
  void start(json script) { standin_ = std::make_unique<CrdbStandin>(dir_ / "standin", std::move(script)); }
  // Where the node's external storage of the container lies on this machine.
  std::string node_folder() const { return containers_->host_path("korvanest-cockroach", kExtern); }

  br::BackupResult backup(br::BackupConfig c, br::CancelFlag cancel = new_flag(), std::string url = {}) {
    domain::connection::ConnectionConfig connection;
    connection.database = "shop";
    return run_task(engine_->backup_database(std::move(c), url.empty() ? standin_->url() : url, connection, nullptr,
                                             std::move(cancel)));
  }
  br::BackupResult restore(const std::string& target, const std::string& collection, bool overwrite) {
    br::RestoreConfig c;
    c.database = target;
    c.cockroachdb = br::CockroachdbRestoreOptions{collection, overwrite};
    return run_task(engine_->restore_database(c, standin_->url(), {}, nullptr, new_flag()));
  }
  // Gives "CODE message" for an AppError and "no error" when nothing is thrown, so one comparison
  // covers both. An exception of another type passes through and fails the test.
  template <class Fn>
  std::string error_of(Fn fn) {
    try {
      fn();
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "no error";
  }
  // The leading true asks for the copy to this machine; no container is named, so the lookup has
  // to find one.
  static br::BackupConfig copy_config(const std::string& output, std::optional<std::string> collection = std::nullopt) {
    br::BackupConfig c;
    c.output_path = output;
    c.cockroachdb = br::CockroachdbBackupOptions{true, std::nullopt, std::move(collection)};
    return c;
  }

  ScratchDir dir_;
  std::shared_ptr<ContainerFake> containers_;
  std::unique_ptr<CockroachdbBackupClient> engine_;
  std::unique_ptr<CrdbStandin> standin_;
};

// Each entry of show_job answers one poll, so three entries give three SHOW JOB statements. The
// null in the middle must not end the job.
TEST_F(CrdbEngine, BackupRunsADetachedJobIntoANewCollection) {
  start({{"show_job", {{{"status", "running"}}, nullptr, {{"status", "succeeded"}}}}});
  br::BackupConfig c;
  // Quotes inside an identifier are doubled, so my "shop" has to arrive as "my ""shop""".
  c.database = "my \"shop\"";
  auto r = backup(c);
  EXPECT_TRUE(r.success);
  ASSERT_TRUE(r.remote_location);
  EXPECT_TRUE(std::regex_match(*r.remote_location, std::regex("nodelocal://1/korvanest-backup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(standin_->statements(), (std::vector<std::string>{
                                        "BACKUP DATABASE \"my \"\"shop\"\"\" INTO '" + *r.remote_location +
                                            "' AS OF SYSTEM TIME '-10s' WITH DETACHED",
                                        "SHOW JOB 42", "SHOW JOB 42", "SHOW JOB 42"}));
  // No copy was asked for, so there is no local path to report and the warning has to say where
  // the data is.
  EXPECT_FALSE(r.output_path);
  ASSERT_TRUE(r.warning);
  EXPECT_EQ(r.warning->rfind("Backup succeeded, but the SST directory is on the CockroachDB node at '" + *r.remote_location, 0), 0u);
  EXPECT_NE(r.warning->find("enable \"Copy backup from the container to this host\""), std::string::npos);
}

TEST_F(CrdbEngine, RefusalsBeforeContact) {
  start({});
  br::BackupConfig c;
  c.scope = br::BackupScope::SchemaOnly;
  EXPECT_EQ(error_of([&] { backup(c); }),
            "BACKUP_001 CockroachDB backup supports the full-database scope only; scope SchemaOnly is not supported "
            "(BACKUP DATABASE has no schema-only / data-only mode).");
  c.scope = br::BackupScope::FullDatabase;
  c.cockroachdb = br::CockroachdbBackupOptions{false, std::nullopt, "s3://bucket/x"};
  EXPECT_NE(error_of([&] { backup(c); }).find("only the nodelocal://1/ scheme"), std::string::npos);
  // A collection of blanks counts as missing.
  EXPECT_NE(error_of([&] { restore("shop", " ", false); }).find("requires the server-side collection"), std::string::npos);
  EXPECT_EQ(standin_->logins(), 0);
  EXPECT_TRUE(run_task(engine_->check_availability(standin_->url())).supported);
  EXPECT_NE(error_of([&] { run_task(engine_->check_availability("postgresql://h:notaport/db?x")); }).find("Invalid CockroachDB connection string"),
            std::string::npos);
}

TEST_F(CrdbEngine, CopyToHostStagesThenRenames) {
  start({{"backup_folder", node_folder()}});
  containers_->listed = "korvanest-cockroach";
  const std::string output = dir_ / "pulled";
  auto r = backup(copy_config(output, "nightly/shop"));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output_path, output);
  EXPECT_EQ(r.file_size, 18u);  // BACKUP_MANIFEST and one data file
  EXPECT_FALSE(r.warning);
  EXPECT_TRUE(std::filesystem::exists(output + "/2026/12/16-061000.00/BACKUP_MANIFEST"));
  auto calls = containers_->calls();
  std::smatch m;
  // calls is a named copy because the match results point into the matched string, which has to
  // outlive them.
  ASSERT_TRUE(std::regex_match(calls.back(), m, std::regex("cp korvanest-cockroach:" + std::string(kExtern) +
                                                            "/nightly/shop (.*/korvanest-stage-[0-9a-f-]{36})")));
  // The stage folder lies beside the output, not in a system temporary folder. Within one
  // directory the final rename stays on one file system and needs no second copy.
  EXPECT_EQ(std::filesystem::path(std::string(m[1])).parent_path(), dir_.path());
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find("korvanest-stage-"), std::string::npos);
  }

  // The path exists now: nothing is copied, and both places are named.
  r = backup(copy_config(output, "nightly/shop"));
  // The backup itself runs again on the node; only the copy is skipped.
  ASSERT_TRUE(r.warning);
  EXPECT_EQ(*r.warning, "Copy-to-host was skipped: the output path '" + output +
                            "' already exists. Korvanest will not delete or overwrite it. Choose a new, empty "
                            "destination to pull the collection here; the backup stayed server-side at "
                            "'nodelocal://1/nightly/shop'.");
  EXPECT_FALSE(r.output_path);
}

TEST_F(CrdbEngine, CopyToHostWarnings) {
  // The node wrote nothing the copy could find a manifest in.
  start({});
  containers_->listed = "korvanest-cockroach";
  // The folder exists and holds a file, so cp succeeds. What is missing is a BACKUP_MANIFEST, and
  // without one the pulled folder must not appear at the output path.
  std::filesystem::create_directories(node_folder() + "/empty/2026");
  write_file(node_folder() + "/empty/2026/OPTIONS", "x");
  auto r = backup(copy_config(dir_ / "out1", "empty"));
  ASSERT_TRUE(r.warning);
  EXPECT_EQ(r.warning->rfind("Backup succeeded, but the SST directory is on the CockroachDB node at 'nodelocal://1/empty'", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out1"));
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename().string().find("korvanest-stage-"), std::string::npos);
  }

  // Another container: the collection is not pulled from it.
  auto c = copy_config(dir_ / "out2", "empty");
  c.cockroachdb->docker_container_name = "someone-elses";
  r = backup(c);
  EXPECT_EQ(r.warning->rfind("Backup succeeded, but the SST directory", 0), 0u);
  EXPECT_FALSE(containers_->called("cp someone-elses"));

  // A failing copy.
  containers_->cp_error = "Error: No such container:path";
  // cp_error stays set from here on. In the last case an attempted copy would therefore show up as
  // this text instead of the expected one.
  r = backup(copy_config(dir_ / "out3", "empty"));
  EXPECT_EQ(r.warning->rfind("Copy-to-host failed while pulling the collection from container 'korvanest-cockroach': "
                             "`docker cp` failed: Error: No such container:path. The backup ran server-side",
                             0),
            0u);

  // A node that is not this machine (a loopback address outside the local
  // names): nothing is looked for by port, nothing copied.
  const auto before = containers_->calls().size();
  r = backup(copy_config(dir_ / "out4", "empty"), new_flag(), standin_->url("127.0.0.2"));
  ASSERT_TRUE(r.warning);
  EXPECT_EQ(r.warning->rfind("Copy-to-host was requested, but this CockroachDB node is not a local / Docker node", 0), 0u);
  EXPECT_NE(r.warning->find("it was not copied to this machine. Backup succeeded, but the SST directory"), std::string::npos);
  const auto calls = containers_->calls();
  // The fake logs a lookup before it applies its host rule, so exactly one "find" entry is added
  // even though it answers with nothing. A cp or exec would make it more.
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), "find 127.0.0.2:" + std::to_string(standin_->port()));
}

TEST_F(CrdbEngine, FailedBackupRemovesOnlyItsOwnCollection) {
  // The job starts normally and fails on the second poll, when something may already have been
  // written to the collection.
  const json failed = {{"show_job", {{{"status", "running"}}, {{"status", "failed"}, {"error", "disk full"}}}}};
  start(failed);
  containers_->listed = "korvanest-cockroach";
  // A collection of this run's own making is removed from the node.
  br::BackupConfig c;
  c.output_path = dir_ / "x";
  c.cockroachdb = br::CockroachdbBackupOptions{false, std::nullopt, std::nullopt};
  EXPECT_EQ(error_of([&] { backup(c); }), "BACKUP_001 CockroachDB job 42 failed: disk full");
  std::string bstmt = standin_->statements()[0];
  const auto uri = bstmt.substr(bstmt.find("nodelocal://1/") + 14, 53);
  EXPECT_EQ(containers_->calls().back(), "exec korvanest-cockroach rm -rf " + std::string(kExtern) + "/" + uri);

  // A named collection may hold earlier backups: it stays, and is named.
  std::filesystem::create_directories(node_folder() + "/nightly/2026/12/15-000000.00");
  write_file(node_folder() + "/nightly/2026/12/15-000000.00/BACKUP_MANIFEST", "yesterday");
  // The container is still listed, so a removal would be possible here. That none happens is due
  // to the collection being named by the user.
  start(failed);
  c.cockroachdb->collection = "nightly";
  const auto e = error_of([&] { backup(c); });
  EXPECT_EQ(e, "BACKUP_001 CockroachDB job 42 failed: disk full The collection 'nodelocal://1/nightly' was left as it "
               "is: it was named for this backup and may hold earlier backups, so any partial backup of this run stays "
               "in it.");
  EXPECT_FALSE(containers_->called("exec korvanest-cockroach rm -rf " + std::string(kExtern) + "/nightly"));
  EXPECT_EQ(read_file(node_folder() + "/nightly/2026/12/15-000000.00/BACKUP_MANIFEST"), "yesterday");
}

TEST_F(CrdbEngine, CancelSendsOneCancelJob) {
  // The job keeps running for a while after the cancel, then is cancelled.
  start({{"show_job", {{{"status", "running"}}, {{"status", "running"}}, {{"status", "running"}},
                       {{"status", "reverting"}}, {{"status", "CANCELED"}}}}});
  containers_->listed = "korvanest-cockroach";
  // The flag is set before the run begins, yet the job is still started and polled once, because
  // there is no job to cancel until BACKUP has returned its number.
  auto flag = new_flag();
  flag->store(true);
  br::BackupConfig c;
  EXPECT_EQ(error_of([&] { backup(c, flag); }), "BACKUP_005 Backup cancelled");
  // The flag stays set during the later polls, so this also proves that the cancel is not repeated
  // while the job is still running or reverting. The run ends only when the job reports CANCELED.
  EXPECT_EQ(standin_->count("CANCEL JOB 42"), 1);
  EXPECT_EQ(standin_->statements()[1], "SHOW JOB 42");  // the first poll runs before the cancel
  EXPECT_EQ(standin_->statements()[2], "CANCEL JOB 42");
  EXPECT_TRUE(containers_->called("exec korvanest-cockroach rm -rf " + std::string(kExtern) + "/korvanest-backup-"));
}

TEST_F(CrdbEngine, RestoreAsksBeforeReplacing) {
  start({{"show_backup", {"shop"}}, {"databases", {"shop", "other"}}});
  const std::string confirm = "BACKUP_012 Database '%' already exists. Restoring will DROP and recreate it; confirm the "
                              "destructive overwrite to proceed.";
  // defaultdb is not among the scripted databases and still needs the confirmation.
  for (const char* target : {"shop", "defaultdb"}) {
    EXPECT_EQ(error_of([&] { restore(target, "nodelocal://1/nightly", false); }),
              std::regex_replace(confirm, std::regex("%"), target));
  }
  for (const auto& s : standin_->statements()) EXPECT_EQ(s.find("RESTORE"), std::string::npos) << s;

  standin_->set_script({{"show_backup", {"a", "b", "a", ""}}});
  EXPECT_EQ(error_of([&] { restore("fresh", "x", false); }),
            "BACKUP_002 The CockroachDB backup collection 'nodelocal://1/x' contains multiple databases (a, b); "
            "whole-database restore needs exactly one.");
  // json::array() is spelled out because an empty {} would be null and not an empty list.
  standin_->set_script({{"show_backup", json::array()}});
  EXPECT_NE(error_of([&] { restore("fresh", "x", false); }).find("contains no database to restore"), std::string::npos);
}

TEST_F(CrdbEngine, RestoreIntoNewDatabases) {
  start({{"show_backup", {"shop"}}, {"databases", {"other"}}});
  auto r = restore("shop", "nightly", false);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.warning);
  r = restore("shop_copy", "nightly", false);
  EXPECT_TRUE(r.success);
  const auto s = standin_->statements();
  // Each restore sends four statements: two before RESTORE and one SHOW JOB after it. The two
  // RESTOREs are therefore at 2 and 6, and new_db_name appears only where the target differs from
  // the name in the backup.
  EXPECT_EQ(s[2], "RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/nightly' WITH DETACHED");
  EXPECT_EQ(s[6], "RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/nightly' WITH DETACHED, new_db_name = 'shop_copy'");
  EXPECT_EQ(standin_->count("DROP"), 0);
  // A restore works from defaultdb, never from the database it may replace.
  EXPECT_EQ(standin_->login_databases(), (std::vector<std::string>{"defaultdb", "defaultdb"}));
  EXPECT_EQ(run_task(engine_->list_backup_databases(standin_->url())), (std::vector<std::string>{"other", "shop", "shop_copy"}));
}

TEST_F(CrdbEngine, OverwriteRestoresBesideThenSwaps) {
  start({{"show_backup", {"shop"}}, {"databases", {"shop"}}});
  auto r = restore("shop", "nightly", true);
  EXPECT_TRUE(r.success);
  auto s = standin_->statements();
  // Two statements before RESTORE, the RESTORE, one SHOW JOB, then DROP and ALTER. The existing
  // database is given up only once its replacement is complete under a temporary name.
  ASSERT_EQ(s.size(), 6u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(s[2], m, std::regex("RESTORE DATABASE \"shop\" FROM LATEST IN 'nodelocal://1/nightly' "
                                                   "WITH DETACHED, new_db_name = '(shop_korvanest_restore_[0-9a-f]{8})'")));
  const std::string temp = m[1];
  EXPECT_EQ(s[4], "DROP DATABASE \"shop\" CASCADE");  // only after the job succeeded
  EXPECT_EQ(s[5], "ALTER DATABASE \"" + temp + "\" RENAME TO \"shop\"");
  ASSERT_TRUE(r.warning);
  EXPECT_NE(r.warning->find(temp), std::string::npos);
  EXPECT_EQ(run_task(engine_->list_backup_databases(standin_->url())), std::vector<std::string>{"shop"});

  // The job fails: the user's database was never touched.
  standin_->set_script({{"show_backup", {"shop"}}, {"show_job", {{{"status", "failed"}, {"error", "corrupt"}}}}});
  EXPECT_EQ(error_of([&] { restore("shop", "nightly", true); }), "BACKUP_002 CockroachDB job 42 failed: corrupt");
  // The log still holds the first run, so a count of 1 means that the failed run dropped nothing.
  EXPECT_EQ(standin_->count("DROP"), 1);

  // A step after the job fails: the message names both databases.
  standin_->set_script({{"show_backup", {"shop"}},
                        {"errors", {{{"prefix", "ALTER DATABASE"}, {"message", "rename refused"}}}}});
  const auto e = error_of([&] { restore("shop", "nightly", true); });
  s = standin_->statements();
  // Each run makes up a new temporary name, so it is read from the log, where the refused ALTER is
  // the last statement. 16 is the length of ALTER DATABASE with its space and opening quote, and
  // the name is as long as the first one because its hex suffix always has 8 digits.
  const std::string temp2 = s[s.size() - 1].substr(16, temp.size());
  EXPECT_EQ(e, "BACKUP_002 Database 'shop' was dropped, but renaming the restored database '" + temp2 +
                   "' to 'shop' failed; the restored data is in '" + temp2 +
                   "' (rename it to 'shop'): CockroachDB statement failed: rename refused");
  // If the drop is refused, the old database is still in place, and the message has to say so
  // instead of sending the user to a renamed copy.
  standin_->set_script({{"show_backup", {"shop"}}, {"databases", {"shop", "kept"}}, {"errors", {{{"prefix", "DROP DATABASE"}, {"message", "permission denied"}}}}});
  EXPECT_NE(error_of([&] { restore("shop", "nightly", true); }).find("but dropping database 'shop' failed, so 'shop' is unchanged"),
            std::string::npos);
}

TEST_F(CrdbEngine, PasswordInNoCommandLine) {
  // The delay stretches the run so that the scan, which pauses 20 ms between passes, gets to look
  // at the process list while the engine is working.
  start({{"delay_ms", 400}});
  br::BackupConfig c;
  // Atomic because the scanning thread and the test both use them.
  std::atomic<bool> seen{false}, done{false};
  std::thread scan([&] {
    while (!done) {
      if (DIR* d = ::opendir("/proc")) {
        while (auto* e = ::readdir(d)) {
          const std::string cmd = proc_text(std::string("/proc/") + e->d_name + "/cmdline");
          // Looks for the plain and the percent-encoded password, since a leaked URL would carry
          // the second form.
          if (cmd.find("pw with spaces") != std::string::npos || cmd.find("pw%20with") != std::string::npos) seen = true;
        }
        ::closedir(d);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = backup(c);
  // Has to come before the join, as the scan loop ends only when it sees this.
  done = true;
  scan.join();
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(seen);
}

}  // namespace
}  // namespace korvanest::testing
