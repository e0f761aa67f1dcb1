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
// Names are read with the SQL lexer as the server reads them: unquoted names
// folded to lower case (PostgreSQL), quoted names as written, U&"..." names
// with their escapes decoded (UESCAPE included). A name followed by "(" is
// taken as a call even where it is not one (a table alias with its column
// list): looking up a name that no function has costs nothing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database_type.hpp"
#include "domain/ports/provider_types.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::assistant::validators {

struct CalledName {
  std::string name;    // as the server resolves it (folded or decoded)
  std::string schema;  // empty when unqualified
};

// Every name directly followed by "(" (blanks and comments between allowed),
// in reading order, without repeats. Empty for a text that does not lex.
std::vector<CalledName> called_names(std::string_view statement, domain::ports::ParserDialect dialect);

// PostgreSQL: every operator the statement uses (runs of operator characters,
// the one inside OPERATOR(schema.op) included), without repeats. An operator
// is a call of its function (pg_operator.oprcode).
std::vector<std::string> used_operators(std::string_view statement);

// PostgreSQL: every name read as a field of a row ("t.f", "(t).f") that is
// not itself called or qualified further: a function taking the row's type
// is called by that form too.
std::vector<std::string> attribute_names(std::string_view statement);

// Every name the statement mentions (words, quoted and U& names, each with
// the name before its "." when qualified), for the credential-table check.
std::vector<CalledName> mentioned_names(std::string_view statement, domain::ports::ParserDialect dialect);

// PostgreSQL: the name of a function that runs a query given as text, reads
// server files or reaches another server; refused whatever the catalogue says.
bool runs_text_or_leaves_the_server(std::string_view lower_name);

// PostgreSQL functions marked stable that still act outside the transaction.
std::span<const std::string_view> acting_stable_functions();
// PostgreSQL built-ins marked volatile that only read.
std::span<const std::string_view> reading_volatile_builtins();

// One pg_proc entry of a called name.
struct PgFunctionEntry {
  std::string name;
  std::string schema;
  char volatility = 'v';  // 'i', 's' or 'v'
  bool built_in = false;  // shipped with the server (oid below the first user oid)
  std::string language;
  std::string source;  // prosrc; empty for a SQL-standard body
};

// Why an entry may not run, or nothing when it may. A function of the user's
// (or of an extension) written in SQL is judged by its body, which the caller
// looks up in turn; one in any other procedural language is refused, since
// its body can call anything.
std::optional<std::string> pg_function_refusal(const PgFunctionEntry& entry);

// The catalogue query for a list of names (all overloads, every schema).
// Names travel as escaped literals that read the same whatever
// standard_conforming_strings says.
std::string pg_function_lookup_sql(const std::vector<std::string>& names);
// The whole catalogue question of one round, in one statement: rows of
// (kind, name, schema, volatility, built_in, language, source) where kind
// 'f' is a function called by name, by operator or as a row's field (each
// judged as a PgFunctionEntry), and 'v' a view of the user's (not one the
// server ships) whose definition (source) is read in turn.
struct PgLookup {
  std::vector<std::string> functions;
  std::vector<std::string> operators;
  std::vector<std::string> attributes;
  std::vector<std::string> relations;
  bool empty() const { return functions.empty() && operators.empty() && attributes.empty() && relations.empty(); }
};
std::string pg_catalogue_lookup_sql(const PgLookup& lookup);

// MySQL/MariaDB: the stored functions of any of the names (lower case).
std::string my_function_lookup_sql(const std::vector<std::string>& names);
// MariaDB/MySQL: the loadable functions (mysql.func) of any of the names;
// these are called like built-ins and absent from information_schema.
std::string my_loadable_function_lookup_sql(const std::vector<std::string>& names);
// The server's own lists of built-in function names and keywords (MariaDB
// 10.6 and later), for when mysql.func cannot be read: any other name
// called is refused.
std::string my_builtin_function_list_sql(const std::vector<std::string>& names);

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

std::string ascii_lower_name(std::string_view text);
// The SQL dialect of a database type (None for the others).
domain::ports::ParserDialect parser_dialect_of(domain::DatabaseType type);

}  // namespace korvanest::services::assistant::validators
