/*
 * Runs SQL on a SQLite connection and turns what comes back into result rows, a change count or a
 * packed batch. The one-shot calls prepare, bind and step a statement in one go, while the cursor
 * splits that work: open leaves a bound statement behind and each fetch steps it further until it
 * ends or fails. A batch keeps raw cells that refer to one shared byte buffer, so it can be turned
 * into JSON rows or page cells later without the statement. A SqliteError is caught around the
 * step that raised it and leaves as an AppError whose prefix names that step.
 */
#include "providers/database/sqlite/sqlite_statements.hpp"

#include <charconv>
#include <cmath>

#include "sql/statement_helpers.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::sqlite {
namespace {

[[noreturn]] void statement_fail(ErrorCode code, const char* prefix, const std::exception& e) {
  throw AppError(code, std::string(prefix) + e.what());
}

constexpr const char* kPrepare = "Failed to prepare query: ";
constexpr const char* kExecute = "Failed to execute query: ";
constexpr const char* kFetch = "Failed to fetch row: ";
constexpr const char* kInsert = "Insert execution failed: ";

// Two separate try blocks let a read tell a bad query from a bad parameter by its prefix; a write
// passes the same prefix for both.
SqliteStatement prepare_and_bind(const SqliteDatabase& db, const std::string& sql,
                                 const std::vector<BindValue>& params, ErrorCode code, const char* prepare_prefix,
                                 const char* bind_prefix) {
  SqliteStatement stmt;
  try {
    stmt = db.prepare(sql);
  } catch (const SqliteError& e) {
    statement_fail(code, prepare_prefix, e);
  }
  try {
    bind_params(stmt, params);
  } catch (const SqliteError& e) {
    statement_fail(code, bind_prefix, e);
  }
  return stmt;
}

}  // namespace

domain::QueryResult make_result(std::vector<domain::ColumnInfo> columns, std::vector<domain::ResultRow> rows,
                                std::uint64_t first_row) {
  domain::QueryResult r;
  // Row keys and both counters are taken from rows and columns before these are moved away; after
  // the moves they would describe emptied vectors.
  r.row_keys = compute_row_keys(rows, first_row, columns);
  r.total_rows = rows.size();
  r.page_size = rows.size();
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return r;
}

domain::QueryResult run_read(const SqliteDatabase& db, const std::string& sql, const std::vector<BindValue>& params,
                             const CancelToken* token) {
  SqliteStatement stmt = prepare_and_bind(db, sql, params, ErrorCode::QUERY_001, kPrepare, kExecute);
  std::vector<domain::ResultRow> rows;
  std::vector<domain::ColumnInfo> columns;
  try {
    // Checked once, after binding and before the first step, so a read cancelled by then fetches
    // no row.
    throw_if_cancelled(token);
    const int n = stmt.column_count();
    while (stmt.step()) {
      domain::ResultRow row;
      read_row(stmt.get(), n, row);
      rows.push_back(std::move(row));
    }
    // The columns belong to the prepared statement, so they can still be described after the
    // reset. This shares the try with the stepping, so a failure here also gets the fetch prefix.
    stmt.reset();
    columns = describe_columns(stmt.get());
  } catch (const SqliteError& e) {
    statement_fail(ErrorCode::QUERY_001, kFetch, e);
  }
  return make_result(std::move(columns), std::move(rows), 0);
}

std::uint64_t run_write(const SqliteDatabase& db, const std::string& sql, const std::vector<BindValue>& params,
                        const CancelToken* token) {
  const std::string prefix = korvanest::sql::write_failure_prefix(sql, korvanest::sql::SqlDialect::Sqlite);
  SqliteStatement stmt = prepare_and_bind(db, sql, params, ErrorCode::QUERY_004, prefix.c_str(), prefix.c_str());
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE,
  // so a DDL statement would report it again; the running total tells
  // whether this statement changed anything at all.
  const auto total_before = sqlite3_total_changes64(db.get());
  try {
    throw_if_cancelled(token);
    // step returns true when a row is waiting; a plain INSERT, UPDATE or DELETE runs to its end in
    // this one call. The refusal is thrown as a SqliteError so that the catch below adds the
    // prefix.
    if (stmt.step()) {
      throw SqliteError("the statement returned rows; run it as a query to read them", SQLITE_MISUSE);
    }
  } catch (const SqliteError& e) {
    statement_fail(ErrorCode::QUERY_004, prefix.c_str(), e);
  }
  // If a DELETE of 3 rows moves the total from 10 to 13, the answer is 3. A CREATE TABLE after it
  // leaves the total at 13 on both sides and gives 0, although sqlite3_changes64 would still say
  // 3.
  if (sqlite3_total_changes64(db.get()) == total_before) return 0;
  return static_cast<std::uint64_t>(sqlite3_changes64(db.get()));
}

