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

#include "providers/database/utils/sql/sql_types.hpp"

namespace korvanest::providers::database::utils::sql {

bool changes_session_state(std::string_view sql, ParserDialect dialect);

}  // namespace korvanest::providers::database::utils::sql
