// The assistant's execute_statement against PostgreSQL: 1,000 rows of 8
// mixed columns through the whole tool (guard, the read-only transaction on
// a connection of its own, the size cap), beside psql -At running the same
// statement between BEGIN READ ONLY and ROLLBACK (psql also opens a
// connection of its own each time), in one run.
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/dev/bench/assistant_tools_bench
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "bench_support.hpp"
#include "headless_program.hpp"
#include "services/assistant/tools/tool_registry.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace korvanest;

const char* kStatement =
    "SELECT g::int8 AS id, 'item number ' || g AS name, (g * 1.25)::numeric(14,2) AS price, (g % 97)::int4 AS qty, "
    "timestamptz '2024-01-01 00:00:00+00' + g * interval '1.5 second' AS taken, g % 3 = 0 AS flag, "
    "md5(g::text)::uuid AS uid, jsonb_build_object('k', g) AS doc FROM generate_series(1, 1000) g";

struct Fixture {
  bench::PgServer server;
  bench::HeadlessProgram program{server.url()};
  services::assistant::tools::ToolRegistry registry =
      services::assistant::tools::build_tool_registry(domain::DatabaseType::Postgresql);
  std::shared_ptr<const services::assistant::tools::ToolContext> context = services::assistant::tools::build_tool_context(
      *program.app->services(), "pg", std::nullopt, domain::DatabaseType::Postgresql);
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void PsqlReadOnlyTransaction(benchmark::State& state) {
  const std::string sql = std::string("BEGIN READ ONLY; ") + kStatement + "; ROLLBACK";
  bench::time_command(state, fixture().server.psql(sql), 1000);
}

void ExecuteStatementTool(benchmark::State& state) {
  auto& f = fixture();
  const json input = {{"statement", kStatement}, {"limit", 1000}};
  for (auto _ : state) {
    auto out = asio::co_spawn(asio::make_strand(Runtime::global().executor()),
                              services::assistant::tools::dispatch_tool_call(f.registry, "execute_statement", input,
                                                                            *f.context),
                              asio::use_future)
                   .get();
    if (out.is_error || out.content.value["row_count"] != 1000) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = 1000;
}

BENCHMARK(PsqlReadOnlyTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(ExecuteStatementTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
