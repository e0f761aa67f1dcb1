// Rows of a query as texts for the CSV export and for a kept answer's file:
// the statement runs inside COPY (...) TO STDOUT, which hands over every row
// as the server's text in one message without a result object per row, and
// the cells go to the page as the value road would write them (see
// append_export_cell and append_grid_cell).
//
// Only a statement that begins like a query (SELECT, WITH, VALUES, TABLE or
// a parenthesis) and describes as returning columns takes this road; it is
// described first, which runs nothing. A COPY the server refuses before any
// row for a reason of syntax or feature (SQLSTATE classes 42 and 0A) also
// hands the statement back to the value road, since nothing has run then.
//
// A statement with bound values (a table export's filters) cannot stand in
// a COPY: it is read through a cursor instead (DECLARE ... NO SCROLL CURSOR,
// then FETCH FORWARD a page at a time, the next page asked for before the
// one at hand is written), inside a transaction of its own, which commits
// as the statement alone would have; the cells are the same server texts.
//
// Inside the connection's transaction the COPY or the cursor runs on the
// transaction's connection, so the file holds the transaction's own
// uncommitted rows, behind a savepoint: a refused statement, a failure half
// way or a cancel is rolled back to it, and the transaction stays open and
// usable as it was.
#include <libpq-fe.h>

#include <cctype>
#include <chrono>

#include "providers/database/postgres/param_binding.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_steps.hpp"
#include "providers/database/postgres/value_conversion.hpp"
#include "sql/sql_classifier.hpp"

