// What a statement written by the model calls and reads, as the server will
// resolve it, and the rules that judge those names against the server's own
// catalogue.
//
// The read-only transaction the tools run in does not stop a function from
// acting outside it (a replication slot, a signal to another session, a
// configuration reload, a file read on the server, a query on another server).
// So every function a statement calls is looked up in the server's catalogue:
// on PostgreSQL in pg_proc, where only immutable and stable functions pass,
// less the few stable ones that act or that run a query given as text; on
// MySQL and MariaDB every stored function is refused, since the server does
// not say what a routine does.
//
// The name reading and the catalogue questions are the SQL layer's
// (providers/database/utils/sql/called_functions.hpp), shared with the
// query export.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database_type.hpp"
#include "domain/ports/provider_types.hpp"
#include "providers/database/utils/sql/called_functions.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::assistant::validators {

namespace sql_names = providers::database::utils::sql;
using sql_names::ascii_lower_name;
using sql_names::attribute_names;
using sql_names::called_names;
using sql_names::CalledName;
using sql_names::mentioned_names;
using sql_names::my_builtin_function_list_sql;
using sql_names::my_function_lookup_sql;
using sql_names::my_loadable_function_lookup_sql;
using sql_names::pg_catalogue_lookup_sql;
using sql_names::pg_function_lookup_sql;
using sql_names::pg_function_may_change_data;
using sql_names::PgFunctionEntry;
using sql_names::PgLookup;
using sql_names::reading_volatile_builtins;
using sql_names::used_operators;

// PostgreSQL: the name of a function that runs a query given as text, reads
// server files or reaches another server; refused whatever the catalogue says.
bool runs_text_or_leaves_the_server(std::string_view lower_name);

// PostgreSQL functions marked stable that still act outside the transaction.
std::span<const std::string_view> acting_stable_functions();

// Why an entry may not run, or nothing when it may. A function of the user's
// (or of an extension) written in SQL is judged by its body, which the caller
// looks up in turn; one in any other procedural language is refused, since
// its body can call anything.
std::optional<std::string> pg_function_refusal(const PgFunctionEntry& entry);

// The credential tables and views of the servers: the refusal text when the
// statement mentions one. `current_database` names the database unqualified
// names resolve in (MySQL: "mysql" makes a bare `user` the account table).
std::optional<std::string> credential_table_refusal(std::string_view statement, domain::ports::ParserDialect dialect,
                                                    const std::optional<std::string>& current_database);
// The same for a table name given as an argument ("schema.name" or "name").
std::optional<std::string> credential_table_name_refusal(std::string_view table, domain::ports::ParserDialect dialect,
                                                         const std::optional<std::string>& current_database);

// A column whose values are masked in tool results: named like a password,
// a secret, a key or a token (ASCII case-insensitive, by part of the name).
bool is_secret_column_name(std::string_view column);

// Replaces every non-null value of a secret column by kMaskedValue; returns
// the names of the columns masked (in column order).
inline constexpr std::string_view kMaskedValue = "[masked]";
inline constexpr std::string_view kMaskedNote =
    "Values of columns named like passwords, secrets, keys or tokens are masked: the tools never send them.";
std::vector<std::string> mask_secret_columns(const std::vector<std::string>& columns,
                                             std::vector<std::vector<json>>& rows);

// The SQL dialect of a database type (None for the others).
domain::ports::ParserDialect parser_dialect_of(domain::DatabaseType type);

}  // namespace korvanest::services::assistant::validators
