// Statement execution: reads and writes, paging, streaming in batches,
// tracked statements and their cancellation, and the builders. A statement's
// reply comes when the server decides (WAITFOR, a lock held elsewhere): the
// driver calls that wait for it run under the program's allowance for such
// waits (run_waiting), never on a thread of the blocking pool.
#include <chrono>

#include "support/redact.hpp"

#include "providers/database/mssql/ms_paging.hpp"
#include "providers/database/mssql/ms_plan.hpp"
#include "providers/database/mssql/ms_values.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "providers/database/driver/result_rows.hpp"
#include "sql/export_query.hpp"
#include "sql/import_rows.hpp"
#include "sql/schema_introspection.hpp"
#include "sql/sql_classifier.hpp"
#include "sql/statement_helpers.hpp"
#include "sql/table_builders.hpp"

namespace korvanest::providers::database::mssql {

namespace sql = korvanest::sql;

namespace {

// Passed to the shared sql helpers below, so that the text they build or split follows SQL
// Server's quoting and naming rules.
constexpr auto kDialect = sql::SqlDialect::Mssql;

// "schema.table" (bracketed parts allowed) within the database.
sql::ObjectName object_name(std::string_view database, std::string_view table) {
  // The database comes from the argument and not from the table text: "shop" with "sales.orders"
  // gives database shop, schema sales and name orders.
  auto parts = sql::split_qualified_name(kDialect, table);
  return sql::ObjectName{std::string(database), parts.schema, parts.name};
}

// The steady clock does not jump when the system time is set, so the difference cannot turn
// negative. The cast cuts fractions off: 1.9 ms counts as 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Reads the row the connection currently stands on, so it must run after a next_row() that
// returned true and before the following one. The columns must be those of the same result set,
// because cells are matched to them by position.
domain::ResultRow convert_row(const MsConnection& conn, const std::vector<MsColumn>& columns) {
  domain::ResultRow row;
  row.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) row.push_back(mssql_cell(columns[i], conn.cell(static_cast<int>(i))));
  return row;
}

// The first result set's rows (later ones are read and dropped) and the sum
// of the counts of the statements that had no result set. Blocking.
struct Collected {
  // Unset means that no statement returned a result set, which differs from a set that has columns
  // but no rows.
  std::optional<std::vector<MsColumn>> columns;
  std::vector<domain::ResultRow> rows;
  std::uint64_t affected = 0;
  bool characters_lost = false;
};

// Losing characters does not fail the statement: the rows are still delivered, and the warning
// travels with the result that contains them.
void warn_of_lost_characters(QueryResult& result, bool lost) {
  if (lost) result.warnings.push_back(std::string(kCharactersLost));
}

// Sends the text and reads the reply to its end, so that nothing of it is left on the session for
// the next statement. For a batch of an INSERT of 3 rows, an UPDATE of 2 and two SELECTs, affected
// becomes 5 and rows holds those of the first SELECT only. An MsError leaves through here to
// run_statement, which turns it into an AppError.
Collected collect(MsConnection& conn, const std::string& text, const std::vector<MsParam>& params) {
  Collected out;
  conn.send(text, params);
  while (conn.next_result()) {
    if (conn.has_columns()) {
      if (!out.columns) {
        // Copied once per set, and its being set is also the mark that sends later sets to the
        // discarding branch.
        out.columns = conn.columns();
        while (conn.next_row()) out.rows.push_back(convert_row(conn, *out.columns));
      } else {
        // The rows of later sets must still be fetched, or the loop could not move on to the
        // counts and errors that follow them.
        while (conn.next_row()) {
        }
      }
    } else if (auto n = conn.count()) {
      out.affected += *n;
    }
  }
  // Asked after the last row, so that it covers everything read above.
  out.characters_lost = conn.take_characters_lost();
  return out;
}

// Takes the collected rows by value, so that they can be moved into the result instead of copied.
// The affected count is not carried over; a caller that needs it reads it first.
QueryResult to_result(Collected c) {
  // An empty first result set still names its columns.
  QueryResult r = c.columns ? driver::make_query_result(mssql_column_infos(*c.columns), std::move(c.rows))
                            : driver::make_query_result({}, {});
  warn_of_lost_characters(r, c.characters_lost);
  return r;
}

// Registers a statement for cancel_query for the length of a scope.
struct Tracked {
  std::shared_ptr<MsRunning> running;
  std::optional<std::string> id;
  std::shared_ptr<MsRunning::Entry> entry;
  Tracked(std::shared_ptr<MsRunning> r, std::optional<std::string> query_id) : running(std::move(r)), id(std::move(query_id)) {
    // A statement without an id is never registered, so entry stays null and start() and stop()
    // leave the registry alone. Registering this early lets a cancel arrive while the statement
    // still waits for a connection.
    if (id) entry = running->enter(*id);
  }
  ~Tracked() {
    // Covers the exits that never reached stop(), such as a failed acquire. After stop() the entry
    // is null and nothing is left twice.
    if (entry) running->leave(*id, entry);
  }
  // Attaches the session; throws QUERY_002 when the id was cancelled before.
  void start(MsConnection& conn) {
    // The old cancel mark is cleared before the session is attached. In the reverse order a cancel
    // arriving between the two steps would be wiped out and the statement would run on.
    conn.clear_cancel();
    if (entry && running->start(*id, entry, conn)) throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
  }
  void stop() {
    if (entry) running->leave(*id, entry);
    // Resetting the entry makes a second stop() and the destructor do nothing.
    entry.reset();
  }
};

// Turns a bound value into the JSON form that a QueryParamInput carries; import_rows uses it for
// each value of the built INSERT.
domain::json value_json(const DbValue& v) {
  using domain::DbValueTag;
  switch (v.tag()) {
    case DbValueTag::Null: return nullptr;
    case DbValueTag::Bool: return *v.get_if<bool>();
    case DbValueTag::Int32: return *v.get_if<std::int32_t>();
    case DbValueTag::Int64: return *v.get_if<std::int64_t>();
    case DbValueTag::UInt64: return *v.get_if<std::uint64_t>();
    // Widening is exact but shows the float's real value: 0.1f comes out as about 0.100000001.
    case DbValueTag::Float32: return static_cast<double>(*v.get_if<float>());
    case DbValueTag::Float64: return *v.get_if<double>();
    case DbValueTag::String: return *v.get_if<std::string>();
    // Sent as text, because a JSON number read as a double would round a decimal of more than
    // about 17 digits.
    case DbValueTag::Decimal: return v.get_if<domain::DbDecimal>()->text;
    case DbValueTag::Json: return *v.get_if<domain::json>();
    default: return nullptr;
  }
}

}  // namespace

