// What the benchmarks share: running a task to its end on the global runtime,
// the test servers' env file, psql command lines, timing an outside command
// beside our own code, and counting a provider's streamed rows.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "domain/ports/database_provider.hpp"
#include "domain/query_result.hpp"
#include "support/runtime.hpp"

namespace korvanest::bench {

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}
inline void run(Task<void> task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

// The env file that scripts/test-servers.sh writes (KEY=value lines).
inline std::map<std::string, std::string> server_env() {
  const char* path = std::getenv("KORVANEST_TEST_ENV");
  std::ifstream in(path ? path : "");
  if (!in) {
    std::fprintf(stderr, "set KORVANEST_TEST_ENV to the env file of scripts/test-servers.sh\n");
    std::exit(2);
  }
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The test PostgreSQL server.
struct PgServer {
  std::map<std::string, std::string> env = server_env();
  std::string url() const {
    return "postgresql://" + env.at("KORVANEST_TEST_PG_USER") + ":" + env.at("KORVANEST_TEST_PG_PASSWORD") + "@" +
           env.at("KORVANEST_TEST_PG_HOST") + ":" + env.at("KORVANEST_TEST_PG_PORT") + "/" +
           env.at("KORVANEST_TEST_PG_DB") + "?sslmode=disable";
  }
  // A psql command line running `sql` (no double quotes in it) with -At.
  std::string psql(const std::string& sql) const {
    return "PGPASSWORD=" + env.at("KORVANEST_TEST_PG_PASSWORD") + " psql -X -At -h " + env.at("KORVANEST_TEST_PG_HOST") +
           " -p " + env.at("KORVANEST_TEST_PG_PORT") + " -U " + env.at("KORVANEST_TEST_PG_USER") + " -d " +
           env.at("KORVANEST_TEST_PG_DB") + " -c \"" + sql + "\"";
  }
};

// Times an outside command (its output sent to /dev/null) as one side of a comparison.
inline void time_command(benchmark::State& state, const std::string& command, std::int64_t rows) {
  const std::string quiet = command + " > /dev/null";
  for (auto _ : state) {
    if (std::system(quiet.c_str()) != 0) state.SkipWithError("the command failed");
  }
  if (rows > 0) state.counters["rows"] = static_cast<double>(rows);
}

// Streams `query` through the provider `repeat` times; `to_json` also writes
// each batch as the JSON rows the front end receives.
inline void time_provider_stream(benchmark::State& state, const domain::ports::DatabaseProvider& provider,
                                 const std::string& query, std::int64_t rows, bool to_json) {
  for (auto _ : state) {
    std::uint64_t seen = 0;
    std::size_t bytes = 0;
    std::string out;
    domain::ports::BatchConsumer consumer = [&](domain::QueryResult batch) -> Task<void> {
      seen += batch.rows.size();
      if (to_json) {
        out.clear();
        domain::write_result_rows_json(out, batch.rows);
        bytes += out.size();
      }
      co_return;
    };
    run(provider.execute_read_streaming(query, {}, 1000, consumer, std::nullopt));
    benchmark::DoNotOptimize(bytes);
    if (seen != static_cast<std::uint64_t>(rows)) state.SkipWithError("wrong row count");
  }
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace korvanest::bench

// The machine is shared: several short repetitions side by side, compared by their medians.
#define KORVANEST_SIDE_BY_SIDE(fn, iterations, repetitions)                                                  \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(iterations)->Repetitions(repetitions) \
      ->ReportAggregatesOnly(true)
