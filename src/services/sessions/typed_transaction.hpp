// Recognises the transaction statements a user types in a query tab, so that
// they act on the tab's session instead of running on a pooled connection
// (where a BEGIN would leave that connection inside a transaction nobody
// ends, and a COMMIT would end nothing).
#pragma once

#include <cstdint>
#include <string_view>

namespace korvanest::services::sessions {

enum class TypedTransaction : std::uint8_t { None, Begin, Commit, Rollback };

// The whole text must be one of: BEGIN [WORK | TRANSACTION | TRAN],
// START TRANSACTION, COMMIT [WORK | TRANSACTION | TRAN], END [WORK |
// TRANSACTION], ROLLBACK [WORK | TRANSACTION | TRAN], with any letter case,
// comments and one optional trailing ';'. Anything else (ROLLBACK TO
// SAVEPOINT, BEGIN ISOLATION LEVEL ..., a T-SQL BEGIN ... END block) is None.
TypedTransaction typed_transaction_control(std::string_view sql);

}  // namespace korvanest::services::sessions
