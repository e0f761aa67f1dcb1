// Reading 1,000,000 rows from a SQLite file: the provider's streamed read
// beside the sqlite3 shell writing the same rows as CSV to /dev/null, in one
// run so that the ratio is measured on the same machine state.
//
//   Sqlite3Shell                  sqlite3 -csv <file> 'SELECT ...' > /dev/null
//   ProviderStream                the stream, the consumer only counts rows
//   ProviderStreamToJson          the stream, each batch written as the JSON
//                                 rows the front end receives
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "domain/query_result.hpp"
#include "providers/database/sqlite/sqlite_provider.hpp"
#include "support/runtime.hpp"

namespace {

using korvanest::Runtime;
using korvanest::Task;
using korvanest::domain::QueryResult;
using korvanest::providers::database::sqlite::SqliteProvider;

constexpr std::int64_t kRows = 1'000'000;
constexpr const char* kQuery = "SELECT id, name, price, qty, note FROM items";

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(Runtime::global().executor(), std::move(task), asio::use_future).get();
}

// The file is built once per process in a throw-away folder.
struct Fixture {
  std::filesystem::path dir;
  std::string file;
  std::shared_ptr<SqliteProvider> provider;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvanest-sqlite-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    file = (dir / "bench.db").string();
    provider = std::make_shared<SqliteProvider>(korvanest::domain::default_connection_config());
    run(provider->connect(file));
    run(provider->execute_write(
        "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL, qty INTEGER, note TEXT)", {}));
    std::vector<korvanest::domain::DbValue> params(1, korvanest::domain::DbValue(kRows));
    run(provider->execute_write(
        "INSERT INTO items WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < ?1) "
        "SELECT k, 'item number ' || k, (k % 1000) / 7.0, k % 97, CASE WHEN k % 5 = 0 THEN NULL ELSE 'ok' END FROM c",
        std::move(params)));
  }
  ~Fixture() {
    provider.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void Sqlite3Shell(benchmark::State& state) {
  const std::string command =
      std::string(KORVANEST_SQLITE3_SHELL) + " -csv '" + fixture().file + "' '" + kQuery + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

void ProviderStream(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::uint64_t rows = 0;
    korvanest::domain::ports::BatchConsumer consumer = [&rows](QueryResult batch) -> Task<void> {
      rows += batch.rows.size();
      co_return;
    };
    run(f.provider->execute_read_streaming(kQuery, {}, 1000, consumer, std::nullopt));
    if (rows != static_cast<std::uint64_t>(kRows)) state.SkipWithError("wrong row count");
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

void ProviderStreamToJson(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::size_t bytes = 0;
    std::string out;
    korvanest::domain::ports::BatchConsumer consumer = [&](QueryResult batch) -> Task<void> {
      out.clear();
      korvanest::domain::write_result_rows_json(out, batch.rows);
      bytes += out.size();
      co_return;
    };
    run(f.provider->execute_read_streaming(kQuery, {}, 1000, consumer, std::nullopt));
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

// The machine is shared: several short repetitions, compared by their medians.
#define KORVANEST_SIDE_BY_SIDE(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(7)->ReportAggregatesOnly(true)
KORVANEST_SIDE_BY_SIDE(Sqlite3Shell);
KORVANEST_SIDE_BY_SIDE(ProviderStream);
KORVANEST_SIDE_BY_SIDE(ProviderStreamToJson);

}  // namespace

BENCHMARK_MAIN();
