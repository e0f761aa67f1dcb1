/*
 * Runs MysqlBackupClient against a live MariaDB server named by the KORVANEST_TEST_MARIADB_*
 * values, covering dumps, restores, refusals, cancellation and scripts that hold client commands.
 * The tests prepare and inspect server state with the mariadb command line client, so the engine's
 * own reports are checked against a second source. Databases they create carry the process id in
 * their names, which keeps parallel runs on one server apart. Each test has its own scratch
 * directory, where the backup file and leftover partial files are examined.
 */
#include <unistd.h>

#include <thread>

#include "backup_it_support.hpp"
#include "providers/backup_restore/clients/mysql.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace br = domain::backup_restore;
using testing::env_value;
using testing::ScratchDir;

// Runs the SQL in a separate client process and returns its bare output, without column names, so
// a count of zero reads "0\n". The password travels in MYSQL_PWD because the cancel test fails if
// any command line holds it. A nonzero exit is recorded as a failure, but the caller still carries
// on with whatever was printed.
std::string mariadb(const std::string& db, const std::string& sql) {
  auto out = testing::run_tool("/usr/bin/mariadb",
                               {"--host=" + env_value("KORVANEST_TEST_MARIADB_HOST"),
                                "--port=" + env_value("KORVANEST_TEST_MARIADB_PORT"), "--protocol=TCP",
                                "--user=" + env_value("KORVANEST_TEST_MARIADB_USER"), "--batch", "--skip-column-names",
                                "--database=" + db, "-e", sql},
                               {{"MYSQL_PWD", env_value("KORVANEST_TEST_MARIADB_PASSWORD")}});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  return out.stdout_text;
}

domain::connection::ConnectionConfig connection(const std::string& db) {
  domain::connection::ConnectionConfig c;
  c.type = domain::DatabaseType::Mariadb;
  c.host = env_value("KORVANEST_TEST_MARIADB_HOST");
  // The port text must start with a number, or std::stoi throws; a value above 65535 would wrap in
  // the cast, 65537 becoming 1.
  c.port = static_cast<std::uint16_t>(std::stoi(env_value("KORVANEST_TEST_MARIADB_PORT")));
  c.database = db;
  c.auth = domain::connection::AuthConfig{};
  c.auth->username = env_value("KORVANEST_TEST_MARIADB_USER");
  c.auth->password = env_value("KORVANEST_TEST_MARIADB_PASSWORD");
  return c;
}

