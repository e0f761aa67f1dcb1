// Recognises the transaction statements a user types in a query tab, so that
// they act on the tab's session instead of running on a pooled connection
// (where a BEGIN would leave that connection inside a transaction nobody
// ends, and a COMMIT would end nothing).
#pragma once

#include <cstdint>
#include <string_view>

#include "domain/ports/provider_types.hpp"

namespace korvanest::services::sessions {

enum class TypedTransaction : std::uint8_t {
  None,
  Begin,           // a bare opening: the engine's own BEGIN does the same
  BeginWithModes,  // an opening that says how the transaction runs: the text itself must open it
  Commit,
  Rollback,
  ChainedEnd,      // an end that also opens the next transaction or drops the connection
  TwoPhase,        // XA ..., PREPARE TRANSACTION, COMMIT / ROLLBACK PREPARED: not supported in a tab
};

// The whole text must be one statement (any letter case, the dialect's
// comments, one optional trailing ';'):
//   BEGIN [WORK | TRANSACTION | TRAN] [modes]
//   START TRANSACTION [modes]
//   BEGIN {DEFERRED | IMMEDIATE | EXCLUSIVE} [TRANSACTION]           (SQLite)
//   {COMMIT | ROLLBACK} [WORK | TRANSACTION | TRAN] [AND [NO] CHAIN] [[NO] RELEASE]
//   END [WORK | TRANSACTION] [AND [NO] CHAIN]
// where a mode is ISOLATION LEVEL <level>, READ WRITE, READ ONLY,
// [NOT] DEFERRABLE or WITH CONSISTENT SNAPSHOT, separated by commas or
// blanks. Modes are not read for SQLite or SQL Server. AND NO CHAIN and
// NO RELEASE are plain ends; AND CHAIN and RELEASE give ChainedEnd.
// Two-phase forms give TwoPhase: MySQL's XA statements, PostgreSQL's
// PREPARE TRANSACTION, COMMIT PREPARED and ROLLBACK PREPARED.
// Anything else is None: ROLLBACK TO [SAVEPOINT] x, a T-SQL BEGIN ... END
// block or BEGIN TRY, BEGIN TRAN name, two statements.
// The dialect is the connection's (None for an engine without one).
TypedTransaction typed_transaction_control(std::string_view sql, domain::ports::ParserDialect dialect);

// The rule for a statement typed in a query tab that came without the tab's
// session (it would run on a pooled connection): a transaction statement
// or one that changes the session (USE, SET, SET NAMES, a lock, ...) is
// refused with VALID_001 before it reaches a connection, since it would act
// on whichever connection it got and reach the statements of other tabs.
void refuse_outside_session(std::string_view sql, domain::ports::ParserDialect dialect);

// Whether refuse_outside_session refuses the statement: a transaction
// statement or one that changes the session.
bool runs_only_in_session(std::string_view sql, domain::ports::ParserDialect dialect);

// The error of a two-phase form typed in a tab.
std::string two_phase_message();

}  // namespace korvanest::services::sessions
