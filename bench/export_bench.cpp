// Exporting 1,000,000 rows of 8 mixed columns from PostgreSQL through the
// headless shell, each beside its reference in one run:
// - exports_query to CSV beside psql -c "\copy (<same query>) to '<file>' csv",
//   also inside the connection's transaction, and a table export whose
//   filter (a bound value) every row passes;
// - the road CSV took before (the provider's stream of values into the same
//   CSV writer), for the figures before and after side by side;
// - the same three from MariaDB, with `mariadb --batch` writing its
//   tab-separated rows to a file as the reference, and from a SQLite file
//   beside `sqlite3 -csv`;
// - exports_query to XLSX beside the nearest references: the CSV export of
//   the same rows, openpyxl's write-only workbook fed by psql's \copy to
//   stdout (Debian's python3-openpyxl, bench/export_bench_openpyxl.py) and
//   libxlsxwriter alone writing the same cells from texts made in a loop
//   (no database, no conversion: the floor of the format); then openpyxl
//   reads the export back and compares every cell with psql's CSV;
// - a small query export (1,000 rows) without and with function calls,
//   where the read rule's catalogue question before the read shows, beside
//   the same export with the rule off; the same from MariaDB;
// - the peak memory of the CSV export at 100,000 and at 1,000,000 rows (also
//   inside a transaction), and of the XLSX export at the same sizes, each in
//   a child process of its own.
//
// (Release, 1,000,000 rows, medians of 3 on a loaded machine, two runs:
// MariaDB --batch 3.59 / 3.70 s, the export 1.49 / 1.50 s, the value road
// 1.59 / 1.46 s, too close to tell the roads apart; sqlite3 -csv 1.58 /
// 1.79 s, the export 1.93 / 1.89 s, the value road 2.72 / 2.49 s.)
//
// Needs the servers of scripts/test-servers.sh (KORVANEST_TEST_ENV names
// their env file):
//   scripts/test-servers.sh start /tmp/bench-servers
//   KORVANEST_TEST_ENV=/tmp/bench-servers/env build/dev/bench/export_bench
// The tables are built once (unlogged) and kept between runs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <xlsxwriter.h>

#include "bench_support.hpp"
#include "headless_program.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/database/read_rule.hpp"
#include "services/export/export_writer.hpp"
#include "state/services.hpp"

namespace {

using json = nlohmann::ordered_json;
using Server = korvanest::bench::PgServer;

const std::string kLiteFile = "/tmp/korvanest-export-bench.db";

struct Program : korvanest::bench::HeadlessProgram {
  explicit Program(const Server& s) : HeadlessProgram(s.url()) {
    korvanest::providers::database::StoredConnectionEntry my;
    my.target = "mysql://" + s.env.at("KORVANEST_TEST_MARIADB_USER") + ":" + s.env.at("KORVANEST_TEST_MARIADB_PASSWORD") +
                "@" + s.env.at("KORVANEST_TEST_MARIADB_HOST") + ":" + s.env.at("KORVANEST_TEST_MARIADB_PORT") + "/" +
                s.env.at("KORVANEST_TEST_MARIADB_DB") + "?ssl-mode=DISABLED";
    my.config = korvanest::domain::default_connection_config();
    my.database_type = korvanest::domain::DatabaseType::Mariadb;
    app->services()->pool_manager->insert_stored_connection("my", std::move(my));
    korvanest::providers::database::StoredConnectionEntry lite;
    lite.target = "sqlite://" + kLiteFile;
    lite.config = korvanest::domain::default_connection_config();
    lite.database_type = korvanest::domain::DatabaseType::Sqlite;
    app->services()->pool_manager->insert_stored_connection("lite", std::move(lite));
  }