// Joins several query results into one text, so two databases match only if every part does. HEX
// keeps binary data printable, and CONCAT_WS skips NULLs: the row (3, NULL, NULL, 0) adds
// "3|0.000000". The joined rows must fit the server's group_concat_max_len, or the cut tail would
// go uncompared.
std::string fingerprint(const std::string& db) {
  std::string out = mariadb(db, "SELECT COUNT(*), MD5(GROUP_CONCAT(CONCAT_WS('|', id, HEX(data), note, price) ORDER BY id)) FROM items");
  out += mariadb(db, "SELECT COUNT(*) FROM audit");
  out += mariadb(db, "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE() ORDER BY 2");
  out += mariadb(db, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE()");
  // Calling the function shows that it works after a restore, beyond being listed by name.
  out += mariadb(db, "SELECT item_count()");
  return out;
}

TEST(MariadbBackup, RoundTripWithRoutinesTriggersAndBlobs) {
  ScratchDir dir;
  const std::string src = "bk_src_" + std::to_string(::getpid());
  const std::string dst = "bk_dst_" + std::to_string(::getpid());
  for (const auto& db : {src, dst}) {
    // Runs from the mysql database because the client needs an existing one to connect to. The
    // drop comes first since process ids recur and an aborted run may have left the name behind.
    mariadb("mysql", "DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
  }
  // The trigger exists before the insert, so audit ends up with 3 rows. The blobs hold zero and
  // non-text bytes, and 70000 bytes is more than a plain BLOB's 65535. The raw string leaves \n
  // for the server to turn into a line break.
  mariadb(src, R"sql(
    CREATE TABLE items (id INT PRIMARY KEY, data LONGBLOB, note TEXT, price DECIMAL(20,6));
    CREATE TABLE audit (id INT AUTO_INCREMENT PRIMARY KEY, item INT);
    CREATE TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW INSERT INTO audit (item) VALUES (NEW.id);
    CREATE FUNCTION item_count() RETURNS INT READS SQL DATA RETURN (SELECT COUNT(*) FROM items);
    CREATE PROCEDURE touch_items() UPDATE items SET note = note;
    INSERT INTO items VALUES (1, X'00FF00FF', 'two\nlines', 1.5), (2, REPEAT(X'AB', 70000), 'it''s "quoted"', -0.000001),
                             (3, NULL, NULL, 0);
  )sql");
  const std::string expected = fingerprint(src);

  auto tools = std::make_shared<CliToolManager>(dir / "app");
  MysqlBackupClient engine(tools, true);
  br::BackupConfig bc;
  bc.output_path = dir / "shop.sql";
  auto result = testing::run_task(engine.backup_database(bc, "", connection(src), nullptr, nullptr));
  EXPECT_TRUE(result.success);
  // The second blob alone has 70000 bytes, so a dump that lost it would fall short.
  EXPECT_GT(*result.file_size, 70000u);
  EXPECT_TRUE(testing::partial_siblings(dir.path()).empty());

  br::RestoreConfig rc;
  rc.input_path = bc.output_path;
  // The connection below still names src; the target set here has to win, or dst would stay empty
  // and the fingerprints would differ.
  rc.database = dst;
  auto restored = testing::run_task(engine.restore_database(rc, "", connection(src), nullptr, nullptr));
  EXPECT_TRUE(restored.success);
  EXPECT_EQ(fingerprint(dst), expected);

  // The password is percent-encoded because a character such as @ or / would otherwise split the
  // URL in the wrong place. Looking for dst through a URL that names src shows that the list
  // covers more than the connected database.
  auto names = testing::run_task(engine.list_backup_databases(
      "mysql://" + env_value("KORVANEST_TEST_MARIADB_USER") + ":" +
      br::percent_encode_component(env_value("KORVANEST_TEST_MARIADB_PASSWORD")) + "@" +
      env_value("KORVANEST_TEST_MARIADB_HOST") + ":" + env_value("KORVANEST_TEST_MARIADB_PORT") + "/" + src));
  EXPECT_NE(std::find(names.begin(), names.end(), dst), names.end());
  for (const auto& db : {src, dst}) mariadb("mysql", "DROP DATABASE `" + db + "`");
}

TEST(MariadbBackup, FailedDumpLeavesTheEarlierFile) {
  ScratchDir dir;
  testing::write_file(dir / "old.sql", "earlier backup");
  MysqlBackupClient engine(std::make_shared<CliToolManager>(dir / "app"), true);
  br::BackupConfig bc;
  bc.output_path = dir / "old.sql";
  bc.overwrite = true;  // confirmed, yet kept: no backup took its place
  bc.database = "no_such_database_here";
  try {
    testing::run_task(engine.backup_database(bc, "", connection("x"), nullptr, nullptr));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
    EXPECT_EQ(e.message().find(env_value("KORVANEST_TEST_MARIADB_PASSWORD")), std::string::npos);
  }
  EXPECT_EQ(testing::read_file(dir / "old.sql"), "earlier backup");
  EXPECT_TRUE(testing::partial_siblings(dir.path()).empty());
}

// A file the program did not write there stays unless the run was told it
// may be replaced; mariadb-dump never runs.
TEST(MariadbBackup, ForeignFileAtTheOutputIsKeptUnlessConfirmed) {
  ScratchDir dir;
  const std::string db = "bk_foreign_" + std::to_string(::getpid());
  mariadb("mysql", "DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
  mariadb(db, "CREATE TABLE t (x INT); INSERT INTO t VALUES (1);");
  testing::write_file(dir / "thesis.sql", "my thesis");
  MysqlBackupClient engine(std::make_shared<CliToolManager>(dir / "app"), true);
  br::BackupConfig bc;
  bc.output_path = dir / "thesis.sql";
  try {
    testing::run_task(engine.backup_database(bc, "", connection(db), nullptr, nullptr));
    // Records the failure without leaving the test, so the database is still dropped at the end.
    ADD_FAILURE() << "the file was replaced";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
    EXPECT_NE(e.message().find("already exists"), std::string::npos) << e.message();
  }
  EXPECT_EQ(testing::read_file(dir / "thesis.sql"), "my thesis");
  EXPECT_TRUE(testing::partial_siblings(dir.path()).empty());
  // Only this flag changes between the two runs, so the different outcome is due to it.
  bc.overwrite = true;
  EXPECT_TRUE(testing::run_task(engine.backup_database(bc, "", connection(db), nullptr, nullptr)).success);
  EXPECT_NE(testing::read_file(dir / "thesis.sql").find("CREATE TABLE `t`"), std::string::npos);
  mariadb("mysql", "DROP DATABASE `" + db + "`");
}

TEST(MariadbBackup, CancelOfADumpHeldOnALockLeavesNothingAndNoPasswordInArgv) {
  ScratchDir dir;
  const std::string db = "bk_lock_" + std::to_string(::getpid());
  mariadb("mysql", "DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
  mariadb(db, "CREATE TABLE held (x INT); INSERT INTO held VALUES (1);");
  testing::write_file(dir / "held.sql", "earlier backup");
  auto release = testing::new_flag();
  // LOCK TABLES lasts as long as its session, and the sleep keeps that session open for up to 60
  // seconds unless release is set. The AppError is caught because an exception leaving a thread
  // function ends the whole program.
  std::thread holder([&] {
    ToolRunRequest r;
    r.program = "/usr/bin/mariadb";
    r.arguments = {"--host=" + env_value("KORVANEST_TEST_MARIADB_HOST"), "--port=" + env_value("KORVANEST_TEST_MARIADB_PORT"),
                   "--protocol=TCP", "--user=" + env_value("KORVANEST_TEST_MARIADB_USER"), "--database=" + db, "-e",
                   "LOCK TABLES held WRITE; SELECT SLEEP(60);"};
    r.environment = {{"MYSQL_PWD", env_value("KORVANEST_TEST_MARIADB_PASSWORD")}};
    r.stop.cancel = release;
    try {
      run_tool_process_blocking(r);
    } catch (const AppError&) {
    }
  });
  // The client sends its statements in order, so once the sleep is listed the lock is already
  // held. The pattern is anchored at the start and therefore does not match this polling query
  // itself. The pauses add up to 10 seconds at most (500 x 20 ms).
  for (int i = 0; i < 500; ++i) {
    if (mariadb("mysql", "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(60)%'") != "0\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  MysqlBackupClient engine(std::make_shared<CliToolManager>(dir / "app"), true);
  br::BackupConfig bc;
  bc.output_path = dir / "held.sql";
  bc.overwrite = true;
  bc.database = db;
  auto cancel = testing::new_flag();
  std::optional<AppError> error;
  std::thread backup([&] {
    try {
      testing::run_task(engine.backup_database(bc, "", connection(db), nullptr, cancel));
    } catch (const AppError& e) {
      error = e;
    }
  });
  bool dump_seen = false;
  const std::string password = env_value("KORVANEST_TEST_MARIADB_PASSWORD");
  for (int i = 0; i < 1500 && !dump_seen; ++i) {
    for (const auto& [pid, cmd] : testing::all_cmdlines()) {
      EXPECT_EQ(cmd.find(password), std::string::npos) << cmd;
      // The partial file's name ties the match to this test's dump, not another mariadb-dump on
      // the machine.
      if (cmd.find("mariadb-dump") != std::string::npos && cmd.find(".held.sql.partial-") != std::string::npos) {
        dump_seen = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(dump_seen);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The order matters: the lock is still held while the backup is cancelled and joined, so the
  // dump cannot finish by itself. Joining also makes error safe to read from this thread. The
  // holder ends before the final DROP DATABASE, which would otherwise wait for its lock.
  cancel->store(true);
  backup.join();
  release->store(true);
  holder.join();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), "BACKUP_005");
  EXPECT_FALSE(testing::any_cmdline_contains(".held.sql.partial-"));
  EXPECT_EQ(testing::read_file(dir / "held.sql"), "earlier backup");
  EXPECT_TRUE(testing::partial_siblings(dir.path()).empty());
  mariadb("mysql", "DROP DATABASE `" + db + "`");
}

// A script's client commands reach nothing on this machine: the client runs
// sandboxed, stops at the first one, and no file appears.
TEST(MariadbBackup, RestoreRunsNoClientCommandOfTheScript) {
  ScratchDir dir;
  const std::string db = "bk_sandbox_" + std::to_string(::getpid());
  mariadb("mysql", "DROP DATABASE IF EXISTS `" + db + "`; CREATE DATABASE `" + db + "`");
  auto tools = std::make_shared<CliToolManager>(dir / "app");
  MysqlBackupClient engine(tools, true);
  const std::string mark = dir / "ran";
  for (const std::string& command : {"system env > " + mark, "\\! env > " + mark, "tee " + mark,
                                    "source " + dir.path() + "/other.sql"}) {
    SCOPED_TRACE(command);
    testing::write_file(dir / "other.sql", "CREATE TABLE sourced (x INT);\n");
    testing::write_file(dir / "evil.sql", "CREATE TABLE before_cmd (x INT);\n" + command + "\nCREATE TABLE after_cmd (x INT);\n");
    br::RestoreConfig rc;
    rc.input_path = dir / "evil.sql";
    rc.database = db;
    try {
      testing::run_task(engine.restore_database(rc, "", connection(db), nullptr, nullptr));
      ADD_FAILURE() << "the restore ran the client command";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "BACKUP_002");
    }
    EXPECT_FALSE(std::filesystem::exists(mark));
    // before_cmd is left out of the query because it stands ahead of the command and may exist.
    EXPECT_EQ(mariadb(db, "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                          "AND TABLE_NAME IN ('after_cmd', 'sourced')"),
              "0\n");
  }
  EXPECT_FALSE(testing::run_task(engine.restore_refusal(br::RestoreConfig{}, connection(db))).has_value());
  mariadb("mysql", "DROP DATABASE `" + db + "`");
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
