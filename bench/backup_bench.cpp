// Backup engines beside the tools they wrap, side by side in one run:
//  - PostgreSQL: the engine's backup of a few hundred MB beside pg_dump alone
//    with the same arguments (the engine adds its size query and staging);
//  - MariaDB: the engine beside mariadb-dump with the same arguments;
//  - SQLite: the binary copy beside `sqlite3 src ".backup dst"`, the SQL dump
//    beside `sqlite3 src .dump > f`, and the dump's peak memory at two sizes;
//  - Redis: a key-level backup of 1,000,000 keys beside `redis-cli --rdb`, and
//    its peak memory at 100,000 and 1,000,000 keys.
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV). The
// PostgreSQL size is KORVANEST_BACKUP_BENCH_MB (default 300).
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "bench_support.hpp"
#include "domain/backup_restore/url.hpp"
#include "providers/backup_restore/clients/mysql.hpp"
#include "providers/backup_restore/clients/postgres.hpp"
#include "providers/backup_restore/clients/redis.hpp"
#include "providers/backup_restore/clients/sqlite.hpp"

namespace {

namespace br = korvanest::domain::backup_restore;
namespace bk = korvanest::providers::backup_restore;
using korvanest::bench::run;

// Reads the env file on first use and keeps it for the life of the process. server_env ends the
// program with status 2 when the file can't be opened.
const auto& env() {
  static const auto e = korvanest::bench::server_env();
  return e;
}
// A missing key throws std::out_of_range from at() instead of putting an empty value into a
// command line.
std::string E(const char* key) { return env().at(key); }

std::string g_parent_dir;  // a child works in its parent's folder

// The process id in the name keeps two runs at once apart. A child must have g_parent_dir set
// before its first call here, or it would make a folder of its own and miss the parent's source
// files.
std::string work_dir() {
  if (!g_parent_dir.empty()) return g_parent_dir;
  static const std::string dir = [] {
    std::string d = (std::filesystem::temp_directory_path() / ("korvanest-backup-bench-" + std::to_string(::getpid())))
                        .string();
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Returns the raw status of std::system: 0 means success, but a nonzero value is a wait status and
// not the plain exit code.
int sh(const std::string& command) { return std::system(command.c_str()); }

// An engine replaces nothing at its output path that the user did not let it
// replace: each backup here starts from a path the one before left free.
void free_output(const std::string& path) { std::filesystem::remove_all(path); }

// The assignment applies just to the command written straight after it, hence the trailing space.
// The value stands in single quotes, so a password holding a single quote would break the command.
std::string pg_prefix() {
  return "PGPASSWORD='" + E("KORVANEST_TEST_PG_PASSWORD") + "' ";
}
// Starts with a space so that it can be appended directly to a program name or its options.
std::string pg_conn() {
  return " -h " + E("KORVANEST_TEST_PG_HOST") + " -p " + E("KORVANEST_TEST_PG_PORT") + " -U " +
         E("KORVANEST_TEST_PG_USER");
}

constexpr const char* kPgDb = "korvanest_backup_bench";

// Fills the table once per process, and only up to the wanted size. The data stays on the server
// after the run, so a later run has little or nothing to insert.
void ensure_pg_data() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* mb_env = std::getenv("KORVANEST_BACKUP_BENCH_MB");
  const long mb = mb_env ? std::atol(mb_env) : 300;
  // Counts 200 bytes per row: the default 300 MB gives 314,572,800 / 200 = 1,572,864 rows.
  const long rows = mb * 1024 * 1024 / 200;
  // PostgreSQL has no IF NOT EXISTS for CREATE DATABASE, so on later runs this fails and its error
  // is hidden.
  sh(pg_prefix() + "psql -X -q" + pg_conn() + " -d postgres -c 'CREATE DATABASE " + kPgDb + "' 2>/dev/null");
  // The series starts one past the current count: with 1,000,000 rows present and 1,572,864
  // wanted, ids 1,000,001 to 1,572,864 are added. A full table gives an empty series. Asking for a
  // smaller size later does not shrink the table.
  sh(pg_prefix() + "psql -X -q" + pg_conn() + " -d " + kPgDb +
     " -c \"CREATE TABLE IF NOT EXISTS t (id bigint PRIMARY KEY, a text, b numeric, c jsonb);"
     " INSERT INTO t SELECT i, repeat(md5(i::text), 4), i * 1.5, jsonb_build_object('i', i) FROM generate_series("
     "(SELECT count(*) + 1 FROM t), " + std::to_string(rows) + ") i;\"");
}

korvanest::domain::connection::ConnectionConfig pg_connection() {
  korvanest::domain::connection::ConnectionConfig c;
  c.host = E("KORVANEST_TEST_PG_HOST");
  c.port = static_cast<std::uint16_t>(std::stoi(E("KORVANEST_TEST_PG_PORT")));
  c.database = kPgDb;
  // auth is optional and must hold a value before its fields are written through the arrow.
  c.auth = korvanest::domain::connection::AuthConfig{};
  c.auth->username = E("KORVANEST_TEST_PG_USER");
  c.auth->password = E("KORVANEST_TEST_PG_PASSWORD");
  return c;
}

// Filling the table and building the engine happen before the loop and are not timed. Freeing the
// output path is inside it, so deleting the previous dump counts towards the engine's time.
void PgEngineBackup(benchmark::State& state) {
  ensure_pg_data();
  auto tools = std::make_shared<bk::CliToolManager>(work_dir() + "/app");
  bk::PostgresBackupClient engine(tools);
  br::BackupConfig c;
  c.output_path = work_dir() + "/engine.dump";
  for (auto _ : state) {
    free_output(c.output_path);
    run(engine.backup_database(c, "", pg_connection(), [](br::BackupProgress) {}, nullptr));
  }
}

// Keeps --verbose so that pg_dump does the same reporting work as under the engine, with the
// messages thrown away. No file is removed between rounds because pg_dump overwrites its -f
// target.
void PgDumpAlone(benchmark::State& state) {
  ensure_pg_data();
  const std::string cmd = pg_prefix() + "pg_dump -Fc --verbose -f " + work_dir() + "/alone.dump" + pg_conn() +
                          " -d \"dbname='" + kPgDb + "'\" 2>/dev/null";
  for (auto _ : state) {
    if (sh(cmd) != 0) state.SkipWithError("pg_dump failed");
  }
}

// TCP is forced because the client would otherwise pick the Unix socket when the host is
// localhost, and would then ignore the port.
std::string my_conn() {
  return " --host=" + E("KORVANEST_TEST_MARIADB_HOST") + " --port=" + E("KORVANEST_TEST_MARIADB_PORT") +
         " --protocol=TCP --user=" + E("KORVANEST_TEST_MARIADB_USER");
}
std::string my_prefix() { return "MYSQL_PWD='" + E("KORVANEST_TEST_MARIADB_PASSWORD") + "' "; }
constexpr const char* kMyDb = "korvanest_backup_bench";

// Same size setting as for PostgreSQL but 150 bytes per row, so the default 300 MB gives 2,097,152
// rows. INSERT IGNORE skips ids already there, which lets a rerun add just what is missing, though
// the whole number series is still generated.
void ensure_my_data() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* mb_env = std::getenv("KORVANEST_BACKUP_BENCH_MB");
  const long rows = (mb_env ? std::atol(mb_env) : 300) * 1024 * 1024 / 150;
  // The recursive query needs one step per row, so the session's iteration limit is raised to
  // 100,000,000; a row count above that would be cut short.
  sh(my_prefix() + "mariadb" + my_conn() + " -e \"CREATE DATABASE IF NOT EXISTS " + kMyDb +
     "; CREATE TABLE IF NOT EXISTS " + kMyDb + ".t (id BIGINT PRIMARY KEY, a TEXT, b DECIMAL(20,2));"
     " SET SESSION max_recursive_iterations = 100000000; INSERT IGNORE INTO " + kMyDb + ".t WITH RECURSIVE s(i) AS"
     " (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(rows) + ") SELECT i, REPEAT(MD5(i), 4), i * 1.5 FROM s;\"");
}

