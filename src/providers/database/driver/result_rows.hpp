// Building a provider's QueryResult from converted rows, shared by the
// engines whose drivers hand over rows one by one (PostgreSQL, MySQL).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "domain/query_result.hpp"

namespace korvanest::providers::database::driver {

// The QueryResult of converted rows: row keys from the primary-key columns,
// totalRows and pageSize the number of rows, the rest at its defaults.
domain::QueryResult make_query_result(std::vector<domain::ResultColumn> columns, std::vector<domain::ResultRow> rows);

// One key per row: the key columns' cells as text joined with ":" (a null
// part puts the row index and ":" first), or the row index when no column is
// a key.
std::vector<std::string> compute_row_keys(const std::vector<domain::ResultRow>& rows, std::uint64_t first_row,
                                          const std::vector<domain::ResultColumn>& columns);

}  // namespace korvanest::providers::database::driver