  void execute(const std::string& sql, const std::string& connection = "pg") {
    auto r = shell.invoke_wait("db_queries_execute", {{"connectionId", connection}, {"query", sql}},
                               std::chrono::minutes(10));
    if (!r.ok) throw std::runtime_error(r.value.dump());
  }
  bool export_query(const std::string& sql, const std::string& format, const std::string& path,
                    const std::string& connection = "pg", const std::string& database = "public") {
    auto r = shell.invoke_wait("exports_query",
                               {{"connectionId", connection}, {"query", sql}, {"databaseName", database},
                                {"format", format}, {"options", {{"filePath", path}}}},
                               std::chrono::minutes(30));
    return r.ok;
  }
  bool export_table(const std::string& table, const std::string& path, const json& filters) {
    auto r = shell.invoke_wait("exports_table",
                               {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", table}, {"format", "csv"},
                                {"options", {{"filePath", path}, {"filters", filters}}}},
                               std::chrono::minutes(30));
    return r.ok;
  }
  // Begins (or rolls back) a transaction on the connection's own provider,
  // which the exports of the connection then run in.
  void transaction(bool begin) {
    auto pool = app->services()->pool_manager;
    auto run = [pool, begin]() -> korvanest::Task<void> {
      auto handle = co_await pool->get_connection_provider("pg");
      auto access = co_await handle->shared();
      if (begin) co_await access->begin_transaction();
      else co_await access->rollback_transaction();
    };
    asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()), run(), asio::use_future).get();
  }
};

std::string query(std::int64_t rows) {
  return "SELECT id, name, price, qty, taken, flag, uid, doc FROM bench_export_" + std::to_string(rows);
}

std::string my_query(std::int64_t rows) {
  return "SELECT id, name, price, qty, taken, flag, uid, doc FROM bench_export_" + std::to_string(rows);
}

std::string out_path(const std::string& ext) { return "/tmp/korvanest-export-bench." + ext; }

void ensure_tables(Program& program) {
  for (std::int64_t rows : {100'000, 1'000'000}) {
    program.execute("CREATE UNLOGGED TABLE IF NOT EXISTS bench_export_" + std::to_string(rows) +
                    " AS SELECT g::int8 AS id, 'item number ' || g AS name, (g * 1.25)::numeric(14,2) AS price, "
                    "(g % 97)::int4 AS qty, timestamptz '2024-01-01 00:00:00+00' + g * interval '1.5 second' AS "
                    "taken, g % 3 = 0 AS flag, md5(g::text)::uuid AS uid, jsonb_build_object('k', g, 'tag', 't' || "
                    "(g % 10)) AS doc FROM generate_series(1, " +
                    std::to_string(rows) + ") g");
  }
  program.execute("CREATE TABLE IF NOT EXISTS bench_export_1000000 ENGINE=InnoDB AS SELECT seq AS id, "
                  "CONCAT('item number ', seq) AS name, CAST(seq * 1.25 AS DECIMAL(14,2)) AS price, "
                  "CAST(seq % 97 AS INT) AS qty, TIMESTAMPADD(MICROSECOND, seq * 1500000, "
                  "TIMESTAMP'2024-01-01 00:00:00.000000') AS taken, seq % 3 = 0 AS flag, MD5(seq) AS uid, "
                  "JSON_OBJECT('k', seq, 'tag', CONCAT('t', seq % 10)) AS doc FROM seq_1_to_1000000",
                  "my");
  if (!std::filesystem::exists(kLiteFile)) {
    const std::string script =
        "CREATE TABLE bench_export_1000000 AS WITH RECURSIVE g(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM g "
        "WHERE x < 1000000) SELECT x AS id, 'item number ' || x AS name, round(x * 1.25, 2) AS price, x % 97 AS qty, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 1704067200 + x * 1.5, 'unixepoch') AS taken, x % 3 = 0 AS flag, "
        "lower(hex(randomblob(16))) AS uid, json_object('k', x, 'tag', 't' || (x % 10)) AS doc FROM g;";
    if (std::system(("sqlite3 " + kLiteFile + " \"" + script + "\"").c_str()) != 0) std::abort();
  }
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

void PsqlCopyCsv(benchmark::State& state) {
  const auto& s = fixture().server;
  const std::string command = "PGPASSWORD=" + s.env.at("KORVANEST_TEST_PG_PASSWORD") + " psql -X -q -h " +
                              s.env.at("KORVANEST_TEST_PG_HOST") + " -p " + s.env.at("KORVANEST_TEST_PG_PORT") +
                              " -U " + s.env.at("KORVANEST_TEST_PG_USER") + " -d " + s.env.at("KORVANEST_TEST_PG_DB") +
                              " -c \"\\copy (" + query(kRows) + ") to '" + out_path("psql.csv") + "' csv\"";
  korvanest::bench::time_command(state, command, kRows);
}

void ExportsQuery(benchmark::State& state, const char* format, const char* ext) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.program.export_query(query(kRows), format, out_path(ext))) state.SkipWithError("export failed");
  }
  state.counters["rows"] = static_cast<double>(kRows);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(out_path(ext))) / 1e6;
}
void ExportsQueryCsv(benchmark::State& state) { ExportsQuery(state, "csv", "csv"); }

