// Streamed reads, cancellation, and other work running while a stream waits
// for its consumer.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>

#include "sqlite_test_support.hpp"

namespace korvanest::testing {
namespace {

using domain::DbValue;
using domain::QueryResult;
using namespace std::chrono_literals;

// The recursion has no WHERE to stop it and count(*) must read its whole input before giving a
// row, so this statement never ends by itself. Only an interrupt gets it off the connection.
constexpr const char* kEndless = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT count(*) FROM c";

// Each test gets its own database file. Members are destroyed in reverse order, so the provider is
// released before the directory that holds its file.
class SqliteStreaming : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<sqlite::SqliteProvider> p = connected(dir.file("stream.db"));

  // Leaves n holding exactly the rows 1 to rows, whatever an earlier call put there, so a test can
  // call it in a loop.
  void fill(int rows) {
    run(p->execute_write("CREATE TABLE IF NOT EXISTS n(i INTEGER PRIMARY KEY, label TEXT)", {}));
    run(p->execute_write("DELETE FROM n", {}));
    // The recursive query yields its seed row k = 1 whatever the limit is. For rows = 0 the outer
    // WHERE ?1 > 0 drops that seed; without it the table would hold one row instead of none.
    run(p->execute_write("INSERT INTO n WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < ?1) "
                         "SELECT k, 'row ' || k FROM c WHERE ?1 > 0",
                         {DbValue(std::int64_t{rows})}));
  }
};

// Suspends only the calling coroutine. The executor's thread is free to run other work until the
// timer fires, which a thread sleep would prevent.
Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits on the runtime (not a thread) until done() or the deadline.
Task<bool> poll(std::function<bool()> done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // done() is tested before the clock, so a condition that already holds gives true even with a
  // zero deadline, and one that comes true during the last pause still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await pause(2ms);
  }
  co_return true;
}

