// The streamed read. A producer task keeps one batch job queued on the
// connection's thread at a time and hands the filled batches over a small
// channel; the calling task turns each into a QueryResult and gives it to the
// consumer. The connection is never held while the consumer works: other
// jobs queued meanwhile run between two batch jobs, and the producer is at
// most two batches ahead (the channel's one slot and the batch being read).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/ports/provider_types.hpp"
#include "providers/database/sqlite/connection_worker.hpp"
#include "providers/database/sqlite/sqlite_statements.hpp"
#include "providers/database/sqlite/sqlite_values.hpp"

namespace korvanest::providers::database::sqlite {

// Batches close at min(B, 25) rows, then min(B, 100), then B (B = 0: one row
// each); the last batch may be empty. Prepare and bind failures arrive before
// any batch; a consumer failure ends the stream with that failure, and the
// statement is finalized on the connection's thread in every case.
// The same stream, each batch handed over as SQLite gave it, with the
// columns and the number of the batch's first row.
using RawBatchSink =
    std::function<Task<void>(const RawBatch& batch, const std::vector<domain::ColumnInfo>& columns, std::uint64_t first_row)>;
Task<domain::ports::StreamSummary> stream_raw_batches(std::shared_ptr<ConnectionWorker> worker, std::string sql,
                                                      std::vector<BindValue> params, std::size_t rows_per_batch,
                                                      RawBatchSink sink, std::shared_ptr<CancelToken> token);

// `exact`: BLOB cells as JSON binary values (RawBatch::to_result).
Task<domain::ports::StreamSummary> stream_batches(std::shared_ptr<ConnectionWorker> worker, std::string sql,
                                                  std::vector<BindValue> params, std::size_t rows_per_batch,
                                                  domain::ports::BatchConsumer consumer,
                                                  std::shared_ptr<CancelToken> token, bool exact = false);

}  // namespace korvanest::providers::database::sqlite
