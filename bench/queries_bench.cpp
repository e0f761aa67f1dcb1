// The query commands through the headless shell against PostgreSQL, each
// beside its reference in one run:
// - db_queries_execute_stream of 1,000,000 rows of 8 mixed columns, every
//   message parsed from its JSON text as the page receives it and consumed
//   as it arrives, beside psql -At of the same statement into /dev/null
//   (and once more with the texts handed on unparsed, as they leave for the
//   page's own process);
// - the peak memory of that stream at 100,000 and at 1,000,000 rows, each in
//   a child process of its own, with and without the parsing in-process;
// - rows_list page 1 and page 10,000 (100 rows a page) of a 10,000,000-row
//   table beside one psql round trip of the same page;
// - pooled reuse: two short statements an iteration on a pool of one
//   connection. Any statement but the program's own catalogue reads may
//   have changed the session out of sight of its words (a function, a
//   trigger, a view), so the pool resets the connection (DISCARD ALL and
//   the connection's settings) before lending it again: PooledReuse
//   measures that cost per statement, beside a first statement that
//   changes the session by its words (set_config).
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/dev/bench/queries_bench
// The tables are built once (unlogged) and kept between runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "bench_support.hpp"
#include "headless_program.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "repositories/store/storage.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {

using korvanest::shell::HeadlessShell;
using json = nlohmann::ordered_json;

using Server = korvanest::bench::PgServer;

// The program with the saved connection "pg" to the test server.
struct Program : korvanest::bench::HeadlessProgram {
  explicit Program(const Server& server) : HeadlessProgram(server.url()) {}

  json execute(const std::string& sql) {
    auto r = shell.invoke_wait("db_queries_execute", {{"connectionId", "pg"}, {"query", sql}},
                               std::chrono::minutes(10));
    if (!r.ok) throw std::runtime_error(r.value.dump());
    return r.value;
  }

  // Streams the statement, consuming the messages as they arrive; the rows
  // received. `parse`: every message is parsed here, as the page parses it.
  std::uint64_t stream(const std::string& sql, bool parse = true) {
    const auto channel = shell.create_channel();
    auto call = shell.invoke("db_queries_execute_stream",
                             {{"connectionId", "pg"},
                              {"query", sql},
                              {"options", {{"queryId", "bench"}}},
                              {"onEvent", HeadlessShell::channel_ref(channel)}});
    std::uint64_t rows = 0;
    bool done = false;
    auto drain = [&] {
      if (!parse) {
        // The texts leave the process as they would to the page; only the
        // last one is read, for the count.
        for (auto& text : shell.take_channel_texts(channel)) {
          if (text.rfind("{\"type\":\"done\"", 0) == 0) {
            rows = json::parse(text)["data"]["totalStreamed"].get<std::uint64_t>();
            done = true;
          } else if (text.rfind("{\"type\":\"error\"", 0) == 0) {
            throw std::runtime_error(text);
          }
        }
        return;
      }
      for (auto& m : shell.take_channel_messages(channel)) {
        const auto& type = m["type"];
        if (type == "rows") rows += m["data"]["rows"].size();
        else if (type == "done") done = true;
        else if (type == "error") throw std::runtime_error(m.dump());
      }
    };
    while (call.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      shell.wait_channel(channel, 1, std::chrono::milliseconds(20));
      drain();
    }
    call.get();
    drain();
    if (!done) throw std::runtime_error("stream did not finish");
    return rows;
  }
};

const char* kColumns = "id, name, price, qty, taken, flag, uid, doc";

std::string stream_query(std::int64_t rows) {
  return "SELECT " + std::string(kColumns) + " FROM bench_rows_" + std::to_string(rows) + " LIMIT " +
         std::to_string(rows);
}

