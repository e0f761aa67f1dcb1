// Importing 1,000,000 CSV rows of 8 columns through the headless shell, each
// beside the engine's own loader in one run:
// - imports_from_csv into PostgreSQL beside psql -c "\copy t from '<file>' csv header", with the CPU time
//   (user + system) of each beside the other ("cpu_s": psql's own process, the program's whole process);
// - imports_from_csv into MariaDB beside mariadb --local-infile=1 -e "LOAD DATA
//   LOCAL INFILE ..." (the test server starts with local_infile off: the
//   bench turns it on for the reference alone);
// - imports_from_csv into SQLite beside sqlite3 <db> ".import --csv --skip 1";
// - the progress's counting pass alone (CsvReader::skip over the file, on a
//   thread of its own during a PostgreSQL or MariaDB import) beside wc -l
//   reading the same file (no servers: --benchmark_filter=Count);
// - the peak memory of the import at 100,000 and 1,000,000 rows into
//   PostgreSQL and into MariaDB, each in a child process of its own (flat:
//   the file is read as a stream).
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   KORVANEST_JOBS=3 scripts/build.sh release import_bench
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/release/bench/import_bench
// (--benchmark_filter=Mariadb for the MariaDB pair alone).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "headless_program.hpp"
#include "services/import/csv_reader.hpp"
#include "services/import/encoding.hpp"

