// The session registry: sessions made, adopted, listed and closed, and each
// one's binding to a connection.
#include "services/sessions/session_service.hpp"

#include "services/sessions/session_internal.hpp"

namespace korvanest::services::sessions {

// A null clock falls back to the system clock, so the timestamps below can call it without a
// check.
SessionService::SessionService(std::shared_ptr<database::DatabaseService> database, std::shared_ptr<const Clock> clock)
    : database_(std::move(database)), clock_(clock ? std::move(clock) : system_clock()) {}

// ---------------------------------------------------------------------------
// Registry

Session SessionService::create(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // Check and insert happen under one hold of mutex_, so of two calls with the same id the second
  // gets SESSION_001 instead of both passing the check.
  if (sessions_.count(session_id) != 0) throw AppError::from_code(ErrorCode::SESSION_001);
  const SystemTime now = clock_->now();
  Entry entry;
  entry.session.session_id = session_id;
  entry.session.created_at = now;
  entry.session.last_activity = now;
  sessions_.emplace(session_id, entry);
  return entry.session;
}

std::optional<Session> SessionService::get(const std::string& session_id) const {
  auto entry = find(session_id);
  if (!entry) return std::nullopt;
  return entry->session;
}

// An unknown id is registered already bound to the connection; a known one is never rebound. A
// session bound to "a" answers false for "b" and stays on "a", and one that create made without a
// connection answers false too, because same() needs a value.
bool SessionService::adopt(const std::string& session_id, const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) return same(it->second.session.connection_id, connection_id);
  const SystemTime now = clock_->now();
  Entry entry;
  entry.session.session_id = session_id;
  entry.session.connection_id = connection_id;
  entry.session.created_at = now;
  entry.session.last_activity = now;
  sessions_.emplace(session_id, std::move(entry));
  return true;
}

std::vector<Session> SessionService::list() const {
  std::lock_guard lock(mutex_);
  std::vector<Session> out;
  out.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) out.push_back(entry.session);
  return out;
}

// Hands out a copy, whose shared pointers keep the transaction and the pin alive while the caller
// awaits. The registry may change meanwhile, so code that writes looks the entry up again under
// mutex_.
std::optional<SessionService::Entry> SessionService::find(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// The caller must already hold mutex_.
void SessionService::touch_locked(Entry& entry) { entry.session.last_activity = clock_->now(); }

void SessionService::prune_lock(const std::string& session_id) { pool().prune_session_lock(session_id); }

Task<void> SessionService::close(std::string session_id) {
  bool removed = false;
  {
    auto lock = pool().session_lock(session_id);
    auto guard = co_await lock->lock();
    auto entry = find(session_id);
    if (!entry) {
      // The guard and this reference to the lock are let go before pruning, as the end of the
      // block does on the normal path.
      guard.unlock();
      lock.reset();
      prune_lock(session_id);
      throw AppError::from_code(ErrorCode::SESSION_002);
    }
    // The server-side cancel goes out first, so that the rollback below
    // does not queue behind a long statement.
    co_await database_->tracker().cancel_session_queries(session_id);
    removed = co_await close_locked(session_id, entry->session.connection_id);
  }
  prune_lock(session_id);
  if (!removed) throw AppError::from_code(ErrorCode::SESSION_002);
}

// Without a notice the session is erased; with one it stays registered and bound, stripped of its
// transaction, pin and place, until tell_notice delivers the text. Answers false when the session
// was no longer there.
Task<bool> SessionService::close_locked(std::string session_id, std::optional<std::string> connection_id,
                                        std::optional<std::string> notice) {
  if (connection_id) {
    // The connection's lock is taken after the session's, the same order as in set_connection;
    // reversing it in one place could deadlock the two.
    auto lock = pool().connection_lock(*connection_id);
    auto guard = co_await lock->lock();
    std::shared_ptr<Transaction> tx;
    std::shared_ptr<Transaction> pinned;
    {
      std::lock_guard map_lock(mutex_);
      auto it = sessions_.find(session_id);
      if (it != sessions_.end()) {
        // Moved out under mutex_, so later lookups no longer find them and the awaits below run
        // without holding the mutex.
        pinned = std::move(it->second.pin);
        if (it->second.session.transaction_state == TransactionState::Active) tx = std::move(it->second.tx);
      }
    }
    if (tx) {
      // The engine runs the rollback after the (cancelled) statement that
      // still holds the transaction's connection has ended.
      bool rolled_back = true;
      try {
        co_await tx->end(false);
      } catch (const std::exception&) {
        rolled_back = false;
      }
      // A failed rollback on a fork or an own connection needs no step here, since the release
      // below lets go of it. A shared provider would stay in the pool with the transaction still
      // open.
      if (!rolled_back && tx->on_shared) {
        // The pool's own connection holds a transaction that cannot be
        // ended: it is closed, and the server rolls back.
        if (auto handle = pool().providers().remove(*connection_id); handle && *handle) {
          co_await pool().close_connection_provider(*handle);
          pool().set_connection_state(*connection_id, domain::ConnectionRuntimeState::Disconnected,
                                      domain::ConnectionStateOrigin::System);
        }
      }
      // Removed only while it still names this session, so another session's binding on the
      // connection survives.
      if (same(pool().session_bindings().get(*connection_id), session_id)) {
        pool().session_bindings().remove(*connection_id);
      }
      // follow_pinned_state can make the transaction and the pin the same object; it is then
      // released once, below.
      if (!pinned || tx != pinned) co_await release_transaction(tx, tx->provider, tx->own_connection);
    }
    // The session's own connection goes with it; the server rolls back
    // whatever it still held.
    if (pinned) co_await release_transaction(pinned, pinned->provider, pinned->own_connection);
  }
  std::lock_guard map_lock(mutex_);
  if (notice) {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return false;
    Entry& e = it->second;
    e.tx.reset();
    e.pin.reset();
    e.place.reset();
    e.place_lost = false;
    // Otherwise is_in_transaction would go on answering true for a session whose transaction is
    // gone.
    if (e.session.transaction_state == TransactionState::Active) {
      e.session.transaction_state = TransactionState::RolledBack;
    }
    e.notice = std::move(notice);
    co_return true;
  }
  co_return sessions_.erase(session_id) != 0;
}

void SessionService::tell_notice(const std::string& session_id) {
  std::optional<std::string> notice;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || !it->second.notice) return;
    notice = std::move(it->second.notice);
    // A moved-from optional still holds a value, so without the reset the next call would throw
    // again with a spent text.
    it->second.notice.reset();
    touch_locked(it->second);
  }
  throw AppError(ErrorCode::CONN_011, std::move(*notice));
}