void ensure_tables(Program& program) {
  for (std::int64_t rows : {100'000, 1'000'000}) {
    const std::string table = "bench_rows_" + std::to_string(rows);
    program.execute("CREATE UNLOGGED TABLE IF NOT EXISTS " + table +
                    " AS SELECT g::int8 AS id, 'item number ' || g AS name, (g * 1.25)::numeric(14,2) AS price, "
                    "(g % 97)::int4 AS qty, timestamptz '2024-01-01 00:00:00+00' + g * interval '1.5 second' AS "
                    "taken, g % 3 = 0 AS flag, md5(g::text)::uuid AS uid, jsonb_build_object('k', g, 'tag', 't' || "
                    "(g % 10)) AS doc FROM generate_series(1, " +
                    std::to_string(rows) + ") g");
  }
  program.execute(
      "CREATE UNLOGGED TABLE IF NOT EXISTS bench_rows_list_10m AS SELECT g::int8 AS id, 'name ' || g AS name, "
      "g % 1000 AS bucket FROM generate_series(1, 10000000) g");
  program.execute(
      "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'bench_rows_list_10m_pkey') THEN "
      "ALTER TABLE bench_rows_list_10m ADD CONSTRAINT bench_rows_list_10m_pkey PRIMARY KEY (id); END IF; END $$");
  program.execute("ANALYZE bench_rows_list_10m");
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

void PsqlAt(benchmark::State& state) { korvanest::bench::time_command(state, fixture().server.psql(stream_query(kRows)), kRows); }

void DbQueriesExecuteStream(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (f.program.stream(stream_query(kRows)) != static_cast<std::uint64_t>(kRows)) state.SkipWithError("row count");
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

// The same, the messages handed on as text without being parsed here.
void DbQueriesExecuteStreamTextOnly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (f.program.stream(stream_query(kRows), false) != static_cast<std::uint64_t>(kRows)) {
      state.SkipWithError("row count");
    }
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

// Peak resident memory of a child that starts the program and streams `rows`
// rows, parsing the messages itself or handing them on unparsed (as they
// leave for the page's own process). The child reports its own high-water
// mark (VmHWM), which, unlike the rusage of a forked child, does not count
// the parent's pages.
long child_peak_kb(std::int64_t rows, bool parse) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return -1;
  const std::string command =
      std::string(self) + " --stream-child " + std::to_string(rows) + (parse ? " parse" : " raw");
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[256];
  long peak = -1;
  while (std::fgets(line, sizeof line, pipe)) {
    if (std::strncmp(line, "peak_kb=", 8) == 0) peak = std::atol(line + 8);
  }
  if (::pclose(pipe) != 0) return -1;
  return peak;
}

long own_peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void StreamPeakMemory(benchmark::State& state) {
  fixture();
  const std::int64_t rows = state.range(0);
  const bool parse = state.range(1) != 0;
  long peak = 0;
  for (auto _ : state) peak = child_peak_kb(rows, parse);
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

int stream_child(std::int64_t rows, bool parse) {
  Server server;
  Program program(server);
  const bool ok = program.stream(stream_query(rows), parse) == static_cast<std::uint64_t>(rows);
  std::printf("peak_kb=%ld\n", own_peak_kb());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

// Page n (100 rows) as rows_list reads it, and as one psql run reads it.
std::string page_query(std::int64_t page) {
  return "SELECT * FROM bench_rows_list_10m LIMIT 100 OFFSET " + std::to_string((page - 1) * 100);
}

void PsqlRoundTrip(benchmark::State& state) {
  korvanest::bench::time_command(state, fixture().server.psql(page_query(state.range(0))), 0);
}

void RowsList(benchmark::State& state) {
  auto& f = fixture();
  const json args = {{"connectionId", "pg"},
                     {"databaseName", f.server.env.at("KORVANEST_TEST_PG_DB")},
                     {"table", "bench_rows_list_10m"},
                     {"page", state.range(0)},
                     {"pageSize", 100}};
  f.program.shell.invoke_wait("rows_list", args);  // the pool and the column registry warm up once
  for (auto _ : state) {
    auto r = f.program.shell.invoke_wait("rows_list", args);
    if (!r.ok || r.value["rows"].size() != 100) state.SkipWithError("rows_list failed");
  }
}

// The program alone, on a pool of one server connection: no tables built.
struct ReuseFixture {
  Server server;
  Program program{server};
  ReuseFixture() {
    auto& pools = *program.app->services()->pool_manager;
    auto entry = pools.stored_connection("pg");
    if (!entry) throw std::runtime_error("no saved connection");
    entry->config.pool.max_connections = 1;
    pools.insert_stored_connection("pg", std::move(*entry));
    program.execute("SELECT 1");
  }
};

ReuseFixture& reuse_fixture() {
  static ReuseFixture f;
  return f;
}

// Two statements an iteration; `first` is the program's own (not typed in a
// tab, so a SET is let through to the pool).
void reuse_round(benchmark::State& state, const std::string& first) {
  auto& f = reuse_fixture();
  for (auto _ : state) {
    f.program.execute(first);
    f.program.execute("SELECT 1");
  }
}

void PooledReuse(benchmark::State& state) { reuse_round(state, "SELECT 2"); }
// Both firsts are reads on the same path (the store's settings, the
// estimate); this one changes the session by its words.
void PooledReuseAfterSessionChange(benchmark::State& state) {
  reuse_round(state, "SELECT set_config('search_path', 'public', false)");
}

KORVANEST_SIDE_BY_SIDE(PsqlAt, 1, 5);
KORVANEST_SIDE_BY_SIDE(DbQueriesExecuteStream, 1, 5);
KORVANEST_SIDE_BY_SIDE(DbQueriesExecuteStreamTextOnly, 1, 5);
BENCHMARK(StreamPeakMemory)
    ->ArgNames({"rows", "parse"})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({100'000, 1})
    ->Args({1'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PsqlRoundTrip)->Arg(1)->Arg(10'000)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RowsList)->Arg(1)->Arg(10'000)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PooledReuse)->Iterations(500)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PooledReuseAfterSessionChange)->Iterations(500)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--stream-child") {
    const int rc = stream_child(std::stoll(argv[2]), std::string(argv[3]) == "parse");
    std::_Exit(rc);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  // The runtime's threads are not joined at exit; leave without unwinding them.
  std::_Exit(0);
}
