// Reading 1,000,000 rows of 8 mixed columns from PostgreSQL: the provider's
// stream (as JSON values, and as the JSON text the front end receives)
// beside psql -At writing the same rows to /dev/null, in one run; and the
// peak memory of a stream of 100,000 and of 1,000,000 rows, each measured in
// a child process of its own.
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/dev/bench/postgres_bench
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "domain/query_result.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "bench_support.hpp"
#include "support/runtime.hpp"

namespace {

using korvanest::Runtime;
using korvanest::Task;
using korvanest::domain::QueryResult;
using korvanest::providers::database::postgres::PostgresProvider;

using korvanest::bench::run;
using Server = korvanest::bench::PgServer;

std::string query_for(std::int64_t rows) {
  return "SELECT id, name, price, qty, taken, flag, uid, doc FROM bench_rows_" + std::to_string(rows);
}

std::shared_ptr<PostgresProvider> connect(const Server& server) {
  auto provider = std::make_shared<PostgresProvider>(korvanest::domain::default_connection_config(), false);
  run(provider->connect(server.url()));
  return provider;
}

// The tables are built once and kept (unlogged) between runs.
void ensure_table(PostgresProvider& provider, std::int64_t rows) {
  const std::string table = "bench_rows_" + std::to_string(rows);
  run(provider.execute_write(
      "CREATE UNLOGGED TABLE IF NOT EXISTS " + table +
          " AS SELECT g::int8 AS id, 'item number ' || g AS name, (g * 1.25)::numeric(14,2) AS price, "
          "(g % 97)::int4 AS qty, timestamptz '2024-01-01 00:00:00+00' + g * interval '1.5 second' AS taken, "
          "g % 3 = 0 AS flag, md5(g::text)::uuid AS uid, jsonb_build_object('k', g, 'tag', 't' || (g % 10)) AS doc "
          "FROM generate_series(1, " + std::to_string(rows) + ") g",
      {}));
}

struct Fixture {
  Server server;
  std::shared_ptr<PostgresProvider> provider = connect(server);
  Fixture() {
    ensure_table(*provider, 100'000);
    ensure_table(*provider, 1'000'000);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

constexpr std::int64_t kRows = 1'000'000;

void PsqlAt(benchmark::State& state) { korvanest::bench::time_command(state, fixture().server.psql(query_for(kRows)), kRows); }

void ProviderStreamToJsonValues(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, query_for(kRows), kRows, false);
}

void ProviderStreamToJsonText(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, query_for(kRows), kRows, true);
}

// Peak resident memory of a child that connects and streams `rows` rows.
long child_peak_kb(std::int64_t rows) {
  return korvanest::bench::child_peak_rss_kb({"--stream-child", std::to_string(rows)});
}

void StreamPeakMemory(benchmark::State& state) {
  fixture();
  const std::int64_t rows = state.range(0);
  long peak = 0;
  for (auto _ : state) peak = child_peak_kb(rows);
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

int stream_child(std::int64_t rows) {
  Server server;
  auto provider = connect(server);
  std::uint64_t seen = 0;
  std::string out;
  korvanest::domain::ports::BatchConsumer consumer = [&](QueryResult batch) -> Task<void> {
    out.clear();
    korvanest::domain::write_result_rows_json(out, batch.rows);
    seen += batch.rows.size();
    co_return;
  };
  run(provider->execute_read_streaming(query_for(rows), {}, 1000, consumer, std::nullopt));
  run(provider->disconnect());
  if (seen != static_cast<std::uint64_t>(rows)) return 1;
  korvanest::bench::print_own_peak_rss();
  return 0;
}

KORVANEST_SIDE_BY_SIDE(PsqlAt, 1, 5);
KORVANEST_SIDE_BY_SIDE(ProviderStreamToJsonValues, 1, 5);
KORVANEST_SIDE_BY_SIDE(ProviderStreamToJsonText, 1, 5);
BENCHMARK(StreamPeakMemory)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--stream-child") == 0) return stream_child(std::atoll(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  // The runtime's threads are not joined at exit; leave without unwinding them.
  std::_Exit(0);
}