korvanest::domain::connection::ConnectionConfig my_connection() {
  korvanest::domain::connection::ConnectionConfig c;
  c.host = E("KORVANEST_TEST_MARIADB_HOST");
  c.port = static_cast<std::uint16_t>(std::stoi(E("KORVANEST_TEST_MARIADB_PORT")));
  c.database = kMyDb;
  c.auth = korvanest::domain::connection::AuthConfig{};
  c.auth->username = E("KORVANEST_TEST_MARIADB_USER");
  c.auth->password = E("KORVANEST_TEST_MARIADB_PASSWORD");
  return c;
}

void MariadbEngineBackup(benchmark::State& state) {
  ensure_my_data();
  bk::MysqlBackupClient engine(std::make_shared<bk::CliToolManager>(work_dir() + "/app"), true);
  br::BackupConfig c;
  c.output_path = work_dir() + "/engine.sql";
  for (auto _ : state) {
    free_output(c.output_path);
    run(engine.backup_database(c, "", my_connection(), [](br::BackupProgress) {}, nullptr));
  }
}

void MariadbDumpAlone(benchmark::State& state) {
  ensure_my_data();
  // --result-file makes the tool write the dump itself, so only its messages on standard error
  // need sending away.
  const std::string cmd = my_prefix() + "mariadb-dump" + my_conn() +
                          " --single-transaction --routines --triggers --verbose " + kMyDb + " --result-file=" +
                          work_dir() + "/alone.sql 2>/dev/null";
  for (auto _ : state) {
    if (sh(cmd) != 0) state.SkipWithError("mariadb-dump failed");
  }
}

