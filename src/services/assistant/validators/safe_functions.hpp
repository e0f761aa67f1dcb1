// Which function calls the read-only guard refuses, per dialect.
//
// A read-only transaction stops writes to tables, but not what a function
// does outside the transaction: sessions' advisory locks, statistics resets,
// WAL switches and restore points, replication slots and origins, signals to
// other backends, files on the server, connections to other servers
// (dblink), large objects, sequences. On PostgreSQL every function whose name
// begins with "pg_" is refused unless it is known to only read; other names
// are refused by list.
#pragma once

#include <span>
#include <string_view>

#include "domain/ports/provider_types.hpp"

namespace korvanest::services::assistant::validators {

// `lower_name`: the call's last name part, ASCII lower-cased.
bool is_blocked_function(domain::ports::ParserDialect dialect, std::string_view lower_name);

// The named lists (lower case) that the rule above starts from.
std::span<const std::string_view> blocked_function_list(domain::ports::ParserDialect dialect);

}  // namespace korvanest::services::assistant::validators
