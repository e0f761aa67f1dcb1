// An SQL script of 10,000 single-row INSERTs run atomically: run_pinned of
// the sessions service (split, checked, one transaction in a private
// session, a hook per statement) beside `psql -1 -f` of the same file, in
// one run. The goal: at most 1.5 times psql's time.
//
// Release, medians of 3, one-minute load average 26-29 (a shared machine):
// statements one round trip each 2,317 ms beside psql 1,338 ms (1.73x);
// writes queued (pipeline mode) 474 ms beside 1,146 ms (0.41x) and
// 444 ms beside 938 ms (0.47x).
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/dev/bench/script_bench
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <sstream>

#include "bench_support.hpp"
#include "headless_program.hpp"
#include "sql/script_preflight.hpp"
#include "sql/script_splitter.hpp"
#include "services/sessions/session_service.hpp"
#include "state/services.hpp"

namespace {

namespace sql = korvanest::sql;
constexpr int kStatements = 10000;

struct Fixture {
  korvanest::bench::PgServer server;
  korvanest::bench::HeadlessProgram program{server.url()};
  std::string path = (program.dir / "inserts.sql").string();
  std::string script;

  Fixture() {
    std::ostringstream out;
    for (int i = 1; i <= kStatements; ++i) {
      out << "INSERT INTO script_bench VALUES (" << i << ", 'row " << i << " with ''quotes'' and ü');\n";
    }
    script = out.str();
    std::ofstream(path) << script;
  }
  void reset() const {
    const std::string command = server.psql("DROP TABLE IF EXISTS script_bench; CREATE TABLE script_bench (id int PRIMARY KEY, label text)") + " > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("psql failed");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The machine's one-minute load average, written beside each figure.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void RunPinned(benchmark::State& state) {
  auto& f = fixture();
  auto sessions = f.program.app->services()->session_service;
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
    auto statements = sql::split_sql_statements(f.script, sql::SqlDialect::Postgresql);
    sql::sql_import_preflight(statements, sql::SqlDialect::Postgresql);
    std::size_t seen = 0;
    auto hook = [&seen](std::size_t, std::uint64_t) { ++seen; };
    auto run = sessions->run_pinned("pg", {}, std::move(statements), nullptr, hook);
    asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()), std::move(run), asio::use_future).get();
    if (seen != kStatements) state.SkipWithError("not every statement ran");
  }
  state.counters["statements"] = kStatements;
  state.counters["load1"] = load_average();
}

void PsqlSingleTransaction(benchmark::State& state) {
  auto& f = fixture();
  const auto& env = f.server.env;
  const std::string command = "PGPASSWORD=" + env.at("KORVANEST_TEST_PG_PASSWORD") + " psql -X -q -1 -v ON_ERROR_STOP=1 -h " +
                              env.at("KORVANEST_TEST_PG_HOST") + " -p " + env.at("KORVANEST_TEST_PG_PORT") + " -U " +
                              env.at("KORVANEST_TEST_PG_USER") + " -d " + env.at("KORVANEST_TEST_PG_DB") + " -f " + f.path +
                              " > /dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    f.reset();
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("psql failed");
  }
  state.counters["statements"] = kStatements;
  state.counters["load1"] = load_average();
}

// Medians of 3 runs of each, one after the other in one process.
BENCHMARK(RunPinned)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(PsqlSingleTransaction)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