namespace korvanest::providers::database::postgres {

namespace {

// The first two pages are small so that the first rows arrive early.
std::size_t page_limit(std::size_t index, std::size_t rows_per_batch) {
  if (index == 0) return std::min<std::size_t>(rows_per_batch, 25);
  if (index == 1) return std::min<std::size_t>(rows_per_batch, 100);
  return rows_per_batch;
}

// Writes the cells of one result's columns, for the export or for the grid.
struct CellWriter {
  const ResultShape& shape;
  bool grid = false;
  std::vector<bool> jsonb;
  CellWriter(const ResultShape& s, bool for_grid) : shape(s), grid(for_grid) {
    for (const auto& column : s.columns) jsonb.push_back(column.type == "JSONB");
  }
  // `lasting`: the text stays where it is until the page is handed over.
  void operator()(std::string_view text, std::size_t column, ports::TextPage& page, bool lasting = false) const {
    if (grid) append_grid_cell(text, shape.plans[column], jsonb[column], page, lasting);
    else append_export_cell(text, shape.plans[column], page, lasting);
  }
};

// One query (SELECT, VALUES, TABLE, a set operation, WITH … of one of them),
// as the shared SQL parser reads it: only such a statement can stand inside
// COPY (…) or a cursor. The server's own description still decides the rest.
bool reads_like_query(std::string_view sql) {
  auto statement = korvanest::sql::parse_single_statement(sql, korvanest::sql::ParserDialect::Postgresql);
  return statement && statement->type == korvanest::sql::StatementType::Query;
}

// The statement without the semicolons and blanks after it, so that it can
// stand inside COPY (...).
std::string_view without_terminator(std::string_view sql) {
  while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) {
    sql.remove_suffix(1);
  }
  return sql;
}

bool refused_before_running(const PgError& e) {
  const auto& state = e.sqlstate();
  return e.is_server() && (state.rfind("42", 0) == 0 || state.rfind("0A", 0) == 0);
}

std::int64_t stream_elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Gives a full page to the consumer, counted, and empties it for the next.
Task<void> hand_over(ports::TextPage& page, const ports::TextPageConsumer& consumer, ports::StreamSummary& summary) {
  summary.rows += page.rows;
  ++summary.batches;
  co_await consumer(page);
  page.data.clear();
  page.cells.clear();
  page.outside.clear();
  page.rows = 0;
}

constexpr const char* kSavepoint = "korvanest_export";
constexpr const char* kCursor = "korvanest_export";

// Runs the COPY of `sql` on `conn` and hands its rows to the consumer page
// by page (the first pages small). PgError is thrown as the server or the
// connection answered; what the consumer throws is thrown on, and then
// `running` stays true: the COPY has not ended on the connection. Answers
// false when the server refused the COPY before any row for a reason of
// syntax or feature.
Task<bool> copy_pages(PgConnection& conn, std::string_view sql, const ResultShape& shape, const CellWriter& write,
                      std::size_t rows_per_batch,
                      const ports::TextPageConsumer& consumer, ports::StreamSummary& summary, bool& running) {
  const std::size_t width = shape.columns.size();
  const std::string copy = "COPY (\n" + std::string(without_terminator(sql)) + "\n) TO STDOUT";
  std::optional<PgError> refused;
  try {
    co_await conn.start_copy_out(copy);
  } catch (const PgError& e) {
    if (!refused_before_running(e)) throw;
    refused = e;
  }
  if (refused) co_return false;
  running = true;
  const std::size_t per_page = std::clamp<std::size_t>(rows_per_batch, 1, 65536);
  std::string raw;
  std::string scratch;
  PgConnection::CopyRow large;
  bool more = true;
  std::size_t index = 0;
  ports::TextPage page;
  page.columns = shape.columns;
  const auto wrong_width = [width] {
    return AppError(ErrorCode::QUERY_001,
                    "Query streaming failed: a row did not have " + std::to_string(width) + " fields");
  };
  while (more) {
    const std::size_t limit = page_limit(index, per_page);
    raw.clear();
    more = co_await conn.read_copy_rows(raw, limit - page.rows, large);
    running = more;
    std::string_view rest(raw);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      std::size_t column = 0;
      auto cell = [&](std::string_view text, bool null) {
        if (null) page.cells.push_back({page.data.size(), 0, ports::TextCell::Kind::Null});
        else write(text, column, page);
        ++column;
      };
      if (!split_copy_row(line, width, scratch, cell)) throw wrong_width();
      ++page.rows;
    }
    // A large row is split in the client's buffer, its long texts handed
    // on from there, and the buffer freed as soon as the row is written.
    if (large.data) {
      std::size_t size = large.size;
      if (size > 0 && large.data.get()[size - 1] == '\n') --size;
      std::size_t column = 0;
      auto cell = [&](std::string_view text, bool null) {
        if (null) page.cells.push_back({page.data.size(), 0, ports::TextCell::Kind::Null});
        else write(text, column, page, true);
        ++column;
      };
      if (!split_copy_row_in_place(large.data.get(), size, width, cell)) throw wrong_width();
      ++page.rows;
    }
    if (page.rows >= limit || (!more && page.rows > 0) || large.data) {
      ++index;
      co_await hand_over(page, consumer, summary);
      large.data.reset();
    }
  }
  co_return true;
}

// The rows of a FETCH's answer appended to the page as texts; the result
// is kept until the page has been handed over (its long texts stay in it).
void append_result_rows(const pg_result* result, const ResultShape& shape, const CellWriter& write,
                        ports::TextPage& page) {
  const int rows = PQntuples(result);
  const int width = PQnfields(result);
  if (static_cast<std::size_t>(width) != shape.columns.size()) {
    throw AppError(ErrorCode::QUERY_001, "Query streaming failed: a row did not have " +
                                             std::to_string(shape.columns.size()) + " fields");
  }
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < width; ++c) {
      if (PQgetisnull(result, r, c)) {
        page.cells.push_back({page.data.size(), 0, ports::TextCell::Kind::Null});
        continue;
      }
      const std::string_view text(PQgetvalue(result, r, c), static_cast<std::size_t>(PQgetlength(result, r, c)));
      write(text, static_cast<std::size_t>(c), page, true);
    }
  }
  page.rows += static_cast<std::size_t>(rows);
}

