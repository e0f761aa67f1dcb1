// The automatic row limit: how the two user settings read, and when a
// statement gets a limit at all. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/execute_options.hpp"
#include "domain/ports/provider_types.hpp"

namespace korvanest::services::database {

inline constexpr std::uint64_t kDefaultAutoLimit = 500;

// "auto_limit.enabled": on unless the stored text is exactly "false".
bool auto_limit_enabled(const std::optional<std::string>& stored);
// "auto_limit.limit": an optional "+" and decimal digits without overflow;
// anything else (missing, empty, a sign alone, other characters) gives 500.
std::uint64_t auto_limit_value(const std::optional<std::string>& stored);

struct RowLimit {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

// Whether the limit a statement runs with depends on the stored
// automatic-limit settings: a read-only Read without a limit of its own.
bool row_limit_follows_settings(const domain::ExecuteOptions& options,
                                domain::ports::StatementClassification classification);

// The limit a statement runs with, or none: only a read-only statement of
// kind Read; for SQL engines only a single plain query without INTO, a
// locking clause or a LIMIT/FETCH of its own; never a limit of 0.
std::optional<RowLimit> effective_row_limit(const domain::ExecuteOptions& options,
                                            domain::ports::StatementClassification classification,
                                            domain::ports::ParserDialect dialect, std::string_view sql,
                                            bool setting_enabled, std::uint64_t setting_limit);

}  // namespace korvanest::services::database
