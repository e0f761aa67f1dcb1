// An import's rows through one prepared INSERT by array binding: many rows
// a round trip instead of one multi-row statement prepared for each batch.
#include <algorithm>
#include <exception>
#include <optional>

#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"

namespace korvanest::providers::database::mysql {

namespace {

// Rows a request at most. A request is also cut at the end of each of the
// batches' statements, so in practice one request carries one batch (1,000
// rows by default): each round trip leaves the server idle until the next
// request comes, and on a busy machine fewer, larger requests kept it
// busier than 256-row ones did.
constexpr std::size_t kBulkRows = 4096;

// No more than the request of the multi-row INSERT of the same values can
// take: each value's bytes with a length prefix, its type and NULL flag.
std::size_t request_bytes(const MyParam* params, std::size_t count) {
  std::size_t bytes = 64;
  for (std::size_t i = 0; i < count; ++i) bytes += params[i].bytes.size() + 12;
  return bytes;
}

// A value into its slot of a request. A small value is copied into the
// room the slot's text already has, so that once the first requests are
// sent a request's values cost no allocation: a request's values freed at
// once filled the allocator's fast lists, which the client's writing of
// the next request then had to sort out while the server waited. A large
// value, or a slot that held one, takes the value's own text, so that no
// slot keeps a large room for the rest of the import.
constexpr std::size_t kSlotRoom = 4096;
void place(MyParam&& value, MyParam& slot) {
  slot.type = value.type;
  slot.is_unsigned = value.is_unsigned;
  slot.is_null = value.is_null;
  if (value.bytes.size() > kSlotRoom || slot.bytes.capacity() > kSlotRoom) slot.bytes = std::move(value.bytes);
  else slot.bytes.assign(value.bytes);
}

// Whether the row's values have the column types of the request so far
// (unset where only NULLs came).
struct ColumnKind {
  int type = -1;
  bool is_unsigned = false;
};
bool fits(std::vector<ColumnKind>& kinds, const MyParam* row, bool first) {
  if (first) std::fill(kinds.begin(), kinds.end(), ColumnKind{});
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    if (row[c].is_null || kinds[c].type < 0) continue;
    if (kinds[c].type != row[c].type || kinds[c].is_unsigned != row[c].is_unsigned) return false;
  }
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    if (!row[c].is_null && kinds[c].type < 0) kinds[c] = {row[c].type, row[c].is_unsigned};
  }
  return true;
}

}  // namespace

