/*
 * Stands between callers and the history store: it bounds limits, checks ids and keeps connection
 * secrets out of what is shown. Reads that return records pass through masked(), which hides the
 * secrets of each row's connection. New entries take the other path: add_entry attaches those
 * secrets to the record before it is inserted.
 */
#include "services/history/history_service.hpp"

#include <charconv>
#include <map>

#include "services/history/history_search.hpp"
#include "support/redact.hpp"
#include "support/statement_secrets.hpp"

namespace korvanest::services::history {

// A negative limit becomes the maximum, since the search below takes it as no bound at all; zero
// stays zero.
std::int64_t capped_history_limit(std::int64_t limit) {
  return limit < 0 || limit > kMaxHistoryLimit ? kMaxHistoryLimit : limit;
}

// Accepts an optional sign and decimal digits, nothing else: "+7" gives 7, while "", "-" and " 7"
// throw.
std::int64_t parse_history_id(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const bool only_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (only_digits) {
    // Parse with the sign so that the lowest value is in range.
    const std::string signed_text = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // A number outside 64 bits sets ec and falls through to the error: 9223372036854775808 is
    // refused, but with a minus sign it is accepted.
    if (ec == std::errc() && end == signed_text.data() + signed_text.size()) return value;
  }
  throw AppError(ErrorCode::VALID_003, "Invalid history ID");
}

std::vector<std::string> HistoryService::secrets_of(const std::string& connection_id) const {
  if (!secrets_) return {};
  try {
    return secrets_(connection_id);
  } catch (const std::exception&) {
    return {};
  }
}

// The rows as shown: the secrets of their connection masked too.
std::vector<HistoryRecord> HistoryService::masked(std::vector<HistoryRecord> records) const {
  if (!secrets_) return records;
  // Secrets are looked up once per connection and call, empty results included: 100 rows of two
  // connections cost two lookups.
  std::map<std::string, std::vector<std::string>> known;
  for (auto& r : records) {
    auto it = known.find(r.connection_id);
    if (it == known.end()) it = known.emplace(r.connection_id, secrets_of(r.connection_id)).first;
    if (it->second.empty()) continue;
    MaskedStatement m = mask_statement_secrets(r.sql, r.error_message.value_or(""), it->second);
    r.sql = std::move(m.text);
    // A missing error was passed as empty text, so it is written back only when there was one and
    // stays absent otherwise.
    if (r.error_message) r.error_message = std::move(m.error);
  }
  return records;
}

std::vector<HistoryRecord> HistoryService::list_recent(std::int64_t limit) const {
  return masked(list_recent_history(store_, capped_history_limit(limit)));
}

std::vector<HistoryRecord> HistoryService::list_by_connection(const std::string& connection_id, std::int64_t limit,
                                                              std::int64_t offset) const {
  // Unlike a negative limit, a negative offset is an error and is not adjusted.
  if (offset < 0) throw AppError(ErrorCode::VALID_001, "Offset must be zero or more");
  return masked(list_history_by_connection(store_, connection_id, capped_history_limit(limit), offset));
}

std::vector<HistoryRecord> HistoryService::search(const std::string& connection_id, const std::string& term,
                                                  std::int64_t limit) const {
  return masked(search_history(store_, connection_id, term, capped_history_limit(limit)));
}

HistoryCounts HistoryService::statistics(const std::string& connection_id) const {
  return get_history_statistics(store_, connection_id);
}

std::optional<HistoryRecord> HistoryService::get(std::int64_t id) const {
  auto found = get_history_entry(store_, id);
  if (!found) return found;
  // masked() returns as many records as it is given, so front() exists.
  return masked({std::move(*found)}).front();
}

std::int64_t HistoryService::remove(std::int64_t id) const { return delete_history_entry(store_, id); }

void HistoryService::delete_entry(std::int64_t id) const {
  if (!get(id)) throw AppError(ErrorCode::RES_001, "History entry not found");
  // The entry can disappear between the lookup and the delete; a count of zero reports that.
  if (remove(id) == 0) throw AppError(ErrorCode::RES_001, "History entry not found or already deleted");
}

void HistoryService::clear_by_connection(const std::string& connection_id) const {
  clear_history_by_connection(store_, connection_id);
}

HistoryRecord HistoryService::add_entry(HistoryRecord record) const {
  if (record.error_message) record.error_message = redact_secrets(*record.error_message);
  // Replaces whatever the caller had set, and must run before the record is moved into the insert.
  record.known_secrets = secrets_of(record.connection_id);
  return database::insert_history_entry(store_, std::move(record));
}

}  // namespace korvanest::services::history
