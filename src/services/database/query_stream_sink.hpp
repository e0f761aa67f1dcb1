// The messages of a streamed execution and the sink that sends them, in
// order, on the call's channel:
//   {"type":"meta","data":{"columns":[..],"page":0,"pageSize":0,"estimatedCount":null,"autoLimitApplied":null}}
//   {"type":"rows","data":{"rows":[..],"rowKeys":[..]}}
//   {"type":"done","data":{"totalStreamed":N,"elapsedMs":N}}
//   {"type":"error","data":{"code":"QUERY_002","message":"[QUERY_002] Query was cancelled"}}
//
// A sink that keeps the rows (a StoredResult) writes them to the result's
// file instead: "meta" then carries "resultId", and "rows" says only how
// many rows can be read, {"stored":N}, at most every kProgressInterval
// and always before "done"; "done" carries "autoLimitApplied" when the
// automatic row limit cut the kept rows.
//
// The sink decides the end of the stream once: after "done" no error can
// follow, after an error nothing at all, and after stop() (the call was
// cancelled or has answered) every send fails, so an abandoned stream
// cannot write behind the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/query_result.hpp"
#include "services/database/result_store.hpp"
#include "domain/stream_channel.hpp"
#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::database {

std::string serialize_stream_meta(const std::vector<domain::ResultColumn>& columns, std::int32_t page,
                                  std::int32_t page_size, std::optional<std::int64_t> estimated_count,
                                  std::optional<std::uint64_t> auto_limit_applied,
                                  const std::string* result_id = nullptr);
std::string serialize_stream_rows(const std::vector<domain::ResultRow>& rows, const std::vector<std::string>& keys);
// `auto_limit_applied`: a kept stream that the automatic row limit cut says so at its end.
std::string serialize_stream_done(std::uint64_t total_streamed, std::uint64_t elapsed_ms,
                                  std::optional<std::uint64_t> auto_limit_applied = std::nullopt);
std::string serialize_stream_error(const AppError& error);

class QueryStreamSink {
 public:
  static constexpr std::chrono::milliseconds kProgressInterval{40};

  // `keep`: makes the result a stream keeps its rows in when the caller
  // did not ask for one (keep_rows); null where none can be kept.
  using KeepFactory = std::function<std::shared_ptr<StoredResult>()>;
  explicit QueryStreamSink(std::shared_ptr<domain::StreamChannel> channel,
                           std::shared_ptr<StoredResult> stored = nullptr, KeepFactory keep = nullptr)
      : channel_(std::move(channel)), stored_(std::move(stored)), keep_(std::move(keep)) {}

  // The rows go to a file, not the page: a read of any size may stream.
  bool stores_rows() const { return stored_ != nullptr; }
  // Turns a sink that sends rows into one that keeps them, before anything
  // was sent; false when it cannot. SYS_001 when the file cannot be made.
  bool keep_rows();
  // The result the rows are kept in; null for a sink that sends them.
  const std::shared_ptr<StoredResult>& stored() const { return stored_; }

  // Each throws SYS_009 "stream channel send: ..." when the channel refuses
  // the message, and QUERY_002 once the sink is stopped or finished.
  void send_meta(const std::vector<domain::ResultColumn>& columns, std::int32_t page, std::int32_t page_size,
                 std::optional<std::int64_t> estimated_count, std::optional<std::uint64_t> auto_limit_applied);
  void send_rows(const std::vector<domain::ResultRow>& rows, const std::vector<std::string>& keys);
  // Rows as texts, for a sink that keeps the rows only.
  void send_rows(const domain::ports::TextPage& page);
  void send_done(std::uint64_t total_streamed, std::uint64_t elapsed_ms,
                 std::optional<std::uint64_t> auto_limit_applied = std::nullopt);

  // Waits while the channel holds more than `max_unread_bytes` of messages
  // the page has not taken yet, so that a slow page holds the stream (and the
  // server) back instead of letting messages pile up. Ends at once when
  // stopped.
  Task<void> wait_for_room(std::size_t max_unread_bytes);

  // Refuses every later send (the error message excepted).
  void stop();
  // Sends the error as the last message unless the stream already finished
  // ("done" or an error was sent); whether it was sent.
  bool finish_with_error(const AppError& error);
  // "done" was sent.
  bool done() const;
  // "meta" was sent (the page knows the kept result's id).
  bool meta_sent() const;

 private:
  enum class State { Open, Stopped, Done, Failed };
  void deliver(std::string text, bool is_done);
  void send_progress();
  // After rows went to the file: a count to the page now and then.
  void rows_kept();

  std::shared_ptr<domain::StreamChannel> channel_;
  std::shared_ptr<StoredResult> stored_;
  KeepFactory keep_;
  std::chrono::steady_clock::time_point last_progress_{};
  bool progress_pending_ = false;
  bool meta_sent_ = false;
  mutable std::mutex mutex_;
  State state_ = State::Open;
};

}  // namespace korvanest::services::database