ports::StatementClassification MssqlProvider::classify_statement(std::string_view text) const {
  return sql::classify_sql_statement(text, ports::ParserDialect::Mssql);
}

bool MssqlProvider::has_limit_clause(std::string_view text) const { return mssql_has_limit_clause(text); }

ports::AutoLimitDecision MssqlProvider::classify_for_auto_limit(std::string_view text) const {
  return mssql_classify_for_auto_limit(text);
}

// The common path of the reads and writes that are not streamed. It picks the open transaction's
// connection or leases one from the pool, attaches it to the query id, runs collect() under
// run_waiting and turns a driver error into an AppError. The mode chooses only the error code and
// the message prefix; the statement itself runs the same way, and the outcome holds both the rows
// and the affected count.
Task<MssqlProvider::Outcome> MssqlProvider::run_statement(std::string text, std::vector<MsParam> params, Mode mode,
                                                          std::optional<std::string> query_id) const {
  const ErrorCode code = mode == Mode::Read ? ErrorCode::QUERY_001 : ErrorCode::QUERY_004;
  // Kept in a local of its own because prefix below points into its buffer until the error is
  // built.
  const std::string written_prefix =
      mode == Mode::Read ? std::string() : korvanest::sql::write_failure_prefix(text, korvanest::sql::SqlDialect::Mssql);
  const char* prefix = mode == Mode::Read ? "Query execution failed: " : written_prefix.c_str();
  Tracked tracked(running_, std::move(query_id));
  // The local copy makes sure that the lock taken and the connection read belong to the same slot,
  // also across the suspensions below.
  auto slot = transaction_;
  // With a transaction open, the guard is held until this coroutine ends, so statements on the one
  // transaction session run one after another and their replies do not mix.
  auto guard = co_await slot->lock.lock();
  MsLease lease;
  MsConnection* conn = slot->conn.get();
  if (!conn) {
    // Without a transaction the lock has nothing to protect. Releasing it before the wait for a
    // pooled session lets other statements run side by side on sessions of their own.
    guard.unlock();
    auto pool = pool_or_not_connected();
    std::optional<MsError> failure;
    try {
      lease = co_await pool->acquire();
    } catch (const MsError& e) {
      failure = e;
    }
    if (failure) throw ms_statement_error(ErrorCode::CONN_001, "Failed to acquire connection: ", *failure);
    conn = &*lease;
  }
  // Comes after the connection is known and before anything is sent, so a statement cancelled
  // while it waited for a session never reaches the server.
  tracked.start(*conn);
  std::optional<MsError> failure;
  Collected collected;
  try {
    // The references stay valid because this coroutine's frame holds text and params and is
    // suspended until the job has ended.
    auto job = [conn, &text, &params] { return collect(*conn, text, params); };
    collected = co_await run_waiting(std::move(job));
  } catch (const MsError& e) {
    failure = e;
  }
  // Must run before the function is left. The lease was declared after tracked and is therefore
  // destroyed first, so without this call the id would still point to a session already given
  // back, and a late cancel could hit another caller's statement.
  tracked.stop();
  if (failure) throw ms_statement_error(code, prefix, *failure);
  Outcome out;
  // Read before the next line moves collected away.
  out.affected = collected.affected;
  out.result = to_result(std::move(collected));
  co_return out;
}

