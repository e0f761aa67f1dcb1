#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <thread>

#include "backup_it_support.hpp"
#include "providers/backup_restore/clients/postgres.hpp"
#include "providers/backup_restore/utils/progress.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace br = domain::backup_restore;
using testing::env_value;
using testing::ScratchDir;

const std::string kPsql = "/usr/lib/postgresql/15/bin/psql";

std::string password() { return env_value("KORVANEST_TEST_PG_PASSWORD"); }

ToolEnv pg_env() { return {{"PGPASSWORD", password()}}; }

std::string psql(const std::string& db, const std::string& sql) {
  auto out = testing::run_tool(kPsql,
                               {"-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", env_value("KORVANEST_TEST_PG_HOST"),
                                "-p", env_value("KORVANEST_TEST_PG_PORT"), "-U", env_value("KORVANEST_TEST_PG_USER"), "-d",
                                br::postgres_dbname_conninfo(db), "-c", sql},
                               pg_env());
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  return out.stdout_text;
}

std::string unique(const std::string& base) { return base + "_" + std::to_string(::getpid()); }

void recreate(const std::string& db) {
  psql("postgres", "DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
  psql("postgres", "CREATE DATABASE \"" + db + "\"");
}

domain::connection::ConnectionConfig pg_backup_connection(const std::string& db) {
  domain::connection::ConnectionConfig c;
  c.type = domain::DatabaseType::Postgresql;
  c.host = env_value("KORVANEST_TEST_PG_HOST");
  c.port = static_cast<std::uint16_t>(std::stoi(env_value("KORVANEST_TEST_PG_PORT")));
  c.database = db;
  c.auth = domain::connection::AuthConfig{};
  c.auth->username = env_value("KORVANEST_TEST_PG_USER");
  c.auth->password = password();
  return c;
}

// Users' data: uuid, numeric, jsonb, a composite key, bytea, multi-line
// text, an enum, a sequence, a view, a function and names with quotes.
constexpr const char* kFixture = R"sql(
  CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
  CREATE SEQUENCE order_no START 1000;
  CREATE TABLE orders (id uuid PRIMARY KEY, no bigint DEFAULT nextval('order_no'), total numeric(20,6),
                       meta jsonb, note text, m mood);
  CREATE TABLE lines (order_id uuid, line int, payload bytea, PRIMARY KEY (order_id, line));
  CREATE TABLE "it's ""odd"" name" (k text PRIMARY KEY, v double precision);
  CREATE SCHEMA "dotted.schema";
  CREATE TABLE "dotted.schema"."t.1" (x int);
  INSERT INTO orders (id, total, meta, note, m)
    SELECT md5(i::text)::uuid, i * 1.000001, jsonb_build_object('i', i, 'tags', jsonb_build_array('a', i)),
           'line one' || E'\n' || 'line ' || i, (ARRAY['sad','ok','happy']::mood[])[1 + i % 3]
    FROM generate_series(1, 500) i;
  INSERT INTO lines SELECT md5(i::text)::uuid, j, decode(md5(i::text || j), 'hex') FROM generate_series(1, 500) i,
    generate_series(1, 3) j;
  INSERT INTO "it's ""odd"" name" VALUES ('a', 'NaN'), ('b', '-Infinity'), ('c', -0.0);
  INSERT INTO "dotted.schema"."t.1" VALUES (1), (2);
  CREATE VIEW big_orders AS SELECT id, total FROM orders WHERE total > 250;
  CREATE FUNCTION order_count() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM orders';
)sql";

// One text per database that changes when any row, the sequence, the view,
// the function or the enum differs.
std::string pg_backup_fingerprint(const std::string& db) {
  std::string out;
  for (const char* table : {"orders", "lines", "\"it's \"\"odd\"\" name\"", "\"dotted.schema\".\"t.1\"", "big_orders"}) {
    out += psql(db, std::string("SELECT count(*), md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM ") +
                        table + " t");
  }
  out += psql(db, "SELECT last_value FROM order_no");
  out += psql(db, "SELECT order_count()");
  out += psql(db, "SELECT string_agg(enumlabel, ',' ORDER BY enumsortorder) FROM pg_enum");
  return out;
}