// A small export, where the read rule's catalogue question (one round
// trip) shows; beside it the same export with the rule off, the reference.
void ExportsSmallQuery(benchmark::State& state, const std::string& sql, const std::string& connection = "pg",
                       bool rule = true) {
  auto& f = fixture();
  korvanest::services::database::set_reach_rule_enabled_for_tests(rule);
  for (auto _ : state) {
    const std::string database = connection == "my" ? f.server.env.at("KORVANEST_TEST_MARIADB_DB") : "public";
    if (!f.program.export_query(sql, "csv", out_path("small.csv"), connection, database)) {
      state.SkipWithError("export failed");
    }
  }
  korvanest::services::database::set_reach_rule_enabled_for_tests(true);
}
const std::string kSmallPlain = "SELECT id, name, price FROM bench_export_100000 WHERE id <= 1000";
void ExportsSmallQueryPlain(benchmark::State& state) { ExportsSmallQuery(state, kSmallPlain); }
void ExportsSmallQueryCalling(benchmark::State& state) {
  ExportsSmallQuery(state, "SELECT id, upper(name), round(price, 1), now() FROM bench_export_100000 WHERE id <= 1000");
}
void ExportsSmallQueryWithoutRule(benchmark::State& state) { ExportsSmallQuery(state, kSmallPlain, "pg", false); }
// MariaDB's table has no key: the first 1,000 rows.
const std::string kSmallMariadb = "SELECT id, name, price FROM bench_export_1000000 LIMIT 1000";
void ExportsSmallQueryMariadb(benchmark::State& state) { ExportsSmallQuery(state, kSmallMariadb, "my"); }
void ExportsSmallQueryMariadbWithoutRule(benchmark::State& state) {
  ExportsSmallQuery(state, kSmallMariadb, "my", false);
}

// The same export inside the connection's transaction.
void ExportsQueryCsvInTransaction(benchmark::State& state) {
  auto& f = fixture();
  f.program.transaction(true);
  for (auto _ : state) {
    if (!f.program.export_query(query(kRows), "csv", out_path("tx.csv"))) state.SkipWithError("export failed");
  }
  f.program.transaction(false);
  state.counters["rows"] = static_cast<double>(kRows);
}

