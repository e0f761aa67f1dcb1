// The schema tree of a large database through the headless shell, beside
// psql's own table listing of the same database, in one run:
// - schemas_refresh of a database of 10,000 tables and 100,000 columns
//   (every table with a primary key): the cold load, catalogue to JSON text;
// - schemas_get of the same key while the entry is fresh: the cached answer
//   up to the text the page receives, and the same with that text read back
//   into a value here (the page's own parse, in the JSON library's time);
// - psql -c '\dt+' on the same database.
// The closing summary sets the medians side by side with the goals: a cold
// refresh no slower than psql's listing, a cached answer under 10 ms.
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/release/bench/schema_bench
// The database is built once and kept between runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "bench_support.hpp"
#include "headless_program.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "repositories/store/storage.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/services.hpp"

namespace {

using json = nlohmann::ordered_json;
constexpr int kTables = 10'000;
constexpr int kColumnsPerTable = 10;
const std::string kDatabase = "ks_bench_schema";

struct Server {
  std::map<std::string, std::string> env = korvanest::bench::server_env();
  std::string url(const std::string& database) const {
    return "postgresql://" + env.at("KORVANEST_TEST_PG_USER") + ":" + env.at("KORVANEST_TEST_PG_PASSWORD") + "@" +
           env.at("KORVANEST_TEST_PG_HOST") + ":" + env.at("KORVANEST_TEST_PG_PORT") + "/" + database +
           "?sslmode=disable";
  }
  std::string psql(const std::string& database, const std::string& sql) const {
    return "PGPASSWORD=" + env.at("KORVANEST_TEST_PG_PASSWORD") + " psql -X -q -At -h " +
           env.at("KORVANEST_TEST_PG_HOST") + " -p " + env.at("KORVANEST_TEST_PG_PORT") + " -U " +
           env.at("KORVANEST_TEST_PG_USER") + " -d " + database + " -c \"" + sql + "\"";
  }
  std::string output(const std::string& command) const {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

const Server& server() {
  static Server s;
  return s;
}

// 10,000 tables of 10 columns each, made in batches (one transaction per
// batch keeps the lock table small).
void ensure_database() {
  const auto& s = server();
  const std::string db = s.env.at("KORVANEST_TEST_PG_DB");
  if (s.output(s.psql(db, "SELECT count(*) FROM pg_database WHERE datname = '" + kDatabase + "'")) == "0") {
    s.output(s.psql(db, "CREATE DATABASE " + kDatabase));
  }
  const std::string have =
      s.output(s.psql(kDatabase, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"));
  if (std::stoi(have) == kTables) return;
  s.output(s.psql(kDatabase, "DROP SCHEMA public CASCADE; CREATE SCHEMA public"));
  constexpr int kBatch = 500;
  for (int start = 0; start < kTables; start += kBatch) {
    const std::string block =
        "DO \\$\\$ BEGIN FOR i IN " + std::to_string(start) + ".." + std::to_string(start + kBatch - 1) +
        " LOOP EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, name text NOT NULL, price numeric(12,2), qty "
        "int DEFAULT 0, taken timestamptz, flag bool, uid uuid, doc jsonb, note varchar(200), ref bigint)', "
        "lpad(i::text, 5, '0')); END LOOP; END \\$\\$";
    s.output(s.psql(kDatabase, block));
  }
  s.output(s.psql(kDatabase, "ANALYZE"));
}

// The program with the saved connection "pg" to the benchmark's database.
struct Program : korvanest::bench::HeadlessProgram {
  Program() : HeadlessProgram(server().url(kDatabase)) {}

  json args() const { return {{"connectionId", "pg"}, {"database", kDatabase}}; }
  json call(const std::string& command) {
    auto r = shell.invoke_wait(command, args(), std::chrono::minutes(5));
    if (!r.ok) throw std::runtime_error(command + ": " + r.value.dump());
    return r.value;
  }
  // The answer as the page receives it, not parsed here.
  std::string call_text(const std::string& command) {
    auto future = shell.invoke_text(command, args());
    if (future.wait_for(std::chrono::minutes(5)) != std::future_status::ready) throw std::runtime_error("no answer");
    auto r = future.get();
    if (!r.ok) throw std::runtime_error(command + ": " + r.text);
    return std::move(r.text);
  }
};

// Set once the program exists, so that main can remove its data folder
// before leaving without running destructors.
std::filesystem::path* program_dir = nullptr;

Program& program() {
  static Program p;
  program_dir = &p.dir;
  return p;
}

void count(benchmark::State& state, const json& schema, std::size_t bytes) {
  std::size_t columns = 0;
  for (const auto& t : schema["tables"]) columns += t["columns"].size();
  state.counters["tables"] = static_cast<double>(schema["tables"].size());
  state.counters["columns"] = static_cast<double>(columns);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

void SchemasRefreshCold(benchmark::State& state) {
  ensure_database();
  auto& p = program();
  std::string text;
  for (auto _ : state) text = p.call_text("schemas_refresh");
  const json schema = json::parse(text);
  count(state, schema, text.size());
  if (schema["tables"].size() != static_cast<std::size_t>(kTables)) state.SkipWithError("wrong table count");
}

void SchemasGetCached(benchmark::State& state) {
  auto& p = program();
  p.call_text("schemas_refresh");
  std::string text;
  for (auto _ : state) text = p.call_text("schemas_get");
  count(state, json::parse(text), text.size());
}

void SchemasGetCachedAndParsed(benchmark::State& state) {
  auto& p = program();
  p.call_text("schemas_refresh");
  json schema;
  for (auto _ : state) schema = p.call("schemas_get");
  count(state, schema, schema.dump().size());
}

void PsqlDescribeTablesPlus(benchmark::State& state) {
  ensure_database();
  korvanest::bench::time_command(state, server().psql(kDatabase, "\\\\dt+"), kTables);
}

// Collects the medians of the side-by-side runs for the closing summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void summary() const {
    auto at = [this](const char* name) {
      auto it = medians_.find(name);
      return it == medians_.end() ? -1.0 : it->second;
    };
    const double cold = at("SchemasRefreshCold"), psql = at("PsqlDescribeTablesPlus");
    const double cached = at("SchemasGetCached"), parsed = at("SchemasGetCachedAndParsed");
    std::printf("\nschemas_refresh, %d tables / %d columns (medians, ms):\n", kTables, kTables * kColumnsPerTable);
    std::printf("  cold refresh           %9.1f\n", cold);
    std::printf("  psql -c '\\dt+'         %9.1f\n", psql);
    if (cold > 0 && psql > 0) {
      std::printf("  cold / psql            %9.2f  (goal <= 1: %s)\n", cold / psql, cold <= psql ? "met" : "missed");
    }
    std::printf("  cached schemas_get     %9.1f  (goal < 10: %s)\n", cached, cached >= 0 && cached < 10 ? "met" : "missed");
    std::printf("  cached, parsed here    %9.1f\n", parsed);
  }

 private:
  std::map<std::string, double> medians_;
};

KORVANEST_SIDE_BY_SIDE(SchemasRefreshCold, 1, 7);
KORVANEST_SIDE_BY_SIDE(PsqlDescribeTablesPlus, 1, 7);
KORVANEST_SIDE_BY_SIDE(SchemasGetCached, 5, 7);
KORVANEST_SIDE_BY_SIDE(SchemasGetCachedAndParsed, 1, 5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  if (program_dir) {
    std::error_code ec;
    std::filesystem::remove_all(*program_dir, ec);
  }
  std::fflush(stdout);
  // The runtime's threads are not joined at exit; leave without unwinding them.
  std::_Exit(0);
}
