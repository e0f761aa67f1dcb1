// A working session: the in-memory context a workspace tab opens under an id
// of its own, bound to one saved connection, holding at most one open
// transaction. Sessions are never stored; they go with the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/time.hpp"

namespace korvanest::services::sessions {

using json = nlohmann::ordered_json;

// JSON texts "idle", "active", "committed", "rolledback".
enum class TransactionState : std::uint8_t { Idle = 0, Active = 1, Committed = 2, RolledBack = 3 };
std::string_view transaction_state_name(TransactionState state);

struct Session {
  std::string session_id;
  std::optional<std::string> connection_id;
  TransactionState transaction_state = TransactionState::Idle;
  SystemTime created_at{};
  SystemTime last_activity{};
};

// {session_id, connection_id (null when unbound), transaction_state,
//  created_at, last_activity}; times as RFC 3339 with +00:00.
json session_to_json(const Session& session);

// True when last_activity lies strictly before now - threshold.
bool session_is_expired(const Session& session, SystemTime now, std::chrono::seconds threshold);

}  // namespace korvanest::services::sessions