// A table export with a filter (its value bound), which every row passes.
void ExportsTableCsvFiltered(benchmark::State& state) {
  auto& f = fixture();
  const json filters = json::array({{{"column", "id"}, {"operator", ">"}, {"value", 0}}});
  for (auto _ : state) {
    if (!f.program.export_table("bench_export_" + std::to_string(kRows), out_path("filtered.csv"), filters)) {
      state.SkipWithError("export failed");
    }
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

void MariadbBatch(benchmark::State& state) {
  const auto& e = fixture().server.env;
  // In a subshell: its own redirection to the file stays.
  const std::string command = "(MYSQL_PWD=" + e.at("KORVANEST_TEST_MARIADB_PASSWORD") +
                              " mariadb --no-defaults --skip-ssl --batch -h " + e.at("KORVANEST_TEST_MARIADB_HOST") +
                              " -P " + e.at("KORVANEST_TEST_MARIADB_PORT") + " -u " +
                              e.at("KORVANEST_TEST_MARIADB_USER") + " -D " + e.at("KORVANEST_TEST_MARIADB_DB") +
                              " -e '" + my_query(kRows) + "' > " + out_path("mariadb.tsv") + ")";
  korvanest::bench::time_command(state, command, kRows);
}

void Sqlite3Csv(benchmark::State& state) {
  fixture();
  // In a subshell: its own redirection to the file stays.
  korvanest::bench::time_command(state, "(sqlite3 -csv -header " + kLiteFile + " '" + my_query(kRows) + "' > " +
                                            out_path("sqlite3.csv") + ")", kRows);
}

void ExportsQueryCsvSqlite(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.program.export_query(my_query(kRows), "csv", out_path("lite.csv"), "lite", "main")) {
      state.SkipWithError("export failed");
    }
  }
  state.counters["rows"] = static_cast<double>(kRows);
}

void ExportsQueryCsvMariadb(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!f.program.export_query(my_query(kRows), "csv", out_path("my.csv"), "my",
                                f.server.env.at("KORVANEST_TEST_MARIADB_DB"))) state.SkipWithError("export failed");
  }
  state.counters["rows"] = static_cast<double>(kRows);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(out_path("my.csv"))) / 1e6;
}

// The value road: every cell converted to a value by the provider, then
// written by the CSV writer, as CSV exports ran before.
void csv_through_values(benchmark::State& state, const std::string& connection, const std::string& sql) {
  namespace ex = korvanest::services::export_;
  auto& f = fixture();
  auto pool = f.program.app->services()->pool_manager;
  for (auto _ : state) {
    auto run = [pool, connection, sql]() -> korvanest::Task<void> {
      auto handle = co_await pool->get_connection_provider(connection);
      auto access = co_await handle->shared();
      ex::WriterSettings settings;
      settings.path = out_path("values.csv");
      auto writer = std::make_shared<std::unique_ptr<ex::ExportWriter>>();
      auto cancelled = std::make_shared<std::atomic<bool>>(false);
      korvanest::domain::ports::BatchConsumer consumer = [writer, cancelled,
                                                          settings](korvanest::domain::QueryResult page)
          -> korvanest::Task<void> {
        if (!*writer) *writer = ex::open_export_writer(settings, page.columns);
        (*writer)->write_page(page.columns, page.rows, *cancelled);
        co_return;
      };
      co_await access->execute_read_streaming(sql, {}, 1000, std::move(consumer), std::nullopt);
      (*writer)->finish();
    };
    asio::co_spawn(asio::make_strand(korvanest::Runtime::global().executor()), run(), asio::use_future).get();
  }
  state.counters["rows"] = static_cast<double>(kRows);
}
void CsvThroughValues(benchmark::State& state) { csv_through_values(state, "pg", query(kRows)); }
void CsvThroughValuesMariadb(benchmark::State& state) { csv_through_values(state, "my", my_query(kRows)); }
void CsvThroughValuesSqlite(benchmark::State& state) { csv_through_values(state, "lite", my_query(kRows)); }
void ExportsQueryXlsx(benchmark::State& state) { ExportsQuery(state, "excel", "xlsx"); }

std::string psql_command(const Server& s, const std::string& meta) {
  return "PGPASSWORD=" + s.env.at("KORVANEST_TEST_PG_PASSWORD") + " psql -X -q -h " + s.env.at("KORVANEST_TEST_PG_HOST") +
         " -p " + s.env.at("KORVANEST_TEST_PG_PORT") + " -U " + s.env.at("KORVANEST_TEST_PG_USER") + " -d " +
         s.env.at("KORVANEST_TEST_PG_DB") + " -c \"" + meta + "\"";
}

