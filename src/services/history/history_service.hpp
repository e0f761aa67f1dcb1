// The history service behind the history_* commands. Every operation is
// blocking (store calls): the command handlers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/history/history_store.hpp"

namespace korvanest::services::history {

// The most entries one read answers; a negative limit asks for this many.
inline constexpr std::int64_t kMaxHistoryLimit = 10000;

// A limit as the store applies it: negative or above the cap gives the cap.
std::int64_t capped_history_limit(std::int64_t limit);

// "Invalid history ID" (VALID_003) unless the text is an optional sign and
// one or more ASCII digits within the signed 64-bit range.
std::int64_t parse_history_id(std::string_view text);

class HistoryService {
 public:
  // The secrets of a connection that no history answer may show (its own
  // password), when the connection is known.
  using SecretLookup = std::function<std::vector<std::string>(const std::string& connection_id)>;

  explicit HistoryService(repositories::store::Storage store, SecretLookup secrets = {})
      : store_(std::move(store)), secrets_(std::move(secrets)) {}

  std::vector<HistoryRecord> list_recent(std::int64_t limit) const;
  // VALID_001 for a negative offset, before the store is touched.
  std::vector<HistoryRecord> list_by_connection(const std::string& connection_id, std::int64_t limit,
                                                std::int64_t offset = 0) const;
  std::vector<HistoryRecord> search(const std::string& connection_id, const std::string& term,
                                    std::int64_t limit) const;
  HistoryCounts statistics(const std::string& connection_id) const;
  std::optional<HistoryRecord> get(std::int64_t id) const;
  std::int64_t remove(std::int64_t id) const;
  // RES_001 "History entry not found" / "... or already deleted".
  void delete_entry(std::int64_t id) const;
  void clear_by_connection(const std::string& connection_id) const;
  // Stores the record through the recorder's one writer, which masks the
  // secrets of the statement and of the connection in both texts.
  HistoryRecord add_entry(HistoryRecord record) const;

 private:
  std::vector<HistoryRecord> masked(std::vector<HistoryRecord> records) const;
  std::vector<std::string> secrets_of(const std::string& connection_id) const;

  repositories::store::Storage store_;
  SecretLookup secrets_;
};

}  // namespace korvanest::services::history
