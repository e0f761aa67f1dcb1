// Bulk rows for an import bound one by one to a single prepared INSERT: an
// engine without a COPY form but with cheap statements (SQLite) offers this
// beside its DatabaseProvider.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/db_value.hpp"
#include "domain/query_result.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::ports {

enum class RowStep { Row, End, Abort };
// Fills `values` (emptied before each call) with the next row's values in
// the statement's placeholder order, or answers End or Abort. Called on the
// engine's own thread while the caller waits.
using RowSource = std::function<RowStep(std::vector<DbValue>& values)>;

class RowInsertStreamPort {
 public:
  virtual ~RowInsertStreamPort() = default;
  // Prepares `statement` (one row's INSERT) once and runs it for every row
  // `source` gives, in the connection's open transaction, tracked under
  // query_id so that cancel_query stops it. Abort fails the call (QUERY_004)
  // as a refused row does; what `source` throws is thrown on. The rows
  // written before a failure stay: the caller rolls back. None when there is
  // no open transaction: `source` was not called.
  virtual Task<std::optional<WriteResult>> insert_rows_stream(std::string query_id, std::string statement,
                                                              RowSource source) const = 0;
};

}  // namespace korvanest::domain::ports