void OpenpyxlWriteOnly(benchmark::State& state) {
  const auto& s = fixture().server;
  const std::string command = psql_command(s, "\\copy (" + query(kRows) + ") to stdout csv") + " | /usr/bin/python3 " +
                              KORVANEST_OPENPYXL_SIDE + " write " + out_path("openpyxl.xlsx");
  korvanest::bench::time_command(state, command, kRows);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(out_path("openpyxl.xlsx"))) / 1e6;
}

// The same cells straight into libxlsxwriter in constant-memory mode, their
// texts made by snprintf: what the format itself costs.
void LibxlsxwriterAlone(benchmark::State& state) {
  const std::string path = out_path("floor.xlsx");
  for (auto _ : state) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = const_cast<char*>("/tmp");
    options.use_zip64 = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    lxw_format* cents = workbook_add_format(book);
    format_set_num_format(cents, "0.00");
    const char* names[] = {"id", "name", "price", "qty", "taken", "flag", "uid", "doc"};
    for (lxw_col_t c = 0; c < 8; ++c) worksheet_write_string(sheet, 0, c, names[c], nullptr);
    char name[64], taken[96], uid[64], doc[96];
    for (std::int64_t g = 1; g <= kRows; ++g) {
      const auto row = static_cast<lxw_row_t>(g);
      std::snprintf(name, sizeof name, "item number %lld", static_cast<long long>(g));
      const long long half_seconds = g * 3;
      std::snprintf(taken, sizeof taken, "2024-01-%02lld %02lld:%02lld:%02lld%s+00", 1 + half_seconds / 2 / 86400,
                    half_seconds / 2 / 3600 % 24, half_seconds / 2 / 60 % 60, half_seconds / 2 % 60,
                    half_seconds % 2 ? ".5" : "");
      std::snprintf(uid, sizeof uid, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(g) * 2654435761u,
                    static_cast<unsigned long long>(g) * 40503u);
      std::snprintf(doc, sizeof doc, "{\"k\": %lld, \"tag\": \"t%lld\"}", static_cast<long long>(g),
                    static_cast<long long>(g % 10));
      worksheet_write_number(sheet, row, 0, static_cast<double>(g), nullptr);
      worksheet_write_string(sheet, row, 1, name, nullptr);
      worksheet_write_number(sheet, row, 2, static_cast<double>(g) * 1.25, cents);
      worksheet_write_number(sheet, row, 3, static_cast<double>(g % 97), nullptr);
      worksheet_write_string(sheet, row, 4, taken, nullptr);
      worksheet_write_boolean(sheet, row, 5, g % 3 == 0, nullptr);
      worksheet_write_string(sheet, row, 6, uid, nullptr);
      worksheet_write_string(sheet, row, 7, doc, nullptr);
    }
    if (workbook_close(book) != LXW_NO_ERROR) state.SkipWithError("workbook_close failed");
  }
  state.counters["rows"] = static_cast<double>(kRows);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}

// openpyxl reads the XLSX export back; every cell against psql's CSV of the
// same rows (run after PsqlCopyCsv and ExportsQueryXlsx).
void XlsxReadsBackExactly(benchmark::State& state) {
  if (!std::filesystem::exists(out_path("xlsx")) || !std::filesystem::exists(out_path("psql.csv"))) {
    state.SkipWithError("needs the files of PsqlCopyCsv and ExportsQueryXlsx");
    return;
  }
  const std::string command = std::string("/usr/bin/python3 ") + KORVANEST_OPENPYXL_SIDE + " check " +
                              out_path("xlsx") + " " + out_path("psql.csv");
  long cells = -1, wrong = -1;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("popen failed");
      return;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
      if (std::sscanf(line, "cells=%ld mismatches=%ld", &cells, &wrong) != 2) std::fputs(line, stderr);
    }
    ::pclose(pipe);
  }
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["mismatches"] = static_cast<double>(wrong);
  if (wrong != 0) state.SkipWithError("the XLSX export does not read back as psql's rows");
}