// Parameters are converted before a connection is taken, so a value that cannot be converted costs
// no session. Without a query id the statement cannot be reached by cancel_query.
Task<QueryResult> MssqlProvider::execute_read(std::string text, std::vector<DbValue> params) const {
  auto converted = convert_params_to_mssql(params);
  auto out = co_await run_statement(std::move(text), std::move(converted), Mode::Read, std::nullopt);
  co_return std::move(out.result);
}

Task<WriteResult> MssqlProvider::execute_write(std::string text, std::vector<DbValue> params) const {
  auto converted = convert_params_to_mssql(params);
  auto out = co_await run_statement(std::move(text), std::move(converted), Mode::Write, std::nullopt);
  co_return WriteResult{out.affected};
}

// Differs from execute_read only in the conversion: the descriptors take part in how each value is
// turned into a driver parameter.
Task<QueryResult> MssqlProvider::execute_read_with_params(std::string text, std::vector<DbValue> params,
                                                          ports::ParamDescriptors descriptors) const {
  auto converted = convert_params_to_mssql(params, descriptors);
  auto out = co_await run_statement(std::move(text), std::move(converted), Mode::Read, std::nullopt);
  co_return std::move(out.result);
}

Task<WriteResult> MssqlProvider::execute_write_with_params(std::string text, std::vector<DbValue> params,
                                                           ports::ParamDescriptors descriptors) const {
  auto converted = convert_params_to_mssql(params, descriptors);
  auto out = co_await run_statement(std::move(text), std::move(converted), Mode::Write, std::nullopt);
  co_return WriteResult{out.affected};
}

// Limit and offset go to the builder of the paged text, while the caller's parameters are passed
// on unchanged and keep their numbering.
Task<QueryResult> MssqlProvider::execute_read_with_pagination(std::string text, std::vector<DbValue> params,
                                                              std::uint64_t limit, std::uint64_t offset) const {
  co_return co_await execute_read(build_mssql_paged_sql(text, limit, offset), std::move(params));
}

// The id can be cancelled from the moment run_statement registers it until the reply has been
// read. A cancel that comes before the session is attached ends in QUERY_002 and nothing is sent.
Task<QueryResult> MssqlProvider::execute_read_tracked(std::string query_id, std::string text,
                                                      std::vector<DbValue> params) const {
  auto converted = convert_params_to_mssql(params);
  auto out = co_await run_statement(std::move(text), std::move(converted), Mode::Read, std::move(query_id));
  co_return std::move(out.result);
}

Task<WriteResult> MssqlProvider::execute_write_tracked(std::string query_id, std::string text,
                                                       std::vector<DbValue> params) const {
  auto converted = convert_params_to_mssql(params);
  auto out = co_await run_statement(std::move(text), std::move(converted), Mode::Write, std::move(query_id));
  co_return WriteResult{out.affected};
}

Task<void> MssqlProvider::cancel_query(std::string query_id) const {
  // The statement's own session sends the attention; no other session's KILL
  // can then end a session the pool has lent to someone else meanwhile.
  if (!running_->cancel(query_id)) {
    throw AppError(ErrorCode::QUERY_003, "Failed to cancel query: no running statement under this id");
  }
  co_return;
}

