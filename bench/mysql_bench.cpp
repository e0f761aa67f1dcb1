// Reading 1,000,000 rows of 8 mixed columns from MariaDB: the provider's
// stream (as JSON values, and as the JSON text the front end receives)
// beside mariadb --batch --quick writing the same rows to /dev/null, in one
// run; and the peak memory of a stream of 100,000 and of 1,000,000 rows,
// each measured in a child process of its own.
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/dev/bench/mysql_bench
#include <benchmark/benchmark.h>


#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench_support.hpp"
#include "domain/query_result.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "support/runtime.hpp"

namespace {

using korvanest::Task;
using korvanest::bench::run;
using korvanest::domain::QueryResult;
using korvanest::providers::database::mysql::MysqlProvider;

struct Server {
  std::map<std::string, std::string> env = korvanest::bench::server_env();
  std::string url() const {
    return "mysql://" + env.at("KORVANEST_TEST_MARIADB_USER") + ":" + env.at("KORVANEST_TEST_MARIADB_PASSWORD") + "@" +
           env.at("KORVANEST_TEST_MARIADB_HOST") + ":" + env.at("KORVANEST_TEST_MARIADB_PORT") + "/" +
           env.at("KORVANEST_TEST_MARIADB_DB") + "?ssl-mode=DISABLED";
  }
  // The client's own streaming read of `sql` (no double quotes in it).
  std::string client(const std::string& sql) const {
    return "MYSQL_PWD=" + env.at("KORVANEST_TEST_MARIADB_PASSWORD") + " mariadb --no-defaults --batch --quick " +
           "--skip-ssl -h " + env.at("KORVANEST_TEST_MARIADB_HOST") + " -P " + env.at("KORVANEST_TEST_MARIADB_PORT") +
           " -u " + env.at("KORVANEST_TEST_MARIADB_USER") + " -D " + env.at("KORVANEST_TEST_MARIADB_DB") + " -e \"" +
           sql + "\"";
  }
};

std::string query_for(std::int64_t rows) {
  return "SELECT id, name, price, qty, taken, flag, uid, doc FROM bench_rows_" + std::to_string(rows);
}

std::shared_ptr<MysqlProvider> connect(const Server& server) {
  auto provider = std::make_shared<MysqlProvider>(korvanest::domain::default_connection_config(), true);
  run(provider->connect(server.url()));
  return provider;
}

// The tables are built once and kept between runs.
void ensure_table(MysqlProvider& provider, std::int64_t rows) {
  const std::string table = "bench_rows_" + std::to_string(rows);
  run(provider.execute_write(
      "CREATE TABLE IF NOT EXISTS " + table +
          " ENGINE=InnoDB AS SELECT CAST(seq AS SIGNED) AS id, CONCAT('item number ', seq) AS name, "
          "CAST(seq * 1.25 AS DECIMAL(14,2)) AS price, CAST(seq % 97 AS SIGNED) AS qty, "
          "CAST(TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (seq * 1500000) MICROSECOND AS DATETIME(6)) AS taken, "
          "seq % 3 = 0 AS flag, "
          "MD5(seq) AS uid, JSON_OBJECT('k', seq, 'tag', CONCAT('t', seq % 10)) AS doc FROM seq_1_to_" +
          std::to_string(rows),
      {}));
}

struct Fixture {
  Server server;
  std::shared_ptr<MysqlProvider> provider = connect(server);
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

void MariadbBatchQuick(benchmark::State& state) {
  korvanest::bench::time_command(state, fixture().server.client(query_for(kRows)), kRows);
}

void ProviderStreamToJsonValues(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, query_for(kRows), kRows, false);
}

void ProviderStreamToJsonText(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, query_for(kRows), kRows, true);
}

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

KORVANEST_SIDE_BY_SIDE(MariadbBatchQuick, 1, 5);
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
