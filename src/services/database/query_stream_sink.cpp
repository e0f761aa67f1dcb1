/*
 * Builds the JSON messages of a streamed execution and sends them in order, with a mutex-guarded
 * state deciding which may still go out. A sink without a stored result puts the rows themselves
 * on the channel; one with a stored result appends them to it and sends only row counts. Normal
 * messages pass through deliver, which throws once the state is no longer Open, while the closing
 * error goes to the channel directly. Switching to a stored result has to happen before "meta",
 * which carries its id.
 */
#include "services/database/query_stream_sink.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace korvanest::services::database {
namespace {

void append_optional(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) out += std::to_string(*v);
  else out += "null";
}
void append_optional(std::string& out, const std::optional<std::uint64_t>& v) {
  if (v) out += std::to_string(*v);
  else out += "null";
}

}  // namespace

std::string serialize_stream_meta(const std::vector<domain::ResultColumn>& columns, std::int32_t page,
                                  std::int32_t page_size, std::optional<std::int64_t> estimated_count,
                                  std::optional<std::uint64_t> auto_limit_applied,
                                  const std::string* result_id) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":\"meta\",\"data\":{";
  domain::write_result_columns_json(out, columns);
  out += ",\"page\":" + std::to_string(page) + ",\"pageSize\":" + std::to_string(page_size) + ",\"estimatedCount\":";
  append_optional(out, estimated_count);
  out += ",\"autoLimitApplied\":";
  append_optional(out, auto_limit_applied);
  // Without a stored result the key is left out, not written as null like the two optional numbers
  // above.
  if (result_id) {
    out += ",\"resultId\":";
    domain::append_json_string(out, *result_id);
  }
  out += "}}";
  return out;
}

std::string serialize_stream_rows(const std::vector<domain::ResultRow>& rows, const std::vector<std::string>& keys) {
  std::string out;
  // Only a first guess to save reallocations: 10 rows reserve 768 bytes, and the text grows past
  // that if needed.
  out.reserve(128 + rows.size() * 64);
  out += "{\"type\":\"rows\",\"data\":{";
  domain::write_result_rows_json(out, rows);
  out += ",\"rowKeys\":[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ',';
    domain::append_json_string(out, keys[i]);
  }
  out += "]}}";
  return out;
}

std::string serialize_stream_done(std::uint64_t total_streamed, std::uint64_t elapsed_ms,
                                  std::optional<std::uint64_t> auto_limit_applied) {
  std::string out = "{\"type\":\"done\",\"data\":{\"totalStreamed\":" + std::to_string(total_streamed) +
                    ",\"elapsedMs\":" + std::to_string(elapsed_ms);
  // Unlike in "meta", a missing limit leaves the key out.
  if (auto_limit_applied) out += ",\"autoLimitApplied\":" + std::to_string(*auto_limit_applied);
  return out + "}}";
}

// Once "meta" has gone out without an id the page could not find the result, so the switch is
// refused. A factory that returns null leaves the sink sending rows as before.
bool QueryStreamSink::keep_rows() {
  if (stored_) return true;
  if (!keep_ || meta_sent()) return false;
  stored_ = keep_();
  return stored_ != nullptr;
}

std::string serialize_stream_error(const AppError& error) {
  std::string out = "{\"type\":\"error\",\"data\":{\"code\":";
  domain::append_json_string(out, error.code());
  out += ",\"message\":";
  domain::append_json_string(out, error.what());
  out += "}}";
  return out;
}

// Check, send and state change share one lock, so stop() cannot slip in between. Done is set only
// after the channel took the message; a refused "done" leaves the stream Open, and an error can
// still follow.
void QueryStreamSink::deliver(std::string text, bool is_done) {
  std::lock_guard lock(mutex_);
  if (state_ != State::Open) throw AppError::from_code(ErrorCode::QUERY_002);
  if (!channel_->send_text(std::move(text))) {
    throw AppError(ErrorCode::SYS_009, "stream channel send: the channel is closed");
  }
  if (is_done) state_ = State::Done;
}