long own_peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Peak resident memory of a child that starts the program and runs one
// export (its own VmHWM, which does not count the parent's pages).
long child_peak_kb(std::int64_t rows, const std::string& format, bool in_transaction) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return -1;
  FILE* pipe = ::popen((std::string(self) + " --export-child " + std::to_string(rows) + " " + format +
                        (in_transaction ? " tx" : " plain")).c_str(), "r");
  if (!pipe) return -1;
  char line[256];
  long peak = -1;
  while (std::fgets(line, sizeof line, pipe)) {
    if (std::strncmp(line, "peak_kb=", 8) == 0) peak = std::atol(line + 8);
  }
  if (::pclose(pipe) != 0) return -1;
  return peak;
}

void ExportPeakMemory(benchmark::State& state) {
  fixture();
  const std::int64_t rows = state.range(0);
  const std::string format = state.range(1) ? "excel" : "csv";
  long peak = 0;
  for (auto _ : state) peak = child_peak_kb(rows, format, state.range(2) != 0);
  if (peak < 0) state.SkipWithError("child failed");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_kb"] = static_cast<double>(peak);
}

int export_child(std::int64_t rows, const std::string& format, bool in_transaction) {
  Server server;
  Program program(server);
  if (in_transaction) program.transaction(true);
  const bool ok = program.export_query(query(rows), format, out_path("child." + format));
  if (in_transaction) program.transaction(false);
  std::printf("peak_kb=%ld\n", own_peak_kb());
  std::fflush(stdout);
  return ok ? 0 : 1;
}

KORVANEST_SIDE_BY_SIDE(PsqlCopyCsv, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsQueryCsv, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsQueryCsvInTransaction, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsTableCsvFiltered, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryWithoutRule, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryPlain, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryCalling, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryWithoutRule, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryPlain, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryCalling, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryMariadbWithoutRule, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryMariadb, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryMariadbWithoutRule, 50, 3);
KORVANEST_SIDE_BY_SIDE(ExportsSmallQueryMariadb, 50, 3);
KORVANEST_SIDE_BY_SIDE(CsvThroughValues, 1, 3);
KORVANEST_SIDE_BY_SIDE(MariadbBatch, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsQueryCsvMariadb, 1, 3);
KORVANEST_SIDE_BY_SIDE(CsvThroughValuesMariadb, 1, 3);
KORVANEST_SIDE_BY_SIDE(Sqlite3Csv, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsQueryCsvSqlite, 1, 3);
KORVANEST_SIDE_BY_SIDE(CsvThroughValuesSqlite, 1, 3);
KORVANEST_SIDE_BY_SIDE(ExportsQueryXlsx, 1, 3);
KORVANEST_SIDE_BY_SIDE(OpenpyxlWriteOnly, 1, 3);
KORVANEST_SIDE_BY_SIDE(LibxlsxwriterAlone, 1, 3);
BENCHMARK(XlsxReadsBackExactly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ExportPeakMemory)
    ->ArgNames({"rows", "xlsx", "tx"})
    ->Args({100'000, 0, 0})
    ->Args({1'000'000, 0, 0})
    ->Args({100'000, 0, 1})
    ->Args({1'000'000, 0, 1})
    ->Args({100'000, 1, 0})
    ->Args({1'000'000, 1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--export-child") {
    const int rc = export_child(std::stoll(argv[2]), argv[3], std::string(argv[4]) == "tx");
    std::_Exit(rc);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* ext : {"psql.csv", "csv", "tx.csv", "filtered.csv", "values.csv", "small.csv", "xlsx", "openpyxl.xlsx", "floor.xlsx", "child.csv",
                          "child.excel", "mariadb.tsv", "my.csv", "sqlite3.csv", "lite.csv"}) {
    std::remove(out_path(ext).c_str());
  }
  return 0;
}
