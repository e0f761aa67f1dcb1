// The export jobs on PostgreSQL: progress, cancel mid-stream and during the
// last page, failures that must leave an older file intact, the output path
// rules and the multi-table loop.
#include <gtest/gtest.h>

#include <thread>

#include "export_test_support.hpp"
#include "services/export/export_service.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;
namespace ex = services::export_;

// Each test has its own database, program and folder. `q` is declared after `db` and is therefore
// destroyed first, so the program is gone before the database object cleans up.
class ExportJobs : public ::testing::Test {
 protected:
  pg::TempDatabase db{"export_jobs"};
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-export-jobs");

  void SetUp() override {
    // 1234 rows do not fill whole pages of 1000, so the last page is a partial one. With the
    // header line, a complete CSV of `small` has 1235 rows, the count several tests look for.
    pg::psql(db.name(), "CREATE TABLE small (id int, v text); INSERT INTO small SELECT g, 'v' || g FROM "
                        "generate_series(1, 1234) g; CREATE TABLE other (id int); INSERT INTO other VALUES (1)");
    q.add_pg_connection("pg", db.name());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Sets just the file path in `options`; a test that needs more, such as a job id, adds it to the
  // returned object.
  json query_args(const std::string& sql, const std::string& format, const std::string& file) {
    return {{"connectionId", "pg"}, {"query", sql}, {"databaseName", "public"}, {"format", format},
            {"options", {{"filePath", path(file)}}}};
  }
};

TEST_F(ExportJobs, QueryProgressPerPage) {
  // With pages of 1000, the 1234 rows come as one page of 1000 and one of 234.
  q.set_setting("export.chunk_size", "1000");
  // Events of earlier commands are dropped, so the list read below belongs to this export.
  q.app.shell.clear_events();
  q.ok("exports_query", query_args("SELECT * FROM small ORDER BY id", "csv", "p.csv"));
  std::vector<std::uint64_t> counts;
  for (const auto& e : q.app.shell.events_named("export://progress")) {
    EXPECT_EQ(e.payload["tableName"], "query_result");
    // For a query the total follows the rows written so far, instead of an estimate as for a
    // table.
    EXPECT_EQ(e.payload["totalRows"], e.payload["rowsExported"]);
    counts.push_back(e.payload["rowsExported"].get<std::uint64_t>());
  }
  // One report at 0, one after 1000 rows and one after 1234 make at least three. The ASSERT also
  // keeps front() and back() away from an empty vector.
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ(counts.front(), 0u);
  EXPECT_EQ(counts.back(), 1234u);
  EXPECT_EQ(read_csv_rows(dir / "p.csv").size(), 1235u);
}

// A table export's progress counts against the table's own estimate, asked
// in its schema as the page names it ("schema.name", quoted where a part
// holds a dot), with the connection's database beside it.
TEST_F(ExportJobs, TableProgressCountsAgainstTheEstimateInTheTablesSchema) {
  // ANALYZE fills in the server's row estimates. It reads tables as small as these in full, so the
  // estimates equal the true counts, 3000 and 700, and can be compared exactly.
  pg::psql(db.name(), "CREATE SCHEMA shots; CREATE TABLE shots.orders (id int); "
                      "INSERT INTO shots.orders SELECT g FROM generate_series(1, 3000) g; "
                      "CREATE SCHEMA \"my.s\"; CREATE TABLE \"my.s\".\"t x\" (id int); "
                      "INSERT INTO \"my.s\".\"t x\" SELECT g FROM generate_series(1, 700) g; ANALYZE");
  // The second name holds two dots, and just the one between the quoted parts separates schema
  // from table. Cutting at the first dot would look for a schema called `my`.
  for (const auto& [table, rows] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"shots.orders", 3000}, {"\"my.s\".\"t x\"", 700}}) {
    SCOPED_TRACE(table);
    q.app.shell.clear_events();
    q.ok("exports_table", {{"connectionId", "pg"}, {"databaseName", db.name()}, {"table", table}, {"format", "csv"},
                           {"options", {{"filePath", path("estimate.csv")}}}});
    const auto events = q.app.shell.events_named("export://progress");
    ASSERT_FALSE(events.empty());
    // The estimate has to be there in the very first event, before any row is written.
    EXPECT_EQ(events.front().payload["rowsExported"], 0u);
    EXPECT_EQ(events.front().payload["totalRows"], rows) << events.front().payload.dump();
    // The data rows and the header line: 3001 and 701.
    EXPECT_EQ(read_csv_rows(dir / "estimate.csv").size(), rows + 1);
  }
}

