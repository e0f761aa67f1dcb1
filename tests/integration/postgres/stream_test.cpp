// Streaming in batches, tracked statements and cancellation by query id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/detached.hpp>

#include <atomic>
#include <mutex>
#include <span>

#include "pg_test_support.hpp"

namespace korvanest::testing::pg {
namespace {

using domain::QueryResult;

struct Batches {
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  std::vector<std::size_t> column_counts;
  std::vector<std::string> first_keys;
  std::int64_t first_value = 0;
};

domain::ports::BatchConsumer collect(std::shared_ptr<Batches> out, int fail_at = -1) {
  return [out, fail_at](QueryResult batch) -> Task<void> {
    std::lock_guard lock(out->mutex);
    if (static_cast<int>(out->sizes.size()) == fail_at) {
      throw AppError(ErrorCode::QUERY_002, "reader went away");
    }
    if (out->sizes.empty() && !batch.rows.empty()) out->first_value = batch.rows[0][0].get<std::int64_t>();
    out->sizes.push_back(batch.rows.size());
    out->column_counts.push_back(batch.columns.size());
    out->first_keys.push_back(batch.row_keys.empty() ? "" : batch.row_keys.front());
    co_return;
  };
}

class PgStream : public ::testing::Test {
 protected:
  void SetUp() override { provider_ = connect(server().database); }
  void TearDown() override { run(provider_->disconnect()); }
  std::vector<std::size_t> stream(const std::string& sql, std::size_t chunk) {
    auto out = std::make_shared<Batches>();
    auto summary = run(provider_->execute_read_streaming(sql, {}, chunk, collect(out), std::nullopt));
    std::size_t total = 0;
    for (auto n : out->sizes) total += n;
    EXPECT_EQ(summary.rows, total);
    EXPECT_EQ(summary.batches, out->sizes.size());
    return out->sizes;
  }
  std::shared_ptr<PostgresProvider> provider_;
};

// What a tap was shown, in order.
class Tap final : public domain::RowTap {
 public:
  void rows(std::span<const domain::ResultRow> rows) override {
    ++calls;
    seen.insert(seen.end(), rows.begin(), rows.end());
  }
  std::vector<domain::ResultRow> seen;
  int calls = 0;
};

// Reads take their rows one by one as the server sends them: a tap sees every
// row once and in order, in several goes, and the answer is what the plain
// read gives; a pool with no second connection looks the catalogue up after
// the rows; a COPY answers no rows and leaves the connection usable.
TEST(PgRowByRowRead, TapsCatalogueAndCopy) {
  TempDatabase db("kv_row_by_row");
  psql(db.name(), "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');"
                  "CREATE TABLE t (k text, n int, m mood, note text, PRIMARY KEY (k, n));"
                  "INSERT INTO t SELECT 'k.' || g, g, (ARRAY['sad','ok','happy'])[g % 3 + 1]::mood,"
                  " E'line\\n' || g FROM generate_series(1, 3000) g;");
  const std::string sql = "SELECT k, n, m, note, n::numeric / 7 AS q FROM t ORDER BY n";
  for (const std::size_t pool : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE("pool of " + std::to_string(pool));
    auto config = domain::default_connection_config();
    config.pool.max_connections = pool;
    auto provider = connect(db.name(), false, config);
    auto tap = std::make_shared<Tap>();
    auto tapped = run(provider->execute_read_tapped(std::string("tap-q"), sql, {}, {}, tap));
    auto plain = run(provider->execute_read(sql, {}));
    ASSERT_EQ(tapped.rows.size(), 3000u);
    EXPECT_EQ(tapped, plain);
    EXPECT_EQ(tap->seen, tapped.rows);
    // Without a free second connection the first read's rows wait for the
    // catalogue; once it is known they go as they come.
    if (pool == 1) EXPECT_EQ(tap->calls, 1);
    else EXPECT_GT(tap->calls, 1);
    auto again = std::make_shared<Tap>();
    EXPECT_EQ(run(provider->execute_read_tapped(std::nullopt, sql, {}, {}, again)), plain);
    EXPECT_EQ(again->seen, plain.rows);
    EXPECT_GT(again->calls, 1);
    ASSERT_EQ(tapped.columns.size(), 5u);
    EXPECT_TRUE(tapped.columns[0].primary_key);
    EXPECT_TRUE(tapped.columns[1].primary_key);
    EXPECT_FALSE(tapped.columns[3].primary_key);
    EXPECT_EQ(tapped.columns[2].type, "MOOD");
    EXPECT_EQ(tapped.row_keys.front(), "k.1:1");
    EXPECT_EQ(tapped.rows[1][3], "line\n2");

    // A failure after rows went: the error, and the connection serves the next read.
    EXPECT_THROW(run(provider->execute_read_tapped(std::nullopt, "SELECT n, 1 / (n - 2000) FROM t ORDER BY n", {},
                                                   {}, std::make_shared<Tap>())),
                 AppError);
    auto copy = run(provider->execute_read("COPY (SELECT n FROM t) TO STDOUT", {}));
    EXPECT_TRUE(copy.rows.empty());
    EXPECT_EQ(run(provider->execute_read("SELECT count(*) FROM t", {})).rows.at(0).at(0), 3000);
    run(provider->disconnect());
  }
}

TEST_F(PgStream, BatchSizes) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(stream("SELECT g FROM generate_series(1, 1234) g", 1000), (V{25, 100, 1000, 109}));
  EXPECT_EQ(stream("SELECT g FROM generate_series(1, 120) g", 50), (V{25, 50, 45}));
  EXPECT_EQ(stream("SELECT g FROM generate_series(1, 150) g", 25), (V{25, 25, 25, 25, 25, 25, 0}));
  EXPECT_EQ(stream("SELECT g FROM generate_series(1, 3) g", 0), (V{1, 1, 1, 0}));
  EXPECT_EQ(stream("SELECT 1 WHERE false", 100), (V{0}));
}

TEST_F(PgStream, EachBatchIsItsOwnResult) {
  auto out = std::make_shared<Batches>();
  run(provider_->execute_read_streaming("SELECT g FROM generate_series(1, 130) g", {}, 100, collect(out),
                                        std::nullopt));
  EXPECT_EQ(out->first_value, 1);
  EXPECT_EQ(out->column_counts, (std::vector<std::size_t>{1, 1, 1}));
  // Row keys restart at 0 in every batch.
  EXPECT_EQ(out->first_keys, (std::vector<std::string>{"0", "0", "0"}));
  EXPECT_EQ(out->sizes, (std::vector<std::size_t>{25, 100, 5}));
}

TEST_F(PgStream, ConsumerFailureStopsTheStream) {
  auto out = std::make_shared<Batches>();
  auto e = error_of([&]() -> Task<void> {
    co_await provider_->execute_read_streaming("SELECT g FROM generate_series(1, 100000) g", {}, 1000,
                                               collect(out, 1), std::string("stream-q"));
  });
  EXPECT_EQ(e.code(), "QUERY_002");
  EXPECT_EQ(out->sizes, (std::vector<std::size_t>{25}));
  EXPECT_EQ(provider_->tracked_count(), 0u);
  // The pool is still usable.
  EXPECT_TRUE(run(provider_->ping()));
}

TEST_F(PgStream, StreamFailureIsReported) {
  auto out = std::make_shared<Batches>();
  auto e = error_of([&]() -> Task<void> {
    co_await provider_->execute_read_streaming("SELECT 1 / (g - 30) FROM generate_series(1, 100) g", {}, 10,
                                               collect(out), std::nullopt);
  });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "Query streaming failed: division by zero");
  EXPECT_EQ(out->sizes, (std::vector<std::size_t>{10, 10}));
}

