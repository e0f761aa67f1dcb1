// The work behind a streamed execution: a read-only statement delivered as
// Meta, Rows... and Done messages through the call's sink.
//
// Statements that carry their own LIMIT/FETCH on engines that stream (and
// with the setting "open_table.streaming_enabled" not "false") are read page
// by page from the provider: at most 25 rows, then 100, then 500 per page,
// each forwarded as it arrives, while the table's column descriptions and
// primary key are read beside it. Every other statement runs through the
// execution service (automatic row limit included) and is sent as one page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "services/database/query_stream_sink.hpp"
#include "services/database/service.hpp"

namespace korvanest::services::database {

inline constexpr std::size_t kStreamPageSize = 500;

// What the page may leave unread before the stream waits for it. Counted in
// bytes, not pages, so that wide rows are bounded as tightly as narrow ones;
// large enough that the next pages are read and written while the page
// parses the ones before them.
inline constexpr std::size_t kMaxUnreadBytes = std::size_t{16} << 20;

// The number of rows sent. Failures are returned without an error message
// (the caller sends it). `cancelled`: once it has fired nothing is recorded,
// since a cancelled stream leaves no history.
Task<std::uint64_t> stream_open_table(DatabaseService& service, std::string connection_id, std::string sql,
                                      ExecuteOptions options, std::shared_ptr<QueryStreamSink> sink,
                                      std::optional<CancellationSignal> cancelled);

}  // namespace korvanest::services::database
