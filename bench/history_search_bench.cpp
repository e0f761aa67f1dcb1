// history_search through the headless dispatcher over 100,000 entries of one
// connection and 20,000 of another from the last 30 days, for a term that
// matches nothing, one old entry and many, beside the sqlite3 shell running
// the plain LIKE search on a copy of the same store. Then the recorder's
// insert with the search index's triggers beside the same insert without them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/application.hpp"
#include "repositories/store/storage.hpp"
#include "services/database/execution_history.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/services.hpp"

namespace {

using namespace korvanest;
namespace store = repositories::store;

// Each text ends where a number is appended, so the rows differ. Two of the five contain "orders",
// which makes 40,000 of the 100,000 rows of `c1` match the term "ORDERS".
const char* const kStatements[] = {
    "SELECT id, name, email FROM users WHERE id = ",
    "UPDATE orders SET status = 'shipped' WHERE order_id = ",
    "SELECT o.*, c.name FROM orders o JOIN customers c ON c.id = o.customer_id WHERE o.total > ",
    "DELETE FROM sessions WHERE last_seen < now() - interval '1 day' AND user_id = ",
    "INSERT INTO audit_log (actor, action) VALUES ('system', 'login') RETURNING ",
};

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<app::Application> app;
  shell::HeadlessShell shell;
  std::string c1, c2, copy;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvanest-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    app = std::make_unique<app::Application>(app::SetupOptions{dir / "data"});
    // With no buffer, whatever start() writes to std::cout is dropped; putting the old buffer back
    // also clears the stream's error state.
    std::streambuf* old = std::cout.rdbuf(nullptr);
    shell.start(app->hooks());
    std::cout.rdbuf(old);
    c1 = create("one");
    c2 = create("two");
    fill(c1, 100000, true);
    fill(c2, 20000, false);
    copy = (dir / "copy.db").string();
    // Copied after both fills, so the sqlite3 shell searches the same rows; what BM_RecorderInsert
    // adds later stays out of the copy.
    app->services()->store->with_connection([&](store::Database& db) { db.execute("VACUUM INTO '" + copy + "'"); });
  }
  ~Fixture() {
    shell.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string create(const std::string& name) {
    json config = {{"type", "postgresql"}, {"host", "db.example"}, {"port", 5432}, {"database", "app"}};
    auto r = shell.invoke_wait("connections_create", {{"data", {{"name", name}, {"type", "postgresql"}, {"config", config}}}});
    return r.value["id"];
  }

  // Spread over the last 29 days, newest last; the first row of `c1` holds
  // the one old match.
  void fill(const std::string& conn, int n, bool with_old_match) {
    // One transaction for all the rows: a commit for each of 100,000 inserts would make the set-up
    // far slower.
    app->services()->store->with_transaction([&](store::Database& db) {
      auto s = db.prepare(
          "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES "
          "(?1, ?2, 'success', 3, strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', ?3))");
      for (int i = 0; i < n; ++i) {
        std::string text = std::string(kStatements[i % 5]) + std::to_string(i);
        if (with_old_match && i == 0) text = "SELECT * FROM invoices WHERE note = 'Needle_Old_7f3'";
        // For n = 100,000, row 0 lies 2,505,600 seconds (29 days) back and the last row about 25
        // seconds, so no row falls in the future.
        const double seconds_ago = 29.0 * 86400.0 * (n - i) / n;
        s.reset();
        s.bind_all(conn, text, "-" + std::to_string(seconds_ago) + " seconds");
        s.run();
      }
    });
  }
};

// Built on first use, before the caller's timed loop, then shared by all benchmarks and
// repetitions.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The second and third terms differ in case from the stored text, so they match only where case is
// ignored, as SQLite's LIKE does for ASCII.
const char* term_of(int which) {
  static const char* terms[] = {"matches_nothing_q9z", "needle_old_7F3", "ORDERS"};
  return terms[which];
}

