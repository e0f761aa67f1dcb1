// Searching one connection's history for a statement text: every entry whose
// text contains the term when both are fully lower-cased, newest first, at
// most `limit` of them, whatever their age.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/history/history_store.hpp"

namespace korvanest::services::history {

// A negative limit places no bound. Takes the store's lock once.
std::vector<HistoryRecord> search_history(const repositories::store::Storage& store, const std::string& connection_id,
                                          const std::string& term, std::int64_t limit);

}  // namespace korvanest::services::history
