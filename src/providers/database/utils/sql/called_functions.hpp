// The names a statement calls and reads, as the server will resolve them,
// and the catalogue questions that say what those functions may do. Shared
// by the assistant's validators and the query export, which must not run a
// statement again when a function it calls may change data.
//
// Names are read with the SQL lexer as the server reads them: unquoted names
// folded to lower case (PostgreSQL), quoted names as written, U&"..." names
// with their escapes decoded (UESCAPE included). A name followed by "(" is
// taken as a call even where it is not one (a table alias with its column
// list): looking up a name that no function has costs nothing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/utils/sql/sql_types.hpp"

namespace korvanest::providers::database::utils::sql {

struct CalledName {
  std::string name;    // as the server resolves it (folded or decoded)
  std::string schema;  // empty when unqualified
};

// Every name directly followed by "(" (blanks and comments between allowed),
// in reading order, without repeats. Empty for a text that does not lex.
std::vector<CalledName> called_names(std::string_view statement, ParserDialect dialect);

// PostgreSQL: every operator the statement uses (runs of operator characters,
// the one inside OPERATOR(schema.op) included), without repeats. An operator
// is a call of its function (pg_operator.oprcode).
std::vector<std::string> used_operators(std::string_view statement);

// PostgreSQL: every name read as a field of a row ("t.f", "(t).f") that is
// not itself called or qualified further: a function taking the row's type
// is called by that form too.
std::vector<std::string> attribute_names(std::string_view statement);

// Every name the statement mentions (words, quoted and U& names, each with
// the name before its "." when qualified).
std::vector<CalledName> mentioned_names(std::string_view statement, ParserDialect dialect);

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

// Marked volatile by the catalogue, and not one of the built-ins that only
// read: the server does not promise that a call changes nothing.
bool pg_function_may_change_data(const PgFunctionEntry& entry);

// The catalogue query for a list of names (all overloads, every schema):
// rows of (name, schema, volatility, built_in, language, source). Names
// travel as escaped literals that read the same whatever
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
// 10.6 and later), for when mysql.func cannot be read.
std::string my_builtin_function_list_sql(const std::vector<std::string>& names);

// ASCII letters lowered, every other byte as it is (how the servers fold an
// unquoted name).
std::string ascii_lower_name(std::string_view text);

}  // namespace korvanest::providers::database::utils::sql