void BM_HistorySearchCommand(benchmark::State& state) {
  auto& f = fixture();
  const json args = {{"connectionId", f.c1}, {"searchTerm", term_of(static_cast<int>(state.range(0)))}};
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = f.shell.invoke_wait("history_search", args);
    if (!r.ok) state.SkipWithError("history_search failed");
    found = r.value.size();
  }
  state.counters["found"] = static_cast<double>(found);
}

// The time includes starting a shell and sqlite3 and opening the file. With fewer than 100 matches
// LIMIT can't end the search early, so the first two terms make it examine every row of `c1`.
void BM_Sqlite3ShellLike(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "sqlite3 -readonly '" + f.copy +
                              "' \"SELECT id FROM history WHERE connection_id = '" + f.c1 + "' AND sql LIKE '%" +
                              term_of(static_cast<int>(state.range(0))) +
                              "%' ORDER BY executed_at DESC LIMIT 100\" > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
}

double p95(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  // The index is rounded down: for 20 repetitions 0.95 * 19 = 18.05 gives 18, the second largest
  // value.
  return s[static_cast<std::size_t>(0.95 * static_cast<double>(s.size() - 1))];
}

// The recorder's insert, with the search triggers (as the program runs) and
// on a second store whose triggers were dropped (as before them).
void BM_RecorderInsert(benchmark::State& state) {
  auto& f = fixture();
  static std::unique_ptr<app::Application> bare_app;
  static shell::HeadlessShell bare_shell;
  const store::Storage* target = f.app->services()->store.get();
  // Inserts go to `c2`, so the rows of `c1` that the search benchmark reads don't grow.
  std::string conn = f.c2;
  if (state.range(0) == 0) {
    // The library may call this function several times; the store is set up once, as a second DROP
    // TRIGGER would fail on the missing trigger.
    if (!bare_app) {
      bare_app = std::make_unique<app::Application>(app::SetupOptions{f.dir / "bare"});
      std::streambuf* old = std::cout.rdbuf(nullptr);
      bare_shell.start(bare_app->hooks());
      std::cout.rdbuf(old);
      bare_app->services()->store->with_connection([](store::Database& db) {
        // An index on history goes as well, so the difference between the two runs covers its
        // upkeep besides that of the triggers.
        db.execute_batch("DROP TRIGGER history_fts_insert; DROP TRIGGER history_fts_delete;"
                         "DROP INDEX idx_history_connection_executed;");
      });
    }
    json config = {{"type", "postgresql"}, {"host", "db.example"}, {"port", 5432}, {"database", "app"}};
    // Being static, this creates the connection on the first call only; later calls reuse its id.
    static std::string bare_conn =
        bare_shell.invoke_wait("connections_create", {{"data", {{"name", "b"}, {"type", "postgresql"}, {"config", config}}}})
            .value["id"];
    conn = bare_conn;
    target = bare_app->services()->store.get();
  }
  int i = 0;
  for (auto _ : state) {
    // Building the record is timed along with the insert, in both variants.
    auto record = services::database::start_history_record(conn, std::string(kStatements[i % 5]) + std::to_string(i));
    services::database::insert_history_entry(*target, std::move(record));
    ++i;
  }
}

}  // namespace

// Arg is the index into the terms of term_of. The 20 repetitions give p95 its values.
BENCHMARK(BM_HistorySearchCommand)
    ->ArgName("term")->Arg(0)->Arg(1)->Arg(2)->Repetitions(20)->ComputeStatistics("p95", p95)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time, because the work happens in a child process whose CPU time isn't counted as this
// one's.
BENCHMARK(BM_Sqlite3ShellLike)
    ->ArgName("term")->Arg(0)->Arg(1)->Arg(2)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();
// 0 runs on the bare store, 1 on the fixture's store with its triggers in place.
BENCHMARK(BM_RecorderInsert)->ArgName("search_index")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