// The row count is part of the file name, so each size is built once per scratch folder and reused
// by later benchmarks and by children given that folder.
std::string sqlite_source(long rows) {
  const std::string path = work_dir() + "/src-" + std::to_string(rows) + ".db";
  if (std::filesystem::exists(path)) return path;
  // One INSERT fed by the recursive query keeps all rows in a single transaction, which is far
  // quicker than one commit per row.
  sh("sqlite3 " + path + " \"CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b REAL, c BLOB);"
     " WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " + std::to_string(rows) + ")"
     " INSERT INTO t SELECT i, hex(randomblob(24)), i * 0.25, randomblob(16) FROM s;\"");
  return path;
}

void sqlite_engine(benchmark::State& state, br::SqliteBackupFormat format, const char* out) {
  const std::string src = sqlite_source(1000000);
  bk::SqliteBackupClient engine;
  br::BackupConfig c;
  c.output_path = work_dir() + "/" + out;
  c.sqlite = br::SqliteBackupOptions{format};
  for (auto _ : state) {
    free_output(c.output_path);
    run(engine.backup_database(c, "sqlite://" + src, {}, nullptr, nullptr));
  }
}
void SqliteEngineCopy(benchmark::State& s) { sqlite_engine(s, br::SqliteBackupFormat::BinaryCopy, "copy.db"); }
void SqliteEngineDump(benchmark::State& s) { sqlite_engine(s, br::SqliteBackupFormat::SqlDump, "dump.sql"); }
// The old copy is removed in the same command line, so its deletion is timed here as it is for the
// engine. The line's status is that of sqlite3, the last command. Passing 0 rows leaves out the
// rows counter.
void SqliteShellBackup(benchmark::State& state) {
  const std::string src = sqlite_source(1000000);
  korvanest::bench::time_command(state, "rm -f " + work_dir() + "/shell.db; sqlite3 " + src + " \".backup " +
                                            work_dir() + "/shell.db\"", 0);
}
// Goes through sh and not time_command, which appends its own redirect to /dev/null: the shell
// would honour the last one and leave shell.sql empty.
void SqliteShellDump(benchmark::State& state) {
  const std::string src = sqlite_source(1000000);
  for (auto _ : state) sh("sqlite3 " + src + " .dump > " + work_dir() + "/shell.sql");
}

// Runs one dump in a fresh process, so the peak belongs to this size alone. The figure must be the
// only thing on standard output, since the parent reads it from there as a number.
int sqlite_dump_child(long rows) {
  bk::SqliteBackupClient engine;
  br::BackupConfig c;
  c.output_path = work_dir() + "/child.sql";
  c.sqlite = br::SqliteBackupOptions{br::SqliteBackupFormat::SqlDump};
  free_output(c.output_path);
  run(engine.backup_database(c, "sqlite://" + sqlite_source(rows), {}, nullptr, nullptr));
  korvanest::bench::print_own_peak_rss();
  return 0;
}

void SqliteDumpPeakMemory(benchmark::State& state) {
  // Both sources are built here first, so the children find them in the shared folder and do
  // nothing but dump.
  sqlite_source(100000);
  sqlite_source(1000000);
  long small = 0, large = 0;
  for (auto _ : state) {
    // With the program name these make the four arguments that main checks for. A failed child
    // shows up as -1 in the counter.
    small = korvanest::bench::child_peak_rss_kb({"--sqlite-dump-child", "100000", work_dir()});
    large = korvanest::bench::child_peak_rss_kb({"--sqlite-dump-child", "1000000", work_dir()});
  }
  state.counters["peak_kb_100k_rows"] = static_cast<double>(small);
  state.counters["peak_kb_1m_rows"] = static_cast<double>(large);
}

// Ends with the database number, so callers add their own command or option after a space.
std::string redis_cli(int db) {
  return "REDISCLI_AUTH='" + E("KORVANEST_TEST_REDIS_ACL_PASSWORD") + "' redis-cli -h " + E("KORVANEST_TEST_REDIS_HOST") +
         " -p " + E("KORVANEST_TEST_REDIS_PORT") + " --user " + E("KORVANEST_TEST_REDIS_ACL_USER") + " -n " +
         std::to_string(db);
}
// Names no database; redis_backup picks it through the config. User and password go in unescaped,
// so they must not hold characters with a meaning in a URL, such as @ or /.
std::string redis_url() {
  return "redis://" + E("KORVANEST_TEST_REDIS_ACL_USER") + ":" + E("KORVANEST_TEST_REDIS_ACL_PASSWORD") + "@" +
         E("KORVANEST_TEST_REDIS_HOST") + ":" + E("KORVANEST_TEST_REDIS_PORT");
}

