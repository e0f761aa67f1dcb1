// Recording of executed statements: the history row (when asked for) and
// the "execution-log" event (always). This is the one writer of history rows
// the query service needs; listing, statistics and clean-up of the history
// belong to the history store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/events.hpp"
#include "repositories/store/storage.hpp"
#include "support/time.hpp"

namespace korvanest::services::database {

enum class HistoryStatus : std::uint8_t { Success = 0, Error = 1, Cancelled = 2, Timeout = 3 };
// "success", "error", "cancelled", "timeout".
std::string_view history_status_text(HistoryStatus status);

struct HistoryRecord {
  std::optional<std::int64_t> id;  // set once stored
  std::string connection_id;
  std::string sql;
  HistoryStatus status = HistoryStatus::Success;
  std::int64_t duration_ms = 0;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> rows_affected;
  SystemTime executed_at{};
  // Not stored: secrets the writer masks wherever they stand (the
  // connection's own password).
  std::vector<std::string> known_secrets;
};

// Status success, no duration, no error or count, executed_at = now.
HistoryRecord start_history_record(std::string connection_id, std::string sql);

// "2025-03-04 09:15:02.120+00:00"; the fraction only when not zero, with
// 3, 6 or 9 digits.
std::string format_history_timestamp(SystemTime t);

// One INSERT ... RETURNING id inside a store transaction; the record with
// its id, or the store's AppError (a connection id that is no saved
// connection fails on the foreign key). The statement and the error are
// stored with every secret mask_statement_secrets recognises masked.
HistoryRecord insert_history_entry(const repositories::store::Storage& store, HistoryRecord record);

// The application's event emitter, filled once by setup; sending checks
// that it is set and does nothing otherwise.
class EmitterCell {
 public:
  void set(std::shared_ptr<domain::EventEmitter> emitter);
  std::shared_ptr<domain::EventEmitter> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<domain::EventEmitter> emitter_;
};

// Tells the page once that history rows cannot be written (the data folder
// full, the store unwritable), and again only after a row was written since.
class HistoryWriteNotice {
 public:
  // Whether this failure starts a run of failures (the page is told then).
  bool failed() noexcept { return !failing_.exchange(true); }
  void stored() noexcept { failing_.store(false); }

 private:
  std::atomic<bool> failing_{false};
};

// The event that tells the page ("app://notice"), and the title it shows.
inline constexpr const char* kAppNoticeEvent = "app://notice";
inline constexpr const char* kHistoryNotSavedTitle = "Query history is not being saved";

// What a finished statement reports to the recorder.
struct ExecutionOutcome {
  std::optional<std::uint64_t> count;  // rows returned, or rows affected when `count_is_affected`
  bool count_is_affected = false;
  std::optional<std::string> failure;  // the error's text form; absent on success
  std::optional<std::string> info;     // the server's own words about a write
};

// The "execution-log" event of a finished statement, its error text
// redacted, exactly as record_execution_blocking sends it.
domain::ExecutionLogEvent finished_statement_event(const std::string& connection_id, const std::string& statement,
                                                   std::chrono::nanoseconds elapsed, const ExecutionOutcome& outcome,
                                                   const std::optional<std::string>& tab_id);

// Stores the history row when `save_to_history` (a failed insert never
// fails the statement: the first of a run of failures sends the page an
// "app://notice" warning with the store's reason), sends "history-updated"
// after a stored row, then the "execution-log" event. Blocking (store
// call): run it off the event loop.
void record_execution_blocking(const repositories::store::Storage& store, const EmitterCell& emitter,
                               HistoryWriteNotice& notice, const std::string& connection_id,
                               const std::string& statement, std::chrono::nanoseconds elapsed,
                               const ExecutionOutcome& outcome, bool save_to_history,
                               const std::optional<std::string>& tab_id, std::vector<std::string> known_secrets = {});

// Whole milliseconds of a measured duration, the fraction dropped.
std::int64_t whole_milliseconds(std::chrono::nanoseconds elapsed);

}  // namespace korvanest::services::database
