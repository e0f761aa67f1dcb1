/*
 * Gives a session's state as text and JSON and tells from its last activity whether it has idled
 * too long, without changing the session.
 */
#include "services/sessions/session.hpp"

namespace korvanest::services::sessions {

std::string_view transaction_state_name(TransactionState state) {
  switch (state) {
    case TransactionState::Idle: return "idle";
    case TransactionState::Active: return "active";
    case TransactionState::Committed: return "committed";
    case TransactionState::RolledBack: return "rolledback";
  }
  return "idle";
}

json session_to_json(const Session& session) {
  // The json type keeps insertion order, so the keys come out in the order assigned here.
  json out = json::object();
  out["session_id"] = session.session_id;
  out["connection_id"] = session.connection_id ? json(*session.connection_id) : json(nullptr);
  out["transaction_state"] = transaction_state_name(session.transaction_state);
  out["created_at"] = format_datetime_rfc3339(session.created_at);
  out["last_activity"] = format_datetime_rfc3339(session.last_activity);
  return out;
}

bool session_is_expired(const Session& session, SystemTime now, std::chrono::seconds threshold) {
  // With a threshold of 60 seconds, a session idle for exactly 60 is kept.
  return session.last_activity < now - threshold;
}

}  // namespace korvanest::services::sessions
