/*
 * Streams a query's rows in batches from the connection's worker thread to an awaiting consumer.
 * One worker job opens the cursor; then a detached producer coroutine runs a fetch job per batch
 * and sends each result through a small channel, while the calling coroutine receives it and
 * awaits the sink. The next batch can thus be read while the last is being consumed. Errors travel
 * through the channel too, and are rethrown to the caller once the statement is closed.
 */
#include "providers/database/sqlite/sqlite_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

#include "providers/database/sqlite/sqlite_statements.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

// Small first batches let the first rows arrive without waiting for a full one. A request for 500
// gives 25, 100, 500, 500; a request for 50 gives 25, 50, 50.
std::size_t batch_limit(std::uint64_t index, std::size_t requested) {
  if (index == 0) return std::min<std::size_t>(requested, 25);
  if (index == 1) return std::min<std::size_t>(requested, 100);
  return requested;
}

struct Message {
  std::exception_ptr error;
  RawBatch batch;
};
using BatchChannel = asio::experimental::concurrent_channel<void(asio::error_code, Message)>;

// Emptied batches go back to the producer, so their buffers are reused.
class SpareBuffers {
 public:
  // The batch still holds its old content; fetch clears it and keeps the capacity. The lock is
  // needed because producer and reader may run on different threads.
  RawBatch take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return RawBatch();
    RawBatch b = std::move(spares_.back());
    spares_.pop_back();
    return b;
  }
  void give(RawBatch b) {
    std::lock_guard lock(mutex_);
    // At most two are kept; a further one is freed here.
    if (spares_.size() < 2) spares_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<RawBatch> spares_;
};

// Owns the cursor from the first batch on. Whenever it ends, the cursor goes
// back to the connection's thread, where its statement is finalized.
struct CursorOwner {
  std::shared_ptr<ConnectionWorker> worker;
  std::shared_ptr<StreamCursor> cursor;
  CursorOwner(std::shared_ptr<ConnectionWorker> w, std::shared_ptr<StreamCursor> c)
      : worker(std::move(w)), cursor(std::move(c)) {}
  // Moving empties both pointers, so the destructor of a moved-from owner posts nothing.
  CursorOwner(CursorOwner&&) = default;
  CursorOwner(const CursorOwner&) = delete;
  ~CursorOwner() {
    if (worker && cursor) worker->post([c = std::move(cursor)](SqliteDatabase&) mutable { c.reset(); });
  }
};

Task<void> produce(CursorOwner owner, std::shared_ptr<CancelToken> token, std::size_t rows_per_batch,
                   std::shared_ptr<BatchChannel> channel, std::shared_ptr<SpareBuffers> spares) {
  // The token stays in this coroutine's frame, so the plain pointer holds while a job is awaited.
  const CancelToken* raw = token.get();
  for (std::uint64_t index = 0;; ++index) {
    Message message;
    auto job = [cursor = owner.cursor, limit = batch_limit(index, rows_per_batch), raw,
                buffer = spares->take()](SqliteDatabase&) mutable { return cursor->fetch(limit, raw, std::move(buffer)); };
    try {
      message.batch = co_await owner.worker->run(std::move(job), token);
    } catch (...) {
      // A handler cannot co_await, so the error is stored and sent after the try.
      message.error = std::current_exception();
    }
    // Read before the message is moved into the send below.
    const bool last = message.error || message.batch.done;
    try {
      auto sending = channel->async_send(asio::error_code(), std::move(message), asio::use_awaitable);
      co_await std::move(sending);
    } catch (const std::exception&) {
      co_return;  // the reader has gone
    }
    if (last) co_return;
  }
}

// Closes the channel when the stream ends in any way, so a producer that is
// still sending stops.
struct CloseOnExit {
  std::shared_ptr<BatchChannel> channel;
  ~CloseOnExit() { channel->close(); }
};

}  // namespace