class PostgresBackup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = unique("bk_src");
    recreate(source_);
    psql(source_, kFixture);
  }
  static void TearDownTestSuite() { psql("postgres", "DROP DATABASE IF EXISTS \"" + source_ + "\" WITH (FORCE)"); }

  ScratchDir dir_;
  std::shared_ptr<CliToolManager> tools_ = std::make_shared<CliToolManager>(dir_ / "app");
  PostgresBackupClient engine_{tools_};
  static inline std::string source_;
};

TEST_F(PostgresBackup, EveryFormatRestoresIdenticalData) {
  const std::string expected = pg_backup_fingerprint(source_);
  struct Case {
    br::PgBackupFormat format;
    br::BackupCompression compression;
    const char* file;
  } cases[] = {
      {br::PgBackupFormat::Custom, br::BackupCompression::None, "db.dump"},
      {br::PgBackupFormat::Plain, br::BackupCompression::None, "db.sql"},
      {br::PgBackupFormat::Plain, br::BackupCompression::Gzip, "db.sql.gz"},
      {br::PgBackupFormat::Tar, br::BackupCompression::None, "db.tar"},
      {br::PgBackupFormat::Directory, br::BackupCompression::None, "db.dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    br::BackupConfig bc;
    bc.output_path = dir_ / c.file;
    bc.compression = c.compression;
    bc.postgres = br::PgBackupOptions{c.format};
    std::vector<br::BackupProgress> reports;
    auto progress = [&](br::BackupProgress p) { reports.push_back(std::move(p)); };
    auto result = testing::run_task(engine_.backup_database(bc, "", pg_backup_connection(source_), progress, nullptr));
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.file_size, path_size(bc.output_path));
    EXPECT_GT(*result.file_size, 4096u);  // a folder's content, not its entry
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front().current_object, "Starting pg_dump...");
    EXPECT_EQ(reports.back().percent, 100.0f);
    EXPECT_TRUE(testing::partial_siblings(dir_.path()).empty());

    const std::string target = unique("bk_dst");
    recreate(target);
    br::RestoreConfig rc;
    rc.input_path = bc.output_path;
    rc.database = target;
    auto restored = testing::run_task(engine_.restore_database(rc, "", pg_backup_connection(source_), nullptr, nullptr));
    EXPECT_TRUE(restored.success);
    EXPECT_EQ(pg_backup_fingerprint(target), expected);
    psql("postgres", "DROP DATABASE \"" + target + "\"");
  }
}

// A database named like a connection string stays a database name.
TEST_F(PostgresBackup, DatabaseNameHoldingKeywordsIsNotAConnectionString) {
  const std::string out = dir_ / "probe.dump";
  testing::write_file(out, "earlier backup");
  br::BackupConfig bc;
  bc.output_path = out;
  bc.overwrite = true;
  bc.database = "dbname=" + source_;
  try {
    testing::run_task(engine_.backup_database(bc, "", pg_backup_connection(source_), nullptr, nullptr));
    FAIL() << "a database named 'dbname=...' does not exist";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
    EXPECT_NE(e.message().find("pg_dump failed (exit code 1)"), std::string::npos) << e.message();
  }
  EXPECT_EQ(testing::read_file(out), "earlier backup");
  EXPECT_TRUE(testing::partial_siblings(dir_.path()).empty());
}