// ------------------------------------------------------------ explain

namespace {

// Errors are returned here and not thrown, because the caller needs mode_left_on together with the
// failure to decide what becomes of the session.
struct ShowplanOutcome {
  std::string plan;
  std::optional<AppError> failure;
  bool mode_left_on = false;
};

// Reads every result set and drops its rows. Errors can also arrive while the reply is read, so
// the SET has succeeded only when this returns.
void run_to_end(MsConnection& conn, const std::string& text) {
  conn.send(text, {});
  while (conn.next_result()) {
    while (conn.has_columns() && conn.next_row()) {
    }
  }
}

// Blocking: the mode on, the statement, the mode off (also after a failed
// statement, so that the session does not stay in showplan mode).
ShowplanOutcome run_showplan(MsConnection& conn, const std::string& on, const std::string& statement, const std::string& off) {
  ShowplanOutcome out;
  try {
    run_to_end(conn, on);
  } catch (const MsError& e) {
    out.failure = AppError(ErrorCode::QUERY_001, on + ": " + redact_secrets(e.text()));
    // The mode was never switched on, so neither the statement nor the OFF is sent. Running the
    // statement here would execute it instead of planning it.
    return out;
  }
  try {
    // An error in this block is kept and not thrown on, so that the OFF below is still sent.
    conn.send(statement, {});
    while (conn.next_result()) {
      if (!conn.has_columns()) continue;
      const auto columns = conn.columns();
      while (conn.next_row()) {
        const auto cell = mssql_cell(columns[0], conn.cell(0));
        if (cell.is_string()) out.plan += cell.get<std::string>();
      }
    }
  } catch (const MsError& e) {
    out.failure = ms_statement_error(ErrorCode::QUERY_001, "Explain failed: ", e);
  }
  try {
    run_to_end(conn, off);
  } catch (const MsError& e) {
    out.mode_left_on = true;
    // The statement's own error wins over that of the OFF, since it tells the user more;
    // mode_left_on is set in both cases.
    if (!out.failure) out.failure = AppError(ErrorCode::QUERY_001, off + ": " + redact_secrets(e.text()));
  }
  return out;
}

}  // namespace

// Takes a connection as run_statement does: the open transaction's under its lock, or else a
// pooled one. The SET lasts for the session, so ON, statement and OFF have to run on the same
// connection without another statement between them. With SHOWPLAN_XML the server only plans the
// statement; with STATISTICS XML it runs it, so analyzing a write performs that write.
Task<domain::ExplainResult> MssqlProvider::run_explain(std::string text, bool analyze) const {
  const std::string on = analyze ? "SET STATISTICS XML ON" : "SET SHOWPLAN_XML ON";
  const std::string off = analyze ? "SET STATISTICS XML OFF" : "SET SHOWPLAN_XML OFF";
  // A leading EXPLAIN is not T-SQL, so it has to go before the text is sent. The result still
  // reports the text as the caller gave it.
  const std::string statement = sql::strip_explain_keyword(text);
  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  MsLease lease;
  MsConnection* conn = slot->conn.get();
  if (!conn) {
    guard.unlock();
    auto pool = pool_or_not_connected();
    std::optional<MsError> failure;
    try {
      lease = co_await pool->acquire();
    } catch (const MsError& e) {
      failure = e;
    }
    if (failure) throw ms_statement_error(ErrorCode::CONN_001, "Failed to acquire connection: ", *failure);
    conn = &*lease;
  }
  auto job = [conn, &on, &statement, &off] { return run_showplan(*conn, on, statement, off); };
  ShowplanOutcome outcome = co_await run_waiting(std::move(job));
  // A pooled session still in showplan mode would plan instead of run.
  if (outcome.mode_left_on && lease) lease.discard();
  // Thrown only after the session has been dealt with above.
  if (outcome.failure) throw *outcome.failure;
  domain::ExplainResult result;
  result.query = text;
  result.format = domain::ExplainFormat::Text;
  // The tree is built first, because the next line moves the plan text away.
  result.tree = build_mssql_plan_tree(outcome.plan);
  result.raw = std::move(outcome.plan);
  co_return result;
}

Task<domain::ExplainResult> MssqlProvider::explain(std::string text) const { co_return co_await run_explain(std::move(text), false); }