// Rows per FETCH: the first pages small, as page_limit has them, then at
// least kFetchRows, so that a million rows take a hundred round trips, not
// a thousand.
constexpr std::size_t kFetchRows = 10000;
std::size_t fetch_limit(std::size_t index, std::size_t rows_per_batch) {
  const std::size_t limit = page_limit(index, rows_per_batch);
  return index < 2 ? limit : std::max(limit, kFetchRows);
}

std::string fetch_statement(std::size_t rows) {
  return "FETCH FORWARD " + std::to_string(rows) + " FROM " + kCursor;
}

// Declares the cursor over `sql` with its values on `conn` and hands its
// rows to the consumer page by page (the first pages small); each FETCH
// after the first is sent before the page before it goes to the consumer.
// Throws as copy_pages does; `pending` stays true when a FETCH is still
// unanswered. Answers false when the server refused the cursor for a reason
// of syntax or feature; the cursor is closed after the last page.
Task<bool> cursor_pages(PgConnection& conn, std::string_view sql, const PgParams& params, const ResultShape& shape,
                        const CellWriter& write, std::size_t rows_per_batch, const ports::TextPageConsumer& consumer,
                        ports::StreamSummary& summary, bool& pending) {
  const std::string declare =
      std::string("DECLARE ") + kCursor + " NO SCROLL CURSOR FOR\n" + std::string(without_terminator(sql));
  std::optional<PgError> refused;
  try {
    co_await conn.execute(declare, params);
  } catch (const PgError& e) {
    if (!refused_before_running(e)) throw;
    refused = e;
  }
  if (refused) co_return false;
  const std::size_t per_page = std::clamp<std::size_t>(rows_per_batch, 1, 65536);
  std::size_t index = 0;
  std::size_t limit = fetch_limit(index, per_page);
  co_await conn.send_statement(fetch_statement(limit));
  pending = true;
  ports::TextPage page;
  page.columns = shape.columns;
  for (;;) {
    ExecOutcome fetched = co_await conn.read_outcome();
    pending = false;
    const std::size_t got = static_cast<std::size_t>(fetched.rows.size());
    const bool more = got == limit;
    if (more) {
      limit = fetch_limit(index + 1, per_page);
      co_await conn.send_statement(fetch_statement(limit));
      pending = true;
    }
    if (got > 0) {
      append_result_rows(fetched.rows.raw(), shape, write, page);
      ++index;
      co_await hand_over(page, consumer, summary);
      fetched = {};
    }
    if (!more) break;
  }
  co_await conn.execute(std::string("CLOSE ") + kCursor);
  co_return true;
}

// As the value road ends: a last page, without columns after no rows.
Task<void> last_page(const ResultShape& shape, const ports::TextPageConsumer& consumer, ports::StreamSummary& summary) {
  ++summary.batches;
  ports::TextPage last;
  if (summary.rows > 0) last.columns = shape.columns;
  co_await consumer(last);
}

// Ends a COPY left running when its consumer stopped: the server is asked
// to cancel it (the request is delivered before this returns, so it cannot
// reach a later statement), and what it still sends is read and dropped.
Task<void> abandon_copy(PgConnection& conn) {
  auto send = [token = conn.cancel_token()] {
    std::string ignored;
    return token->send(ignored);
  };
  co_await run_blocking(std::move(send));
  std::string sink;
  try {
    while (co_await conn.read_copy_rows(sink, 4096)) sink.clear();
  } catch (const PgError&) {
    // The cancel's own answer, or the COPY had failed anyway.
  }
}

// Ends a FETCH left unanswered when the consumer stopped, as abandon_copy
// ends a COPY.
Task<void> abandon_fetch(PgConnection& conn) {
  auto send = [token = conn.cancel_token()] {
    std::string ignored;
    return token->send(ignored);
  };
  co_await run_blocking(std::move(send));
  try {
    co_await conn.read_outcome();
  } catch (const PgError&) {
    // The cancel's own answer.
  }
}

