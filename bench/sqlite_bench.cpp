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
#include "bench_support.hpp"
#include "support/runtime.hpp"

namespace {

using korvanest::Runtime;
using korvanest::Task;
using korvanest::domain::QueryResult;
using korvanest::providers::database::sqlite::SqliteProvider;

constexpr std::int64_t kRows = 1'000'000;
constexpr const char* kQuery = "SELECT id, name, price, qty, note FROM items";

using korvanest::bench::run;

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
  const std::string command = std::string(KORVANEST_SQLITE3_SHELL) + " -csv '" + fixture().file + "' '" + kQuery + "'";
  korvanest::bench::time_command(state, command, kRows);
}

void ProviderStream(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, kQuery, kRows, false);
}

void ProviderStreamToJson(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, kQuery, kRows, true);
}

KORVANEST_SIDE_BY_SIDE(Sqlite3Shell, 2, 7);
KORVANEST_SIDE_BY_SIDE(ProviderStream, 2, 7);
KORVANEST_SIDE_BY_SIDE(ProviderStreamToJson, 2, 7);

}  // namespace

BENCHMARK_MAIN();