Task<domain::ExplainResult> MssqlProvider::explain_analyze(std::string text) const {
  co_return co_await run_explain(std::move(text), true);
}

// ------------------------------------------------------------ streaming

namespace {

// What one blocking step of a stream read: rows of one result set, or the
// news that a new result set begins (its rows go into batches of their own).
struct Chunk {
  std::vector<MsColumn> columns;
  // Holds rows of the set described by columns, also when new_set is true; the new set's rows come
  // with the next call.
  std::vector<domain::ResultRow> rows;
  // The connection already stands in the new set when this is true.
  bool new_set = false;
  bool finished = false;
  bool characters_lost = false;
};

// Reads up to `limit` rows of the current result set, moving on to the next
// set with columns when the current one ends. Never mixes rows of two sets:
// when rows are buffered (`buffered`) and a new set begins, it returns at
// once with new_set.
Chunk read_chunk(MsConnection& conn, bool& in_set, std::vector<MsColumn>& columns, std::size_t limit, bool buffered) {
  Chunk out;
  // Caps the memory taken ahead, so that a huge batch size costs nothing for a small result.
  out.rows.reserve(std::min<std::size_t>(limit, 4096));
  // A limit of 0 would return at once without progress and keep the caller looping; threshold()
  // therefore never gives less than 1. When the limit falls on the very last row, finished is
  // still false and the next call reports the end with no rows.
  while (out.rows.size() < limit) {
    if (!in_set) {
      if (!conn.next_result()) {
        out.finished = true;
        break;
      }
      // A statement without a result set, such as an INSERT in the batch, is passed over and
      // starts no batch.
      if (!conn.has_columns()) continue;
      // Example with a limit of 25, where set A has 10 rows and set B follows. After A's tenth row
      // next_row() gives false and next_result() finds B; as 10 rows are held, they are returned
      // with A's columns and new_set. Had A been empty, reading would go straight on into B.
      const bool had_rows = buffered || !out.rows.empty();
      if (had_rows) {
        // The old columns are saved before the shared ones are overwritten, since the rows being
        // returned belong to the old set.
        out.columns = columns;
        columns = conn.columns();
        // Remembered by the caller, so that the next call starts with the new set's first row and
        // does not ask for another result set.
        in_set = true;
        out.new_set = true;
        return out;
      }
      columns = conn.columns();
      in_set = true;
    }
    if (!conn.next_row()) {
      in_set = false;
      continue;
    }
    out.rows.push_back(convert_row(conn, columns));
  }
  out.columns = columns;
  out.characters_lost = conn.take_characters_lost();
  return out;
}

// Size of batch number index. The first ones are small so that the consumer gets rows early: b =
// 1000 gives 25, 100, 1000, 1000, while b = 50 gives 25, 50, 50. A size of 0 is treated as 1.
std::size_t threshold(std::size_t index, std::size_t b) {
  if (b == 0) b = 1;
  if (index == 0) return std::min<std::size_t>(b, 25);
  if (index == 1) return std::min<std::size_t>(b, 100);
  return b;
}

}  // namespace

