// A PostgreSQL backup through the `backups_start` command (the saved
// connection read from the store, the server version probed, pg_dump run
// with its progress events reaching the page, the history row written)
// beside pg_dump alone with the engine's own arguments, side by side in one
// run, both as the dialog starts it (the server's major version sent along)
// and without the major (the run asks the server first). The goal: within
// 5 % of pg_dump.
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file). The database's size is KORVANEST_BACKUP_BENCH_MB
// (default 300); it is the one backup_bench fills, kept between runs.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_support.hpp"
#include "headless_program.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
constexpr const char* kDb = "korvanest_backup_bench";

const std::map<std::string, std::string>& env() {
  static const auto e = korvanest::bench::server_env();
  return e;
}
std::string E(const char* key) { return env().at(key); }
int sh(const std::string& command) { return std::system(command.c_str()); }

std::string pg_prefix() { return "PGPASSWORD='" + E("KORVANEST_TEST_PG_PASSWORD") + "' "; }
std::string pg_conn() {
  return " -h " + E("KORVANEST_TEST_PG_HOST") + " -p " + E("KORVANEST_TEST_PG_PORT") + " -U " +
         E("KORVANEST_TEST_PG_USER");
}

void ensure_data() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* mb_env = std::getenv("KORVANEST_BACKUP_BENCH_MB");
  const long rows = (mb_env ? std::atol(mb_env) : 300) * 1024 * 1024 / 200;
  sh(pg_prefix() + "psql -X -q" + pg_conn() + " -d postgres -c 'CREATE DATABASE " + kDb + "' 2>/dev/null");
  sh(pg_prefix() + "psql -X -q" + pg_conn() + " -d " + kDb +
     " -c \"CREATE TABLE IF NOT EXISTS t (id bigint PRIMARY KEY, a text, b numeric, c jsonb);"
     " INSERT INTO t SELECT i, repeat(md5(i::text), 4), i * 1.5, jsonb_build_object('i', i) FROM generate_series("
     "(SELECT count(*) + 1 FROM t), " + std::to_string(rows) + ") i;\"");
}

struct Program {
  korvanest::bench::HeadlessProgram program{"unused"};
  std::string id;

  Program() {
    const json config = {{"type", "postgresql"},
                         {"host", E("KORVANEST_TEST_PG_HOST")},
                         {"port", std::stoi(E("KORVANEST_TEST_PG_PORT"))},
                         {"database", kDb},
                         {"auth", {{"type", "password"}, {"username", E("KORVANEST_TEST_PG_USER")},
                                   {"password", E("KORVANEST_TEST_PG_PASSWORD")}}},
                         {"ssl", {{"mode", "disable"}}}};
    auto saved = program.shell.invoke_wait("connections_create",
                                           {{"data", {{"name", "backup bench"}, {"type", "postgresql"}, {"config", config}}}});
    if (!saved.ok) throw std::runtime_error("connections_create: " + saved.value.dump());
    id = saved.value.at("id").get<std::string>();
  }
};

Program& program() {
  static Program p;
  return p;
}

void backup_command(benchmark::State& state, bool major_known) {
  ensure_data();
  Program& p = program();
  const std::string out = (p.program.dir / "command.dump").string();
  json config = {{"connectionId", p.id}, {"database", kDb}, {"outputPath", out}};
  // Known: the major the dialog sends, which its tool panel read when the
  // dialog opened; the run then does not ask the server first.
  if (major_known) {
    auto info = p.program.shell.invoke_wait("connections_server_version_info", {{"connectionId", p.id}});
    if (!info.ok || !info.value.is_object() || !info.value.at("major").is_number_unsigned()) {
      state.SkipWithError(("connections_server_version_info: " + info.value.dump()).c_str());
      return;
    }
    config["serverMajor"] = info.value.at("major");
  }
  std::size_t events = 0;
  for (auto _ : state) {
    fs::remove(out);
    p.program.shell.clear_events();
    auto r = p.program.shell.invoke_wait("backups_start", {{"config", config}}, std::chrono::minutes(10));
    if (!r.ok || !r.value.value("success", false)) state.SkipWithError(("backups_start: " + r.value.dump()).c_str());
    events = p.program.shell.events_named("backup://progress").size();
  }
  state.counters["progress_events"] = static_cast<double>(events);
  state.counters["bytes"] = static_cast<double>(fs::file_size(out));
}
void BackupsStartCommand(benchmark::State& state) { backup_command(state, false); }
void BackupsStartCommandMajorKnown(benchmark::State& state) { backup_command(state, true); }

void PgDumpAlone(benchmark::State& state) {
  ensure_data();
  const std::string out = (program().program.dir / "alone.dump").string();
  const std::string cmd = pg_prefix() + "pg_dump -Fc --verbose -f '" + out + "'" + pg_conn() + " -d \"dbname='" +
                          kDb + "'\" 2>/dev/null";
  for (auto _ : state) {
    fs::remove(out);
    if (sh(cmd) != 0) state.SkipWithError("pg_dump failed");
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(out));
}

}  // namespace

// Run with --benchmark_enable_random_interleaving=true on a shared machine,
// so that both sides see the same load.
KORVANEST_SIDE_BY_SIDE(PgDumpAlone, 1, 3);
KORVANEST_SIDE_BY_SIDE(BackupsStartCommand, 1, 3);
KORVANEST_SIDE_BY_SIDE(BackupsStartCommandMajorKnown, 1, 3);

BENCHMARK_MAIN();