TEST_F(ExportJobs, CancelMidStreamKeepsTheOlderFile) {
  // At 2 ms a row, a page of 100 takes about 0.2 seconds and all 20000 rows at least 40, which
  // leaves ample time for the cancel.
  q.set_setting("export.chunk_size", "100");
  write_file(dir / "c.csv", "older");
  q.app.shell.clear_events();
  // Slow rows, so that the cancel lands while pages are still coming.
  auto pending = q.app.shell.invoke(
      "exports_query",
      query_args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g", "csv", "c.csv"));
  // The first event reports 0 rows, so the third one means that pages have already been written
  // when the cancel is sent.
  ASSERT_TRUE(q.app.shell.wait_event("export://progress", 3, std::chrono::seconds(30)));
  q.ok("exports_cancel", json::object());
  // Waits for the job to end, so the checks below see the final state of the folder.
  auto result = pending.get();
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(queries::code_of(result.value), "QUERY_002") << result.value.dump();
  // The rows written before the cancel must not reach the target name, nor stay behind in a dot
  // file.
  EXPECT_EQ(read_file(dir / "c.csv"), "older");
  EXPECT_TRUE(stray_files(dir).empty());
  // The statement is gone from the server and from the tracker.
  EXPECT_TRUE(queries::eventually([&] {
    // The checking session is left out by its pid, since its own query text contains the pattern
    // it searches for. The check is repeated because the statement may vanish a moment after the
    // export has answered.
    return pg::psql(db.name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                               "query LIKE '%pg_sleep(0.002)%' AND pid <> pg_backend_pid()") == "0";
  }));
  EXPECT_TRUE(q.ok("db_queries_list_active", json::object()).empty());
}

TEST_F(ExportJobs, CancelOfAFilteredTableExportStopsTheServer) {
  // A filter's value is bound, so the rows come through a cursor.
  q.set_setting("export.chunk_size", "100");
  // The view moves the slow expression behind a name that a table export can use.
  pg::psql(db.name(), "CREATE VIEW slow AS SELECT g, pg_sleep(0.002)::text AS s FROM generate_series(1, 20000) g");
  auto pending = q.app.shell.invoke(
      "exports_table", {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "slow"}, {"format", "csv"},
                        {"options", {{"filePath", path("s.csv")},
                                     {"filters", json::array({{{"column", "g"}, {"operator", ">"}, {"value", 0}}})}}}});
  // `g > 0` holds for all 20000 rows, so the filter brings in the bound value without making the
  // export shorter.
  ASSERT_TRUE(q.app.shell.wait_event("export://progress", 3, std::chrono::seconds(30)));
  q.ok("exports_cancel", json::object());
  auto result = pending.get();
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(queries::code_of(result.value), "QUERY_002") << result.value.dump();
  // No older file was there, so the cancelled export must leave nothing under this name.
  EXPECT_FALSE(fs::exists(dir / "s.csv"));
  EXPECT_TRUE(queries::eventually([&] {
    // Reading through a cursor shows up as FETCH, not as the view's SELECT. The state is checked
    // too, because an idle session still shows its last statement.
    return pg::psql(db.name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                               "query LIKE 'FETCH%' AND state = 'active' AND pid <> pg_backend_pid()") == "0";
  }));
}