// Sends the statement once, then alternates between reading a chunk under run_waiting and awaiting
// the consumer, so the next chunk is read only when the consumer is done with the last batch. One
// more batch is sent after the loop, empty if no rows are left, so even a result without rows
// reaches the consumer with its columns. With 1000 rows per batch, 125 rows arrive as 25, 100 and
// an empty batch, and the summary says 125 rows in 3 batches.
Task<ports::StreamSummary> MssqlProvider::execute_read_streaming(std::string text, std::vector<DbValue> params,
                                                                 std::size_t rows_per_batch,
                                                                 ports::BatchConsumer consumer,
                                                                 std::optional<std::string> query_id) const {
  const auto start = std::chrono::steady_clock::now();
  {
    auto slot = transaction_;
    auto guard = co_await slot->lock.lock();
    const bool in_transaction = slot->conn != nullptr;
    // Released before execute_read, because run_statement takes the same lock again and would
    // otherwise wait for this coroutine forever.
    guard.unlock();
    if (in_transaction) {
      // Inside a transaction the whole result is one batch.
      auto result = co_await execute_read(std::move(text), std::move(params));
      // The row count is taken before the result is moved into the consumer.
      ports::StreamSummary summary{result.rows.size(), 1, std::nullopt};
      co_await consumer(std::move(result));
      summary.execution_time_ms = elapsed_ms(start);
      co_return summary;
    }
  }
  auto pool = pool_or_not_connected();
  auto converted = convert_params_to_mssql(params);
  Tracked tracked(running_, query_id);
  MsLease lease;
  std::optional<MsError> failure;
  try {
    lease = co_await pool->acquire();
  } catch (const MsError& e) {
    failure = e;
  }
  if (failure) throw ms_statement_error(ErrorCode::CONN_001, "Failed to acquire connection for streaming: ", *failure);
  tracked.start(*lease);
  MsConnection* conn = &*lease;
  try {
    auto send = [conn, &text, &converted] { conn->send(text, converted); };
    co_await run_waiting(std::move(send));
  } catch (const MsError& e) {
    failure = e;
  }
  if (failure) throw ms_statement_error(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);

  ports::StreamSummary summary;
  // This flag and columns are the reading position that read_chunk keeps between its calls; they
  // must live outside the loop.
  bool in_set = false;
  std::vector<MsColumn> columns;
  std::vector<domain::ResultRow> buffer;
  std::vector<MsColumn> buffer_columns;
  // Columns of the latest set seen, for the closing batch when no rows remain for it.
  std::optional<std::vector<MsColumn>> last_columns;
  bool characters_lost = false;  // in the rows buffered for the next batch
  std::size_t index = 0;
  for (bool finished = false; !finished;) {
    Chunk chunk;
    // Cannot wrap below zero: a buffer that reaches its threshold is handed over in the same
    // round, so what remains here is smaller.
    const std::size_t want = threshold(index, rows_per_batch) - buffer.size();
    const bool buffered = !buffer.empty();
    try {
      // The position is captured by reference so that it carries over to the next chunk; want and
      // buffered are values fixed for this one.
      auto step = [conn, &in_set, &columns, want, buffered] { return read_chunk(*conn, in_set, columns, want, buffered); };
      chunk = co_await run_waiting(std::move(step));
    } catch (const MsError& e) {
      failure = e;
    }
    if (failure) {
      // Detaches the id while the lease is still held, so that a later cancel cannot reach the
      // session after its return.
      tracked.stop();
      throw ms_statement_error(ErrorCode::QUERY_001, "Query streaming failed: ", *failure);
    }
    finished = chunk.finished;
    characters_lost = characters_lost || chunk.characters_lost;
    if (!columns.empty()) last_columns = columns;
    if (!chunk.rows.empty()) {
      if (buffer.empty()) {
        // The columns are stored with the first rows and not taken from columns at sending time,
        // since those may already describe the next set.
        buffer_columns = chunk.columns;
        buffer = std::move(chunk.rows);
      } else {
        for (auto& r : chunk.rows) buffer.push_back(std::move(r));
      }
    }
    const bool full = buffer.size() >= threshold(index, rows_per_batch);
    // At the end the remaining rows are left for the closing batch below: of 30 rows, 25 go out
    // here and 5 after the loop.
    if (finished || buffer.empty() || !(full || chunk.new_set)) continue;
    summary.rows += buffer.size();
    ++summary.batches;
    ++index;
    auto batch = driver::make_query_result(mssql_column_infos(buffer_columns), std::move(buffer));
    warn_of_lost_characters(batch, characters_lost);
    characters_lost = false;
    // A moved-from vector is not guaranteed to be empty, and the next round relies on its size.
    buffer = {};
    // The error is kept because stopping the statement needs co_await, which C++ does not allow
    // inside a catch block.
    std::optional<AppError> refused;
    try {
      co_await consumer(std::move(batch));
    } catch (const AppError& e) {
      refused = e;
    }
    if (refused) {
      // The rest of the answer is not wanted: stop it on the session.
      conn->request_cancel();
      // The cancelled reply still has to be read to its end before the session can serve anyone
      // else. The cancel mark is cleared only after that, since it is what ends the reply.
      auto drain = [conn] {
        conn->drain();
        conn->clear_cancel();
      };
      co_await run_waiting(std::move(drain));
      throw *refused;
    }
  }
  // The reply has been read completely, so there is nothing left to cancel while the consumer
  // works on the last batch.
  tracked.stop();
  QueryResult last;
  if (!buffer.empty()) {
    summary.rows += buffer.size();
    last = driver::make_query_result(mssql_column_infos(buffer_columns), std::move(buffer));
    warn_of_lost_characters(last, characters_lost);
  } else if (last_columns) {
    last = driver::make_query_result(mssql_column_infos(*last_columns), {});
  } else {
    last = driver::make_query_result({}, {});
  }
  // The closing batch is counted even when it is empty, so batches equals the number of consumer
  // calls.
  ++summary.batches;
  co_await consumer(std::move(last));
  summary.execution_time_ms = elapsed_ms(start);
  co_return summary;
}