// Runs one statement of the export's own on the transaction's connection; a
// statement cancelled by a cancel request that came too late for the COPY
// is run once more.
Task<void> run_own(PgConnection& conn, const std::string& sql) {
  std::optional<PgError> failure;
  try {
    co_await conn.execute(sql);
  } catch (const PgError& e) {
    failure = e;
  }
  if (!failure) co_return;
  if (failure->sqlstate() != "57014") throw *failure;
  co_await conn.execute(sql);
}

// Back to the export's savepoint and out of it: the transaction as it was
// before the export.
Task<void> restore_savepoint(PgConnection& conn, bool guarded) {
  if (!guarded) co_return;
  co_await run_own(conn, std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint);
  co_await run_own(conn, std::string("RELEASE SAVEPOINT ") + kSavepoint);
}

}  // namespace

Task<std::optional<ports::StreamSummary>> PostgresProvider::execute_read_streaming_text(
    std::string sql, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  co_return co_await stream_text(std::move(sql), nullptr, false, rows_per_batch, std::move(consumer), std::move(query_id));
}

Task<std::optional<ports::StreamSummary>> PostgresProvider::execute_read_streaming_text_bound(
    std::string sql, std::vector<DbValue> params, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  if (params.empty()) {
    co_return co_await stream_text(std::move(sql), nullptr, false, rows_per_batch, std::move(consumer), std::move(query_id));
  }
  const PgParams bound = bind_plain(params);
  co_return co_await stream_text(std::move(sql), &bound, false, rows_per_batch, std::move(consumer), std::move(query_id));
}

Task<std::optional<ports::StreamSummary>> PostgresProvider::execute_read_streaming_grid_text(
    std::string sql, std::size_t rows_per_batch, ports::TextPageConsumer consumer,
    std::optional<std::string> query_id) const {
  co_return co_await stream_text(std::move(sql), nullptr, true, rows_per_batch, std::move(consumer),
                                 std::move(query_id));
}

