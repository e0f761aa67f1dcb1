/*
 * Turns a finished statement into a history row and an event for the page.
 * record_execution_blocking drives the rest: it builds the event first, then, when asked, fills a
 * record and has it masked and inserted, and sends the execution-log event last, whatever became
 * of the row. While the emitter cell is still empty, rows are written all the same and nothing is
 * sent. The notice object carries its state from one call to the next, which is how a run of
 * failed inserts is told from a single one.
 */
#include "services/database/execution_history.hpp"

#include <array>

#include "services/database/service_support.hpp"
#include "support/redact.hpp"
#include "support/statement_secrets.hpp"

namespace korvanest::services::database {
namespace {

using repositories::store::Database;

// Kept byte for byte: the statement cache is keyed by this text.
constexpr std::string_view kInsertHistory =
    "INSERT INTO history (\n"
    "                    connection_id, sql, status, duration_ms, \n"
    "                    error_message, rows_affected, executed_at\n"
    "                ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
    "                RETURNING id";

}  // namespace

// The texts stand in the order of the enum's values, so a new status needs its text at the
// matching position. A value outside the array gives "success" instead of reading past its end.
std::string_view history_status_text(HistoryStatus status) {
  static constexpr std::array<std::string_view, 4> names = {"success", "error", "cancelled", "timeout"};
  const auto i = static_cast<std::size_t>(status);
  return i < names.size() ? names[i] : names[0];
}

HistoryRecord start_history_record(std::string connection_id, std::string sql) {
  HistoryRecord r;
  r.connection_id = std::move(connection_id);
  r.sql = std::move(sql);
  r.executed_at = now_utc();
  return r;
}

std::string format_history_timestamp(SystemTime t) {
  std::string s = format_datetime_rfc3339(t);
  // The date takes ten characters, so index 10 is the separator: "2025-03-04T09:15:02" becomes
  // "2025-03-04 09:15:02".
  s[10] = ' ';
  return s;
}

HistoryRecord insert_history_entry(const repositories::store::Storage& store, HistoryRecord record) {
  // A password typed in a statement (CREATE USER … IDENTIFIED BY '…',
  // AUTH pw, a connection string in a literal) or the connection's own is
  // never stored: history_list and history_search read what is here.
  MaskedStatement masked = mask_statement_secrets(record.sql, record.error_message.value_or(""), record.known_secrets);
  record.sql = std::move(masked.text);
  // The masker was given an empty text where there was no error; the check keeps such a record's
  // error absent, so that null is stored and not an empty string.
  if (record.error_message) record.error_message = std::move(masked.error);
  const std::string status(history_status_text(record.status));
  const std::string stamp = format_history_timestamp(record.executed_at);
  const std::int64_t id = store.with_transaction([&](Database& db) {
    auto s = db.cached(kInsertHistory);
    // The order follows ?1 to ?7 in kInsertHistory; change the two together.
    s->bind_all(record.connection_id, record.sql, status, record.duration_ms, record.error_message,
                record.rows_affected, stamp);
    // RETURNING makes a successful insert yield one row, so a step without a row means there is no
    // id to read.
    if (!s->step()) throw repositories::store::StoreError::no_row();
    return s->integer(0);
  });
  record.id = id;
  return record;
}

void EmitterCell::set(std::shared_ptr<domain::EventEmitter> emitter) {
  std::lock_guard lock(mutex_);
  // The first emitter stays: later calls change nothing. A null argument leaves the cell empty, so
  // a later call can still fill it.
  if (!emitter_) emitter_ = std::move(emitter);
}

std::shared_ptr<domain::EventEmitter> EmitterCell::get() const {
  // The lock covers only the copying of the pointer; the caller then sends events without holding
  // it, and its copy keeps the emitter alive.
  std::lock_guard lock(mutex_);
  return emitter_;
}

std::int64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
  // The cast truncates: 1,999,999 ns gives 1, and anything under a millisecond gives 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

domain::ExecutionLogEvent finished_statement_event(const std::string& connection_id, const std::string& statement,
                                                   std::chrono::nanoseconds elapsed, const ExecutionOutcome& outcome,
                                                   const std::optional<std::string>& tab_id) {
  const std::int64_t duration = whole_milliseconds(elapsed);
  auto event = classify_logged_statement(statement, connection_id, std::nullopt);
  event.tab_id = tab_id;
  // Clamped before the cast, since a negative duration would turn into a huge unsigned number.
  event.execution_time_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(duration, 0));
  // A failed statement reports no count, even if the outcome carries one.
  if (!outcome.failure && outcome.count) {
    if (outcome.count_is_affected) event.rows_affected = outcome.count;
    else event.row_count = outcome.count;
    event.info = outcome.info;
  }
  if (outcome.failure) {
    event.is_error = true;
    // The page's log line; the history keeps the whole text.
    event.error_message = cut_for_page(redact_secrets(*outcome.failure));
  }
  return event;
}

