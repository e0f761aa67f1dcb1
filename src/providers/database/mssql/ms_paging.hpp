// Paging a T-SQL statement: OFFSET … FETCH needs an ORDER BY, may not follow
// TOP, and must not be added after an OPTION clause of query hints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/ports/provider_types.hpp"

namespace korvanest::providers::database::mssql {

// 0: append the window; 1: add ORDER BY (SELECT NULL) and the window;
// 2: leave unchanged; 3: wrap in a derived table.
int mssql_paging_form(std::string_view sql);
std::string build_mssql_paged_sql(std::string_view sql, std::uint64_t limit, std::uint64_t offset);
bool mssql_has_limit_clause(std::string_view sql);
bool mssql_should_auto_limit(std::string_view sql);
domain::ports::AutoLimitDecision mssql_classify_for_auto_limit(std::string_view sql);

}  // namespace korvanest::providers::database::mssql