TEST_F(PostgresBackup, CancelOfADumpHeldOnALockKillsItAndLeavesNothing) {
  const std::string out = dir_ / "held.dump";
  testing::write_file(out, "earlier backup");
  // Another session holds the table; pg_dump waits on it (and so does the size query).
  std::atomic<bool> holding{false};
  auto holder = std::make_shared<std::atomic<bool>>(false);
  std::thread lock_thread([&] {
    ToolRunRequest r;
    r.program = kPsql;
    r.arguments = {"-X", "-h", env_value("KORVANEST_TEST_PG_HOST"), "-p", env_value("KORVANEST_TEST_PG_PORT"), "-U",
                   env_value("KORVANEST_TEST_PG_USER"), "-d", br::postgres_dbname_conninfo(source_), "-c",
                   "BEGIN; LOCK TABLE orders IN ACCESS EXCLUSIVE MODE; SELECT 'locked'; SELECT pg_sleep(60);"};
    r.environment = pg_env();
    r.stop.cancel = holder;
    r.line_callback = [](const std::string&) {};
    holding = true;
    try {
      run_tool_process_blocking(r);
    } catch (const AppError&) {
    }
  });
  // Whatever ends the test early (a failed helper throws), the threads are
  // stopped and joined: the failure is reported instead of aborting the program.
  auto cancel = testing::new_flag();
  std::optional<AppError> error;
  br::BackupConfig bc;
  bc.output_path = out;
  bc.overwrite = true;
  std::thread backup;
  struct StopAndJoin {
    std::function<void()> stop;
    ~StopAndJoin() { stop(); }
  } stop_and_join{[&] {
    cancel->store(true);
    holder->store(true);
    if (backup.joinable()) backup.join();
    if (lock_thread.joinable()) lock_thread.join();
  }};
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 500; ++i) {
    // Only this database's lock on orders counts: other suites hold locks of their own.
    if (psql(source_, "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND relation = "
                      "'orders'::regclass AND database = (SELECT oid FROM pg_database WHERE datname = "
                      "current_database())")
            .rfind("0", 0) != 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  backup = std::thread([&] {
    try {
      testing::run_task(engine_.backup_database(bc, "", pg_backup_connection(source_), nullptr, cancel));
    } catch (const AppError& e) {
      error = e;
    }
  });
  // Wait until pg_dump itself runs and waits; meanwhile no command line holds the password.
  bool dump_seen = false;
  for (int i = 0; i < 1000 && !dump_seen; ++i) {
    for (const auto& [pid, cmd] : testing::all_cmdlines()) {
      EXPECT_EQ(cmd.find(password()), std::string::npos) << cmd;
      if (cmd.find("pg_dump") != std::string::npos && cmd.find(".held.dump.partial-") != std::string::npos) {
        dump_seen = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!dump_seen) FAIL() << "pg_dump was never seen waiting on the lock";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel->store(true);
  backup.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(3));
  holder->store(true);
  lock_thread.join();

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), "BACKUP_005");
  EXPECT_FALSE(testing::any_cmdline_contains(".held.dump.partial-"));
  EXPECT_EQ(testing::read_file(out), "earlier backup");
  EXPECT_TRUE(testing::partial_siblings(dir_.path()).empty());
}