Task<std::optional<ports::StreamSummary>> PostgresProvider::stream_text(std::string sql, const PgParams* params,
                                                                        bool grid, std::size_t rows_per_batch,
                                                                        ports::TextPageConsumer consumer,
                                                                        std::optional<std::string> query_id) const {
  const auto start = std::chrono::steady_clock::now();
  if (is_cockroach_ || !reads_like_query(sql)) co_return std::nullopt;
  {
    auto slot = transaction_;
    auto guard = co_await slot->acquire();
    if (slot->conn != nullptr) {
      auto streamed = co_await stream_text_on_session(*slot, sql, params, grid, rows_per_batch, consumer, query_id);
      if (streamed) streamed->execution_time_ms = stream_elapsed_ms(start);
      co_return streamed;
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

  PgResultPtr description;
  try {
    description = co_await lease->describe(sql);
  } catch (const PgError& e) {
    failure = e;
  }
  // Refused or not one statement: the value road reports it as it does.
  if (failure && !failure->is_server()) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
  if (failure || !description || PQnfields(description.get()) == 0) co_return std::nullopt;
  co_await learn_catalog(*lease, description.get(), *ctx.catalog);
  PrimaryKeyMap keys;
  if (grid) {
    std::vector<Oid32> missing;
    keys = ctx.catalog->keys_for(result_table_oids(description.get()), missing);
  }
  const ResultShape shape = describe_result(description.get(), ctx.catalog->types(), keys);
  const CellWriter write(shape, grid);

  std::optional<Registration> registration;
  if (query_id) registration.emplace(tracked_, *query_id, *lease, true);
  ports::StreamSummary summary;
  bool running = false;
  bool copied = false;
  try {
    // A consumer that throws ends the stream; the connection, still busy
    // (or inside the cursor's transaction), is then closed (and its
    // statement cancelled) instead of reused.
    if (params) {
      co_await lease->execute("BEGIN");
      copied = co_await cursor_pages(*lease, sql, *params, shape, write, rows_per_batch, consumer, summary, running);
      co_await lease->execute(copied ? "COMMIT" : "ROLLBACK");
    } else {
      copied = co_await copy_pages(*lease, sql, shape, write, rows_per_batch, consumer, summary, running);
    }
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
  if (!copied) co_return std::nullopt;
  if (registration) registration->finish();
  lease.release();
  co_await last_page(shape, consumer, summary);
  summary.execution_time_ms = stream_elapsed_ms(start);
  co_return summary;
}

Task<std::optional<ports::StreamSummary>> PostgresProvider::stream_text_on_session(
    TransactionSlot& slot, const std::string& sql, const PgParams* params, bool grid, std::size_t rows_per_batch,
    const ports::TextPageConsumer& consumer, const std::optional<std::string>& query_id) const {
  PgConnection& conn = *slot.conn;
  const int status = conn.transaction_status();
  // A transaction that already failed refuses every statement: the value
  // road reports that as it does.
  if (status != PQTRANS_IDLE && status != PQTRANS_INTRANS) co_return std::nullopt;
  // Outside a transaction (a pinned session) a cursor needs one of its own.
  const bool guarded = status == PQTRANS_INTRANS;
  std::optional<PgError> failure;
  try {
    if (guarded) co_await conn.execute(std::string("SAVEPOINT ") + kSavepoint);
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure && !failure->is_server()) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
  if (failure) co_return std::nullopt;

  PgResultPtr description;
  try {
    description = co_await conn.describe(sql);
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure && !failure->is_server()) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
  if (failure || !description || PQnfields(description.get()) == 0) {
    failure.reset();
    try {
      co_await restore_savepoint(conn, guarded);
    } catch (const PgError& e) {
      failure = e;
    }
    if (failure) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
    co_return std::nullopt;
  }
  // The look-ups go through the pool: one failing on this connection would
  // end the transaction.
  auto ctx = current_pool();
  std::shared_ptr<CatalogCache> catalog = slot.catalog ? slot.catalog : std::make_shared<CatalogCache>();
  if (ctx) co_await learn_catalog_via_pool(*ctx->pool, description.get(), *catalog);
  PrimaryKeyMap keys;
  if (grid) {
    std::vector<Oid32> missing;
    keys = catalog->keys_for(result_table_oids(description.get()), missing);
  }
  const ResultShape shape = describe_result(description.get(), catalog->types(), keys);
  const CellWriter write(shape, grid);

  ports::StreamSummary summary;
  bool running = false;
  bool copied = false;
  bool own_transaction = false;
  std::exception_ptr stopped;
  {
    std::optional<Registration> registration;
    if (query_id) registration.emplace(tracked_, *query_id, conn, false);
    try {
      if (params) {
        if (!guarded) {
          co_await conn.execute("BEGIN");
          own_transaction = true;
        }
        copied = co_await cursor_pages(conn, sql, *params, shape, write, rows_per_batch, consumer, summary, running);
      } else {
        copied = co_await copy_pages(conn, sql, shape, write, rows_per_batch, consumer, summary, running);
      }
    } catch (const PgError& e) {
      failure = e;
    } catch (...) {
      stopped = std::current_exception();
    }
    if (stopped && running) co_await (params ? abandon_fetch(conn) : abandon_copy(conn));
  }
  std::optional<PgError> restoring;
  try {
    const bool clean = !failure && !stopped && copied;
    if (own_transaction) co_await run_own(conn, clean ? "COMMIT" : "ROLLBACK");
    if (!clean) co_await restore_savepoint(conn, guarded);
    else if (guarded) co_await run_own(conn, std::string("RELEASE SAVEPOINT ") + kSavepoint);
  } catch (const PgError& e) {
    restoring = e;
  }
  if (failure) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
  if (stopped) std::rethrow_exception(stopped);
  if (restoring) throw lost_connection(ErrorCode::QUERY_001, "Query streaming failed: ", *restoring);
  if (!copied) co_return std::nullopt;
  co_await last_page(shape, consumer, summary);
  co_return summary;
}

}  // namespace korvanest::providers::database::postgres