TEST_F(ExportJobs, CancelInsideTheConnectionsTransactionKeepsTheTransaction) {
  q.set_setting("export.chunk_size", "100");
  // The transaction is opened on the saved connection `pg`, the one the export below names.
  auto handle = pg::run(q.services()->pool_manager->get_connection_provider("pg"));
  // A coroutine lambda reads its captures through the lambda object, so `begin` is a named
  // variable that outlives the run.
  auto begin = [&]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->begin_transaction();
    // This row is not committed yet; it is lost if the cancel ends the transaction.
    co_await access->execute_write("INSERT INTO other VALUES (2)", {});
  };
  pg::run(begin());
  q.app.shell.clear_events();
  auto pending = q.app.shell.invoke(
      "exports_query",
      query_args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g", "csv", "t.csv"));
  ASSERT_TRUE(q.app.shell.wait_event("export://progress", 3, std::chrono::seconds(30)));
  q.ok("exports_cancel", json::object());
  auto result = pending.get();
  ASSERT_FALSE(result.ok);
  EXPECT_EQ(queries::code_of(result.value), "QUERY_002") << result.value.dump();
  EXPECT_FALSE(fs::exists(dir / "t.csv"));
  // The server stopped the statement, and the transaction goes on with its row.
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                "query LIKE '%pg_sleep(0.002)%' AND state = 'active' AND pid <> pg_backend_pid()"),
            "0");
  // In PostgreSQL a failed statement makes the following ones fail until a rollback. The insert of
  // 3 therefore works only if the cancel has not left the transaction in that state. Whether it is
  // open is asked first, before the commit closes it.
  auto finish = [&]() -> Task<bool> {
    auto access = co_await handle->shared();
    const bool open = co_await access->transaction_state();
    co_await access->execute_write("INSERT INTO other VALUES (3)", {});
    co_await access->commit_transaction();
    co_return open;
  };
  EXPECT_TRUE(pg::run(finish()));
  // The fixture's 1, the 2 from before the export and the 3 from after it. psql counts in a
  // session of its own, so it sees committed rows.
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM other"), "3");
}

TEST_F(ExportJobs, CancelDuringTheLastPageIsACancel) {
  // The cancel arrives while the only page is written: the stream then ends
  // normally, and the job must still answer QUERY_002 with no file.
  auto service = q.services()->export_service;
  // All three formats aim at this one file, so each pass also checks that the pass before left it
  // alone.
  write_file(dir / "last.sql", "older");
  for (const char* format : {"csv", "sql", "excel"}) {
    auto request = ex::build_query_export_request("pg", "SELECT * FROM other", "public", format,
                                                  {{"filePath", path("last.sql")}});
    // The cancel is sent from inside the progress callback, so its moment does not depend on
    // timing. The first report, with 0 rows, is let through; `other` has a single row, so the
    // cancel falls on the report that follows its page.
    ex::ProgressCallback cancel_in_page = [&](const ex::ExportProgress& p) {
      if (p.rows_exported > 0) pg::run(service->cancel_all());
    };
    try {
      pg::run(service->export_query(request, cancel_in_page));
      // Reached only when the export did not throw. It records the failure and lets the other
      // formats run.
      ADD_FAILURE() << format << ": a cancelled export succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "QUERY_002") << format;
    }
    EXPECT_EQ(read_file(dir / "last.sql"), "older") << format;
    EXPECT_TRUE(stray_files(dir).empty()) << format;
  }
}

