// The blocking bodies of the statement operations: a whole read, a write,
// and the cursor of a streamed read. All run on the connection's worker
// thread; failures are AppError with the provider's prefixes:
//   read   QUERY_001 "Failed to prepare query: " / "Failed to execute query: "
//          (parameters) / "Failed to fetch row: " (stepping, values)
//   write  QUERY_004 "Failed to execute update: "
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/ports/row_insert_stream.hpp"
#include "domain/ports/text_stream.hpp"
#include "domain/query_result.hpp"
#include "providers/database/sqlite/connection_worker.hpp"
#include "providers/database/sqlite/sqlite_values.hpp"

namespace korvanest::providers::database::sqlite {

// Every row in memory; columns described after the last row.
domain::QueryResult run_read(const SqliteDatabase& db, const std::string& sql, const std::vector<BindValue>& params,
                             const CancelToken* token);

// The rows the statement itself changed (0 for DDL and for statements that
// changed nothing). A statement that produces a row is refused.
std::uint64_t run_write(const SqliteDatabase& db, const std::string& sql, const std::vector<BindValue>& params,
                        const CancelToken* token);

// One row's INSERT prepared once and run for every row `source` gives; the
// number of rows written. Abort and a refused row fail with QUERY_004.
std::uint64_t run_insert_stream(const SqliteDatabase& db, const std::string& sql,
                                const domain::ports::RowSource& source, const CancelToken* token);

// A result of `rows` with the columns, row keys numbered from first_row and
// the counters as the provider fills them (total rows = page size = rows).
domain::QueryResult make_result(std::vector<domain::ColumnInfo> columns, std::vector<domain::ResultRow> rows,
                                std::uint64_t first_row);

// The rows of one streamed batch as SQLite handed them over, packed into two
// buffers that are reused from batch to batch: the connection's thread only
// copies bytes (it allocates nothing once the buffers have grown), and the
// cells become JSON on the consumer's side, where they are also freed.
struct RawBatch {
  struct Cell {
    int type = SQLITE_NULL;
    std::uint32_t size = 0;  // TEXT and BLOB bytes
    union {
      std::int64_t integer;
      double real;
      std::size_t offset;  // into bytes
    };
    Cell() : integer(0) {}
  };
  std::vector<Cell> cells;  // row by row, column_count cells each
  std::vector<unsigned char> bytes;
  std::size_t rows = 0;
  bool done = false;

  void clear() {
    cells.clear();
    bytes.clear();
    rows = 0;
    done = false;
  }
  // The batch's result: cells as the provider writes them (INTEGER as
  // text, non-finite REAL as null, BLOB as Base64), row keys numbered from
  // first_row. QUERY_001 "Failed to fetch row: ..." for TEXT that is not
  // valid UTF-8.
  // With `exact`, a BLOB cell is a JSON binary value of its bytes instead,
  // and an INTEGER always the number.
  domain::QueryResult to_result(const std::vector<domain::ColumnInfo>& columns, std::uint64_t first_row,
                                bool exact = false) const;
  // The same cells appended to a text page as the CSV writer would write
  // to_result's exact values (rows only; the page's columns are the
  // caller's); a BLOB cell as its bytes (Kind::Bytes).
  void append_to_page(const std::vector<domain::ColumnInfo>& columns, domain::ports::TextPage& page) const;
};

// The statement of one streamed read, kept between the batch jobs. Used on
// the worker thread only, and destroyed there.
class StreamCursor {
 public:
  // Prepares and binds; the columns are known from here on.
  void open(const SqliteDatabase& db, const std::string& sql, const std::vector<BindValue>& params);
  // Up to `limit` rows (at least one unless the statement is done), written
  // into `buffer` (cleared first). After a failure the cursor is closed and
  // the rows of the unfinished batch dropped.
  RawBatch fetch(std::size_t limit, const CancelToken* token, RawBatch buffer);
  const std::vector<domain::ColumnInfo>& columns() const noexcept { return columns_; }
  void close() noexcept { stmt_.finalize(); }

 private:
  SqliteStatement stmt_;
  std::vector<domain::ColumnInfo> columns_;
  int column_count_ = 0;
};

}  // namespace korvanest::providers::database::sqlite
