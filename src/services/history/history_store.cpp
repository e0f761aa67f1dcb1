/*
 * Reads, counts and deletes rows of the history table. Queries that return records are built by
 * select_history, and their rows pass through history_record_from_row, which masks the statement
 * and error text before a caller sees them. Reads run inside with_connection and deletions inside
 * with_transaction, so a statement and what is read after it stay on the one handle the callback
 * gets.
 */
#include "services/history/history_store.hpp"

#include "repositories/store/row_mapping.hpp"
#include "support/statement_secrets.hpp"

namespace korvanest::services::history {
namespace {

namespace store = repositories::store;

}  // namespace

HistoryRecord history_record_from_row(store::HistoryRow row) {
  HistoryRecord r;
  r.id = row.id;
  // Only this string is moved out before masking: the call below still needs the row's SQL and
  // error text.
  r.connection_id = std::move(row.connection_id);
  // Masked again as read: what a row kept before the writer knew a form.
  MaskedStatement masked = mask_statement_secrets(row.sql, row.error_message.value_or(""));
  r.sql = std::move(masked.text);
  r.status = history_status_from_text(row.status);
  r.duration_ms = row.duration_ms;
  // An absent message was masked as an empty text, so the row decides here: absent stays absent,
  // and a stored empty message stays set.
  if (row.error_message) r.error_message = std::move(masked.error);
  r.rows_affected = row.rows_affected;
  r.executed_at = row.executed_at;
  return r;
}

namespace {

HistoryRecord history_from_row(const store::Statement& s) { return history_record_from_row(store::map_history_row(s)); }

// The clauses are appended as they stand, so pass constant text and leave values to placeholders
// such as ?1.
std::string select_history(std::string_view clauses) {
  return std::string("SELECT ") + store::kHistoryColumns + " FROM history " + std::string(clauses);
}

}  // namespace

HistoryStatus history_status_from_text(std::string_view text) {
  if (text == "success") return HistoryStatus::Success;
  if (text == "cancelled") return HistoryStatus::Cancelled;
  if (text == "timeout") return HistoryStatus::Timeout;
  return HistoryStatus::Error;
}

std::vector<HistoryRecord> list_recent_history(const store::Storage& s, std::int64_t limit) {
  return s.with_connection([&](store::Database& db) {
    return store::query_rows(db, select_history("ORDER BY executed_at DESC LIMIT ?1"), history_from_row, limit);
  });
}

std::vector<HistoryRecord> list_history_by_connection(const store::Storage& s, const std::string& connection_id,
                                                      std::int64_t limit, std::int64_t offset) {
  return s.with_connection([&](store::Database& db) {
    // OFFSET counts in sorted order: limit 10 with offset 20 gives the 21st to 30th newest
    // entries.
    return store::query_rows(db, select_history("WHERE connection_id = ?1 ORDER BY executed_at DESC LIMIT ?2 OFFSET ?3"),
                             history_from_row, connection_id, limit, offset);
  });
}

std::optional<HistoryRecord> get_history_entry(const store::Storage& s, std::int64_t id) {
  return s.with_connection([&](store::Database& db) -> std::optional<HistoryRecord> {
    store::Statement q = db.prepare(select_history("WHERE id = ?1"));
    q.bind_all(id);
    if (!q.step()) return std::nullopt;
    return history_from_row(q);
  });
}

std::int64_t delete_history_entry(const store::Storage& s, std::int64_t id) {
  return s.with_transaction([&](store::Database& db) {
    store::Statement q = db.prepare("DELETE FROM history WHERE id = ?1");
    q.bind_all(id);
    q.run();
    // Counts the DELETE just run, so it must be read before another statement changes rows.
    return db.changes();
  });
}

std::int64_t clear_history_by_connection(const store::Storage& s, const std::string& connection_id) {
  return s.with_transaction([&](store::Database& db) {
    store::Statement q = db.prepare("DELETE FROM history WHERE connection_id = ?1");
    q.bind_all(connection_id);
    q.run();
    return db.changes();
  });
}

// The total can exceed success plus error: three success rows, one error and one cancelled give 5,
// 3 and 1. Over no rows SUM yields NULL, which COALESCE turns into 0.
HistoryCounts get_history_statistics(const store::Storage& s, const std::string& connection_id) {
  return s.with_connection([&](store::Database& db) {
    return db.query_row(
        "SELECT COUNT(*) as total, "
        "COALESCE(SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END), 0) as success, "
        "COALESCE(SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END), 0) as error, "
        "AVG(duration_ms) as avg_duration FROM history WHERE connection_id = ?1",
        [](const store::Statement& r) {
          return HistoryCounts{r.integer(0), r.integer(1), r.integer(2), store::map_history_average(r)};
        },
        connection_id);
  });
}

}  // namespace korvanest::services::history
