// The key of each result row, by which the grid tells rows apart across
// pages and edits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/query_result.hpp"

namespace korvanest::services::database {

// Without primary-key columns: the row number (first_row + position).
// Otherwise the rows' key values in column order joined with ":" (texts as
// they are, numbers and booleans as JSON, null as "null", arrays and objects
// as compact JSON); ":" and the row number are appended when a part was null,
// so rows with null keys never collide; a row too short for every key
// column contributes only the parts it has, and the row number when none.
std::vector<std::string> compute_row_keys(const std::vector<domain::ResultRow>& rows, std::uint64_t first_row,
                                          const std::vector<domain::ResultColumn>& columns);

}  // namespace korvanest::services::database
