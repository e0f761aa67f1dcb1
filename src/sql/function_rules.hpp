// Which functions a statement may make the server run without asking: the
// lists and the judgement of one catalogue entry.
//
// A read-only transaction stops writes to tables, but not what a function
// does outside the transaction: sessions' advisory locks, statistics resets,
// WAL switches and restore points, replication slots and origins, signals to
// other backends, files on the server, connections to other servers
// (dblink), large objects, sequences. A function shipped with the server is
// judged by what pg_proc says of it (volatile ones act, the few listed
// readers aside) and by the lists below; a function of the user's or of an
// extension may run only when it is plain SQL, whose body is judged in turn.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/ports/provider_types.hpp"

namespace korvanest::sql {

// The assistant's own caution on top of the catalogue's word, by name:
// `lower_name` is the call's last name part, ASCII lower-cased. On
// PostgreSQL every function whose name begins with "pg_" is refused unless
// it is known to only read; other names (waits, locks) by list.
bool is_blocked_function(domain::ports::ParserDialect dialect, std::string_view lower_name);

// The named lists (lower case) that the rule above starts from.
std::span<const std::string_view> blocked_function_list(domain::ports::ParserDialect dialect);

// PostgreSQL: the name of a function that runs a query given as text, reads
// server files or reaches another server; refused whatever the catalogue says.
bool runs_text_or_leaves_the_server(std::string_view lower_name);

// PostgreSQL functions marked stable that still act outside the transaction.
std::span<const std::string_view> acting_stable_functions();

// One pg_proc entry a statement reaches.
struct PgFunctionEntry {
  std::string name;
  std::string schema;
  char volatility = 'v';  // 'i', 's' or 'v'
  bool built_in = false;  // shipped with the server (oid below the first user oid)
  std::string language;
  std::string source;       // prosrc; empty for a SQL-standard body
  char kind = 'f';          // prokind: 'f' function, 'a' aggregate, 'w' window, 'p' procedure
  bool sql_body = false;    // a SQL-standard body (BEGIN ATOMIC), whose objects the catalogue records
};

// PostgreSQL built-ins marked volatile that only read.
std::span<const std::string_view> reading_volatile_builtins();

// Marked volatile by the catalogue, and not one of the built-ins that only
// read: the server does not promise that a call changes nothing.
bool pg_function_may_change_data(const PgFunctionEntry& entry);

// Why an entry may not run, or nothing when it may. A function of the user's
// (or of an extension) written in SQL is judged by its body, which the caller
// reads in turn; one in any other language is refused, since its body can
// do anything. An aggregate of the user's is judged by its support
// functions, which the caller judges one by one.
std::optional<std::string> pg_function_refusal(const PgFunctionEntry& entry);

}  // namespace korvanest::sql
