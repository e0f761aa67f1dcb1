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

// A result of `rows` with the columns, row keys numbered from first_row and
// the counters as the provider fills them (total rows = page size = rows).
domain::QueryResult make_result(std::vector<domain::ColumnInfo> columns, std::vector<domain::ResultRow> rows,
                                std::uint64_t first_row);

// The statement of one streamed read, kept between the batch jobs. Used on
// the worker thread only, and destroyed there.
class StreamCursor {
 public:
  struct Batch {
    std::vector<domain::ResultRow> rows;
    bool done = false;
  };

  // Prepares and binds; the columns are known from here on.
  void open(const SqliteDatabase& db, const std::string& sql, const std::vector<BindValue>& params);
  // Up to `limit` rows (at least one unless the statement is done). After a
  // failure the cursor is closed and the rows of the unfinished batch dropped.
  Batch fetch(std::size_t limit, const CancelToken* token);
  const std::vector<domain::ColumnInfo>& columns() const noexcept { return columns_; }
  void close() noexcept { stmt_.finalize(); }

 private:
  SqliteStatement stmt_;
  std::vector<domain::ColumnInfo> columns_;
  int column_count_ = 0;
};

}  // namespace korvanest::providers::database::sqlite