Task<domain::ports::StreamSummary> stream_batches(std::shared_ptr<ConnectionWorker> worker, std::string sql,
                                                  std::vector<BindValue> params, std::size_t rows_per_batch,
                                                  domain::ports::BatchConsumer consumer,
                                                  std::shared_ptr<CancelToken> token, bool exact) {
  RawBatchSink sink = [&consumer, exact](const RawBatch& batch, const std::vector<domain::ColumnInfo>& columns,
                                         std::uint64_t first_row) -> Task<void> {
    // This lambda is a coroutine that reaches its captures through the lambda object. The inner
    // stream holds that object as its sink, and this frame, which owns consumer, waits until that
    // stream ends.
    co_await consumer(batch.to_result(columns, first_row, exact));
  };
  co_return co_await stream_raw_batches(std::move(worker), std::move(sql), std::move(params), rows_per_batch,
                                        std::move(sink), std::move(token));
}

Task<domain::ports::StreamSummary> stream_raw_batches(std::shared_ptr<ConnectionWorker> worker, std::string sql,
                                                      std::vector<BindValue> params, std::size_t rows_per_batch,
                                                      RawBatchSink sink, std::shared_ptr<CancelToken> token) {
  std::vector<domain::ColumnInfo> columns;
  auto cursor = std::make_shared<StreamCursor>();
  // Both owners hand their reference back to the connection's thread, so the
  // cursor is always destroyed there.
  CursorOwner mine(worker, cursor);
  CursorOwner producers(worker, std::move(cursor));
  auto open = [cursor = mine.cursor, sql = std::move(sql), params = std::move(params)](SqliteDatabase& db) {
    cursor->open(db, sql, params);
    // Returned as a copy, so the reader need not touch the cursor while the worker uses it.
    return cursor->columns();
  };
  // A failed open throws here, before a channel or producer exists; the two owners then hand the
  // cursor back.
  columns = co_await worker->run(std::move(open), token);

  const auto executor = co_await asio::this_coro::executor;
  // Room for one waiting batch: a slow sink makes the producer wait in its send instead of piling
  // up rows.
  auto channel = std::make_shared<BatchChannel>(executor, 1);
  // Also covers this coroutine being destroyed while it waits, which the catch below does not see.
  CloseOnExit closer{channel};
  auto spares = std::make_shared<SpareBuffers>();
  asio::co_spawn(executor, produce(std::move(producers), token, rows_per_batch, channel, spares), asio::detached);

  domain::ports::StreamSummary summary;
  std::exception_ptr failure;
  try {
    for (bool done = false; !done;) {
      auto receiving = channel->async_receive(asio::use_awaitable);
      Message message = co_await std::move(receiving);
      if (message.error) std::rethrow_exception(message.error);
      // Taken before the count grows: batches of 25, 100 and 40 rows start at 0, 25 and 125.
      const std::uint64_t first_row = summary.rows;
      summary.rows += message.batch.rows;
      // The finished batch is counted and delivered even with no rows, so an empty result still
      // reaches the sink once, with its columns.
      ++summary.batches;
      done = message.batch.done;
      auto delivering = sink(message.batch, columns, first_row);
      co_await std::move(delivering);
      // Only after the sink has ended, since it reads the batch by reference and the producer may
      // refill these buffers at once.
      spares->give(std::move(message.batch));
    }
  } catch (...) {
    // Stored because the closing below has to co_await, which a handler does not allow.
    failure = std::current_exception();
  }
  if (failure) {
    // Stop the producer and close the statement before answering, so the
    // caller's next statement does not meet a table the stream still reads.
    channel->close();
    auto close = [cursor = mine.cursor](SqliteDatabase&) { cursor->close(); };
    // Run without the token, so a cancelled stream still closes its statement. A fetch that comes
    // later finds the cursor closed and returns an empty finished batch.
    co_await worker->run(std::move(close));
    std::rethrow_exception(failure);
  }
  co_return summary;
}

}  // namespace korvanest::providers::database::sqlite
