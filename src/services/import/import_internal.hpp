// Helpers the import files share, not part of the service's interface: the
// target's dialect, name and bind budget, and the checks of a row import's
// column mapping.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/ports/database_provider.hpp"
#include "sql/sql_quote.hpp"
#include "services/import/import_types.hpp"
#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::import {

namespace sql = korvanest::sql;
using domain::DbValue;
using domain::ports::DatabaseProvider;
using domain::ports::ParamDescriptors;
using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point start);

// The largest number of bound values one statement may carry, by dialect index.
std::optional<std::size_t> bind_budget(std::uint8_t dialect);

sql::SqlDialect sql_dialect_of(std::uint8_t index);

// The target table, its parts apart: the table name is never split at dots.
sql::ObjectName target_name(std::uint8_t dialect, const std::optional<std::string>& database,
                            const std::string& table);

bool is_cancel(const AppError& e);

// PostgreSQL reaches one database per connection: an import naming another
// one than the connection's is refused rather than written where the
// connection happens to be.
Task<void> refuse_other_database(const DatabaseProvider& provider, std::uint8_t dialect,
                                 const std::optional<std::string>& database);

// A value of the file under its table column, through the mapping; none
// when the mapping drops it.
std::optional<std::string> mapped_name(const ImportConfig& config, const std::string& column);

bool is_json_column(const std::map<std::string, std::string>& types, const std::string& column);

// Two file columns that would fill one table column: the later would
// silently replace the earlier's values, so the import is refused.
void refuse_shared_targets(const ImportConfig& config, const std::vector<std::string>& names);

// A conflict mode other than stopping at the first conflicting row is not
// built for row imports: refused rather than accepted and ignored.
void refuse_conflict_mode(const ImportConfig& config);

}  // namespace korvanest::services::import
