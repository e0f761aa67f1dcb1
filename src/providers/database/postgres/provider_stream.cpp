// Streaming in batches, tracked execution and cancellation by query id.
#include <libpq-fe.h>

#include <chrono>

#include "providers/database/postgres/param_binding.hpp"
#include "providers/database/driver/result_rows.hpp"
#include "sql/statement_helpers.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::postgres {

namespace {

// The first two batches are small so that the first rows arrive early.
std::size_t batch_limit(std::size_t batch_index, std::size_t rows_per_batch) {
  // A requested size of 0 counts as 1, so each row becomes a batch of its own. stream_values
  // reserves its buffer with the same floor.
  if (rows_per_batch == 0) return 1;
  // With rows_per_batch 1000 the limits run 25, 100, 1000, 1000 and so on; with 50 they run 25,
  // 50, 50, because the minimum keeps the early batches from exceeding the requested size.
  if (batch_index == 0) return std::min<std::size_t>(rows_per_batch, 25);
  if (batch_index == 1) return std::min<std::size_t>(rows_per_batch, 100);
  return rows_per_batch;
}

// The steady clock keeps the result from going negative when the system time is changed; fractions
// of a millisecond are cut off.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Task<ports::StreamSummary> PostgresProvider::execute_read_streaming(std::string sql, std::vector<DbValue> params,
                                                                    std::size_t rows_per_batch,
                                                                    ports::BatchConsumer consumer,
                                                                    std::optional<std::string> query_id) const {
  // Without a PagedQuery, a failure is told about the statement exactly as the caller gave it.
  co_return co_await stream_values(std::move(sql), std::move(params), rows_per_batch, std::move(consumer),
                                   std::move(query_id), nullptr);
}