// Runs a tracked statement in the background; its outcome lands in `outcome`.
struct Background {
  std::atomic<bool> done{false};
  std::optional<AppError> error;
  std::chrono::steady_clock::time_point ended;
};

// A statement text of this process's own, and a wait until the server runs it:
// a cancel sent before the backend has started the statement is dropped by
// the server, so the tests cancel what is really running, as a user does.
std::string own_sleep() { return "SELECT pg_sleep(30) AS sleep_" + std::to_string(::getpid()); }
bool server_runs(const std::string& statement) {
  return wait_for(
      [&] {
        return psql(server().database, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '" +
                                           statement + "'") == "1";
      },
      std::chrono::seconds(5));
}

TEST_F(PgStream, SleepCancelledByQueryId) {
  auto bg = std::make_shared<Background>();
  auto provider = provider_;
  asio::co_spawn(asio::make_strand(Runtime::global().executor()),
                 [provider, bg]() -> Task<void> {
                   try {
                     co_await provider->execute_read_tracked("q-sleep", own_sleep(), {});
                   } catch (const AppError& e) {
                     bg->error = e;
                   }
                   bg->ended = std::chrono::steady_clock::now();
                   bg->done = true;
                 },
                 asio::detached);
  ASSERT_TRUE(wait_for([&] { return provider_->tracked_count() == 1; }, std::chrono::seconds(5)));
  ASSERT_TRUE(server_runs(own_sleep()));
  // A ping is not held up by the running statement.
  EXPECT_TRUE(run(provider_->ping()));
  const auto cancelled_at = std::chrono::steady_clock::now();
  run(provider_->cancel_query("q-sleep"));
  ASSERT_TRUE(wait_for([&] { return bg->done.load(); }, std::chrono::seconds(5)));
  EXPECT_LT(bg->ended - cancelled_at, std::chrono::seconds(2));
  ASSERT_TRUE(bg->error);
  EXPECT_EQ(bg->error->code(), "QUERY_001");
  EXPECT_EQ(bg->error->message(), "Query execution failed: canceling statement due to user request");
  EXPECT_EQ(provider_->tracked_count(), 0u);
  // A second cancel of the same id, and a cancel of an unknown id, do nothing.
  run(provider_->cancel_query("q-sleep"));
  run(provider_->cancel_query("never-registered"));
}

