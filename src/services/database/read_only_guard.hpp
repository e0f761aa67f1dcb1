// The saved connection's read-only refusal for work that bypasses the
// statement classifier (imports, truncate, drop, rename, structure changes,
// staged edits, administration, Redis writes): read from the store before
// anything is looked up or sent, with the one message of
// domain::connection::refuse_when_read_only.
#pragma once

#include <string>
#include <string_view>

#include "services/database/service.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::database {

// QUERY_010 when the saved connection is read-only; a connection without a
// saved row is not read-only. `what` names the work ("Importing data").
Task<void> refuse_when_read_only(DatabaseService& db, std::string connection_id, std::string what);

// The work a statement that lifts the read-only default would do
// (START TRANSACTION READ WRITE, SET SESSION TRANSACTION READ WRITE, ...).
inline constexpr std::string_view kReadWriteRefusal = "Making its transactions read-write (READ WRITE)";

}  // namespace korvanest::services::database
