// The plan of a statement: as the server would run it, or run and measured.
// Neither is tracked, logged or written to the history.
#pragma once

#include <chrono>
#include <string>

#include "domain/schema_records.hpp"
#include "services/database/service.hpp"

namespace korvanest::services::database {

inline constexpr std::string_view kAnalyzeReadOnlyMessage =
    "Run + measure (EXPLAIN ANALYZE) executes the query, so it is only allowed for read-only statements";

// The provider's plan, unchanged (RES_003 "Operation not supported" from
// engines without one).
Task<domain::ExplainResult> explain_query(DatabaseService& service, std::string connection_id, std::string sql);

// The plan taken in the providers' isolated read-only mode (the assistant's
// tools); a provider failure goes through the liveness check.
Task<domain::ExplainResult> explain_query_isolated(DatabaseService& service, std::string connection_id, std::string sql,
                                                   std::chrono::milliseconds time_limit);

// Only for statements classified read-only (RES_003 otherwise). The
// statement runs inside a transaction of its own that is always rolled
// back, so that a statement the classifier took for a read (a function
// that writes, say) leaves nothing behind.
Task<domain::ExplainResult> explain_analyze_query(DatabaseService& service, std::string connection_id,
                                                  std::string sql);

}  // namespace korvanest::services::database