// A plain script's backslash commands would run on this machine through
// psql: one that pg_dump does not write refuses the whole script before
// anything is restored; the same text inside strings, dollar bodies and
// COPY data restores as data.
TEST_F(PostgresBackup, PlainScriptWithShellCommandsIsRefusedBeforeAnythingRuns) {
  const std::string mark = dir_ / "ran";
  const std::string target = unique("bk_meta");
  struct Case {
    const char* name;
    std::string script;
    const char* command;  // refused command, "" when the script restores
  };
  const std::vector<Case> cases = {
      {"shell line", "CREATE TABLE first_t (x int);\n\\! env > " + mark + "\n", "\\! on line 2"},
      {"after a statement", "CREATE TABLE first_t (x int); \\! env > " + mark + "\n", "\\! on line 1"},
      {"output file", "\\o " + mark + "\nSELECT 1;\n", "\\o on line 1"},
      {"variable", "\\set ON_ERROR_STOP 0\n", "\\set on line 1"},
      {"connect elsewhere", "\\connect postgres\nCREATE TABLE first_t (x int);\n", "\\connect on line 1"},
      {"as data",
       "\\connect " + target + "\n"
       "CREATE TABLE first_t (x text);\n"
       "INSERT INTO first_t VALUES ('\\! env > " + mark + "'), (E'\\\\! id'), ($q$\n\\! id\n$q$);\n"
       "COPY first_t (x) FROM stdin;\n\\\\! env > " + mark + "\n\\.\n",
       ""},
  };
  br::RestoreConfig rc;
  rc.database = target;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recreate(target);
    rc.input_path = dir_ / "script.sql";
    testing::write_file(rc.input_path, c.script);
    const auto preflight = testing::run_task(engine_.restore_refusal(rc, pg_backup_connection(source_)));
    if (!*c.command) {
      EXPECT_FALSE(preflight) << *preflight;
      EXPECT_TRUE(testing::run_task(engine_.restore_database(rc, "", pg_backup_connection(source_), nullptr, nullptr)).success);
      EXPECT_EQ(psql(target, "SELECT count(*) FROM first_t"), "4\n");
    } else {
      ASSERT_TRUE(preflight);
      EXPECT_NE(preflight->find(c.command), std::string::npos) << *preflight;
      try {
        testing::run_task(engine_.restore_database(rc, "", pg_backup_connection(source_), nullptr, nullptr));
        ADD_FAILURE() << "the script was run";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BACKUP_002");
        EXPECT_EQ(e.message(), *preflight);
      }
      EXPECT_EQ(psql(target, "SELECT count(*) FROM pg_class WHERE relname = 'first_t'"), "0\n");
    }
    EXPECT_FALSE(std::filesystem::exists(mark));
  }

  // Compressed, it is read the same way.
  recreate(target);
  const std::string gz = dir_ / "script.sql.gz";
  {
    gzFile f = gzopen(gz.c_str(), "wb");
    const std::string text = "CREATE TABLE first_t (x int);\n\\! env > " + mark + "\n";
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
  }
  rc.input_path = gz;
  EXPECT_THROW(testing::run_task(engine_.restore_database(rc, "", pg_backup_connection(source_), nullptr, nullptr)),
               AppError);
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_EQ(engine_.restore_tool(gz), "psql");
  EXPECT_EQ(engine_.restore_tool(dir_ / "db.dump"), "pg_restore");
  psql("postgres", "DROP DATABASE \"" + target + "\"");
}

// psql itself in the middle: a stand-in that logs its arguments and
// environment, can hide its restricted mode (as a psql without \restrict
// would) and can replace the input file just before the real psql starts
// (the file swapped between the check and the run).
struct PsqlWrapper {
  std::string path, args_log, env_log;
  static PsqlWrapper make(const ScratchDir& dir, bool hide_restrict, const std::string& swap_from = "",
                          const std::string& swap_to = "") {
    PsqlWrapper w{dir / (hide_restrict ? "psql-old" : "psql-new"), dir / "psql.args", dir / "psql.env"};
    std::string body;
    if (hide_restrict) body += "if [ \"$1\" = --help=commands ]; then " + kPsql + " \"$@\" | grep -v restrict; exit 0; fi\n";
    body += "if [ \"$1\" != --help=commands ]; then printf '%s\\n' \"$@\" > " + w.args_log + "; env > " + w.env_log + "; fi\n";
    if (!swap_from.empty()) body += "if [ \"$1\" != --help=commands ]; then cp " + swap_from + " " + swap_to + "; fi\n";
    body += "exec " + kPsql + " \"$@\"\n";
    testing::write_script(w.path, body);
    return w;
  }
};

