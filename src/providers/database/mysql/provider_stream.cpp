// Streaming in batches, tracked statements and their cancellation by query
// id (KILL QUERY from another pooled connection).
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

#include "providers/database/driver/result_rows.hpp"
#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/mysql/query_internal.hpp"
#include "sql/auto_limit_wrap.hpp"
#include "sql/statement_helpers.hpp"

namespace korvanest::providers::database::mysql {

using namespace query_detail;

// ------------------------------------------------------------- streaming

Task<ports::StreamSummary> MysqlProvider::execute_read_streaming(std::string text, std::vector<DbValue> params,
                                                                 std::size_t rows_per_batch,
                                                                 ports::BatchConsumer consumer,
                                                                 std::optional<std::string> query_id) const {
  // The null last argument makes text itself the statement; with a page, the statement comes from
  // the page instead.
  co_return co_await stream_values(std::move(text), std::move(params), rows_per_batch, std::move(consumer),
                                   std::move(query_id), nullptr);
}

// The statement travels inside a Page and stream_values gets an empty text. The final SQL is built
// later by page_on, on the very connection that runs it.
Task<std::optional<ports::StreamSummary>> MysqlProvider::execute_read_page_streaming(
    std::string text, std::vector<DbValue> params, std::uint64_t limit, std::uint64_t offset,
    std::size_t rows_per_batch, ports::BatchConsumer consumer, std::optional<std::string> query_id) const {
  // A pointer to this local is passed down, so it has to live until the co_await below is over;
  // the coroutine frame keeps it that long.
  const Page page{text, limit, offset};
  auto summary =
      co_await stream_values({}, std::move(params), rows_per_batch, std::move(consumer), std::move(query_id), &page);
  co_return summary;
}

// Streams typed values. Inside a transaction the result is read whole and handed over once;
// otherwise stream_pages drives a pooled connection and ValuePages turns its rows into batches.
// The time in the summary counts from the first line, so it includes waiting for the lock, for a
// connection and for the consumer.
Task<ports::StreamSummary> MysqlProvider::stream_values(std::string text, std::vector<DbValue> params,
                                                        std::size_t rows_per_batch, ports::BatchConsumer consumer,
                                                        std::optional<std::string> query_id, const Page* page) const {
  const auto start = std::chrono::steady_clock::now();
  {
    // The local copy of the slot keeps the mutex alive while this coroutine waits for it.
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    const bool in_transaction = slot->conn != nullptr;
    // Released before the read and before the consumer runs, so that neither of them happens under
    // this guard.
    guard.unlock();
    if (in_transaction) {
      // Inside a transaction the whole result is one batch.
      QueryResult result;
      if (page) {
        const bool bound = !params.empty();
        auto rows = co_await run_rows({}, bind_db_values(params), bound, Mapping::Lost, false, page);
        result = result_of(rows);
      } else {
        result = co_await execute_read(std::move(text), std::move(params));
      }
      // The row count must be read before result is moved into the consumer. The batch count is 1
      // even when there are no rows.
      ports::StreamSummary summary{result.rows.size(), 1, std::nullopt};
      co_await consumer(std::move(result));
      summary.execution_time_ms = elapsed_ms(start);
      co_return summary;
    }
  }
  // Collects converted rows until stream_pages asks for a handover. It keeps its own copy of the
  // column descriptions because the last handover comes after the lease is released, while fields
  // points at the connection's stream metadata and is read only by take().
  struct ValuePages final : RowPages {
    ports::BatchConsumer& consumer;
    std::size_t rows_per_batch;
    std::optional<std::vector<domain::ResultColumn>> columns;
    const std::vector<MyField>* fields = nullptr;
    std::vector<domain::ResultRow> batch;
    std::size_t index = 0;
    ValuePages(ports::BatchConsumer& c, std::size_t per_batch) : consumer(c), rows_per_batch(per_batch) {}
    void begin(const std::vector<MyField>& f) override {
      fields = &f;
      columns = describe_columns(f);
      batch.reserve(batch_limit(0, rows_per_batch));
    }
    void take(const MyRow& row) override {
      // The row is built in place at the end of the batch, with one cell for each field in field
      // order.
      auto& cells = batch.emplace_back();
      cells.reserve(fields->size());
      for (std::size_t i = 0; i < fields->size(); ++i) cells.push_back(convert_cell((*fields)[i], row[i]));
    }
    std::size_t rows() const override { return batch.size(); }
    Task<void> hand_over(bool last) override {
      // The last batch describes its columns too, also when it is empty.
      auto result = driver::make_query_result(columns.value_or(std::vector<domain::ResultColumn>{}), std::move(batch));
      // A moved-from vector has no guaranteed content, and rows() must answer 0 for the next
      // batch, so it is replaced by an empty one.
      batch = {};
      // index advances in step with the index in stream_pages, so the space reserved matches the
      // limit that the coming batch is filled to. After the last batch nothing more is reserved.
      if (!last) batch.reserve(batch_limit(++index, rows_per_batch));
      co_await consumer(std::move(result));
    }
  } pages(consumer, rows_per_batch);
  // pages holds a reference to the consumer parameter, and both live in this frame until the
  // stream is over. With a page, text is still empty here and stream_pages fills it in.
  auto summary =
      co_await stream_pages(std::move(text), bind_db_values(params), rows_per_batch, std::move(query_id), pages, page);
  summary.execution_time_ms = elapsed_ms(start);
  co_return summary;
}

Task<std::optional<ports::StreamSummary>> MysqlProvider::execute_read_streaming_text(
    std::string text, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  co_return co_await stream_texts(std::move(text), false, rows_per_batch, std::move(consumer), std::move(query_id));
}

Task<std::optional<ports::StreamSummary>> MysqlProvider::execute_read_streaming_grid_text(
    std::string text, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  co_return co_await stream_texts(std::move(text), true, rows_per_batch, std::move(consumer), std::move(query_id));
}

// Shared by the plain and the grid text form, which differ only in how a cell is appended. Inside
// a transaction it answers none before a statement is sent or the consumer is called, so a caller
// has to be ready for a missing summary.
Task<std::optional<ports::StreamSummary>> MysqlProvider::stream_texts(std::string text, bool grid,
                                                                      std::size_t rows_per_batch,
                                                                      ports::TextPageConsumer consumer,
                                                                      std::optional<std::string> query_id) const {
  const auto start = std::chrono::steady_clock::now();
  {
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    if (slot->conn != nullptr) co_return std::nullopt;
  }
  // Fills a single TextPage that is reused for the whole stream. The columns are set once in
  // begin() and stay on the page, while data, cells and the row count start afresh after each
  // handover.
  struct TextPages final : RowPages {
    ports::TextPageConsumer& consumer;
    const bool grid;
    const std::vector<MyField>* fields = nullptr;
    ports::TextPage page;
    TextPages(ports::TextPageConsumer& c, bool for_grid) : consumer(c), grid(for_grid) {}
    void begin(const std::vector<MyField>& f) override {
      fields = &f;
      page.columns = describe_columns(f);
    }
    void take(const MyRow& row) override {
      const std::size_t width = fields->size();
      // The form is chosen once per row rather than once per cell, as it cannot change during a
      // stream.
      if (grid) {
        for (std::size_t i = 0; i < width; ++i) append_grid_cell((*fields)[i], row[i], page);
      } else {
        for (std::size_t i = 0; i < width; ++i) append_text_cell((*fields)[i], row[i], page);
      }
      // Cells are appended one after another without a row mark, so the page has to count its rows
      // itself.
      ++page.rows;
    }
    std::size_t rows() const override { return page.rows; }
    Task<void> hand_over(bool) override {
      // The page is emptied only after the consumer's task has finished, as it is the same object
      // that the consumer was given. If the consumer throws, the clearing is skipped and the
      // stream ends.
      co_await consumer(page);
      page.data.clear();
      page.cells.clear();
      page.rows = 0;
    }
  } pages(consumer, grid);
  // This form takes no parameters, so the empty list makes stream_pages start the statement as one
  // without bound values.
  auto summary = co_await stream_pages(std::move(text), {}, rows_per_batch, std::move(query_id), pages);
  summary.execution_time_ms = elapsed_ms(start);
  co_return summary;
}

// Runs one statement on a pooled connection and passes its rows to pages in batches. Full batches
// go out inside the loop and the rest goes out at the end, even if it is empty. Were batch_limit
// 100 each time, 250 rows would give batches of 100, 100 and 50, and 200 rows would give 100, 100
// and an empty last one, which makes three in both cases.
Task<ports::StreamSummary> MysqlProvider::stream_pages(std::string text, MyParams bound, std::size_t rows_per_batch,
                                                       std::optional<std::string> query_id, RowPages& pages,
                                                       const Page* page) const {
  std::optional<sql::PagedQuery> paged;
  // Asked for before the id is registered, so that a throw here leaves no entry behind.
  auto pool = pool_or_not_connected();
  std::shared_ptr<RunningQuery> entry;
  if (query_id) entry = running_->enter(*query_id);
  // Leaves the registry on every path; the connection is given back only
  // once a kill loop aimed at it has stopped.
  struct Leave {
    // Without a query id the entry is null, and each use of id is guarded by that test. done keeps
    // the destructor from leaving a second time after kill_pending().
    const MysqlProvider* self;
    const std::optional<std::string>& id;
    std::shared_ptr<RunningQuery> entry;
    bool done = false;
    bool kill_pending() {
      done = true;
      return entry && self->running_->leave(*id, entry);
    }
    // A destructor cannot co_await, so this path only leaves the registry. Where the connection is
    // to be reused, kill_pending() is called first and its answer is waited on.
    ~Leave() {
      if (!done && entry) self->running_->leave(*id, entry);
    }
  } leave{this, query_id, entry};

  MyLease lease;
  std::optional<MyError> failure;
  try {
    lease = co_await pool->acquire();
  } catch (const MyError& e) {
    failure = e;
  }
  if (failure) {
    // The answer is not needed: without a recorded connection id, cancel() only sets its mark and
    // no kill loop can be running.
    leave.kill_pending();
    throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for streaming: ", *failure);
  }
  // A cancel that came while the connection was being acquired is found here, before anything has
  // been sent.
  if (entry && running_->start(*query_id, entry, lease->thread_id())) {
    throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
  }

  ports::StreamSummary summary;
  std::size_t index = 0;
  std::optional<AppError> stream_failure;
  try {
    if (page) {
      // paged is kept beyond this block because the error handler passes it to in_user_text
      // together with the server's error.
      paged = co_await page_on(*lease, *page);
      text = paged->text;
    }
    co_await lease->start_stream(text, bound, !bound.empty());
    pages.begin(lease->stream_fields());
    const std::function<void(const MyRow&)> take = [&pages](const MyRow& row) { pages.take(row); };
    // At the top of each round the batch is below its limit, since a full one has been handed over
    // and emptied. The subtraction therefore asks just for the rows still missing.
    for (bool more = true; more;) {
      // A batch's rows are read in one go, waiting only when the client
      // needs the network.
      more = co_await lease->read_rows(batch_limit(index, rows_per_batch) - pages.rows(), take);
      if (pages.rows() >= batch_limit(index, rows_per_batch)) {
        // The rows are counted before hand_over, which resets pages.rows() to 0. index moves on
        // first too, so the next round uses the next batch's limit.
        summary.rows += pages.rows();
        ++summary.batches;
        ++index;
        // A consumer that throws ends the stream; the connection, still
        // mid-result, is then closed instead of reused.
        co_await pages.hand_over(false);
      }
    }
  } catch (const MyError& e) {
    // Stored rather than thrown, because the kill loop has to be waited for first and co_await is
    // not allowed inside a handler. Only driver errors are caught; what a consumer throws passes
    // through unchanged, unless it is a MyError.
    stream_failure =
        map_driver_error(driver_error(ErrorCode::QUERY_001, "Query streaming failed: ", in_user_text(e, paged)), e);
  }
  // Once the entry has left the registry no new cancel can find it, so at most the one kill loop
  // already running is waited for. This comes before both the throw and the release, as either may
  // give the connection up.
  if (leave.kill_pending()) co_await entry->kill_stopped.wait();
  if (stream_failure) throw *stream_failure;
  // Given back before the last handover, so a slow consumer does not hold a pooled connection
  // while it works on the final batch.
  lease.release();
  summary.rows += pages.rows();
  // The last batch counts even without rows: an empty result ends with 0 rows and 1 batch.
  ++summary.batches;
  co_await pages.hand_over(true);
  co_return summary;
}

// ----------------------------------------------------------- tracked, cancel

Task<MyRows> MysqlProvider::run_tracked(std::string query_id, std::string text, MyParams bound, bool has_params,
                                        bool write, const Page* page) const {
  // Empty until page_on has built the paged statement. The lambda below captures it and text by
  // reference, so an error is worded with their values at the time of the failure.
  std::optional<sql::PagedQuery> paged;
  auto fail = [&](const MyError& e) {
    return write ? driver_error(ErrorCode::QUERY_004, sql::write_failure_prefix(text, kDialect), e)
                 : driver_error(ErrorCode::QUERY_001, "Query execution failed: ", in_user_text(e, paged));
  };
  // Registered before the waits for the transaction lock and for a connection, so that a cancel
  // arriving during either finds the entry and marks it.
  auto entry = running_->enter(query_id);
  // The scope keeps a reference to query_id, which as a parameter outlives it in the coroutine
  // frame.
  RunningQueryScope leave{*running_, query_id, entry};

  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  std::optional<MyError> failure;
  // On a transaction's connection the guard is held until the statement is over, so statements of
  // the same transaction take turns.
  if (slot->conn) {
    MyConnection& conn = *slot->conn;
    if (running_->start(query_id, entry, conn.thread_id())) {
      leave.now();
      throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
    }
    MyRows rows;
    try {
      if (page) {
        paged = co_await page_on(conn, *page);
        text = paged->text;
      }
      if (!has_params) require_single_statement(text);
      rows = co_await run_in_transaction(conn, text, bound, has_params);
    } catch (const MyError& e) {
      failure = e;
    }
    // The kill loop must have stopped before the guard goes, or its KILL QUERY could hit the
    // transaction's next statement on this same connection.
    if (leave.now()) co_await entry->kill_stopped.wait();
    if (failure) throw fail(*failure);
    co_return rows;
  }
  // The pooled path does not touch the transaction, so others need not wait for the lock while a
  // connection is acquired and the statement runs.
  guard.unlock();
  auto pool = current_pool();
  if (!pool) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  MyLease lease;
  try {
    lease = co_await pool->acquire();
  } catch (const MyError& e) {
    failure = e;
  }
  // The scope's destructor removes the entry. No connection id was recorded, so there is no kill
  // loop to wait for.
  if (failure) {
    throw driver_error(ErrorCode::CONN_001, write ? "Failed to acquire connection for tracked update: "
                                                  : "Failed to acquire connection for tracked query: ",
                       *failure);
  }
  if (running_->start(query_id, entry, lease->thread_id())) {
    leave.now();
    throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
  }
  MyRows rows;
  try {
    if (page) {
      paged = co_await page_on(*lease, *page);
      text = paged->text;
    }
    if (has_params) rows = co_await lease->execute(text, bound);
    else rows = co_await run_text(*lease, text);
  } catch (const MyError& e) {
    failure = e;
  }
  // The lease is still held here. It ends only when the function returns or throws, after a kill
  // aimed at this connection has stopped.
  if (leave.now()) co_await entry->kill_stopped.wait();
  if (failure) throw fail(*failure);
  co_return rows;
}

Task<std::optional<QueryResult>> MysqlProvider::execute_read_page(std::optional<std::string> query_id,
                                                                 std::string text, std::vector<DbValue> params,
                                                                 ports::ParamDescriptors descriptors,
                                                                 std::uint64_t limit, std::uint64_t offset) const {
  // Descriptors alone are enough to count as having parameters, so the choice does not rest on the
  // list of values only.
  const bool has_params = !params.empty() || !descriptors.empty();
  const Page page{text, limit, offset};
  MyRows rows;
  if (query_id) {
    rows = co_await run_tracked(std::move(*query_id), {}, bind_all(params, descriptors), has_params, false, &page);
  } else {
    rows = co_await run_rows({}, bind_all(params, descriptors), has_params, Mapping::Lost, false, &page);
  }
  co_return result_of(rows);
}

Task<QueryResult> MysqlProvider::execute_read_tracked(std::string query_id, std::string text,
                                                      std::vector<DbValue> params) const {
  const bool has_params = !params.empty();
  auto rows = co_await run_tracked(std::move(query_id), std::move(text), bind_db_values(params), has_params, false);
  co_return result_of(rows);
}

Task<WriteResult> MysqlProvider::execute_write_tracked(std::string query_id, std::string text,
                                                       std::vector<DbValue> params) const {
  const bool has_params = !params.empty();
  auto rows = co_await run_tracked(std::move(query_id), std::move(text), bind_db_values(params), has_params, true);
  co_return WriteResult{rows.affected, rows.info};
}

Task<QueryResult> MysqlProvider::execute_read_tracked_with_params(std::string query_id, std::string text,
                                                                  std::vector<DbValue> params,
                                                                  ports::ParamDescriptors descriptors) const {
  const bool has_params = !params.empty() || !descriptors.empty();
  auto rows =
      co_await run_tracked(std::move(query_id), std::move(text), bind_all(params, descriptors), has_params, false);
  co_return result_of(rows);
}

Task<WriteResult> MysqlProvider::execute_write_tracked_with_params(std::string query_id, std::string text,
                                                                   std::vector<DbValue> params,
                                                                   ports::ParamDescriptors descriptors) const {
  const bool has_params = !params.empty() || !descriptors.empty();
  auto rows =
      co_await run_tracked(std::move(query_id), std::move(text), bind_all(params, descriptors), has_params, true);
  co_return WriteResult{rows.affected, rows.info};
}

// Returns quietly when the id is unknown, has ended or was already cancelled, and when its
// connection is not known yet; in that last case the statement's own start() sees the mark.
// Otherwise it returns after the kill loop has stopped.
Task<void> MysqlProvider::cancel_query(std::string query_id) const {
  auto entry = running_->cancel(query_id);
  if (!entry) co_return;
  co_await kill_backend_query(std::move(entry));
}

// KILL QUERY from another pooled connection, then a look at the process
// list, every 150 ms for at most 5 s, and only while the statement has not
// ended (after that the connection id may run the next statement).
Task<void> MysqlProvider::kill_backend_query(std::shared_ptr<RunningQuery> entry) const {
  // Signals on each way out, including a missing pool or an exception. Without it a runner waiting
  // on kill_stopped would never go on.
  struct Done {
    RunningQueries& registry;
    RunningQuery& entry;
    ~Done() { registry.kill_done(entry); }
  } done{*running_, *entry};
  auto pool = current_pool();
  if (!pool) co_return;
  // Readable without the lock: start() stored the id under the mutex before cancel() could return
  // this entry, and it is not written again.
  const std::string kill = "KILL QUERY " + std::to_string(entry->connection_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto executor = co_await asio::this_coro::executor;
  MyParams id{bind_db_value(DbValue(entry->connection_id))};
  while (!running_->ended(*entry)) {
    bool running = false;
    try {
      auto lease = co_await pool->acquire();
      // Waiting for a connection can take long enough for the statement to end, so this is tested
      // again right before the KILL. If it ends after this test, a runner that finds the kill
      // pending keeps its connection until the loop has stopped.
      if (running_->ended(*entry)) break;
      co_await lease->query(kill);
      auto rows = co_await lease->read_catalogue(
          "SELECT 1 FROM information_schema.processlist WHERE id = ? AND command <> 'Sleep' AND info IS NOT NULL "
          "LIMIT 1",
          id);
      // No row means that the connection is idle or gone, so the KILL has done its work.
      running = !rows.rows.empty();
    } catch (const MyError&) {
      // A driver error ends the attempts without being reported to whoever asked for the cancel.
      break;
    }
    // The deadline is tested after a round, so the first KILL does not depend on it. If rounds
    // took no time, the test at 4950 ms would still pass and the round at 5100 ms would be the
    // last.
    if (!running || std::chrono::steady_clock::now() >= deadline) break;
    // The lease ended with the try block, so no pooled connection is held during the pause.
    asio::steady_timer timer(executor, std::chrono::milliseconds(150));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace korvanest::providers::database::mysql