std::uint64_t run_insert_stream(const SqliteDatabase& db, const std::string& sql,
                                const domain::ports::RowSource& source, const CancelToken* token) {
  SqliteStatement stmt;
  try {
    stmt = db.prepare(sql);
  } catch (const SqliteError& e) {
    statement_fail(ErrorCode::QUERY_004, kInsert, e);
  }
  std::vector<domain::DbValue> values;
  std::uint64_t rows = 0;
  for (;;) {
    // Reused for its capacity, and cleared so that the source starts each row from an empty
    // vector.
    values.clear();
    const domain::ports::RowStep step = source(values);
    if (step == domain::ports::RowStep::End) break;
    // No transaction is begun or rolled back here, so whether the rows written before an Abort or
    // a refused row stay is up to the caller's transaction.
    if (step == domain::ports::RowStep::Abort) {
      throw AppError(ErrorCode::QUERY_004, std::string(kInsert) + "the rows were not complete");
    }
    const std::vector<BindValue> binds = convert_params_to_sqlite(values);
    try {
      throw_if_cancelled(token);
      bind_params(stmt, binds);
      if (stmt.step()) {
        throw SqliteError("the statement returned rows; run it as a query to read them", SQLITE_MISUSE);
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next row depends on this.
      stmt.reset();
    } catch (const SqliteError& e) {
      stmt.reset();
      statement_fail(ErrorCode::QUERY_004, kInsert, e);
    }
    ++rows;
  }
  return rows;
}

void StreamCursor::open(const SqliteDatabase& db, const std::string& sql, const std::vector<BindValue>& params) {
  try {
    stmt_ = db.prepare(sql);
    columns_ = describe_columns(stmt_.get());
  } catch (const SqliteError& e) {
    // An emptied statement makes a later fetch answer with a finished batch instead of stepping a
    // half-opened one.
    stmt_.finalize();
    statement_fail(ErrorCode::QUERY_001, kPrepare, e);
  }
  column_count_ = stmt_.column_count();
  try {
    bind_params(stmt_, params);
  } catch (const SqliteError& e) {
    stmt_.finalize();
    statement_fail(ErrorCode::QUERY_001, kExecute, e);
  }
}

RawBatch StreamCursor::fetch(std::size_t limit, const CancelToken* token, RawBatch batch) {
  batch.clear();
  // Reached after the last row, a failure or close: the answer is an empty finished batch, not an
  // error.
  if (!stmt_) {
    batch.done = true;
    return batch;
  }
  // A limit of 0 counts as 1. Otherwise the batch would come back empty but not done, and a caller
  // looping until done would never get further.
  const std::size_t wanted = limit == 0 ? 1 : limit;
  const auto n = static_cast<std::size_t>(column_count_);
  batch.cells.reserve(wanted * n);
  sqlite3_stmt* stmt = stmt_.get();
  try {
    throw_if_cancelled(token);
    while (batch.rows < wanted) {
      // The end shows only when a step finds no row. With 25 rows and a limit of 25, the first
      // batch is full and not done, and the next has 0 rows and is done. Finalizing at once frees
      // the statement without waiting for the cursor's owner.
      if (!stmt_.step()) {
        stmt_.finalize();
        batch.done = true;
        break;
      }
      for (int i = 0; i < column_count_; ++i) {
        // A cell is added for NULL too, as readers find row r, column c at r * n + c.
        RawBatch::Cell& cell = batch.cells.emplace_back();
        cell.type = sqlite3_column_type(stmt, i);
        switch (cell.type) {
          case SQLITE_INTEGER: cell.integer = sqlite3_column_int64(stmt, i); break;
          case SQLITE_FLOAT: cell.real = sqlite3_column_double(stmt, i); break;
          case SQLITE_TEXT:
          case SQLITE_BLOB: {
            // The pointer is fetched before the length, so the length is that of the form just
            // asked for. SQLite keeps the pointer good only until the next step, reset or
            // conversion, hence the copy right away.
            const void* data = cell.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                                        : sqlite3_column_blob(stmt, i);
            cell.size = static_cast<std::uint32_t>(sqlite3_column_bytes(stmt, i));
            // An offset, not a pointer, because bytes may move as it grows. The texts "ab" and
            // "xyz" get offsets 0 and 2 in "abxyz".
            cell.offset = batch.bytes.size();
            const auto* p = static_cast<const unsigned char*>(data);
            // SQLite gives a null pointer for an empty BLOB, so nothing is copied when the size is
            // 0.
            if (cell.size > 0) batch.bytes.insert(batch.bytes.end(), p, p + cell.size);
            break;
          }
          default: break;
        }
      }
      ++batch.rows;
    }
  } catch (const SqliteError& e) {
    stmt_.finalize();
    statement_fail(ErrorCode::QUERY_001, kFetch, e);
  }
  return batch;
}

// Beyond this, different integers can share one double: 9007199254740993 would be read as
// 9007199254740992.
constexpr std::int64_t kSafeInteger = 9007199254740991;  // 2^53 - 1

// The columns must be those the batch was fetched with, since their count is the stride through
// cells: with 3 columns, row 2, column 1 is cells[7]. The batch is only read, so its buffers can
// be reused afterwards.
domain::QueryResult RawBatch::to_result(const std::vector<domain::ColumnInfo>& columns, std::uint64_t first_row,
                                        bool exact) const {
  const std::size_t n = columns.size();
  std::vector<domain::ResultRow> out(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    domain::ResultRow& row = out[r];
    row.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
      const Cell& cell = cells[r * n + c];
      switch (cell.type) {
        case SQLITE_INTEGER: {
          // A number where JSON holds it exactly, the text of its digits
          // beyond (the page reads numbers as doubles); exact, always the
          // number, which the files write in full.
          if (exact || (cell.integer >= -kSafeInteger && cell.integer <= kSafeInteger)) {
            row.emplace_back(cell.integer);
            break;
          }
          char buffer[24];
          // The longest value, -9223372036854775808, takes 20 characters, so the buffer cannot run
          // out. to_chars writes no terminator, so the end pointer gives the length.
          const auto end = std::to_chars(buffer, buffer + sizeof buffer, cell.integer).ptr;
          row.emplace_back(std::string(buffer, end));
          break;
        }
        case SQLITE_FLOAT:
          row.emplace_back(real_cell(cell.real));
          break;
        case SQLITE_TEXT: {
          const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + cell.offset, cell.size);
          // SQLite does not check the encoding of stored text, and the JSON library throws on
          // invalid UTF-8 when it writes a string; refusing it here lets the message name the
          // column.
          if (!is_valid_utf8(text)) {
            throw AppError(ErrorCode::QUERY_001, std::string(kFetch) + "column '" + columns[c].name +
                                                     "' holds text that is not valid UTF-8");
          }
          row.emplace_back(std::string(text));
          break;
        }
        case SQLITE_BLOB:
          if (exact) {
            const auto* first = bytes.data() + cell.offset;
            row.emplace_back(json::binary(std::vector<std::uint8_t>(first, first + cell.size)));
          } else {
            row.emplace_back(base64_encode(bytes.data() + cell.offset, cell.size));
          }
          break;
        default: row.emplace_back(nullptr); break;
      }
    }
  }
  return make_result(columns, std::move(out), first_row);
}

