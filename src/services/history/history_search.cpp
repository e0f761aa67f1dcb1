// How a search runs, all under one hold of the store's lock:
//  1. The newest rows of the connection are walked in order and tested. A
//     term found in many statements fills the answer here and the search
//     stops early.
//  2. Otherwise the trigram index (case folded) names the candidate rows,
//     which the exact test then confirms; a term the index cannot serve
//     (shorter than three characters, or with characters whose lower case
//     is longer than one character) tests every row of the connection.
// Both steps order by time stamp, so step 2 answers the same rows a full
// scan would.
#include "services/history/history_search.hpp"

#include "repositories/store/row_mapping.hpp"
#include "services/history/unicode_lower.hpp"

namespace korvanest::services::history {
namespace {

namespace store = repositories::store;

// Rows that step 1 looks at before it hands over to the index.
constexpr std::int64_t kNewestWindow = 1000;

HistoryRecord read_history(const store::Statement& s) { return history_record_from_row(store::map_history_row(s)); }

std::string columns() { return store::kHistoryColumns; }

// The term as one FTS5 phrase: double quotes doubled inside quotes.
std::string fts_phrase(const std::string& term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += "\"\"";
    else out += c;
  }
  out += '"';
  return out;
}

void ensure_function(store::Database& db) {
  // Registered once per connection: redefining a function is refused while
  // another statement of the connection is running.
  if (sqlite3_exec(db.handle(), "SELECT korvanest_lower_contains('', '')", nullptr, nullptr, nullptr) != SQLITE_OK) {
    register_lower_contains(db.handle());
  }
}

// Step 1; true when its answer is complete.
bool search_newest(store::Database& db, const std::string& connection_id, const std::string& lowered,
                   std::int64_t limit, std::vector<HistoryRecord>& out) {
  store::Statement q = db.prepare("SELECT " + columns() +
                                  " FROM history WHERE connection_id = ?1 ORDER BY executed_at DESC LIMIT ?2");
  q.bind_all(connection_id, kNewestWindow);
  std::int64_t seen = 0;
  while (q.step()) {
    ++seen;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(q.handle(), 2));
    const std::string_view sql(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(q.handle(), 2)));
    if (!lower_contains(sql, lowered)) continue;
    out.push_back(read_history(q));
    if (limit >= 0 && static_cast<std::int64_t>(out.size()) >= limit) return true;
  }
  return seen < kNewestWindow;
}

std::vector<HistoryRecord> search_all(store::Database& db, const std::string& connection_id, const std::string& term,
                                      std::int64_t limit) {
  ensure_function(db);
  if (trigram_searchable(term)) {
    return store::query_rows(db,
                             "SELECT " + columns() +
                                 // "+" keeps the planner on the candidates' rowids
                                 // instead of walking the connection's index.
                                 " FROM history WHERE +connection_id = ?1"
                                 " AND id IN (SELECT rowid FROM history_fts WHERE history_fts MATCH ?2)"
                                 " AND korvanest_lower_contains(sql, ?3) ORDER BY executed_at DESC LIMIT ?4",
                             read_history, connection_id, fts_phrase(term), term, limit);
  }
  return store::query_rows(db,
                           "SELECT " + columns() +
                               " FROM history WHERE connection_id = ?1 AND korvanest_lower_contains(sql, ?2)"
                               " ORDER BY executed_at DESC LIMIT ?3",
                           read_history, connection_id, term, limit);
}

}  // namespace

std::vector<HistoryRecord> search_history(const store::Storage& s, const std::string& connection_id,
                                          const std::string& term, std::int64_t limit) {
  if (term.empty()) return list_history_by_connection(s, connection_id, limit);
  const std::string lowered = unicode_lower(term);
  return s.with_connection([&](store::Database& db) {
    std::vector<HistoryRecord> out;
    if (limit == 0) return out;
    if (search_newest(db, connection_id, lowered, limit, out)) return out;
    return search_all(db, connection_id, term, limit);
  });
}

}  // namespace korvanest::services::history