// ---------------------------------------------------------------------------
// Binding

Task<void> SessionService::set_connection(std::string session_id, std::string connection_id) {
  auto lock = pool().session_lock(session_id);
  auto guard = co_await lock->lock();
  auto entry = find(session_id);
  if (!entry) throw AppError::from_code(ErrorCode::SESSION_002);
  // Called only for its failure: if it throws, the session still has its old connection and
  // everything that belongs to it.
  co_await pool().get_provider(connection_id);
  const auto old = entry->session.connection_id;
  // Declared outside the branch so the old connection stays locked until the function ends; the
  // guard comes second and is therefore destroyed before the mutex it holds.
  std::shared_ptr<AsyncMutex> old_lock;
  AsyncMutex::Guard old_guard;
  if (old && *old != connection_id) {
    old_lock = pool().connection_lock(*old);
    old_guard = co_await old_lock->lock();
    // Read again because the transaction may have changed while this waited for the lock.
    auto current = find(session_id);
    // Asks the connection itself, not the recorded state. open() answers false when the question
    // fails, so a dead connection does not block the switch.
    if (current && current->tx && co_await current->tx->open()) throw AppError::from_code(ErrorCode::TX_001);
    if (current && current->pin && co_await current->pin->open()) throw AppError::from_code(ErrorCode::TX_001);
  }
  std::shared_ptr<Transaction> dropped;
  {
    std::lock_guard map_lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
    // A connection of its own belongs to the connection it came from.
    if (old && *old != connection_id) {
      // Going from "a" to "b" gives up the pin and its place; binding "a" to "a" again keeps both.
      dropped = std::move(it->second.pin);
      it->second.place.reset();
      it->second.place_lost = false;
    }
    it->second.session.connection_id = connection_id;
    touch_locked(it->second);
  }
  // Disconnecting awaits, so it happens after mutex_ is released.
  if (dropped) co_await release_transaction(dropped, dropped->provider, dropped->own_connection);
}

std::optional<std::string> SessionService::get_connection(const std::string& session_id) const {
  auto entry = find(session_id);
  if (!entry) return std::nullopt;
  return entry->session.connection_id;
}

// Answers from the recorded state without asking the server.
bool SessionService::is_in_transaction(const std::string& session_id) const {
  auto entry = find(session_id);
  return entry && entry->session.transaction_state == TransactionState::Active;
}

// A notice not yet told counts as well, even when the session holds no transaction or pin any
// more. An unbound session matches no connection and answers false.
bool SessionService::holds_own_place(const std::string& session_id, const std::string& connection_id) const {
  auto entry = find(session_id);
  if (!entry || entry->session.connection_id != connection_id) return false;
  return entry->tx || entry->pin || entry->notice || entry->session.transaction_state == TransactionState::Active;
}

}  // namespace korvanest::services::sessions