void QueryStreamSink::send_meta(const std::vector<domain::ResultColumn>& columns, std::int32_t page,
                                std::int32_t page_size, std::optional<std::int64_t> estimated_count,
                                std::optional<std::uint64_t> auto_limit_applied) {
  deliver(serialize_stream_meta(columns, page, page_size, estimated_count, auto_limit_applied,
                                stored_ ? &stored_->id() : nullptr),
          false);
  if (stored_) stored_->set_columns(columns);
  // Locked only now because deliver takes the same non-recursive mutex. If deliver throws,
  // meta_sent_ stays false.
  std::lock_guard lock(mutex_);
  meta_sent_ = true;
}

void QueryStreamSink::send_rows(const std::vector<domain::ResultRow>& rows, const std::vector<std::string>& keys) {
  if (!stored_) {
    deliver(serialize_stream_rows(rows, keys), false);
    return;
  }
  {
    // Appending bypasses deliver, so the state is checked here as well. The lock must end before
    // rows_kept, which may reach deliver and lock again.
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) throw AppError::from_code(ErrorCode::QUERY_002);
  }
  stored_->append(rows);
  rows_kept();
}

// Needs a stored result: unlike the other overload, there is no path that sends these rows to the
// page.
void QueryStreamSink::send_rows(const domain::ports::TextPage& page) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Open) throw AppError::from_code(ErrorCode::QUERY_002);
  }
  stored_->append(page);
  rows_kept();
}

void QueryStreamSink::rows_kept() {
  // Rows held back by the interval stay marked until a later count covers them. With appends at 0,
  // 10 and 45 ms, the first sends a count, the second only sets the mark, and the third sends a
  // count for both.
  progress_pending_ = true;
  const auto now = std::chrono::steady_clock::now();
  // The first rows at once, then a few times a second: the page redraws
  // the count and the rows in view, not every page of the read.
  if (last_progress_ != std::chrono::steady_clock::time_point{} && now - last_progress_ < kProgressInterval) return;
  last_progress_ = now;
  send_progress();
}

void QueryStreamSink::send_progress() {
  // Flushed before the count is read. The number is the total readable so far, not the rows added
  // since the last message.
  stored_->flush();
  progress_pending_ = false;
  deliver("{\"type\":\"rows\",\"data\":{\"stored\":" + std::to_string(stored_->readable_rows()) + "}}", false);
}

void QueryStreamSink::send_done(std::uint64_t total_streamed, std::uint64_t elapsed_ms,
                                std::optional<std::uint64_t> auto_limit_applied) {
  // Sends the count still owed, or a first one if no rows ever came, so that a kept stream has at
  // least one "rows" message before "done".
  if (stored_ && (progress_pending_ || last_progress_ == std::chrono::steady_clock::time_point{})) send_progress();
  // Called once the statement has handed over its last row.
  if (stored_) stored_->mark_complete();
  // Sent after mark_complete, so a page that reacts to "done" finds the result already complete.
  deliver(serialize_stream_done(total_streamed, elapsed_ms, auto_limit_applied), true);
}

// Checks every 2 ms, and a backlog of exactly the maximum counts as room. It returns quietly when
// the sink is stopped or the channel closed; the send that follows reports it. The lock is
// released before the await so that it is never held while the coroutine is suspended.
Task<void> QueryStreamSink::wait_for_room(std::size_t max_unread_bytes) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::Open || channel_->is_closed() || channel_->unread_bytes() <= max_unread_bytes) co_return;
    }
    asio::steady_timer timer(ex, std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void QueryStreamSink::stop() {
  {
    std::lock_guard lock(mutex_);
    // Only an Open stream becomes Stopped; Done and Failed stay, since finish_with_error relies on
    // them to refuse a second ending.
    if (state_ == State::Open) state_ = State::Stopped;
  }
  // What was read before a cancel stays readable.
  if (stored_) {
    try {
      stored_->flush();
    } catch (const AppError&) {
      // the rows written before the failure stay
    }
  }
}

// A Stopped stream may still send its error, which is how a cancel reaches the page. Failed is set
// before the send, so an error the channel refuses returns false and is not tried again.
bool QueryStreamSink::finish_with_error(const AppError& error) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Done || state_ == State::Failed) return false;
  state_ = State::Failed;
  return channel_->send_text(serialize_stream_error(error));
}

bool QueryStreamSink::meta_sent() const {
  std::lock_guard lock(mutex_);
  return meta_sent_;
}

bool QueryStreamSink::done() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Done;
}

}  // namespace korvanest::services::database