namespace {

// A statement of a connection deleted meanwhile has no history to keep: its
// row is refused, and nothing is wrong with the store.
bool connection_is_gone(const repositories::store::Storage& store, const std::string& connection_id) {
  // Answers true only when the store was read and has no such row. If the query itself fails the
  // answer is false, so a broken store is still reported as a failure to save.
  try {
    return store.with_connection([&](Database& db) {
      auto s = db.prepare("SELECT 1 FROM connections WHERE id = ?1");
      s.bind_all(connection_id);
      return !s.step();
    });
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void record_execution_blocking(const repositories::store::Storage& store, const EmitterCell& emitter,
                               HistoryWriteNotice& notice, const std::string& connection_id,
                               const std::string& statement, std::chrono::nanoseconds elapsed,
                               const ExecutionOutcome& outcome, bool save_to_history,
                               const std::optional<std::string>& tab_id, std::vector<std::string> known_secrets) {
  const std::int64_t duration = whole_milliseconds(elapsed);
  auto event = finished_statement_event(connection_id, statement, elapsed, outcome, tab_id);

  auto sink = emitter.get();
  if (save_to_history) {
    HistoryRecord record = start_history_record(connection_id, statement);
    record.known_secrets = std::move(known_secrets);
    record.duration_ms = duration;
    if (outcome.failure) {
      record.status = HistoryStatus::Error;
      record.error_message = redact_secrets(*outcome.failure);
    } else if (outcome.count) {
      // The row has a single count field, so the rows returned by a read land here too; the event
      // keeps the two kinds apart.
      record.rows_affected = static_cast<std::int64_t>(*outcome.count);
    }
    // The flag lets the notice and the events be handled after the try block, so an exception from
    // sending is not mistaken for a failed insert.
    bool stored = false;
    std::string reason;
    try {
      insert_history_entry(store, std::move(record));
      stored = true;
    } catch (const std::exception& e) {
      // History is a convenience: a failed insert never fails the statement,
      // but the page hears of it once, not at every statement.
      reason = redact_secrets(e.what());
    }
    // The deleted-connection check comes before notice.failed(), because that call sets the flag:
    // a row refused for a deleted connection must not use up the one warning meant for a real
    // store failure.
    if (stored) {
      notice.stored();
      if (sink) sink->emit_app_event(domain::HistoryUpdatedEvent{});
    } else if (!connection_is_gone(store, connection_id) && notice.failed() && sink) {
      sink->emit_json_event(kAppNoticeEvent,
                            {{"level", "warning"},
                             {"title", kHistoryNotSavedTitle},
                             {"message", "Statements still run, but the query history cannot be written: " + reason +
                                             ". It is saved again once the program's data folder can be written."}});
    }
  }
  if (sink) sink->emit_app_event(std::move(event));
}

}  // namespace korvanest::services::database
