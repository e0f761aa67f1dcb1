// Exporting 1,000,000 rows of 8 mixed columns from PostgreSQL through the
// headless shell, each beside its reference in one run:
// - exports_query to CSV beside psql -c "\copy (<same query>) to '<file>' csv";
// - the road CSV took before (the provider's stream of values into the same
//   CSV writer), for the figures before and after side by side;
// - exports_query to XLSX (time only; no reference tool writes XLSX here);
// - the peak memory of the CSV export at 100,000 and at 1,000,000 rows, and
//   of the XLSX export at the same sizes, each in a child process of its own.
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/dev/bench/export_bench
// The tables are built once (unlogged) and kept between runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bench_support.hpp"
#include "headless_program.hpp"
#include "providers/database/utils/pool/connection_pool_manager.hpp"
#include "services/export/export_writer.hpp"
#include "state/services.hpp"

namespace {

using json = nlohmann::ordered_json;
using Server = korvanest::bench::PgServer;

struct Program : korvanest::bench::HeadlessProgram {
  explicit Program(const Server& server) : HeadlessProgram(server.url()) {}

  void execute(const std::string& sql) {
    auto r = shell.invoke_wait("db_queries_execute", {{"connectionId", "pg"}, {"query", sql}}, std::chrono::minutes(10));
    if (!r.ok) throw std::runtime_error(r.value.dump());
  }
  bool export_query(const std::string& sql, const std::string& format, const std::string& path) {
    auto r = shell.invoke_wait("exports_query",
                               {{"connectionId", "pg"}, {"query", sql}, {"databaseName", "public"},
                                {"format", format}, {"options", {{"filePath", path}}}},
                               std::chrono::minutes(30));
    return r.ok;
  }
};

std::string query(std::int64_t rows) {
  return "SELECT id, name, price, qty, taken, flag, uid, doc FROM bench_export_" + std::to_string(rows);
}

std::string out_path(const std::string& ext) { return "/tmp/korvanest-export-bench." + ext; }

void ensure_tables(Program& program) {
  for (std::int64_t rows : {100'000, 1'000'000}) {
    program.execute("CREATE UNLOGGED TABLE IF NOT EXISTS bench_export_" + std::to_string(rows) +
                    " AS SELECT g::int8 AS id, 'item number ' || g AS name, (g * 1.25)::numeric(14,2) AS price, "
                    "(g % 97)::int4 AS qty, timestamptz '2024-01-01 00:00:00+00' + g * interval '1.5 second' AS "
                    "taken, g % 3 = 0 AS flag, md5(g::text)::uuid AS uid, jsonb_build_object('k', g, 'tag', 't' || "
                    "(g % 10)) AS doc FROM generate_series(1, " +
                    std::to_string(rows) + ") g");
  }
}

struct Fixture {
  Server server;
  Program program{server};
  Fixture() { ensure_tables(program); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

constexpr std::int64_t kRows = 1'000'000;

void PsqlCopyCsv(benchmark::State& state) {
  const auto& s = fixture().server;
  const std::string command = "PGPASSWORD=" + s.env.at("KORVANEST_TEST_PG_PASSWORD") + " psql -X -q -h " +
                              s.env.at("KORVANEST_TEST_PG_HOST") + " -p " + s.env.at("KORVANEST_TEST_PG_PORT") +
                              " -U " + s.env.at("KORVANEST_TEST_PG_USER") + " -d " + s.env.at("KORVANEST_TEST_PG_DB") +
                              " -c \"\\copy (" + query(kRows) + ") to '" + out_path("psql.csv") + "' csv\"";
  korvanest::bench::time_command(state, command, kRows);
}

void ExportsQuery(benchmark::State& state, const char* format, const char* ext) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.program.export_query(query(kRows), format, out_path(ext))) state.SkipWithError("export failed");
  }
  state.counters["rows"] = static_cast<double>(kRows);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(out_path(ext))) / 1e6;
}
void ExportsQueryCsv(benchmark::State& state) { ExportsQuery(state, "csv", "csv"); }

// The value road: every cell converted to a value by the provider, then
// written by the CSV writer, as CSV exports ran before.
void CsvThroughValues(benchmark::State& state) {
  namespace ex = korvanest::services::export_;
  auto& f = fixture();
  auto pool = f.program.app->services()->pool_manager;
  for (auto _ : state) {
    auto run = [pool]() -> korvanest::Task<void> {
      auto handle = co_await pool->get_connection_provider("pg");
      auto access = co_await handle->shared();
      ex::WriterSettings settings;
      settings.path = out_path("values.csv");
      auto writer = std::make_shared<std::unique_ptr<ex::ExportWriter>>();
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      korvanest::domain::ports::BatchConsumer consumer = [writer, cancelled,
                                                          settings](korvanest::domain::QueryResult page)
          -> korvanest::Task<void> {
        if (!*writer) *writer = ex::open_export_writer(settings, page.columns);
        (*writer)->write_page(page.columns, page.rows, *cancelled);
        co_return;
      };
      co_await access->execute_read_streaming(query(kRows), {}, 1000, std::move(consumer), std::nullopt);
      (*writer)->finish();
    };
    asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()), run(), asio::use_future).get();
  }
  state.counters["rows"] = static_cast<double>(kRows);
}
void ExportsQueryXlsx(benchmark::State& state) { ExportsQuery(state, "excel", "xlsx"); }

long own_peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Peak resident memory of a child that starts the program and runs one
// export (its own VmHWM, which does not count the parent's pages).
long child_peak_kb(std::int64_t rows, const std::string& format) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return -1;
  FILE* pipe = ::popen((std::string(self) + " --export-child " + std::to_string(rows) + " " + format).c_str(), "r");
  if (!pipe) return -1;
  char line[256];
  long peak = -1;
  while (std::fgets(line, sizeof line, pipe)) {
    if (std::strncmp(line, "peak_kb=", 8) == 0) peak = std::atol(line + 8);
  }
  if (::pclose(pipe) != 0) return -1;
  return peak;
}

void ExportPeakMemory(benchmark::State& state) {
  fixture();
  const std::int64_t rows = state.range(0);
  const std::string format = state.range(1) ? "excel" : "csv";
  long peak = 0;
  for (auto _ : state) peak = child_peak_kb(rows, format);
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

int export_child(std::int64_t rows, const std::string& format) {
  Server server;
  Program program(server);
  const bool ok = program.export_query(query(rows), format, out_path("child." + format));
  std::printf("peak_kb=%ld\n", own_peak_kb());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

KORVANEST_SIDE_BY_SIDE(PsqlCopyCsv, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsQueryCsv, 1, 3);
KORVANEST_SIDE_BY_SIDE(CsvThroughValues, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsQueryXlsx, 1, 1);
BENCHMARK(ExportPeakMemory)
    ->ArgNames({"rows", "xlsx"})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({100'000, 1})
    ->Args({1'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--export-child") {
    const int rc = export_child(std::stoll(argv[2]), argv[3]);
    std::_Exit(rc);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* ext : {"psql.csv", "csv", "values.csv", "xlsx", "child.csv", "child.excel"}) std::remove(out_path(ext).c_str());
  return 0;
}