TEST_F(SqliteStreaming, BatchSizes) {
  struct Case {
    int rows;
    std::size_t batch;
    std::vector<std::size_t> sizes;
  };
  // The first batch holds at most 25 rows and later ones at most 100, however large the requested
  // size; a size of 0 works as 1. A batch shorter than its limit ends the stream, so an even split
  // needs an empty one to close it: 125 rows by 1000 come as 25, 100, 0. With 300 rows by 50, 25 +
  // 5 * 50 leaves 25, which is short and ends it without an empty batch.
  const std::vector<Case> cases = {
      {130, 1000, {25, 100, 5}}, {125, 1000, {25, 100, 0}}, {35, 10, {10, 10, 10, 5}},
      {30, 10, {10, 10, 10, 0}}, {0, 1000, {0}},            {3, 0, {1, 1, 1, 0}},
      {300, 50, {25, 50, 50, 50, 50, 50, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows by " + std::to_string(c.batch));
    fill(c.rows);
    std::vector<std::size_t> sizes;
    std::vector<std::string> keys;
    const auto summary = run(p->execute_read_streaming(
        // i + 0 is no key column: the rows are keyed by their numbers.
        "SELECT i + 0 AS i, label FROM n ORDER BY i", {}, c.batch,
        [&](QueryResult batch) -> Task<void> {
          // This holds for the empty closing batch too: the columns are described even when no row
          // comes with them.
          EXPECT_EQ(batch.columns.size(), 2u);
          // Within a stream total_rows counts the batch at hand, not the rows delivered so far.
          EXPECT_EQ(batch.total_rows, batch.rows.size());
          sizes.push_back(batch.rows.size());
          keys.insert(keys.end(), batch.row_keys.begin(), batch.row_keys.end());
          co_return;
        },
        std::nullopt));
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(summary.rows, static_cast<std::uint64_t>(c.rows));
    // The empty closing batch is counted: 125 rows by 1000 make 3 batches.
    EXPECT_EQ(summary.batches, c.sizes.size());
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(c.rows));  // row numbers go on across batches
    if (c.rows > 0) {
      // Row numbers start at 0, so 130 rows end with key "129".
      EXPECT_EQ(keys.back(), std::to_string(c.rows - 1));
    }
  }
}

TEST_F(SqliteStreaming, FailingConsumerEndsTheStreamAndFreesTheConnection) {
  fill(500);
  int calls = 0;
  const AppError e = error_of([&] {
    run(p->execute_read_streaming(
        "SELECT * FROM n", {}, 100,
        [&](QueryResult) -> Task<void> {
          ++calls;
          // The co_return after the throw is never reached, but it makes the lambda a coroutine.
          // The error therefore comes out of awaiting the consumer, not out of calling it.
          throw AppError(ErrorCode::QUERY_002, "reader went away");
          co_return;
        },
        std::string("q-fail")));
  });
  EXPECT_EQ(e.code(), "QUERY_002");
  // 500 rows would fill several batches; after the throw no further one is delivered.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(run(p->execute_read("SELECT count(*) FROM n", {})).rows[0][0], 500);
  // SQLite refuses to drop a table while a SELECT on the same connection is still open, so this
  // fails if the aborted stream leaves its statement unfinished.
  run(p->execute_write("DROP TABLE n", {}));  // the stream's statement is gone
}

TEST_F(SqliteStreaming, StatementErrorsArriveBeforeAnyBatch) {
  int calls = 0;
  auto consumer = [&](QueryResult) -> Task<void> {
    ++calls;
    co_return;
  };
  // An unknown table is found while preparing, a missing parameter only when the statement is
  // about to run. The two messages differ, but the consumer sees neither.
  AppError e = error_of([&] { run(p->execute_read_streaming("SELECT * FROM missing", {}, 10, consumer, std::nullopt)); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_TRUE(starts_with(e.message(), "Failed to prepare query: no such table: missing")) << e.message();
  e = error_of([&] { run(p->execute_read_streaming("SELECT ?", {}, 10, consumer, std::nullopt)); });
  EXPECT_TRUE(starts_with(e.message(), "Failed to execute query: Wrong number of parameters")) << e.message();
  EXPECT_EQ(calls, 0);
}

TEST_F(SqliteStreaming, CancelStopsARecursiveQueryAndTheNextStatementRuns) {
  // Spawned on the runtime with a future, so the test thread stays free to send cancels while the
  // query is stuck.
  auto endless = asio::co_spawn(asio::make_strand(Runtime::global().executor()), p->execute_read_tracked("q-1", kEndless, {}),
                                asio::use_future);
  // Cancel until it ends: the statement may not have started at the first try.
  ASSERT_TRUE(wait_until(
      [&] {
        run(p->cancel_query("q-1"));
        // The 5 ms wait also spaces out the repeated cancels.
        return endless.wait_for(5ms) == std::future_status::ready;
      },
      20s));
  const AppError e = error_of([&] { endless.get(); });
  EXPECT_EQ(e.code(), "QUERY_001");
  // The interrupt strikes while the first row is being computed, hence a fetch error and not a
  // prepare error.
  EXPECT_EQ(e.message(), "Failed to fetch row: interrupted");
  // An interrupt that outlived its target would make this read fail.
  EXPECT_EQ(run(p->execute_read("SELECT 41 + 1", {})).rows[0][0], 42);
  run(p->cancel_query("not-running"));  // nothing registered: nothing happens
  EXPECT_EQ(run(p->execute_read("SELECT 1", {})).rows[0][0], 1);
}

// The cancel reaches the statement it was registered for and no other, even
// when that one is queued behind it or runs between the stream's batches.
TEST_F(SqliteStreaming, CancelNeverLandsOnAnotherStatement) {
  auto endless = asio::co_spawn(asio::make_strand(Runtime::global().executor()), p->execute_read_tracked("long", kEndless, {}),
                                asio::use_future);
  // Submitted while the endless query is under way, and cancels keep coming for "long". It has to
  // return its row all the same.
  auto behind = asio::co_spawn(asio::make_strand(Runtime::global().executor()), p->execute_read("SELECT 'after'", {}), asio::use_future);
  ASSERT_TRUE(wait_until(
      [&] {
        run(p->cancel_query("long"));
        return endless.wait_for(5ms) == std::future_status::ready;
      },
      20s));
  EXPECT_EQ(error_of([&] { endless.get(); }).message(), "Failed to fetch row: interrupted");
  EXPECT_EQ(behind.get().rows[0][0], "after");

  // Uncancelled, 2000 rows by 100 would make 21 batches: 25, then 19 of 100, then 75. That is far
  // above the limit of 3 checked below.
  fill(2000);
  run(p->execute_write("CREATE TABLE log(x)", {}));
  std::uint64_t written = 0;
  int batches = 0;
  const AppError stream_error = error_of([&] {
    run(p->execute_read_streaming(
        "SELECT * FROM n", {}, 100,
        [&](QueryResult) -> Task<void> {
          if (++batches == 1) {
            // The stream is waiting for this consumer, so its statement is not stepping at this
            // moment. The cancel has to be kept for the stream and must not hit the INSERT that
            // follows.
            co_await p->cancel_query("s-1");
            written = (co_await p->execute_write("INSERT INTO log VALUES (1)", {})).rows_affected;
          }
        },
        std::string("s-1")));
  });
  EXPECT_EQ(stream_error.message(), "Failed to fetch row: interrupted");
  EXPECT_EQ(written, 1u);
  EXPECT_LE(batches, 3);  // read ahead before the cancel: the one in the channel and the one being read
  EXPECT_EQ(run(p->execute_read("SELECT count(*) FROM log", {})).rows[0][0], 1);
}

TEST_F(SqliteStreaming, WritesDuringASlowStreamDoNotWaitForIt) {
  fill(1000);
  run(p->execute_write("CREATE TABLE side(k INTEGER PRIMARY KEY, v TEXT)", {}));
  // The writers use the keys 0 to 15.
  constexpr int kWriters = 16;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  bool all_done_in_first_batch = false;
  std::size_t rows = 0;
  int batches = 0;

  const auto summary = run(p->execute_read_streaming(
      "SELECT i, label FROM n ORDER BY i", {}, 100,
      [&](QueryResult batch) -> Task<void> {
        rows += batch.rows.size();
        if (++batches == 1) {
          const auto executor = co_await asio::this_coro::executor;
          for (int w = 0; w < kWriters; ++w) {
            std::vector<DbValue> params(1, DbValue(std::int64_t{w}));
            // failed is raised before done, so once done reaches kWriters the failure count is
            // final too.
            auto on_done = [&](std::exception_ptr e, domain::WriteResult) {
              if (e) ++failed;
              ++done;
            };
            asio::co_spawn(executor, p->execute_write("INSERT INTO side VALUES (?1, 'w')", std::move(params)),
                           on_done);
          }
          // The stream is parked in this consumer; the writes must get through.
          std::function<bool()> all_written = [&] { return done.load() == kWriters; };
          // Awaiting leaves the executor free for the writers spawned on it just above. The
          // deadline turns a write blocked by the stream into a failed check instead of a hang.
          all_done_in_first_batch = co_await poll(all_written, 20s);
          // A transaction from inside the consumer, awaited right here.
          co_await p->begin_transaction();
          // Key 100 lies outside the writers' 0 to 15, so it cannot clash with their rows.
          co_await p->execute_write("INSERT INTO side VALUES (100, 'tx')", {});
          co_await p->commit_transaction();
        } else {
          co_await pause(1ms);  // a slow reader
        }
      },
      std::nullopt));
  EXPECT_TRUE(all_done_in_first_batch);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(rows, 1000u);
  EXPECT_EQ(summary.rows, 1000u);
  // 16 writers and the one transaction row make 17.
  EXPECT_EQ(run(p->execute_read("SELECT count(*) FROM side", {})).rows[0][0], kWriters + 1);
}

TEST_F(SqliteStreaming, DisconnectDuringAStreamLetsItFinish) {
  fill(400);
  std::size_t rows = 0;
  run(p->execute_read_streaming(
      "SELECT * FROM n", {}, 100,
      [&](QueryResult batch) -> Task<void> {
        // rows is 0 only in the first batch, so the disconnect is sent once, with 375 of the 400
        // rows still to come.
        if (rows == 0) co_await p->disconnect();
        rows += batch.rows.size();
      },
      std::string("d-1")));
  EXPECT_EQ(rows, 400u);
  // The disconnect did take effect; it just did not cut the running stream short.
  EXPECT_FALSE(run(p->is_connected()));
}

}  // namespace
}  // namespace korvanest::testing