// Three roads by which psql once read another script than the one checked:
// a NUL byte (psql ends its line there and reads the next as a command), a
// two-byte SJIS character ending in a backslash (psql's string closes where
// the check sees an escaped quote), and the path opened again (a FIFO, or a
// file replaced after the check). psql now gets the checked bytes on its
// standard input under its own restriction, which refuses the command; a
// psql without that mode has the first two refused by the check. Either
// way psql's environment holds no password, and its password file is gone
// once it has logged in.
TEST_F(PostgresBackup, PlainRestoreGivesPsqlTheCheckedBytesUnderItsRestriction) {
  const std::string mark = dir_ / "ran";
  const std::string target = unique("bk_roads");
  const std::string shell = "\\! env > " + mark + "\n";
  struct Road {
    const char* name;
    std::string script;
    const char* unrestricted_refusal;  // what the check says when psql has no restriction
  };
  const std::vector<Road> roads = {
      {"NUL byte", std::string("CREATE TABLE first_t (x int);\nSELECT 1 ") + '\0' + "/*\n" + shell + "*/\n",
       "NUL byte on line 2"},
      {"SJIS backslash", "SET client_encoding = 'SJIS';\nCREATE TABLE first_t (x text);\n"
                         "INSERT INTO first_t VALUES (E'\x95\\');\n" + shell + "SELECT ';\n",
       "client encoding on line 1"},
  };
  br::RestoreConfig rc;
  rc.database = target;
  rc.input_path = dir_ / "roads.sql";
  const auto connection = pg_backup_connection(source_);
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    testing::write_file(rc.input_path, road.script);
    for (const bool restricted : {true, false}) {
      SCOPED_TRACE(restricted ? "psql with \\restrict" : "psql without \\restrict");
      recreate(target);
      const PsqlWrapper psql_tool = PsqlWrapper::make(dir_, !restricted);
      tools_->set_custom_path("postgresql", "psql", psql_tool.path);
      const auto preflight = testing::run_task(engine_.restore_refusal(rc, connection));
      try {
        testing::run_task(engine_.restore_database(rc, "", connection, nullptr, nullptr));
        ADD_FAILURE() << "the script was restored";
      } catch (const AppError& e) {
        EXPECT_EQ(e.code(), "BACKUP_002");
        if (restricted) {
          EXPECT_FALSE(preflight) << *preflight;
          EXPECT_NE(e.message().find("backslash commands are restricted"), std::string::npos) << e.message();
        } else {
          ASSERT_TRUE(preflight);
          EXPECT_NE(preflight->find(road.unrestricted_refusal), std::string::npos) << *preflight;
          EXPECT_EQ(e.message(), *preflight);
        }
      }
      EXPECT_FALSE(std::filesystem::exists(mark));
      EXPECT_EQ(psql(target, "SELECT count(*) FROM pg_class WHERE relname = 'first_t'"), "0\n");
    }
  }

  // A FIFO is refused without waiting for a writer; a file replaced after the
  // check is not what psql reads.
  const std::string fifo = dir_ / "pipe.sql";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  rc.input_path = fifo;
  tools_->remove_custom_path("postgresql", "psql");
  const auto fifo_refusal = testing::run_task(engine_.restore_refusal(rc, connection));
  ASSERT_TRUE(fifo_refusal);
  EXPECT_NE(fifo_refusal->find("not a regular file"), std::string::npos) << *fifo_refusal;
  EXPECT_THROW(testing::run_task(engine_.restore_database(rc, "", connection, nullptr, nullptr)), AppError);

  const std::string evil = dir_ / "evil.sql";
  testing::write_file(evil, shell);
  rc.input_path = dir_ / "swapped.sql";
  for (const bool restricted : {true, false}) {
    SCOPED_TRACE(restricted ? "psql with \\restrict" : "psql without \\restrict");
    recreate(target);
    testing::write_file(rc.input_path, "CREATE TABLE first_t (x int);\nINSERT INTO first_t VALUES (1);\n");
    const PsqlWrapper psql_tool = PsqlWrapper::make(dir_, !restricted, evil, rc.input_path);
    tools_->set_custom_path("postgresql", "psql", psql_tool.path);
    EXPECT_TRUE(testing::run_task(engine_.restore_database(rc, "", connection, nullptr, nullptr)).success);
    EXPECT_EQ(testing::read_file(rc.input_path), shell);  // replaced, and not read
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_EQ(psql(target, "SELECT count(*) FROM first_t"), "1\n");

    const std::string args = testing::read_file(psql_tool.args_log);
    EXPECT_EQ(args.find(rc.input_path), std::string::npos) << args;
    EXPECT_EQ(args.find("\\restrict ") != std::string::npos, restricted) << args;
    const std::string env = testing::read_file(psql_tool.env_log);
    EXPECT_EQ(env.find(password()), std::string::npos);
    EXPECT_EQ(env.find("PGPASSWORD="), std::string::npos);
    const auto passfile = env.find("PGPASSFILE=");
    ASSERT_NE(passfile, std::string::npos) << env;
    const std::string passfile_path = env.substr(passfile + 11, env.find('\n', passfile) - passfile - 11);
    EXPECT_FALSE(std::filesystem::exists(passfile_path)) << passfile_path;
  }
  tools_->remove_custom_path("postgresql", "psql");
  psql("postgres", "DROP DATABASE \"" + target + "\"");
}

