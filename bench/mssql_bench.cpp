// Reading 1,000,000 rows of 8 mixed columns from the TDS stand-in: the SQL
// Server provider's stream (as JSON values, and as the JSON text the front
// end receives) beside FreeTDS's tsql reading the same result into
// /dev/null, in one run; and the peak memory of a stream of 100,000 and of
// 1,000,000 rows, each measured in a child process of its own.
//
// The stand-in runs in this process (a child has its own), so both clients
// read the same generated rows over loopback:
//   build/dev/bench/mssql_bench
// Where the scheduler shares the CPU between sessions rather than threads
// (autogroup) and the machine is busy, the stand-in and the client share one
// session's share: the times then follow the CPU both spend together, not the
// slower of the two. The CPU a stream costs is seen with
//   /usr/bin/time build/dev/bench/mssql_bench --stream-child 1000000
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "bench_support.hpp"
#include "domain/query_result.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "support/runtime.hpp"
#include "tds_standin.hpp"

namespace {

using korvanest::Task;
using korvanest::bench::run;
using korvanest::domain::QueryResult;
using korvanest::providers::database::mssql::MssqlProvider;
namespace tds = korvanest::testing::tds;

constexpr const char* kQuery = "SELECT * FROM bench_rows";

struct Peer {
  std::unique_ptr<tds::Standin> standin;
  std::string conf;
  explicit Peer(std::uint64_t rows) {
    tds::Options options;
    options.handler = [rows](const tds::Request& r) { return tds::demo_handler(r, rows); };
    standin = std::make_unique<tds::Standin>(options);
    standin->start();
    conf = "/tmp/korvanest-mssql-bench-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf) << "[standin]\nhost = 127.0.0.1\nport = " << standin->port()
                        << "\ntds version = 7.4\nclient charset = UTF-8\nencryption = request\n";
  }
  ~Peer() { std::remove(conf.c_str()); }
  std::string url() const {
    return "sqlserver://sa:Stand-in%231@127.0.0.1:" + std::to_string(standin->port()) + ";database=master?encrypt=off";
  }
  std::string tsql() const {
    return "printf '" + std::string(kQuery) + "\\ngo\\n' | FREETDSCONF=" + conf +
           " tsql -S standin -U sa -P 'Stand-in#1' -o q";
  }
};

std::shared_ptr<MssqlProvider> connect(const Peer& peer) {
  auto provider = std::make_shared<MssqlProvider>(korvanest::domain::default_connection_config());
  run(provider->connect(peer.url()));
  return provider;
}

constexpr std::int64_t kRows = 1'000'000;

struct Fixture {
  Peer peer{kRows};
  std::shared_ptr<MssqlProvider> provider = connect(peer);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void TsqlToDevNull(benchmark::State& state) { korvanest::bench::time_command(state, fixture().peer.tsql(), kRows); }

void ProviderStreamToJsonValues(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, kQuery, kRows, false);
}

void ProviderStreamToJsonText(benchmark::State& state) {
  korvanest::bench::time_provider_stream(state, *fixture().provider, kQuery, kRows, true);
}

void StreamPeakMemory(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  long peak = 0;
  for (auto _ : state) peak = korvanest::bench::child_peak_rss_kb({"--stream-child", std::to_string(rows)});
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

int stream_child(std::int64_t rows) {
  Peer peer(static_cast<std::uint64_t>(rows));
  auto provider = connect(peer);
  std::uint64_t seen = 0;
  std::string out;
  korvanest::domain::ports::BatchConsumer consumer = [&](QueryResult batch) -> Task<void> {
    out.clear();
    korvanest::domain::write_result_rows_json(out, batch.rows);
    seen += batch.rows.size();
    co_return;
  };
  run(provider->execute_read_streaming(kQuery, {}, 1000, consumer, std::nullopt));
  run(provider->disconnect());
  if (seen != static_cast<std::uint64_t>(rows)) return 1;
  korvanest::bench::print_own_peak_rss();
  return 0;
}

KORVANEST_SIDE_BY_SIDE(TsqlToDevNull, 1, 3);
KORVANEST_SIDE_BY_SIDE(ProviderStreamToJsonValues, 1, 3);
KORVANEST_SIDE_BY_SIDE(ProviderStreamToJsonText, 1, 3);
BENCHMARK(StreamPeakMemory)->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--stream-child") == 0) return stream_child(std::atoll(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  std::_Exit(0);
}
