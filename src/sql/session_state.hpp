// Whether a statement can leave something behind on its server connection
// for the statements after it: a setting (SET, RESET, SET NAMES, USE,
// PRAGMA), a role, a transaction or savepoint, a lock, a prepared statement,
// a temporary table, a cursor, a listener. A connection that ran one is
// reset before anyone else gets it, and a query tab that types one keeps a
// connection of its own.
//
// Read through the lexer, statement by statement of the text: the first
// word of each, CREATE ... TEMP[ORARY], the session-changing functions a
// plain query may call (set_config, advisory and named locks) and MySQL
// variable assignments in a query (INTO @x, @x := ...). Procedures and
// anonymous blocks (CALL, DO, EXECUTE) count, since they may run any of
// these. Text the lexer cannot read to the end (an unclosed string) and
// MySQL's executable comments count too: what cannot be read is not taken
// for harmless.
#pragma once

#include <string_view>

#include "sql/sql_types.hpp"

namespace korvanest::sql {

bool changes_session_state(std::string_view sql, ParserDialect dialect);

// Whether a statement of the text would let transactions write over the
// session's read-only default, which a connection marked read-only keeps:
//   BEGIN / START TRANSACTION ... READ WRITE
//   SET [GLOBAL | SESSION | LOCAL] TRANSACTION ... READ WRITE
//   SET SESSION CHARACTERISTICS AS TRANSACTION ... READ WRITE
//   SET [scope] {transaction_read_only | tx_read_only | default_transaction_read_only}
//       {= | := | TO} <anything but 1, ON, TRUE or YES>   (@@ and scope. prefixes too)
//   RESET of those settings, RESET ALL, DISCARD ALL
// A text the lexer cannot read to the end or a MySQL executable comment
// counts as lifting it.
bool lifts_read_only(std::string_view sql, ParserDialect dialect);

}  // namespace korvanest::sql
