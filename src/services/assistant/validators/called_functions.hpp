// The names a statement written by the model calls and reads, and the
// credential tables and secret columns the assistant's tools keep from it.
//
// What a statement may make the server run is decided by the one rule of
// the core (services/database/read_rule); the name reading and the judgement
// of functions are the SQL layer's, re-exported here for the tools.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database_type.hpp"
#include "domain/ports/provider_types.hpp"
#include "sql/called_functions.hpp"
#include "sql/function_rules.hpp"
#include "sql/secret_columns.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::assistant::validators {

namespace sql_names = korvanest::sql;
using sql_names::acting_stable_functions;
using sql_names::ascii_lower_name;
using sql_names::attribute_names;
using sql_names::called_names;
using sql_names::CalledName;
using sql_names::is_blocked_function;
using sql_names::is_secret_column_name;
using sql_names::mentioned_names;
using sql_names::pg_function_may_change_data;
using sql_names::pg_function_refusal;
using sql_names::PgFunctionEntry;
using sql_names::reading_volatile_builtins;
using sql_names::runs_text_or_leaves_the_server;
using sql_names::used_operators;

// The credential tables and views of the servers: the refusal text when the
// statement mentions one. `current_database` names the database unqualified
// names resolve in (MySQL: "mysql" makes a bare `user` the account table).
std::optional<std::string> credential_table_refusal(std::string_view statement, domain::ports::ParserDialect dialect,
                                                    const std::optional<std::string>& current_database);
// The same for a table name given as an argument ("schema.name" or "name").
std::optional<std::string> credential_table_name_refusal(std::string_view table, domain::ports::ParserDialect dialect,
                                                         const std::optional<std::string>& current_database);

// Replaces every non-null value of a secret column by kMaskedValue: one
// whose label, or whose source column (sources[i], where the server named
// one), is named like a secret, or whose source the server named but could
// not be looked up. Returns the labels of the columns masked (in column
// order). `sources` may be empty (no source known).
inline constexpr std::string_view kMaskedValue = "[masked]";
inline constexpr std::string_view kMaskedNote =
    "Values of columns named like passwords, secrets, keys or tokens are masked: the tools never send them.";
std::vector<std::string> mask_secret_columns(const std::vector<std::string>& columns,
                                             const std::vector<std::optional<std::string>>& sources,
                                             std::vector<std::vector<json>>& rows);

// The SQL dialect of a database type (None for the others).
domain::ports::ParserDialect parser_dialect_of(domain::DatabaseType type);

}  // namespace korvanest::services::assistant::validators