TEST_F(ExportJobs, ACancelIsNeverLostNorLeaked) {
  // No export runs: the cancel touches nothing later.
  q.ok("exports_cancel", json::object());
  q.ok("exports_query", query_args("SELECT 1 AS a", "csv", "after.csv"));
  // The whole file: header and row, each ended by CR LF.
  EXPECT_EQ(read_file(dir / "after.csv"), "a\r\n1\r\n");
  // An export that starts while another is being cancelled does not clear
  // that cancel, and is not stopped by it.
  q.set_setting("export.chunk_size", "100");
  q.app.shell.clear_events();
  auto slow = q.app.shell.invoke(
      "exports_query", query_args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g", "csv", "slow.csv"));
  ASSERT_TRUE(q.app.shell.wait_event("export://progress", 3, std::chrono::seconds(30)));
  q.ok("exports_cancel", json::object());
  // `slow` has not been waited for yet, so this export may start while the cancelled one is still
  // winding down.
  q.ok("exports_query", query_args("SELECT 2 AS b", "json", "next.json"));
  EXPECT_EQ(queries::code_of(slow.get().value), "QUERY_002");
  EXPECT_EQ(read_file(dir / "next.json"), "[\n{\n  \"b\": 2\n}\n]");
}

TEST_F(ExportJobs, ACancelByJobIdWaitsForItsJob) {
  // `args` is a copy, so the caller's object stays as it was. An export takes the job id inside
  // `options`, while exports_cancel takes it at the top level.
  auto with_id = [&](json args, const std::string& id) {
    args["options"]["jobId"] = id;
    return args;
  };
  // The cancel arrives before the export it names: the export starts
  // cancelled and leaves the older file; the kept cancel is used once.
  write_file(dir / "early.csv", "older");
  q.ok("exports_cancel", {{"jobId", "job-1"}});
  auto early = q.rejected("exports_query", with_id(query_args("SELECT 1 AS a", "csv", "early.csv"), "job-1"));
  EXPECT_EQ(early["code"], "QUERY_002") << early.dump();
  EXPECT_EQ(read_file(dir / "early.csv"), "older");
  // The same request with the same id now succeeds, because the refused run above used up the kept
  // cancel.
  q.ok("exports_query", with_id(query_args("SELECT 1 AS a", "csv", "early.csv"), "job-1"));
  EXPECT_EQ(read_file(dir / "early.csv"), "a\r\n1\r\n");
  // Every kind of export honours it.
  q.ok("exports_cancel", {{"jobId", "job-2"}});
  // Here each table brings its own file path, but the job id stands once in the shared options and
  // covers the whole run.
  auto table = q.rejected("exports_tables",
                          {{"connectionId", "pg"}, {"databaseName", "public"}, {"format", "csv"},
                           {"tables", {{{"table", "small"}, {"filePath", path("t1.csv")}}}},
                           {"options", {{"jobId", "job-2"}}}});
  EXPECT_EQ(table["code"], "QUERY_002");
  q.ok("exports_cancel", {{"jobId", "job-3"}});
  auto dump = q.rejected("exports_database", {{"connectionId", "pg"}, {"databaseName", "public"},
                                              {"options", {{"filePath", path("d.sql")}, {"jobId", "job-3"}}}});
  EXPECT_EQ(dump["code"], "QUERY_002");
  // Neither job may create its file, since both were cancelled before they began.
  EXPECT_FALSE(fs::exists(dir / "t1.csv"));
  EXPECT_FALSE(fs::exists(dir / "d.sql"));

  // A cancel naming one running job leaves another running job alone.
  q.set_setting("export.chunk_size", "100");
  q.app.shell.clear_events();
  auto named = q.app.shell.invoke(
      "exports_query",
      with_id(query_args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g", "csv", "named.csv"), "slow"));
  ASSERT_TRUE(q.app.shell.wait_event("export://progress", 3, std::chrono::seconds(30)));
  // No job called `other` runs yet, so this cancel is kept for the export started below, and
  // `slow` must not notice it.
  q.ok("exports_cancel", {{"jobId", "other"}});
  const std::size_t seen = q.app.shell.events_named("export://progress").size();
  // A single further event could come from a page already under way when the cancel was answered;
  // two show that `slow` goes on working.
  ASSERT_TRUE(q.app.shell.wait_event("export://progress", seen + 2, std::chrono::seconds(30)));
  // Uses up the cancel kept above, while `slow` is still running.
  auto other = q.rejected("exports_query", with_id(query_args("SELECT * FROM small", "csv", "other.csv"), "other"));
  EXPECT_EQ(other["code"], "QUERY_002");
  EXPECT_FALSE(fs::exists(dir / "named.csv"));  // still being written
  // Ends the long export by its own id, so the get() below need not wait for all 20000 rows.
  q.ok("exports_cancel", {{"jobId", "slow"}});
  EXPECT_EQ(queries::code_of(named.get().value), "QUERY_002");
}

TEST_F(ExportJobs, KeptCancelsAreBounded) {
  auto service = q.services()->export_service;
  const std::size_t n = ex::ExportService::kMaxPendingCancels;
  // The loop includes `n`, so it sends one cancel more than can be kept. With a limit of 4 the ids
  // would run from early-0 to early-4, and early-0 would be dropped.
  for (std::size_t i = 0; i <= n; ++i) pg::run(service->cancel_job("early-" + std::to_string(i)));
  // The oldest was dropped to make room; the newest is still kept.
  auto request = [&](const std::string& id) {
    return ex::build_query_export_request("pg", "SELECT 1 AS a", "public", "csv",
                                          {{"filePath", path(id + ".csv")}, {"jobId", id}});
  };
  // The cancel for this id is gone, so the export runs to its end and writes the file.
  pg::run(service->export_query(request("early-0"), {}));
  EXPECT_TRUE(fs::exists(dir / "early-0.csv"));
  // The last id sent is still on the list, so its export is refused.
  EXPECT_THROW(pg::run(service->export_query(request("early-" + std::to_string(n)), {})), AppError);
}

TEST_F(ExportJobs, FailuresKeepTheOlderFile) {
  write_file(dir / "keep.csv", "older");
  // Each format is tried against the same older file. The statement fails at once, before a row
  // arrives.
  for (const char* format : {"csv", "json", "sql", "excel"}) {
    auto bad = q.rejected("exports_query", query_args("SELECT * FROM missing_table", format, "keep.csv"));
    EXPECT_EQ(bad["code"], "QUERY_001") << bad.dump();
    EXPECT_EQ(read_file(dir / "keep.csv"), "older");
  }
  // A failure in the middle of the stream (division by zero on row 1000).
  auto mid = q.rejected("exports_query",
                        query_args("SELECT 1 / (1000 - g) FROM generate_series(1, 2000) g", "csv", "keep.csv"));
  // The presence of an error is what counts here; its code is left open.
  EXPECT_FALSE(mid.is_null());
  EXPECT_EQ(read_file(dir / "keep.csv"), "older");
  EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(ExportJobs, OutputPathRules) {
  // An existing folder with something in it is given as the output file. The export must refuse it
  // and leave the content in place, not replace the folder.
  fs::create_directory(dir / "taken");
  write_file(dir / "taken" / "inside", "x");
  auto refused = q.rejected("exports_table", {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "small"},
                                              {"format", "csv"}, {"options", {{"filePath", path("taken")}}}});
  EXPECT_EQ(refused["code"], "EXPORT_001");
  EXPECT_EQ(read_file(dir / "taken" / "inside"), "x");
  // Neither `out` nor `out/2024` exists, so the export has to create the folders on the way to the
  // file.
  q.ok("exports_table", {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "small"}, {"format", "csv"},
                         {"options", {{"filePath", path("out/2024/small.csv")}}}});
  EXPECT_EQ(read_csv_rows(dir / "out" / "2024" / "small.csv").size(), 1235u);
  // Requests name the workbook format `excel`; the file extension `xlsx` is not accepted in its
  // place.
  auto format = q.rejected("exports_table", {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", "small"},
                                             {"format", "xlsx"}});
  EXPECT_EQ(format["code"], "VALID_008");
}

// Tables are exported in the order given. The file finished before the failure stays, the failing
// table leaves none, and the table after it is not started.
TEST_F(ExportJobs, TablesStopAtTheFailingOne) {
  auto failed = q.rejected("exports_tables",
                           {{"connectionId", "pg"}, {"databaseName", "public"}, {"format", "csv"},
                            {"tables", {{{"table", "small"}, {"filePath", path("1.csv")}},
                                        {{"table", "no_such"}, {"filePath", path("2.csv")}},
                                        {{"table", "other"}, {"filePath", path("3.csv")}}}},
                            {"options", {{"filePath", path("ignored.csv")}}}});
  EXPECT_FALSE(failed.is_null());
  EXPECT_EQ(read_csv_rows(dir / "1.csv").size(), 1235u);
  EXPECT_FALSE(fs::exists(dir / "2.csv"));
  EXPECT_FALSE(fs::exists(dir / "3.csv"));
  // With a path for each table, the one in the shared options is not used.
  EXPECT_FALSE(fs::exists(dir / "ignored.csv"));
}

}  // namespace
}  // namespace korvanest::testing::export_it