// Databases 10 (100,000 keys) and 11 (1,000,000 keys).
void ensure_redis_keys() {
  static bool done = false;
  if (done) return;
  done = true;
  for (auto [db, n] : {std::pair{10, 100000}, std::pair{11, 1000000}}) {
    // The script takes no keys, and n arrives as ARGV[1]. A database that already has n keys is
    // left alone. One with fewer, say 60,000 of 100,000, gets all of key:1 to key:100000 set
    // again. Filling inside one script saves a round trip per key, but the server answers no one
    // else meanwhile.
    sh(redis_cli(db) + " EVAL \"if redis.call('DBSIZE') < tonumber(ARGV[1]) then for i = 1, tonumber(ARGV[1]) do "
       "redis.call('SET', 'key:' .. i, 'value-' .. i) end end return 1\" 0 " + std::to_string(n) + " > /dev/null");
  }
}

// The path is freed first, so the same file name can be used round after round. The database
// number is narrowed to 8 bits and must lie between 0 and 255.
br::BackupResult redis_backup(int db, const std::string& out) {
  bk::RedisBackupClient engine;
  br::BackupConfig c;
  c.output_path = out;
  c.redis = br::RedisBackupOptions{};
  c.redis->database_number = static_cast<std::uint8_t>(db);
  free_output(out);
  return run(engine.backup_database(c, redis_url(), {}, nullptr, nullptr));
}

void RedisEngineKeyLevel(benchmark::State& state) {
  ensure_redis_keys();
  for (auto _ : state) redis_backup(11, work_dir() + "/keys.json");
}
// An RDB snapshot holds every database of the server, whatever -n says, so this side also carries
// the 100,000 keys of database 10 besides the million of database 11.
void RedisCliRdb(benchmark::State& state) {
  ensure_redis_keys();
  for (auto _ : state) sh(redis_cli(11) + " --rdb " + work_dir() + "/dump.rdb > /dev/null 2>&1");
}

// Does not fill the database itself; the parent has done so before starting it.
int redis_child(int db) {
  redis_backup(db, work_dir() + "/child.json");
  korvanest::bench::print_own_peak_rss();
  return 0;
}

// Comparing the two counters shows whether memory grows with the number of keys: the second backup
// holds ten times as many as the first.
void RedisKeyLevelPeakMemory(benchmark::State& state) {
  ensure_redis_keys();
  long small = 0, large = 0;
  for (auto _ : state) {
    small = korvanest::bench::child_peak_rss_kb({"--redis-child", "10", work_dir()});
    large = korvanest::bench::child_peak_rss_kb({"--redis-child", "11", work_dir()});
  }
  state.counters["peak_kb_100k_keys"] = static_cast<double>(small);
  state.counters["peak_kb_1m_keys"] = static_cast<double>(large);
}

}  // namespace

// Each engine stands next to the tool it is compared with. Every repetition is one whole backup,
// and the report gives the aggregates of three.
KORVANEST_SIDE_BY_SIDE(PgEngineBackup, 1, 3);
KORVANEST_SIDE_BY_SIDE(PgDumpAlone, 1, 3);
KORVANEST_SIDE_BY_SIDE(MariadbEngineBackup, 1, 3);
KORVANEST_SIDE_BY_SIDE(MariadbDumpAlone, 1, 3);
KORVANEST_SIDE_BY_SIDE(SqliteEngineCopy, 1, 3);
KORVANEST_SIDE_BY_SIDE(SqliteShellBackup, 1, 3);
KORVANEST_SIDE_BY_SIDE(SqliteEngineDump, 1, 3);
KORVANEST_SIDE_BY_SIDE(SqliteShellDump, 1, 3);
// One iteration is enough because the result is in the counters; the time shown covers both
// children together.
BENCHMARK(SqliteDumpPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
KORVANEST_SIDE_BY_SIDE(RedisEngineKeyLevel, 1, 3);
KORVANEST_SIDE_BY_SIDE(RedisCliRdb, 1, 3);
BENCHMARK(RedisKeyLevelPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The child modes are handled before the benchmark library starts, so that nothing but the memory
// figure reaches the pipe the parent reads.
int main(int argc, char** argv) {
  // Children measure their own peak memory; they share the parent's scratch folder.
  if (argc == 4) g_parent_dir = argv[3];
  if (argc == 4 && std::strcmp(argv[1], "--sqlite-dump-child") == 0) return sqlite_dump_child(std::atol(argv[2]));
  if (argc == 4 && std::strcmp(argv[1], "--redis-child") == 0) return redis_child(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Children have returned above, so the folder they share is removed once, by the parent, after
  // the last benchmark. The databases on the servers are kept.
  std::filesystem::remove_all(work_dir());
  return 0;
}
