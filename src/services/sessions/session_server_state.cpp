// After a session's statement: its transaction follows what the server holds
// (a procedure's COMMIT, an implicit commit, SET autocommit, a deadlock's rollback).
#include "services/sessions/session_service.hpp"

#include "services/sessions/session_internal.hpp"

namespace korvanest::services::sessions {

Task<std::optional<std::string>> SessionService::follow_server_state(const std::string& session_id,
                                                                     std::shared_ptr<Transaction> pinned,
                                                                     bool failed) {
  auto entry = find(session_id);
  if (!entry) co_return std::nullopt;
  const bool was_active = entry->session.transaction_state == TransactionState::Active;
  std::shared_ptr<Transaction> tx = was_active ? entry->tx : nullptr;
  auto turn = domain::ports::TransactionTurn::Kept;
  if (tx && !tx->on_shared) turn = co_await tx->turn();
  std::optional<std::string> told;
  if (turn == domain::ports::TransactionTurn::Restarted) {
    tx->restarted = true;
    told = std::string(domain::kTransactionRestartedWarning);
  }
  const std::string ended = failed ? "The server rolled back the open transaction: nothing of it was committed"
                                   : std::string(domain::kTransactionEndedWarning);
  if (pinned) {
    co_await follow_pinned_state(session_id, pinned, failed);
    auto after = find(session_id);
    if (was_active && after && after->session.transaction_state != TransactionState::Active) told = ended;
    co_return told;
  }
  if (turn != domain::ports::TransactionTurn::Ended) co_return told;
  co_await drop_ended(session_id, tx, failed);
  co_return ended;
}

Task<void> SessionService::drop_ended(const std::string& session_id, std::shared_ptr<Transaction> tx, bool failed) {
  std::optional<std::string> connection_id;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.tx != tx) co_return;
    it->second.tx.reset();
    it->second.session.transaction_state = failed ? TransactionState::RolledBack : TransactionState::Committed;
    connection_id = it->second.session.connection_id;
    touch_locked(it->second);
  }
  if (connection_id && same(pool().session_bindings().get(*connection_id), session_id)) {
    pool().session_bindings().remove(*connection_id);
  }
  // The provider still holds the connection the transaction ran on: the
  // ROLLBACK finds nothing open and the connection goes.
  try {
    co_await tx->end(false);
  } catch (const std::exception&) {
  }
  co_await release_transaction(tx, tx->provider, tx->own_connection);
}

Task<void> SessionService::follow_pinned_state(const std::string& session_id, std::shared_ptr<Transaction> pinned,
                                               bool failed) {
  const bool open = co_await pinned->open();
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.pin != pinned) co_return;
  Entry& e = it->second;
  if (open && e.session.transaction_state != TransactionState::Active) {
    e.tx = pinned;
    e.session.transaction_state = TransactionState::Active;
  } else if (!open && e.tx == pinned) {
    // Ended by the statement itself (an implicit commit, SET autocommit = 1);
    // one that failed was rolled back by the server (a deadlock).
    e.tx.reset();
    e.session.transaction_state = failed ? TransactionState::RolledBack : TransactionState::Committed;
  }
}

}  // namespace korvanest::services::sessions