// Selected tables reach pg_dump as exact names: "Users" is not users,
// pay_202? is not a pattern, a table named a.b is found, and a dotted name
// that could be either a schema and a table or one table is refused.
TEST_F(PostgresBackup, SelectedTablesAreDumpedByTheirExactNames) {
  const std::string db = unique("bk_names");
  recreate(db);
  psql(db, "CREATE TABLE \"Users\" (x int); CREATE TABLE users (x int); CREATE TABLE pay_2021 (x int); "
           "CREATE TABLE pay_2022 (x int); CREATE TABLE \"pay_202?\" (x int); CREATE TABLE \"a.b\" (x int); "
           "CREATE SCHEMA s; CREATE TABLE s.t (x int); CREATE TABLE \"s.t\" (x int); "
           "CREATE TABLE \"q\"\"t*\" (x int);");
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> dumped;  // CREATE TABLE names; empty: refused
    const char* refusal = "";
  };
  const std::vector<Case> cases = {
      {{"Users"}, {"public.\"Users\""}},
      {{"users"}, {"public.users"}},
      {{"pay_202?"}, {"public.\"pay_202?\""}},
      {{"a.b"}, {"public.\"a.b\""}},
      {{"public.a.b"}, {"public.\"a.b\""}},
      {{"\"public\".\"Users\"", "q\"t*"}, {"public.\"Users\"", "public.\"q\"\"t*\""}},
      {{"s.t"}, {}, "names 2 tables"},
      {{"\"s.t\""}, {"public.\"s.t\""}},
      {{"s.\"t\""}, {"s.t"}},
      {{"no.such"}, {}, "Table not found: no.such"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.front());
    br::BackupConfig bc;
    bc.output_path = dir_ / "names.sql";
    bc.overwrite = true;
    bc.scope = br::BackupScope::SelectedTables;
    bc.selected_items = c.items;
    bc.postgres = br::PgBackupOptions{br::PgBackupFormat::Plain};
    try {
      testing::run_task(engine_.backup_database(bc, "", pg_backup_connection(db), nullptr, nullptr));
      ASSERT_FALSE(c.dumped.empty()) << "dumped what should be refused";
    } catch (const AppError& e) {
      EXPECT_TRUE(c.dumped.empty()) << e.message();
      EXPECT_NE(e.message().find(c.refusal), std::string::npos) << e.message();
      continue;
    }
    std::vector<std::string> created;
    const std::string text = testing::read_file(bc.output_path);
    for (std::size_t at = text.find("CREATE TABLE "); at != std::string::npos; at = text.find("CREATE TABLE ", at + 1)) {
      created.push_back(text.substr(at + 13, text.find(" (", at) - at - 13));
    }
    EXPECT_EQ(created, c.dumped);
  }
  psql("postgres", "DROP DATABASE \"" + db + "\"");
}

TEST_F(PostgresBackup, ListingAndCreationThroughTheToolUrl) {
  const std::string url = "postgresql://" + env_value("KORVANEST_TEST_PG_USER") + ":" +
                          br::percent_encode_component(password()) + "@" + env_value("KORVANEST_TEST_PG_HOST") + ":" +
                          env_value("KORVANEST_TEST_PG_PORT") + "/" + source_ + "?sslmode=disable";
  const std::string name = unique("bk \"new\" db");
  testing::run_task(engine_.create_backup_database(url, name));
  auto names = testing::run_task(engine_.list_backup_databases(url));
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), source_), names.end());
  psql("postgres", "DROP DATABASE \"" + std::string("bk \"\"new\"\" db_") + std::to_string(::getpid()) + "\"");
}

}  // namespace
}  // namespace korvanest::providers::backup_restore