TEST_F(PgStream, StreamedStatementCanBeCancelled) {
  auto bg = std::make_shared<Background>();
  auto provider = provider_;
  auto out = std::make_shared<Batches>();
  asio::co_spawn(asio::make_strand(Runtime::global().executor()),
                 [provider, bg, out]() -> Task<void> {
                   try {
                     co_await provider->execute_read_streaming(own_sleep(), {}, 100, collect(out),
                                                               std::string("q-stream"));
                   } catch (const AppError& e) {
                     bg->error = e;
                   }
                   bg->done = true;
                 },
                 asio::detached);
  ASSERT_TRUE(wait_for([&] { return provider_->tracked_count() == 1; }, std::chrono::seconds(5)));
  ASSERT_TRUE(server_runs(own_sleep()));
  run(provider_->cancel_query("q-stream"));
  ASSERT_TRUE(wait_for([&] { return bg->done.load(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(bg->error);
  EXPECT_EQ(bg->error->message(), "Query streaming failed: canceling statement due to user request");
}

TEST_F(PgStream, TrackedWriteAndListing) {
  auto w = run(provider_->execute_write_tracked("q-w", "SELECT 1", {}));
  EXPECT_EQ(w.rows_affected, 1u);
  auto tables = run(provider_->list_tables_tracked(std::nullopt, "q-list", false));
  EXPECT_EQ(provider_->tracked_count(), 0u);
  (void)tables;
  auto bad = error_of([&]() -> Task<void> { co_await provider_->execute_write_tracked("q-w", "SELEC 1", {}); });
  EXPECT_EQ(bad.code(), "QUERY_004");
  EXPECT_EQ(bad.message().rfind("Statement execution failed: syntax error", 0), 0u) << bad.message();
  // A failed write is named by what it is.
  auto insert = error_of([&]() -> Task<void> {
    co_await provider_->execute_write_tracked("q-w", "INSERT INTO no_such_table VALUES (1)", {});
  });
  EXPECT_EQ(insert.message().rfind("Insert execution failed: relation \"no_such_table\"", 0), 0u) << insert.message();
}

TEST_F(PgStream, CockroachRegistersNothing) {
  auto cockroach = connect(server().database, true);
  auto out = std::make_shared<Batches>();
  run(cockroach->execute_read_streaming("SELECT 1", {}, 10, collect(out), std::string("crdb")));
  auto r = run(cockroach->execute_read_tracked("crdb", "SELECT 2", {}));
  EXPECT_EQ(r.rows[0][0], 2);
  EXPECT_EQ(cockroach->tracked_count(), 0u);
  run(cockroach->cancel_query("crdb"));
  run(cockroach->disconnect());
}

TEST_F(PgStream, PagedRead) {
  auto r = run(provider_->execute_read_with_pagination("SELECT g FROM generate_series(1, 200) g ORDER BY g;", {}, 50,
                                                       100));
  ASSERT_EQ(r.rows.size(), 50u);
  EXPECT_EQ(r.rows.front()[0], 101);
  auto two = error_of([&]() -> Task<void> { co_await provider_->execute_read("SELECT 1; SELECT 2", {}); });
  EXPECT_EQ(two.code(), "QUERY_001");
}

}  // namespace
}  // namespace korvanest::testing::pg