// ------------------------------------------------------------ builders

Task<std::string> MssqlProvider::export_rows(std::string database, std::string table,
                                             std::vector<domain::FilterCondition> filters,
                                             std::optional<std::vector<std::string>> columns,
                                             std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_export_query(kDialect, object_name(database, table), filters, columns,
                                       column_types ? &*column_types : nullptr);
  co_return built.sql;
}

// Hands back the statement together with its bound parameters, for a caller that executes it with
// them.
Task<ports::DatabaseProvider::BoundExport> MssqlProvider::export_rows_bound(
    std::string database, std::string table, std::vector<domain::FilterCondition> filters,
    std::optional<std::vector<std::string>> columns, std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_export_query(kDialect, object_name(database, table), filters, columns, column_types ? &*column_types : nullptr);
  co_return BoundExport{std::move(built.sql), std::move(built.params)};
}

// Only builds the statements; nothing is run here, and the caller must execute them in the order
// given.
Task<std::vector<std::string>> MssqlProvider::truncate_table(std::string database, std::string table,
                                                             domain::TruncateOptions options) const {
  auto plan = sql::build_truncate_sql(kDialect, object_name(database, table), options);
  co_return plan.statements();
}

// Builds the INSERT without running it. Each value is paired by position with its name, and a
// value beyond the end of the names gets an empty one.
Task<ports::BuiltStatement> MssqlProvider::import_rows(std::string database, std::string table,
                                                       std::vector<ports::ImportRow> rows,
                                                       std::optional<ports::ColumnTypeMap> column_types) const {
  auto built = sql::build_insert_rows_sql(kDialect, object_name(database, table), rows,
                                          column_types ? &*column_types : nullptr);
  ports::BuiltStatement out;
  out.sql = std::move(built.sql);
  for (std::size_t i = 0; i < built.values.size(); ++i) {
    out.params.push_back(domain::QueryParamInput{i < built.names.size() ? built.names[i] : std::string(),
                                                 value_json(built.values[i])});
  }
  co_return out;
}

Task<std::vector<std::string>> MssqlProvider::drop_object(std::string database, std::string name,
                                                          ports::DropObjectKind kind,
                                                          std::optional<std::string>) const {
  // Checked first, so that no DROP text is built for a kind this dialect does not accept.
  sql::require_droppable_kind(kDialect, kind);
  co_return sql::build_drop_sql(kDialect, object_name(database, name), kind);
}

// Only the old name is split into schema and name; the new one is passed on as it was given.
std::string MssqlProvider::build_rename_table_sql(std::string_view database, std::string_view old_name,
                                                  std::string_view new_name) const {
  return sql::rename_table_sql(kDialect, object_name(database, old_name),
                               new_name);
}

ports::BuiltStatement MssqlProvider::build_update_cell_sql(std::string_view table, const domain::json& row_id,
                                                           std::string_view column, const domain::json& value) const {
  auto built = sql::build_update_cell_query(kDialect, sql::ObjectName{std::string(), std::string(), std::string(table)},
                                            column, value, {sql::KeyColumn{"id", row_id}});
  ports::BuiltStatement out;
  out.sql = std::move(built.sql);
  for (auto& p : built.params) out.params.push_back(domain::QueryParamInput{p.name, p.value});
  return out;
}

domain::DatabaseInfoQueries MssqlProvider::database_info_queries() const { return sql::database_info_sql(kDialect); }

Task<QueryResult> MssqlProvider::execute_read_isolated(std::string sql, std::vector<DbValue> params,
                                                       std::chrono::milliseconds) const {
  co_return co_await execute_read(std::move(sql), std::move(params));
}

Task<domain::ExplainResult> MssqlProvider::explain_isolated(std::string sql, std::chrono::milliseconds) const {
  co_return co_await explain(std::move(sql));
}

}  // namespace korvanest::providers::database::mssql
