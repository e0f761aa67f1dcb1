// What every database operation of the database service shares: the frame
// of an operation (its connection and server), the execution-log record it
// fills and announces, the row streaming of exports, and the empty result
// an export writes when a stream delivered nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "domain/events.hpp"
#include "domain/ports/provider_types.hpp"
#include "domain/query_result.hpp"
#include "support/async_event.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database {
class ConnectionPoolManager;
}

namespace korvanest::services::database {

// The frame of one database operation: which connection, which server
// (without credentials and query options).
struct DbOpSpan {
  std::string connection_id;
  std::string target;
};
DbOpSpan open_db_op_span(const providers::database::ConnectionPoolManager& pool, std::string_view connection_id);

// By the first word after trimming, upper-cased: SELECT, WITH, SHOW, DESC,
// DESCRIBE, EXPLAIN, PRAGMA are queries; INSERT, UPDATE, DELETE, MERGE,
// REPLACE updates; CREATE, ALTER, DROP, TRUNCATE, RENAME DDL; BEGIN, START,
// COMMIT, ROLLBACK, SAVEPOINT, RELEASE transaction control; the rest other.
domain::StatementType classify_statement_type(std::string_view statement);

// A new execution-log record: a fresh id, the statement unchanged, its type,
// the database, now as time stamp, not an error, nothing measured yet.
domain::ExecutionLogEvent classify_logged_statement(std::string statement, std::string connection_id,
                                                   std::optional<std::string> database);

// Stores the failure text (redacted) as the record's error and sends the
// record as "execution-log" when an emitter is installed. Never fails.
void record_operation_outcome(domain::EventEmitter* emitter, domain::ExecutionLogEvent record,
                              std::optional<std::string> error_text);

// Reads a setting by key; none when missing or unreadable.
using SettingReader = std::function<std::optional<std::string>(std::string_view key)>;

// "export.chunk_size": an optional "+" and decimal digits (no overflow),
// else 1000; then kept between 100 and 50000.
std::size_t export_chunk_size(const std::optional<std::string>& setting);

// Streams the rows of an export statement in batches of the chunk size.
// Stops with QUERY_002 when `cancelled` fires; provider errors pass through.
Task<domain::ports::StreamSummary> stream_rows_for_export(
    std::shared_ptr<providers::database::ConnectionPoolManager> pool, SettingReader settings,
    std::string connection_id, std::string statement, domain::ports::BatchConsumer consumer,
    CancellationSignal cancelled, std::optional<std::string> query_id = std::nullopt);

// contractVersion 1, everything empty or 0, page 1, kind unknown, not read-only.
domain::QueryResult empty_query_result();

}  // namespace korvanest::services::database
