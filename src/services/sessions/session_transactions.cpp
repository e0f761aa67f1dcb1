// A session's transactions: opened on a server connection of their own (the
// pool's shared one only where the engine offers none), committed, rolled back.
#include "services/sessions/session_service.hpp"

#include "services/sessions/session_internal.hpp"

namespace korvanest::services::sessions {

Task<std::shared_ptr<SessionService::Transaction>> SessionService::open_transaction(
    std::string connection_id, std::optional<std::string> opening) {
  auto handle = co_await pool().get_connection_provider(connection_id);
  auto tx = std::make_shared<Transaction>();
  tx->connection_id = connection_id;
  tx->handle = handle;
  {
    auto access = co_await handle->shared();
    // Someone opened a transaction on the pool's own connection: it is not
    // joined.
    if (co_await access->transaction_state()) throw AppError::from_code(ErrorCode::TX_001);
    tx->provider = access->fork_with_shared_pool();
  }
  if (!tx->provider) {
    // A second connection to the same file: other writers wait for this
    // transaction (the engine's busy time-out) instead of joining it.
    auto own = co_await pool().open_second_file_connection(connection_id, handle);
    if (own) {
      tx->provider = own->provider();
      tx->own_connection = true;
    } else if (handle->immediate().is_file_database()) {
      // An in-memory database: a second connection would be another
      // database, and a transaction on the one connection would take in
      // every other tab's statements.
      throw AppError(ErrorCode::TX_002, shared_file_message());
    } else {
      tx->provider = handle->provider();
      tx->on_shared = true;
    }
  }
  std::exception_ptr failure;
  try {
    co_await tx->begin(std::move(opening));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await release_transaction(tx, tx->provider, tx->own_connection);
    std::rethrow_exception(failure);
  }
  co_return tx;
}

Task<void> SessionService::begin_transaction(std::string session_id, std::optional<std::string> opening) {
  auto lock = pool().session_lock(session_id);
  auto guard = co_await lock->lock();
  tell_notice(session_id);
  auto entry = find(session_id);
  if (!entry) throw AppError::from_code(ErrorCode::SESSION_002);
  if (!entry->session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  const std::string connection_id = *entry->session.connection_id;
  auto connection_lock = pool().connection_lock(connection_id);
  auto connection_guard = co_await connection_lock->lock();
  entry = find(session_id);
  if (!entry || !same(entry->session.connection_id, connection_id)) throw AppError::from_code(ErrorCode::SESSION_003);
  if (entry->tx && co_await entry->tx->open()) throw AppError::from_code(ErrorCode::TX_001);
  if (auto holder = pool().session_bindings().get(connection_id); holder && *holder != session_id) {
    auto other = find(*holder);
    if (other && other->tx && co_await other->tx->open()) throw AppError::from_code(ErrorCode::TX_001);
  }
  // Records that still say "active" although their transaction is gone.
  std::vector<std::shared_ptr<Transaction>> stale;
  {
    std::lock_guard map_lock(mutex_);
    for (auto& [id, e] : sessions_) {
      if (!same(e.session.connection_id, connection_id) || e.session.transaction_state != TransactionState::Active) {
        continue;
      }
      // A session's own connection holds its own transaction: never stale.
      if (e.pin && e.tx == e.pin) continue;
      e.session.transaction_state = TransactionState::RolledBack;
      touch_locked(e);
      if (e.tx) stale.push_back(std::move(e.tx));
    }
  }
  for (auto& tx : stale) co_await release_transaction(tx, tx->provider, tx->own_connection);
  if (entry->pin) {
    // On the session's own connection; the server says whether one is open.
    auto pinned = entry->pin;
    if (co_await pinned->open()) throw AppError::from_code(ErrorCode::TX_001);
    co_await pinned->begin(std::move(opening));
    std::lock_guard map_lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
    it->second.tx = pinned;
    it->second.session.transaction_state = TransactionState::Active;
    touch_locked(it->second);
    co_return;
  }
  pool().session_bindings().remove(connection_id);
  auto tx = co_await open_transaction(connection_id, std::move(opening));
  pool().session_bindings().insert_or_assign(connection_id, session_id);
  bool gone = false;
  {
    std::lock_guard map_lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      gone = true;
    } else {
      it->second.tx = tx;
      it->second.session.transaction_state = TransactionState::Active;
      touch_locked(it->second);
    }
  }
  if (gone) {
    pool().session_bindings().remove(connection_id);
    try {
      co_await tx->end(false);
    } catch (const std::exception&) {
    }
    co_await release_transaction(tx, tx->provider, tx->own_connection);
    throw AppError::from_code(ErrorCode::SESSION_002);
  }
}

Task<void> SessionService::commit_transaction(std::string session_id) { co_await finish(std::move(session_id), true); }

Task<std::optional<std::string>> SessionService::rollback_transaction(std::string session_id) {
  co_return co_await finish(std::move(session_id), false);
}

namespace {

// What a rollback kept, in words; none when it undid everything.
std::optional<std::string> kept_text(bool whole, bool restarted) {
  if (restarted && !whole) {
    return std::string(domain::kCommittedPartWarning) + " " + std::string(domain::kKeptChangesWarning);
  }
  if (restarted) return std::string(domain::kCommittedPartWarning);
  if (!whole) return std::string(domain::kKeptChangesWarning);
  return std::nullopt;
}

}  // namespace

Task<std::optional<std::string>> SessionService::finish(std::string session_id, bool commit) {
  auto lock = pool().session_lock(session_id);
  auto guard = co_await lock->lock();
  tell_notice(session_id);
  auto entry = find(session_id);
  if (!entry) throw AppError::from_code(ErrorCode::SESSION_002);
  if (entry->session.transaction_state != TransactionState::Active && !entry->pin) {
    throw AppError::from_code(ErrorCode::TX_005);
  }
  if (!entry->session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  const std::string connection_id = *entry->session.connection_id;
  auto connection_lock = pool().connection_lock(connection_id);
  auto connection_guard = co_await connection_lock->lock();
  entry = find(session_id);
  if (!entry || !same(entry->session.connection_id, connection_id)) throw AppError::from_code(ErrorCode::SESSION_003);

  if (entry->pin && (!entry->tx || entry->tx == entry->pin)) {
    // The session's own connection: the COMMIT or ROLLBACK goes to the
    // server whenever the server holds a transaction open there, however
    // it was opened (BEGIN, SET autocommit = 0, a statement of a script).
    auto pinned = entry->pin;
    const bool open = co_await pinned->open();
    const bool restarted = entry->tx == pinned && pinned->restarted;
    bool whole = true;
    if (open) {
      std::exception_ptr failure;
      try {
        whole = co_await pinned->end(commit);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        // A COMMIT the server answered with a rollback, or a lost
        // connection: the tab follows what the server holds now.
        co_await follow_pinned_state(session_id, pinned, true);
        std::rethrow_exception(failure);
      }
    }
    pinned->restarted = false;
    {
      std::lock_guard map_lock(mutex_);
      auto it = sessions_.find(session_id);
      if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
      it->second.tx.reset();
      if (open || it->second.session.transaction_state == TransactionState::Active) {
        it->second.session.transaction_state = open && commit ? TransactionState::Committed
                                                              : TransactionState::RolledBack;
      }
      touch_locked(it->second);
    }
    if (!open) throw AppError::from_code(ErrorCode::TX_005);
    // With autocommit off the server is inside the next transaction at once.
    co_await follow_pinned_state(session_id, pinned);
    if (commit) co_return std::nullopt;
    co_return kept_text(whole, restarted);
  }

  std::shared_ptr<Transaction> tx = entry->tx;
  const bool open = tx && co_await tx->open();
  const bool holder = same(pool().session_bindings().get(connection_id), session_id);
  bool whole = true;
  if (open && holder) {
    // A failure leaves the session active with its holder entry, so that
    // the call can be repeated or the other one tried, unless the server is
    // out of the transaction by now (a COMMIT it answered with a rollback,
    // a lost connection).
    std::exception_ptr failure;
    try {
      whole = co_await tx->end(commit);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (!co_await tx->open()) co_await drop_ended(session_id, tx, true);
      std::rethrow_exception(failure);
    }
    pool().session_bindings().remove(connection_id);
  } else if (!open && holder) {
    pool().session_bindings().remove(connection_id);
  }
  bool gone = false;
  {
    std::lock_guard map_lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      gone = true;
    } else {
      it->second.tx.reset();
      it->second.session.transaction_state = open && holder && commit ? TransactionState::Committed
                                                                      : TransactionState::RolledBack;
      touch_locked(it->second);
    }
  }
  if (tx) {
    if (open && !holder) {
      try {
        co_await tx->end(false);
      } catch (const std::exception&) {
      }
    }
    co_await release_transaction(tx, tx->provider, tx->own_connection);
  }
  if (gone) throw AppError::from_code(ErrorCode::SESSION_002);
  if (!(open && holder)) throw AppError::from_code(ErrorCode::TX_005);
  if (commit) co_return std::nullopt;
  co_return kept_text(whole, tx->restarted);
}

}  // namespace korvanest::services::sessions