Task<std::optional<WriteResult>> MysqlProvider::insert_rows_stream(std::string query_id, std::string statement,
                                                                   ports::RowInsertOptions options,
                                                                   ports::RowSource source) const {
  auto slot = transaction_;
  auto guard = co_await slot->lock.lock();
  if (!slot->conn || !slot->conn->bulk_supported()) co_return std::nullopt;
  MyConnection& conn = *slot->conn;

  auto entry = running_->enter(query_id);
  RunningQueryScope leave{*running_, query_id, entry};
  if (running_->start(query_id, entry, conn.thread_id())) {
    leave.now();
    throw AppError(ErrorCode::QUERY_002, "Query cancelled before execution");
  }

  // The statements of the batches, each as large as its rows; a request
  // that would not fit the server's packet is not sent: the caller then
  // goes back to those statements, which meet the limit as they always did.
  const std::size_t batch_rows = options.batch_rows ? options.batch_rows : kBulkRows;
  const std::size_t statement_rows = std::min(options.statement_rows ? options.statement_rows : batch_rows, batch_rows);

  std::optional<AppError> failure;
  std::exception_ptr thrown;
  st_mysql_stmt* stmt = nullptr;
  std::uint64_t written = 0;
  // Two sets of rows: one being filled from the source while the server
  // stores the other. Their slots are kept from request to request (see
  // place); `filled` values of `filling` are the rows taken so far.
  std::vector<MyParam> filling;
  std::vector<MyParam> sent;
  std::size_t filled = 0;
  try {
    const MyRows packet = co_await conn.query("SELECT @@max_allowed_packet");
    std::size_t max_packet = 1u << 20;
    if (!packet.rows.empty() && !packet.rows[0].empty() && packet.rows[0][0]) {
      max_packet = static_cast<std::size_t>(std::stoull(*packet.rows[0][0]));
    }
    stmt = co_await conn.prepare(statement);
    const std::size_t columns = MyConnection::param_count(stmt);
    const ParamBinder binder(options.descriptors);

    // Sends the rows filled so far but the last `keep` (the first of the
    // next request), once the server has answered the previous request.
    const auto send = [&](std::size_t keep) -> Task<void> {
      const std::size_t rows = filled / columns - keep;
      if (rows == 0) co_return;
      if (conn.bulk_pending()) written += co_await conn.finish_bulk();
      std::swap(filling, sent);
      const std::size_t kept = keep * columns;
      if (filling.size() < kept) filling.resize(kept);
      for (std::size_t i = 0; i < kept; ++i) std::swap(filling[i], sent[rows * columns + i]);
      filled = kept;
      co_await conn.start_bulk(stmt, sent.data(), columns, rows);
    };

    std::vector<DbValue> values;
    std::vector<ColumnKind> kinds(columns);
    std::uint64_t position = 0;     // rows taken from the source
    std::uint64_t group_end = 0;    // where the current statement of the batches ends
    std::size_t group_bytes = 0;
    std::size_t request_rows = 0;   // rows in `filling`
    if (columns == 0) throw AppError(ErrorCode::SYS_009, "mysql bulk insert: the statement has no placeholders");
    for (;;) {
      values.clear();
      const ports::RowStep step = source(values);
      if (step == ports::RowStep::End) break;
      if (step == ports::RowStep::Abort) {
        throw AppError(ErrorCode::QUERY_004, "Insert execution failed: the rows were not complete");
      }
      if (values.size() != columns) {
        throw AppError(ErrorCode::SYS_009, "mysql bulk insert: " + std::to_string(values.size()) + " values for " +
                                               std::to_string(columns) + " placeholders");
      }
      if (position == group_end) {
        const std::uint64_t in_batch = position % batch_rows;
        group_end = position - in_batch +
                    std::min<std::uint64_t>(batch_rows, (in_batch / statement_rows + 1) * statement_rows);
        group_bytes = 64;
      }
      ++position;
      const std::size_t at = filled;
      if (filling.size() < at + columns) filling.resize(at + columns);
      for (std::size_t c = 0; c < columns; ++c) place(binder.bind(std::move(values[c]), c), filling[at + c]);
      filled += columns;
      group_bytes += request_bytes(&filling[at], columns) - 64;
      if (group_bytes > max_packet) {
        throw AppError(ErrorCode::QUERY_004,
                       "Insert execution failed: the rows do not fit the server's max_allowed_packet");
      }
      if (!fits(kinds, &filling[at], request_rows == 0)) {
        // A column changed kind: this row starts the next request.
        co_await send(1);
        fits(kinds, &filling[0], true);
        request_rows = 0;
      }
      ++request_rows;
      // A request never spans two statements of the batches.
      if (request_rows >= kBulkRows || position == group_end) {
        co_await send(0);
        request_rows = 0;
      }
    }
    co_await send(0);
    if (conn.bulk_pending()) written += co_await conn.finish_bulk();
  } catch (const MyError& e) {
    failure = map_driver_error(driver_error(ErrorCode::QUERY_004, "Insert execution failed: ", e), e);
  } catch (const AppError& e) {
    failure = e;
  } catch (...) {
    thrown = std::current_exception();
  }
  // A request still on its way is answered first: the connection goes on
  // with the caller's rollback.
  if (conn.bulk_pending()) {
    try {
      co_await conn.finish_bulk();
    } catch (const MyError&) {
    }
  }
  if (stmt && !conn.broken()) {
    try {
      co_await conn.close_statement(stmt);
    } catch (const MyError&) {
    }
  }
  if (leave.now()) co_await entry->kill_stopped.wait();
  if (thrown) std::rethrow_exception(thrown);
  if (failure) throw *failure;
  co_return WriteResult{written};
}

}  // namespace korvanest::providers::database::mysql