// Takes one of two paths. In a transaction the read runs to its end on the transaction's
// connection and is handed over as one batch; otherwise rows are pulled one at a time from a
// leased connection and grouped by batch_limit. The consumer is awaited for each batch, so a slow
// consumer also slows the reading.
Task<ports::StreamSummary> PostgresProvider::stream_values(std::string sql, std::vector<DbValue> params,
                                                           std::size_t rows_per_batch, ports::BatchConsumer consumer,
                                                           std::optional<std::string> query_id,
                                                           const korvanest::sql::PagedQuery* paged) const {
  const auto start = std::chrono::steady_clock::now();
  {
    auto slot = transaction_;
    auto guard = co_await slot->acquire();
    const bool in_transaction = slot->conn != nullptr;
    // run_tracked_read acquires the same slot, so the guard must be given up before it is called.
    // The flag is therefore only a snapshot: run_tracked_read looks at the slot's connection again
    // under its own guard.
    guard.unlock();
    if (in_transaction) {
      // Inside a transaction the whole result is one batch; a tracked one
      // can be cancelled on the server.
      QueryResult result;
      if (query_id) result = co_await run_tracked_read(*query_id, std::move(sql), bind_plain(params), nullptr, paged);
      else result = co_await run_read(std::move(sql), bind_plain(params), Mapping::Lost, nullptr, paged);
      // The rows are counted before the result is moved to the consumer. The time is filled in
      // afterwards, so it includes the consumer's work.
      ports::StreamSummary summary{result.rows.size(), 1, std::nullopt};
      co_await consumer(std::move(result));
      summary.execution_time_ms = elapsed_ms(start);
      co_return summary;
    }
  }
  auto ctx = pool_or_not_connected();
  PooledConnection lease;
  std::optional<PgError> failure;
  try {
    lease = co_await ctx.pool->acquire();
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for streaming: ", *failure);

  // Declared after the lease, so it is destroyed first when an exception leaves this function:
  // finish() may mark the connection broken and needs it still held. On CockroachDB nothing is
  // registered here, so cancel_query finds no entry for this stream.
  std::optional<Registration> registration;
  if (query_id && !is_cockroach_) registration.emplace(tracked_, *query_id, *lease, true);
  PgParams bound = bind_plain(params);

  try {
    co_await lease->start_stream(sql, bound);
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", in_user_text(*failure, paged));

  ports::StreamSummary summary;
  std::optional<ResultShape> shape;
  // Only the space reserved up front is capped, not the batch itself: 0 reserves 1 row, 500
  // reserves 500, and 1000000 reserves 65536 while the batch may still grow to its full limit.
  const std::size_t room = std::min<std::size_t>(std::max<std::size_t>(rows_per_batch, 1), 65536);
  std::vector<domain::ResultRow> batch;
  batch.reserve(room);
  std::size_t index = 0;
  for (;;) {
    PgResultPtr row;
    try {
      row = co_await lease->next_row();
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", in_user_text(*failure, paged));
    // A null row marks the normal end of the result; failures have already been thrown above.
    if (!row) break;
    // The shape is built once, from the first row, and converts every later row too. A result
    // without rows never gets one.
    if (!shape) {
      // The look-ups cannot use the streaming connection, which is busy.
      co_await learn_catalog_via_pool(*ctx.pool, row.get(), *ctx.catalog);
      std::vector<Oid32> missing;
      // Read after the look-up, so that keys just learnt are included. When the pool had no free
      // connection nothing was learnt, and the shape is built from what the catalogue already
      // holds.
      auto keys = ctx.catalog->keys_for(result_table_oids(row.get()), missing);
      shape = describe_result(row.get(), ctx.catalog->types(), keys);
    }
    batch.emplace_back();
    convert_row(row.get(), 0, *shape, batch.back());
    // Tested after each added row, so a batch sent from here is never empty. With rows_per_batch
    // 1000, a result of 130 rows leaves as 25 and 100 from here and 5 after the loop, giving 130
    // rows in 3 batches.
    if (batch.size() >= batch_limit(index, rows_per_batch)) {
      summary.rows += batch.size();
      ++summary.batches;
      ++index;
      // The columns are copied because later batches need them again, while the rows are moved.
      // The vector is then assigned anew, since a moved-from vector has no promised content, and
      // its space is reserved again.
      auto result = driver::make_query_result(shape->columns, std::move(batch));
      batch = {};
      batch.reserve(room);
      // A consumer that throws ends the stream; the connection, still
      // busy, is then closed (and its statement cancelled) instead of reused.
      co_await consumer(std::move(result));
    }
  }
  // The remainder is sent even when it is empty, so the consumer is called at least once and can
  // tell the end. Exactly 25 rows with rows_per_batch 1000 give a batch of 25 and an empty one,
  // counted as 2 batches.
  summary.rows += batch.size();
  ++summary.batches;
  std::vector<domain::ResultColumn> columns;
  // A non-empty batch implies that a row was converted, so the shape exists here. An empty last
  // batch carries no columns.
  if (!batch.empty()) columns = shape->columns;
  auto last = driver::make_query_result(std::move(columns), std::move(batch));
  // The order matters: finish() may mark the connection broken, so it must run before the lease
  // gives the connection back. Both come before the last consumer call, so that a slow consumer
  // does not keep the connection. The registration's destructor later finds it done and leaves the
  // connection alone.
  if (registration) registration->finish();
  lease.release();
  co_await consumer(std::move(last));
  summary.execution_time_ms = elapsed_ms(start);
  co_return summary;
}

Task<QueryResult> PostgresProvider::run_tracked_read(std::string query_id, std::string sql, PgParams params,
                                                     std::shared_ptr<domain::RowTap> tap,
                                                     const korvanest::sql::PagedQuery* paged) const {
  auto slot = transaction_;
  // In a transaction the guard is held until the read has ended, so nothing else that acquires the
  // slot can use the connection meanwhile. Without one it is released before the pool is asked,
  // and tracked reads can run side by side.
  auto guard = co_await slot->acquire();
  std::optional<PgError> failure;
  if (slot->conn) {
    auto ctx = current_pool();
    std::optional<Registration> registration;
    // Registered as not pooled: a cancel must not mark the transaction's connection broken, since
    // the transaction goes on owning it.
    if (!is_cockroach_) registration.emplace(tracked_, query_id, *slot->conn, false);
    try {
      // Awaited inside the try block, so that a PgError from the read is caught here; returning
      // the task unawaited would let it pass by the handler.
      co_return co_await read_all(*slot->conn, sql, params,
                                  CatalogAccess{slot->catalog.get(), ctx ? ctx->pool.get() : nullptr, false},
                                  tap.get());
    } catch (const PgError& e) {
      failure = e;
    }
    throw driver_error(ErrorCode::QUERY_001, "Query execution failed: ", in_user_text(*failure, paged));
  }
  guard.unlock();
  auto ctx = pool_or_not_connected();
  PooledConnection lease;
  try {
    lease = co_await ctx.pool->acquire();
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked query: ", *failure);
  std::optional<Registration> registration;
  // The connection's cancel token and backend pid are needed for the entry, so this can only
  // follow a successful acquire.
  if (!is_cockroach_) registration.emplace(tracked_, query_id, *lease, true);
  try {
    co_return co_await read_all(*lease, sql, params, CatalogAccess{ctx.catalog.get(), ctx.pool.get(), true},
                                tap.get());
  } catch (const PgError& e) {
    failure = e;
  }
  throw driver_error(ErrorCode::QUERY_001, "Query execution failed: ", in_user_text(*failure, paged));
}

// Both paths record a statement's failure in the same variable and throw it at the end, after the
// cached keys have been dropped. Only a failed acquire throws earlier, when no statement has run.
Task<WriteResult> PostgresProvider::run_tracked_write(std::string query_id, std::string sql, PgParams params) const {
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  std::optional<PgError> failure;
  WriteResult result;
  if (slot->conn) {
    std::optional<Registration> registration;
    if (!is_cockroach_) registration.emplace(tracked_, query_id, *slot->conn, false);
    try {
      result.rows_affected = (co_await slot->conn->execute(sql, params)).affected;
    } catch (const PgError& e) {
      failure = e;
    }
    // The statement may have changed a table's primary key, so the cached keys are dropped whether
    // it succeeded or failed, and later reads look them up again. The other path does the same
    // with the pool's catalogue.
    if (slot->catalog) slot->catalog->forget_keys();
  } else {
    guard.unlock();
    auto ctx = pool_or_not_connected();
    PooledConnection lease;
    try {
      lease = co_await ctx.pool->acquire();
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked update: ", *failure);
    std::optional<Registration> registration;
    if (!is_cockroach_) registration.emplace(tracked_, query_id, *lease, true);
    try {
      result.rows_affected = (co_await lease->execute(sql, params)).affected;
    } catch (const PgError& e) {
      failure = e;
    }
    ctx.catalog->forget_keys();
  }
  // The prefix is derived from the statement's text, so the text must not be moved away before
  // this point.
  if (failure) throw driver_error(ErrorCode::QUERY_004, korvanest::sql::write_failure_prefix(sql, korvanest::sql::SqlDialect::Postgresql), *failure);
  co_return result;
}

// An empty optional means that no COPY was tried and the caller has to insert the rows another
// way; a result with 0 affected rows means that the COPY ran. Errors are thrown, never returned as
// an empty optional.
Task<std::optional<WriteResult>> PostgresProvider::copy_rows_in(std::string query_id, std::string statement,
                                                                std::string data) const {
  // CockroachDB's COPY differs in what it accepts; it keeps the INSERT path.
  if (is_cockroach_) co_return std::nullopt;
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  std::optional<PgError> failure;
  WriteResult result;
  if (slot->conn) {
    std::optional<Registration> registration;
    // No CockroachDB test is needed here, as that case has already returned.
    registration.emplace(tracked_, query_id, *slot->conn, false);
    try {
      // COPY adds rows but does not change a table's definition, so the cached keys stay, unlike
      // in run_tracked_write.
      result.rows_affected = (co_await slot->conn->copy_in(statement, data)).affected;
    } catch (const PgError& e) {
      failure = e;
    }
  } else {
    guard.unlock();
    auto ctx = pool_or_not_connected();
    PooledConnection lease;
    try {
      lease = co_await ctx.pool->acquire();
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked update: ", *failure);
    std::optional<Registration> registration;
    registration.emplace(tracked_, query_id, *lease, true);
    try {
      result.rows_affected = (co_await lease->copy_in(statement, data)).affected;
    } catch (const PgError& e) {
      failure = e;
    }
  }
  if (failure) throw driver_error(ErrorCode::QUERY_004, "Insert execution failed: ", *failure);
  co_return result;
}

Task<std::optional<WriteResult>> PostgresProvider::copy_rows_in_stream(std::string query_id, std::string statement,
                                                                       ports::CopySource source) const {
  if (is_cockroach_) co_return std::nullopt;
  // Only inside the caller's transaction: the rows are made as they are
  // sent, so they cannot be sent again on another connection.
  auto slot = transaction_;
  auto guard = co_await slot->acquire();
  // Returns before the source has been called once, so the caller still has all its rows for
  // another path.
  if (!slot->conn) co_return std::nullopt;
  // Holds the source by reference. That is sound because the source is a parameter kept in this
  // coroutine's frame, and the COPY is awaited to its end before the frame goes.
  const PgConnection::CopyPull pull = [&source](std::string& buffer) {
    switch (source(buffer)) {
      case ports::CopyStep::More: return PgConnection::CopyStep::More;
      case ports::CopyStep::End: return PgConnection::CopyStep::End;
      // Abort leaves the switch for the return below, which also turns a value outside the listed
      // steps into an abort instead of sending more data.
      case ports::CopyStep::Abort: break;
    }
    return PgConnection::CopyStep::Abort;
  };
  std::optional<PgError> failure;
  WriteResult result;
  {
    // The inner block ends the registration as soon as the COPY is over, while the guard still
    // holds the connection and before a failure is reported.
    Registration registration(tracked_, query_id, *slot->conn, false);
    try {
      result.rows_affected = (co_await slot->conn->copy_in_stream(statement, pull)).affected;
    } catch (const PgError& e) {
      failure = e;
    }
  }
  if (failure) throw driver_error(ErrorCode::QUERY_004, "Insert execution failed: ", *failure);
  co_return result;
}

Task<QueryResult> PostgresProvider::execute_read_tracked(std::string query_id, std::string sql,
                                                         std::vector<DbValue> params) const {
  PgParams bound = bind_plain(params);
  co_return co_await run_tracked_read(std::move(query_id), std::move(sql), std::move(bound));
}

Task<WriteResult> PostgresProvider::execute_write_tracked(std::string query_id, std::string sql,
                                                          std::vector<DbValue> params) const {
  PgParams bound = bind_plain(params);
  co_return co_await run_tracked_write(std::move(query_id), std::move(sql), std::move(bound));
}

Task<QueryResult> PostgresProvider::execute_read_tracked_with_params(std::string query_id, std::string sql,
                                                                     std::vector<DbValue> params,
                                                                     ports::ParamDescriptors descriptors) const {
  // Differs from execute_read_tracked only in the binding, where the descriptors take part; the
  // tracked run is the same.
  PgParams bound = bind_typed_params(params, descriptors_for(descriptors));
  co_return co_await run_tracked_read(std::move(query_id), std::move(sql), std::move(bound));
}

Task<WriteResult> PostgresProvider::execute_write_tracked_with_params(std::string query_id, std::string sql,
                                                                      std::vector<DbValue> params,
                                                                      ports::ParamDescriptors descriptors) const {
  PgParams bound = bind_typed_params(params, descriptors_for(descriptors));
  co_return co_await run_tracked_write(std::move(query_id), std::move(sql), std::move(bound));
}

Task<void> PostgresProvider::cancel_query(std::string query_id) const {
  auto entry = tracked_->get(query_id);
  // Removing a non-repeatable entry claims it: of two cancels for the same id, only the one that
  // gets the entry back goes on. A repeatable entry stays, so later cancels still find it.
  if (entry && !entry->repeatable) entry = tracked_->remove(query_id);
  // An unknown id is not an error; the statement may simply have finished before the cancel came.
  if (!entry) co_return;
  {
    // A statement that has ended is not cancelled: the request would reach
    // whatever its session runs next.
    std::lock_guard lock(entry->gate->mutex);
    if (entry->gate->finished) co_return;
    // Pairs with Registration::finish under the same mutex. Either finish() came first and no
    // request is sent, or it sees this flag and marks a pooled connection broken, so that a late
    // cancel cannot hit the next user's statement. The lock ends with this block, before anything
    // is awaited.
    entry->gate->cancel_started = true;
  }
  // Called only for its check; the pool it returns is not used, because the request goes out
  // through the token.
  pool_or_not_connected();
  // The server's cancel request goes out on its own connection (libpq's
  // PQcancel, which blocks), never behind the statement it stops.
  // A named callable: GCC 12 destroys a temporary lambda argument of a
  // coroutine twice.
  auto send = [token = entry->cancel] {
    std::string error;
    bool sent = token->send(error);
    return std::make_pair(sent, error);
  };
  // The blocking call goes through run_blocking instead of being made directly in this coroutine.
  // The callable owns its copy of the token, so the entry may disappear from the map meanwhile.
  auto outcome = co_await run_blocking(std::move(send));
  // Success means only that the request was sent. Whether the statement really stops shows in its
  // own result, as the server may finish it first.
  if (!outcome.first) throw AppError(ErrorCode::QUERY_003, "Failed to cancel query: " + redact_secrets(outcome.second));
}

}  // namespace korvanest::providers::database::postgres
