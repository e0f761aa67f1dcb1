// Bulk rows for an import bound to a single prepared INSERT: an engine
// without a COPY form but with cheap statements (SQLite: one row at a time;
// MariaDB: many rows a round trip by array binding) offers this beside its
// DatabaseProvider.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/query_result.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::ports {

enum class RowStep { Row, End, Abort };
// Fills `values` (emptied before each call) with the next row's values in
// the statement's placeholder order, or answers End or Abort. Called on the
// engine's own thread, or in the engine's own task, while the caller waits.
using RowSource = std::function<RowStep(std::vector<DbValue>& values)>;

// How the rows are bound and what the row-by-row statements would have been.
struct RowInsertOptions {
  // One per placeholder, as the multi-row INSERT binds its values; empty
  // for values bound by their own kind.
  ParamDescriptors descriptors;
  // The multi-row INSERTs this stream stands in for: from the stream's first
  // row, batches of batch_rows rows, each sent in statements of at most
  // statement_rows rows. An engine that sends many rows at once keeps to
  // what those statements could carry. 0: no such limit.
  std::size_t batch_rows = 0;
  std::size_t statement_rows = 0;
};

class RowInsertStreamPort {
 public:
  virtual ~RowInsertStreamPort() = default;
  // Prepares `statement` (one row's INSERT) once and runs it for every row
  // `source` gives, in the connection's open transaction, tracked under
  // query_id so that cancel_query stops it. Abort fails the call (QUERY_004)
  // as a refused row does; what `source` throws is thrown on. The rows
  // written before a failure stay: the caller rolls back. None when there is
  // no open transaction or the engine cannot take rows this way: `source`
  // was not called.
  virtual Task<std::optional<WriteResult>> insert_rows_stream(std::string query_id, std::string statement,
                                                              RowInsertOptions options, RowSource source) const = 0;
};

}  // namespace korvanest::domain::ports