void RawBatch::append_to_page(const std::vector<domain::ColumnInfo>& columns, domain::ports::TextPage& page) const {
  using Kind = domain::ports::TextCell::Kind;
  const std::size_t n = columns.size();
  auto append = [&page](std::string_view text, Kind kind) {
    // The cell is recorded before the text is added, as its offset is the length of the data so
    // far: "abc" after 10 bytes becomes offset 10, size 3. A page that already holds rows can
    // therefore be extended.
    page.cells.push_back({page.data.size(), text.size(), kind});
    page.data.append(text);
  };
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const Cell& cell = cells[r * n + c];
      switch (cell.type) {
        case SQLITE_INTEGER: {
          // As the exact value road has it: the number, in full.
          char buffer[24];
          const auto end = std::to_chars(buffer, buffer + sizeof buffer, cell.integer).ptr;
          append(std::string_view(buffer, static_cast<std::size_t>(end - buffer)), Kind::Rendered);
          break;
        }
        case SQLITE_FLOAT: {
          // Kept in a local because the view passed to append points into its string.
          const json value = real_cell(cell.real);
          if (value.is_string()) append(value.get_ref<const std::string&>(), Kind::Text);
          else append(value.dump(), Kind::Rendered);
          break;
        }
        case SQLITE_TEXT: {
          const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + cell.offset, cell.size);
          if (!is_valid_utf8(text)) {
            throw AppError(ErrorCode::QUERY_001, std::string(kFetch) + "column '" + columns[c].name +
                                                     "' holds text that is not valid UTF-8");
          }
          append(text, Kind::Text);
          break;
        }
        case SQLITE_BLOB:
          append(std::string_view(reinterpret_cast<const char*>(bytes.data()) + cell.offset, cell.size), Kind::Bytes);
          break;
        // Has no bytes, like an empty text; only the kind tells the two apart.
        default: append({}, Kind::Null); break;
      }
    }
    // Counted once the row is whole. If invalid text throws midway, the cells already appended
    // stay in the page beyond the counted rows.
    ++page.rows;
  }
}

}  // namespace korvanest::providers::database::sqlite