namespace {

using json = nlohmann::ordered_json;
using Server = korvanest::bench::PgServer;

const char* kColumns = "id int8, name text, price numeric(14,2), qty int4, taken timestamptz, flag boolean, "
                       "uid uuid, note text";
const char* kMyColumns = "id BIGINT, name TEXT, price DECIMAL(14,2), qty INT, taken DATETIME(6), flag BOOLEAN, "
                         "uid CHAR(36), note TEXT";
const char* kLiteColumns = "id INTEGER, name TEXT, price NUMERIC, qty INTEGER, taken TEXT, flag INTEGER, uid TEXT, "
                           "note TEXT";

std::string csv_path(std::int64_t rows) { return "/tmp/korvanest-import-bench-" + std::to_string(rows) + ".csv"; }
const std::string kLiteFile = "/tmp/korvanest-import-bench.db";

void ensure_csv(std::int64_t rows) {
  if (std::filesystem::exists(csv_path(rows))) return;
  std::ofstream out(csv_path(rows), std::ios::binary);
  out << "id,name,price,qty,taken,flag,uid,note\n";
  char line[256];
  for (std::int64_t g = 1; g <= rows; ++g) {
    std::snprintf(line, sizeof line,
                  "%lld,item number %lld,%lld.25,%lld,2024-01-01 %02lld:%02lld:%02lld.5,%s,"
                  "%08llx-0000-4000-8000-%012llx,\"a, \"\"quoted\"\" note\"\n",
                  static_cast<long long>(g), static_cast<long long>(g), static_cast<long long>(g),
                  static_cast<long long>(g % 97), static_cast<long long>((g / 3600) % 24),
                  static_cast<long long>((g / 60) % 60), static_cast<long long>(g % 60), g % 3 == 0 ? "1" : "0",
                  static_cast<unsigned long long>(g), static_cast<unsigned long long>(g));
    out << line;
  }
}

struct Program : korvanest::bench::HeadlessProgram {
  const Server& server;
  explicit Program(const Server& s) : HeadlessProgram(s.url()), server(s) {
    auto services = app->services();
    korvanest::providers::database::StoredConnectionEntry my;
    my.target = "mysql://" + s.env.at("KORVANEST_TEST_MARIADB_USER") + ":" + s.env.at("KORVANEST_TEST_MARIADB_PASSWORD") +
                "@" + s.env.at("KORVANEST_TEST_MARIADB_HOST") + ":" + s.env.at("KORVANEST_TEST_MARIADB_PORT") + "/" +
                s.env.at("KORVANEST_TEST_MARIADB_DB") + "?ssl-mode=DISABLED";
    my.config = korvanest::domain::default_connection_config();
    my.database_type = korvanest::domain::DatabaseType::Mariadb;
    services->pool_manager->insert_stored_connection("my", std::move(my));
    korvanest::providers::database::StoredConnectionEntry lite;
    lite.target = "sqlite://" + kLiteFile;
    lite.config = korvanest::domain::default_connection_config();
    lite.database_type = korvanest::domain::DatabaseType::Sqlite;
    services->pool_manager->insert_stored_connection("lite", std::move(lite));
  }
  void execute(const std::string& connection, const std::string& sql) {
    auto r = shell.invoke_wait("db_queries_execute", {{"connectionId", connection}, {"query", sql}},
                               std::chrono::minutes(10));
    if (!r.ok) throw std::runtime_error(r.value.dump());
  }
  bool import_csv(const std::string& connection, const std::string& table, std::int64_t rows) {
    // KORVANEST_IMPORT_BATCH sets the batch size (the import's default otherwise).
    json options = json::object();
    if (const char* batch = std::getenv("KORVANEST_IMPORT_BATCH")) options["batchSize"] = std::atoi(batch);
    auto r = shell.invoke_wait("imports_from_csv",
                               {{"config",
                                 {{"connectionId", connection}, {"tableName", table}, {"filePath", csv_path(rows)},
                                  {"format", "csv"}, {"options", options}}}},
                               std::chrono::minutes(30));
    return r.ok && r.value.value("success", false);
  }
};

struct Fixture {
  Server server;
  Program program{server};
  Fixture() {
    ensure_csv(100'000);
    ensure_csv(1'000'000);
    program.execute("pg", std::string("CREATE UNLOGGED TABLE IF NOT EXISTS bench_import (") + kColumns + ")");
    program.execute("my", std::string("CREATE TABLE IF NOT EXISTS bench_import (") + kMyColumns + ") ENGINE=InnoDB");
    if (std::system(("sqlite3 " + kLiteFile + " 'CREATE TABLE IF NOT EXISTS bench_import (" + kLiteColumns + ")'").c_str()) != 0) std::abort();
  }
  std::string my_client(const std::string& extra) const {
    const auto& e = server.env;
    return "MYSQL_PWD=" + e.at("KORVANEST_TEST_MARIADB_PASSWORD") + " mariadb --no-defaults --skip-ssl " + extra +
           " -h " + e.at("KORVANEST_TEST_MARIADB_HOST") + " -P " + e.at("KORVANEST_TEST_MARIADB_PORT") + " -u " +
           e.at("KORVANEST_TEST_MARIADB_USER") + " -D " + e.at("KORVANEST_TEST_MARIADB_DB");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

constexpr std::int64_t kRows = 1'000'000;

void PsqlCopyFrom(benchmark::State& state) {
  auto& f = fixture();
  f.program.execute("pg", "TRUNCATE bench_import");
  const auto& s = f.server;
  const std::string command = "PGPASSWORD=" + s.env.at("KORVANEST_TEST_PG_PASSWORD") + " psql -X -q -h " +
                              s.env.at("KORVANEST_TEST_PG_HOST") + " -p " + s.env.at("KORVANEST_TEST_PG_PORT") +
                              " -U " + s.env.at("KORVANEST_TEST_PG_USER") + " -d " + s.env.at("KORVANEST_TEST_PG_DB") +
                              " -c \"TRUNCATE bench_import\" -c \"\\copy bench_import from '" + csv_path(kRows) +
                              "' csv header\"";
  korvanest::bench::time_command(state, command, kRows);
}

void ImportsCsvPostgres(benchmark::State& state) {
  auto& f = fixture();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.program.execute("pg", "TRUNCATE bench_import");
    state.ResumeTiming();
    // The program's CPU time over the import (its one process, every thread).
    const double before = korvanest::bench::cpu_seconds(RUSAGE_SELF);
    if (!f.program.import_csv("pg", "bench_import", kRows)) state.SkipWithError("import failed");
    cpu += korvanest::bench::cpu_seconds(RUSAGE_SELF) - before;
  }
  state.counters["rows"] = static_cast<double>(kRows);
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void MariadbLoadDataLocal(benchmark::State& state) {
  auto& f = fixture();
  // The test server starts with local_infile off; it is on only while the
  // reference runs (the program never sends LOAD DATA LOCAL).
  f.program.execute("my", "SET GLOBAL local_infile = 1");
  const std::string command =
      f.my_client("--local-infile=1") + " -e \"TRUNCATE bench_import; LOAD DATA LOCAL INFILE '" + csv_path(kRows) +
      "' INTO TABLE bench_import FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\\\"' IGNORE 1 LINES\"";
  korvanest::bench::time_command(state, command, kRows);
  f.program.execute("my", "SET GLOBAL local_infile = 0");
}

void ImportsCsvMariadb(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.program.execute("my", "TRUNCATE bench_import");
    state.ResumeTiming();
    if (!f.program.import_csv("my", "bench_import", kRows)) state.SkipWithError("import failed");
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

void Sqlite3Import(benchmark::State& state) {
  fixture();
  const std::string command = "sqlite3 " + kLiteFile + " 'DELETE FROM bench_import' '.import --csv --skip 1 " +
                              csv_path(kRows) + " bench_import'";
  korvanest::bench::time_command(state, command, kRows);
}

void ImportsCsvSqlite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.program.execute("lite", "DELETE FROM bench_import");
    state.ResumeTiming();
    if (!f.program.import_csv("lite", "bench_import", kRows)) state.SkipWithError("import failed");
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

void WcLines(benchmark::State& state) {
  ensure_csv(kRows);
  korvanest::bench::time_command(state, "wc -l " + csv_path(kRows), kRows);
}

void CountsCsvRecords(benchmark::State& state) {
  ensure_csv(kRows);
  namespace im = korvanest::services::import;
  std::int64_t records = 0;
  for (auto _ : state) {
    im::DecodedFile file(csv_path(kRows), std::nullopt);
    im::CsvReader reader([&file](std::string& piece) { return file.read(piece); }, im::CsvSettings{});
    records = 0;
    while (reader.skip()) ++records;
  }
  if (records != kRows + 1) state.SkipWithError("the count is not the file's records");
  state.counters["rows"] = static_cast<double>(kRows);
}

long own_peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

long child_peak_kb(std::int64_t rows, const std::string& connection) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return -1;
  FILE* pipe =
      ::popen((std::string(self) + " --import-child " + std::to_string(rows) + " " + connection).c_str(), "r");
  if (!pipe) return -1;
  char line[256];
  long peak = -1;
  while (std::fgets(line, sizeof line, pipe)) {
    if (std::strncmp(line, "peak_kb=", 8) == 0) peak = std::atol(line + 8);
  }
  if (::pclose(pipe) != 0) return -1;
  return peak;
}

void ImportPeakMemory(benchmark::State& state) {
  fixture();
  const std::int64_t rows = state.range(0);
  const std::string connection = state.range(1) ? "my" : "pg";
  long peak = 0;
  for (auto _ : state) peak = child_peak_kb(rows, connection);
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

int import_child(std::int64_t rows, const std::string& connection) {
  Server server;
  Program program(server);
  program.execute(connection, "TRUNCATE bench_import");
  // The headless shell keeps every event it is sent (a progress event every
  // 100 rows: some 6 MB at 1,000,000 rows), where the window hands them to
  // the page: they are let go of as they come, so that the figure is the
  // import's own.
  std::atomic<bool> done{false};
  std::thread drop_events([&] {
    while (!done.load()) {
      program.shell.clear_events();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool ok = program.import_csv(connection, "bench_import", rows);
  done.store(true);
  drop_events.join();
  std::printf("peak_kb=%ld\n", own_peak_kb());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

KORVANEST_SIDE_BY_SIDE(PsqlCopyFrom, 1, 3);
KORVANEST_SIDE_BY_SIDE(ImportsCsvPostgres, 1, 3);
KORVANEST_SIDE_BY_SIDE(MariadbLoadDataLocal, 1, 3);
KORVANEST_SIDE_BY_SIDE(ImportsCsvMariadb, 1, 3);
KORVANEST_SIDE_BY_SIDE(Sqlite3Import, 1, 3);
KORVANEST_SIDE_BY_SIDE(ImportsCsvSqlite, 1, 3);
KORVANEST_SIDE_BY_SIDE(WcLines, 3, 5);
KORVANEST_SIDE_BY_SIDE(CountsCsvRecords, 3, 5);
BENCHMARK(ImportPeakMemory)
    ->ArgNames({"rows", "mariadb"})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({100'000, 1})
    ->Args({1'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--import-child") {
    const int rc = import_child(std::stoll(argv[2]), argv[3]);
    std::_Exit(rc);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
