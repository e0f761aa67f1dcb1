#include "services/sessions/session_service.hpp"

#include <asio/steady_timer.hpp>

#include "sql/session_state.hpp"
#include "sql/sql_quote.hpp"
#include "sql/implicit_commit.hpp"
#include "services/database/read_only_guard.hpp"
#include "services/database/tracked_call.hpp"
#include "services/sessions/typed_transaction.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::sessions {

using database::ExecutionTarget;
using domain::ports::DatabaseProvider;
using providers::database::ProviderHandle;

// Where a session's transaction lives.
struct SessionService::Transaction {
  std::string connection_id;
  ProviderHandle handle;                       // the pool's provider when the transaction began
  std::shared_ptr<DatabaseProvider> provider;  // where the session's statements run
  bool on_shared = false;                      // no second connection: the pool's provider itself
  bool own_connection = false;                 // a provider connected for this transaction alone
  // A statement committed the transaction and the server went on in a new
  // one: a rollback no longer takes back everything since the BEGIN.
  bool restarted = false;

  ExecutionTarget target() const { return {handle, on_shared ? nullptr : provider}; }

  // Whether the transaction is still open on its connection; never fails.
  Task<bool> open() const {
    try {
      if (on_shared) {
        auto access = co_await handle->shared();
        co_return co_await access->transaction_state();
      }
      co_return co_await provider->transaction_state();
    } catch (const std::exception&) {
      co_return false;
    }
  }

  // What the last statement did to the transaction; Kept when unknown.
  Task<domain::ports::TransactionTurn> turn() const {
    try {
      if (on_shared) {
        auto access = co_await handle->shared();
        co_return co_await access->transaction_turn();
      }
      co_return co_await provider->transaction_turn();
    } catch (const std::exception&) {
      co_return domain::ports::TransactionTurn::Kept;
    }
  }

  Task<void> begin(std::optional<std::string> opening) const {
    if (on_shared) {
      auto access = co_await handle->shared();
      if (opening) {
        co_await access->begin_transaction_with(std::move(*opening));
      } else {
        co_await access->begin_transaction();
      }
      co_return;
    }
    if (opening) {
      co_await provider->begin_transaction_with(std::move(*opening));
    } else {
      co_await provider->begin_transaction();
    }
  }

  // Commits or rolls back; answers false when a rollback kept changes it
  // could not undo (a non-transactional table).
  Task<bool> end(bool commit) const {
    if (on_shared) {
      auto access = co_await handle->shared();
      if (commit) {
        co_await access->commit_transaction();
        co_return true;
      }
      co_return co_await access->rollback_transaction_undoing_all();
    }
    if (commit) {
      co_await provider->commit_transaction();
      co_return true;
    }
    co_return co_await provider->rollback_transaction_undoing_all();
  }
};

namespace {

// Lets go of a transaction's connection: a provider of its own is
// disconnected (the server rolls back whatever it still held); a fork only
// borrowed the pool and is dropped. Never fails.
Task<void> release_transaction(std::shared_ptr<const void> keep_alive, std::shared_ptr<DatabaseProvider> provider,
                               bool own_connection) {
  (void)keep_alive;
  if (!own_connection || !provider) co_return;
  try {
    co_await provider->disconnect();
  } catch (const std::exception&) {
    // Nothing to do: the connection is gone either way.
  }
}

// One statement where the session runs it: inside its transaction when one
// is open, else on the connection like any tab's statement.
Task<QueryResult> run_in_session(std::shared_ptr<database::DatabaseService> db, std::optional<ExecutionTarget> target,
                                 std::string connection_id, std::string sql, domain::ExecuteOptions options,
                                 CancellationSignal cancelled) {
  if (target) {
    co_return co_await db->execute_on(std::move(*target), std::move(connection_id), std::move(sql),
                                      std::move(options), std::move(cancelled));
  }
  co_return co_await db->execute_user_query(std::move(connection_id), std::move(sql), std::move(options),
                                            std::move(cancelled));
}

QueryResult transaction_control_result() {
  QueryResult result;
  result.kind = domain::StatementKind::Tcl;
  return result;
}

bool same(const std::optional<std::string>& a, const std::string& b) { return a && *a == b; }

std::string shared_file_message() {
  return "This in-memory SQLite database has a single connection that every tab shares, so a transaction or a "
         "session setting cannot be kept to one tab there: run it without a query tab's transaction, or use a "
         "database file";
}

std::string chained_end_message() {
  return "AND CHAIN and RELEASE are not supported in a query tab: end the transaction with a plain COMMIT or "
         "ROLLBACK, then begin the next one";
}

}  // namespace

// Counts a statement in flight for as long as it runs, so that the expiry
// never takes a session out from under it.
class SessionService::Running {
 public:
  Running(SessionService& service, std::string id) : service_(service), id_(std::move(id)) {}
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    std::lock_guard lock(service_.mutex_);
    auto it = service_.sessions_.find(id_);
    if (it != service_.sessions_.end() && it->second.running > 0) --it->second.running;
  }

 private:
  SessionService& service_;
  std::string id_;
};

SessionService::SessionService(std::shared_ptr<database::DatabaseService> database, std::shared_ptr<const Clock> clock)
    : database_(std::move(database)), clock_(clock ? std::move(clock) : system_clock()) {}

// ---------------------------------------------------------------------------
// Registry

Session SessionService::create(const std::string& session_id) {
  std::lock_guard lock(mutex_);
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

std::optional<SessionService::Entry> SessionService::find(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void SessionService::touch_locked(Entry& entry) { entry.session.last_activity = clock_->now(); }

void SessionService::prune_lock(const std::string& session_id) { pool().prune_session_lock(session_id); }

Task<void> SessionService::close(std::string session_id) {
  bool removed = false;
  {
    auto lock = pool().session_lock(session_id);
    auto guard = co_await lock->lock();
    auto entry = find(session_id);
    if (!entry) {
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

Task<bool> SessionService::close_locked(std::string session_id, std::optional<std::string> connection_id,
                                        std::optional<std::string> notice) {
  if (connection_id) {
    auto lock = pool().connection_lock(*connection_id);
    auto guard = co_await lock->lock();
    std::shared_ptr<Transaction> tx;
    std::shared_ptr<Transaction> pinned;
    {
      std::lock_guard map_lock(mutex_);
      auto it = sessions_.find(session_id);
      if (it != sessions_.end()) {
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
      if (!rolled_back && tx->on_shared) {
        // The pool's own connection holds a transaction that cannot be
        // ended: it is closed, and the server rolls back.
        if (auto handle = pool().providers().remove(*connection_id); handle && *handle) {
          co_await pool().close_connection_provider(*handle);
          pool().set_connection_state(*connection_id, domain::ConnectionRuntimeState::Disconnected,
                                      domain::ConnectionStateOrigin::System);
        }
      }
      if (same(pool().session_bindings().get(*connection_id), session_id)) {
        pool().session_bindings().remove(*connection_id);
      }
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
    it->second.notice.reset();
    touch_locked(it->second);
  }
  throw AppError(ErrorCode::CONN_011, std::move(*notice));
}

namespace {

// "30 minutes", "1 hour", "45 seconds": the idle limit as the tab is told it.
std::string idle_limit_text(std::chrono::seconds limit) {
  const auto n = limit.count();
  const auto unit = [](long long count, const char* one) {
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
  };
  if (n >= 3600 && n % 3600 == 0) return unit(n / 3600, "hour");
  if (n >= 60 && n % 60 == 0) return unit(n / 60, "minute");
  return unit(n, "second");
}

}  // namespace

Task<std::size_t> SessionService::cleanup_inactive(std::chrono::seconds threshold) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(mutex_);
    const SystemTime now = clock_->now();
    for (const auto& [id, entry] : sessions_) {
      // One whose notice is still to be told waits for its tab.
      if (entry.running == 0 && !entry.notice && session_is_expired(entry.session, now, threshold)) {
        candidates.push_back(id);
      }
    }
  }
  std::size_t removed = 0;
  for (const std::string& id : candidates) {
    {
      auto lock = pool().session_lock(id);
      auto guard = co_await lock->lock();
      // Decided again under the session's lock: a session used since the
      // snapshot (or running a statement now) keeps its work.
      auto entry = find(id);
      if (!entry || entry->running != 0 || entry->notice ||
          !session_is_expired(entry->session, clock_->now(), threshold)) {
        continue;
      }
      co_await database_->tracker().cancel_session_queries(id);
      const bool open = entry->session.transaction_state == TransactionState::Active ||
                        (entry->pin && co_await entry->pin->open());
      // A session that changed its server session (USE, SET) is not
      // replaced by one without those settings unannounced: the next
      // statement could land in another database or run under other rules.
      const bool had_settings = entry->pin != nullptr;
      const std::string lost_settings =
          " What the tab's USE or SET statements changed (its database, search path, session settings) was lost "
          "with it.";
      std::optional<std::string> notice;
      if (open) {
        notice = "The open transaction was rolled back because its connection was closed after the tab was idle "
                 "for more than " + idle_limit_text(threshold) + ": nothing of it was committed." +
                 (had_settings ? lost_settings : std::string()) +
                 " The tab's next statement runs on a fresh connection.";
      } else if (had_settings) {
        notice = "The tab's connection was closed after the tab was idle for more than " +
                 idle_limit_text(threshold) + "." + lost_settings +
                 " This statement did not run; run the USE or SET statements again, or run it again to use the "
                 "connection's own database and settings.";
      }
      if (co_await close_locked(id, entry->session.connection_id, std::move(notice))) ++removed;
    }
    prune_lock(id);
  }
  co_return removed;
}

Task<void> SessionService::run_cleanup_task(std::chrono::seconds period, std::chrono::seconds threshold) {
  std::weak_ptr<SessionService> weak = weak_from_this();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      try {
        co_await self->cleanup_inactive(threshold);
      } catch (const std::exception&) {
        // A pass reports nothing; the next tick tries again.
      }
    }
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---------------------------------------------------------------------------
// Binding and transactions

Task<void> SessionService::set_connection(std::string session_id, std::string connection_id) {
  auto lock = pool().session_lock(session_id);
  auto guard = co_await lock->lock();
  auto entry = find(session_id);
  if (!entry) throw AppError::from_code(ErrorCode::SESSION_002);
  co_await pool().get_provider(connection_id);
  const auto old = entry->session.connection_id;
  std::shared_ptr<AsyncMutex> old_lock;
  AsyncMutex::Guard old_guard;
  if (old && *old != connection_id) {
    old_lock = pool().connection_lock(*old);
    old_guard = co_await old_lock->lock();
    auto current = find(session_id);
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
      dropped = std::move(it->second.pin);
      it->second.place.reset();
      it->second.place_lost = false;
    }
    it->second.session.connection_id = connection_id;
    touch_locked(it->second);
  }
  if (dropped) co_await release_transaction(dropped, dropped->provider, dropped->own_connection);
}

std::optional<std::string> SessionService::get_connection(const std::string& session_id) const {
  auto entry = find(session_id);
  if (!entry) return std::nullopt;
  return entry->session.connection_id;
}

bool SessionService::is_in_transaction(const std::string& session_id) const {
  auto entry = find(session_id);
  return entry && entry->session.transaction_state == TransactionState::Active;
}

bool SessionService::holds_own_place(const std::string& session_id, const std::string& connection_id) const {
  auto entry = find(session_id);
  if (!entry || entry->session.connection_id != connection_id) return false;
  return entry->tx || entry->pin || entry->notice || entry->session.transaction_state == TransactionState::Active;
}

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

// ---------------------------------------------------------------------------
// Statements

Task<QueryResult> SessionService::execute_query(std::string session_id, std::string sql,
                                                std::vector<QueryParamInput> params, bool save_to_history,
                                                std::optional<std::string> tab_id,
                                                std::optional<std::string> query_id) {
  domain::ExecuteOptions options;
  options.user_authored = true;
  options.save_to_history = save_to_history;
  options.tab_id = std::move(tab_id);
  options.params = std::move(params);
  options.tracked = query_id.has_value();
  if (query_id) options.query_id = domain::make_shared_text(*query_id);
  co_return co_await execute_with_options(std::move(session_id), std::move(sql), std::move(options));
}

Task<QueryResult> SessionService::execute_with_options(std::string session_id, std::string sql,
                                                       domain::ExecuteOptions options) {
  tell_notice(session_id);
  co_await restore_place(session_id);
  // Awaited on its own line: GCC 12 mishandles a co_await in a switch
  // condition (the coroutine never resumes).
  const domain::ports::ParserDialect dialect = co_await session_dialect(session_id);
  const TypedTransaction typed = typed_transaction_control(sql, dialect);
  switch (typed) {
    case TypedTransaction::Begin:
      co_await begin_transaction(session_id);
      co_return transaction_control_result();
    case TypedTransaction::BeginWithModes:
      // READ WRITE would open a writing transaction over a read-only
      // connection's default: refused as a write is.
      if (korvanest::sql::lifts_read_only(sql, dialect)) {
        if (auto entry = find(session_id); entry && entry->session.connection_id) {
          co_await database::refuse_when_read_only(*database_, *entry->session.connection_id,
                                                   std::string(database::kReadWriteRefusal));
        }
      }
      co_await begin_transaction(session_id, sql);
      co_return transaction_control_result();
    case TypedTransaction::ChainedEnd:
      throw AppError(ErrorCode::VALID_001, chained_end_message());
    case TypedTransaction::TwoPhase:
      throw AppError(ErrorCode::VALID_001, two_phase_message());
    case TypedTransaction::Commit:
      co_await commit_transaction(session_id);
      co_return transaction_control_result();
    case TypedTransaction::Rollback: {
      auto kept = co_await rollback_transaction(session_id);
      QueryResult result = transaction_control_result();
      if (kept) {
        result.warnings.push_back(*kept);
        result.kept = std::move(kept);
      }
      co_return result;
    }
    case TypedTransaction::None:
      break;
  }
  // MySQL commits the open transaction before DDL and the like: run inside
  // it, the statement would silently keep what a later ROLLBACK is meant to
  // take back. Refused while the transaction is open, before anything is sent.
  if (dialect == domain::ports::ParserDialect::Mysql &&
      korvanest::sql::causes_implicit_commit(sql, korvanest::sql::SqlDialect::Mysql)) {
    if (auto entry = find(session_id); entry && entry->tx) {
      throw AppError(ErrorCode::VALID_001,
                     "This statement makes MariaDB/MySQL commit the open transaction before it runs, so a later "
                     "ROLLBACK could not take back the statements before it. Commit or roll back the transaction "
                     "first, then run it.");
    }
  }
  const bool changes_session = korvanest::sql::changes_session_state(sql, dialect);
  if (changes_session) co_await pin(session_id);
  options.session_id = domain::make_shared_text(session_id);
  if (!options.query_id) options.query_id = domain::make_shared_text(new_uuid_string());
  QueryResult result = co_await run_statement(session_id, std::move(sql), std::move(options));
  if (changes_session) co_await report_session_place(session_id, dialect, result);
  co_return result;
}

Task<void> SessionService::report_session_place(const std::string& session_id, domain::ports::ParserDialect dialect,
                                                QueryResult& result) {
  using domain::ports::ParserDialect;
  if (dialect != ParserDialect::Mysql && dialect != ParserDialect::Postgresql) co_return;
  auto entry = find(session_id);
  if (!entry || !entry->pin) co_return;
  const ExecutionTarget target = entry->tx ? entry->tx->target() : entry->pin->target();
  std::string ask = dialect == ParserDialect::Mysql
                        ? "SELECT DATABASE()"
                        : "SELECT current_database(), current_schema(), current_setting('search_path')";
  Place place;
  try {
    auto access = co_await target.access();
    auto read = co_await access->execute_read(std::move(ask), {});
    if (read.rows.empty()) co_return;
    const auto& row = read.rows.front();
    if (!row.empty() && row[0].is_string()) result.session_database = row[0].get<std::string>();
    if (row.size() > 1 && row[1].is_string()) result.session_schema = row[1].get<std::string>();
    if (dialect == ParserDialect::Mysql) place.database = result.session_database;
    if (row.size() > 2 && row[2].is_string()) place.search_path = row[2].get<std::string>();
  } catch (const std::exception&) {
    // Not readable now (a failed PostgreSQL transaction): the answer goes
    // without it, and the next session-changing statement reads it again.
    co_return;
  }
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end() && it->second.pin == entry->pin) {
    it->second.place = std::move(place);
  }
}

namespace {

// "database `shop`", "search path other, public": where the tab runs, in words.
std::string place_text(const std::optional<std::string>& database, const std::optional<std::string>& search_path) {
  if (database) return "database `" + *database + "`";
  if (search_path) return "search path " + *search_path;
  return "the connection's own database";
}

}  // namespace

Task<void> SessionService::restore_place(const std::string& session_id) {
  if (auto entry = find(session_id); !entry || !entry->place_lost) co_return;
  co_await pin(session_id);
  auto lock = pool().session_lock(session_id);
  auto guard = co_await lock->lock();
  auto entry = find(session_id);
  if (!entry || !entry->place_lost) co_return;
  const Place place = entry->place.value_or(Place{});
  std::exception_ptr failure;
  if (entry->pin) {
    try {
      auto access = co_await entry->pin->target().access();
      if (place.database) {
        std::string use = "USE " + korvanest::sql::quote_identifier(
                                       korvanest::sql::SqlDialect::Mysql, *place.database);
        co_await access->execute_write(std::move(use), {});
      } else if (place.search_path) {
        std::vector<domain::DbValue> params{domain::DbValue(*place.search_path)};
        co_await access->execute_read("SELECT set_config('search_path', $1, false)", std::move(params));
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  bool alive = true;
  if (failure) {
    try {
      auto access = co_await entry->pin->target().access();
      co_await access->execute_read("SELECT 1", {});
    } catch (const std::exception&) {
      alive = false;
    }
  }
  std::shared_ptr<Transaction> dropped;
  {
    std::lock_guard map_lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return;
    Entry& e = it->second;
    // Lost again, the place waits for the next statement; a place the
    // server refuses (a database dropped since) is given up.
    if (failure) dropped = std::move(e.pin);
    if (!failure || alive) {
      e.place_lost = false;
      if (failure) e.place.reset();
    }
    touch_locked(e);
  }
  if (dropped) co_await release_transaction(dropped, dropped->provider, dropped->own_connection);
  if (!failure) co_return;
  std::string reason = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (!alive) {
    throw AppError(ErrorCode::CONN_011, "The tab's connection was closed by the server, and no new one could be set "
                                        "to its " + place_text(place.database, place.search_path) + ": " + reason +
                                        ". This statement did not run.");
  }
  throw AppError(ErrorCode::CONN_011, "The tab's connection was closed by the server, and its " +
                                          place_text(place.database, place.search_path) +
                                          " could not be chosen again on a new connection: " + reason +
                                          ". This statement did not run; the tab's statements now run in the "
                                          "connection's own database and settings.");
}

Task<std::optional<std::string>> SessionService::use_database(std::string session_id, std::string database) {
  const auto dialect = co_await session_dialect(session_id);
  if (dialect == domain::ports::ParserDialect::Postgresql) {
    // PostgreSQL changes database by connecting anew, which the page does
    // on the connection. A connection the tab's session kept for itself
    // would stay in the old database under a picker naming the new one: it
    // is given back, so the tab's next statement runs where the picker says.
    // An open transaction there is the user's to finish first.
    co_await leave_own_connection(session_id);
    co_return std::nullopt;
  }
  if (dialect != domain::ports::ParserDialect::Mysql) co_return std::nullopt;
  // A session on the pool's connections follows the connection's database.
  if (auto entry = find(session_id); !entry || !entry->pin) co_return std::nullopt;
  if (database.empty()) throw AppError(ErrorCode::VALID_001, "No database was given");
  domain::ExecuteOptions options;
  std::string use = "USE " + korvanest::sql::quote_identifier(
                                 korvanest::sql::SqlDialect::Mysql, database);
  auto result = co_await execute_with_options(std::move(session_id), std::move(use), std::move(options));
  co_return result.session_database.value_or(database);
}

Task<void> SessionService::leave_own_connection(const std::string& session_id) {
  auto lock = pool().session_lock(session_id);
  auto guard = co_await lock->lock();
  auto entry = find(session_id);
  if (!entry) co_return;
  const bool open = entry->session.transaction_state == TransactionState::Active ||
                    (entry->tx && co_await entry->tx->open()) || (entry->pin && co_await entry->pin->open());
  if (open) throw AppError(ErrorCode::TX_001, "Finish the open transaction before switching the database");
  std::shared_ptr<Transaction> dropped;
  {
    std::lock_guard map_lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return;
    dropped = std::move(it->second.pin);
    if (it->second.tx == dropped) it->second.tx.reset();
    it->second.place.reset();
    it->second.place_lost = false;
    touch_locked(it->second);
  }
  if (dropped) co_await release_transaction(dropped, dropped->provider, dropped->own_connection);
}

Task<domain::ports::ParserDialect> SessionService::session_dialect(const std::string& session_id) {
  auto entry = find(session_id);
  // Unknown or unbound: the statement is refused further on.
  if (!entry || !entry->session.connection_id) co_return domain::ports::ParserDialect::None;
  auto handle = co_await pool().get_connection_provider(*entry->session.connection_id);
  co_return handle->immediate().sql_dialect();
}

std::pair<std::string, std::optional<ExecutionTarget>> SessionService::statement_started(
    const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
  if (!it->second.session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  std::optional<ExecutionTarget> target;
  if (it->second.tx) target = it->second.tx->target();
  ++it->second.running;
  return {*it->second.session.connection_id, std::move(target)};
}

void SessionService::statement_ended(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  if (it->second.running > 0) --it->second.running;
  touch_locked(it->second);
}

Task<void> SessionService::run_where_statements_run(std::string session_id, PlaceWork work) {
  co_await restore_place(session_id);
  std::optional<ExecutionTarget> target;
  bool in_transaction = false;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
    if (!it->second.session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
    if (it->second.tx) {
      target = it->second.tx->target();
      in_transaction = true;
    } else if (it->second.pin) {
      target = it->second.pin->target();
    }
    ++it->second.running;
  }
  Running running(*this, session_id);
  co_await work(std::move(target), in_transaction);
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) touch_locked(it->second);
}

Task<QueryResult> SessionService::run_statement(std::string session_id, std::string sql,
                                                domain::ExecuteOptions options) {
  std::string connection_id;
  std::optional<ExecutionTarget> target;
  std::shared_ptr<Transaction> pinned;
  bool was_active = false;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) throw AppError::from_code(ErrorCode::SESSION_002);
    if (!it->second.session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
    connection_id = *it->second.session.connection_id;
    if (it->second.tx) {
      target = it->second.tx->target();
    } else if (it->second.pin) {
      target = it->second.pin->target();
    }
    if (it->second.pin && (!it->second.tx || it->second.tx == it->second.pin)) pinned = it->second.pin;
    was_active = it->second.session.transaction_state == TransactionState::Active;
    ++it->second.running;
  }
  Running running(*this, session_id);
  const std::string query_id = *options.query_id;
  std::function<Task<QueryResult>(CancellationSignal)> work = [db = database_, target, connection_id, sql,
                                                               options](CancellationSignal cancelled) {
    return run_in_session(db, target, connection_id, sql, options, std::move(cancelled));
  };
  auto session_text = domain::make_shared_text(session_id);
  std::optional<QueryResult> outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await database::run_tracked<QueryResult>(*database_, query_id, connection_id, session_text, sql,
                                                          std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && target && (was_active || pinned)) {
    // The session's own connection (or its transaction's) may have closed
    // under the statement (killed, timed out): what it held is gone, rolled
    // back by the server. The tab is told so, and its next statement starts
    // on a fresh connection.
    AppError failed(ErrorCode::SYS_009, "The statement failed");
    try {
      std::rethrow_exception(failure);
    } catch (const AppError& e) {
      failed = e;
    } catch (const std::exception& e) {
      failed = AppError(ErrorCode::SYS_009, e.what());
    }
    if (auto told = co_await after_failure(session_id, failed, was_active)) failure = std::make_exception_ptr(*told);
  }
  // Failed or not, the statement may have opened or ended the server's
  // transaction (an implicit commit, SET autocommit, a procedure's COMMIT).
  const auto told = co_await follow_server_state(session_id, pinned, failure != nullptr);
  if (failure) {
    if (told) {
      try {
        std::rethrow_exception(failure);
      } catch (const AppError& e) {
        failure = std::make_exception_ptr(AppError::with_raw_code(e.code(), e.message() + ". " + *told));
      } catch (...) {
      }
    }
    std::rethrow_exception(failure);
  }
  QueryResult result = std::move(*outcome);
  if (told) result.warnings.push_back(*told);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) {
    // Closed while the statement ran: inside its transaction the close
    // rolled the statement back; outside one its effect stands.
    if (target) throw AppError::from_code(ErrorCode::SESSION_002);
    co_return result;
  }
  touch_locked(it->second);
  co_return result;
}

static std::string lost_transaction_message() {
  return "The open transaction was rolled back because its connection was closed";
}

Task<std::optional<AppError>> SessionService::after_failure(const std::string& session_id, const AppError& failed,
                                                           bool was_active) {
  auto entry = find(session_id);
  if (!entry) co_return std::nullopt;
  std::shared_ptr<Transaction> own = entry->tx ? entry->tx : entry->pin;
  // The pool's own provider (no connection of the session's own) keeps its
  // transaction slot; the engine reports what it lost there.
  if (!own || own->on_shared) co_return std::nullopt;
  if (was_active && co_await own->open()) co_return std::nullopt;
  // Alive, the connection is still the session's: a transaction the server
  // ended itself (a deadlock) is followed as such further on.
  bool alive = true;
  try {
    auto access = co_await own->target().access();
    co_await access->execute_read("SELECT 1", {});
  } catch (const std::exception&) {
    alive = false;
  }
  if (alive && (!was_active || entry->tx == entry->pin)) co_return std::nullopt;
  std::shared_ptr<Transaction> tx;
  std::shared_ptr<Transaction> pinned;
  std::optional<std::string> connection_id;
  std::optional<Place> place;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) co_return std::nullopt;
    Entry& e = it->second;
    connection_id = e.session.connection_id;
    tx = std::move(e.tx);
    if (!alive) pinned = std::move(e.pin);
    // The tab's next statement takes a new connection where this one was.
    if (pinned && e.place) {
      e.place_lost = true;
      place = e.place;
    }
    if (was_active) e.session.transaction_state = TransactionState::RolledBack;
    touch_locked(e);
  }
  if (connection_id && same(pool().session_bindings().get(*connection_id), session_id)) {
    pool().session_bindings().remove(*connection_id);
  }
  if (tx && tx != pinned && tx != entry->pin) co_await release_transaction(tx, tx->provider, tx->own_connection);
  if (pinned) co_await release_transaction(pinned, pinned->provider, pinned->own_connection);
  std::string told = failed.message();
  const std::string again =
      place ? " The tab's next statement runs on a new connection in its " +
                  place_text(place->database, place->search_path) +
                  "; what its other SET statements changed was lost with the connection."
            : std::string();
  if (!alive && was_active) {
    told += ". " + lost_transaction_message() + ": nothing of it was committed." + again;
  } else if (!alive && place) {
    told += ". The server closed the tab's connection." + again;
  } else if (!alive) {
    told += ". The tab's session settings (USE, SET) were lost with its connection, which the server closed.";
  } else {
    told += ". The server rolled back the open transaction: nothing of it was committed.";
    co_return AppError::with_raw_code(failed.code(), std::move(told));
  }
  co_return AppError(ErrorCode::CONN_011, std::move(told));
}

Task<void> SessionService::pin(std::string session_id) {
  auto lock = pool().session_lock(session_id);
  auto guard = co_await lock->lock();
  auto entry = find(session_id);
  if (!entry) throw AppError::from_code(ErrorCode::SESSION_002);
  if (!entry->session.connection_id) throw AppError::from_code(ErrorCode::SESSION_003);
  // Already its own, or inside a transaction that has a connection of its
  // own and leaves with it.
  if (entry->pin || (entry->tx && !entry->tx->on_shared)) co_return;
  const std::string connection_id = *entry->session.connection_id;
  auto handle = co_await pool().get_connection_provider(connection_id);
  auto pinned = std::make_shared<Transaction>();
  pinned->connection_id = connection_id;
  pinned->handle = handle;
  {
    auto access = co_await handle->shared();
    pinned->provider = access->fork_with_shared_pool();
  }
  if (pinned->provider && !co_await pinned->provider->pin_session()) pinned->provider.reset();
  if (!pinned->provider) {
    if (auto own = co_await pool().open_second_file_connection(connection_id, handle)) {
      // SQLite: a second connection to the file is the session's own.
      pinned->provider = own->provider();
      pinned->own_connection = true;
    } else if (handle->immediate().is_file_database()) {
      throw AppError(ErrorCode::VALID_001, shared_file_message());
    } else {
      // An engine with no connection to give: it runs where it always has.
      co_return;
    }
  }
  bool gone = false;
  {
    std::lock_guard map_lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || !same(it->second.session.connection_id, connection_id)) {
      gone = true;
    } else {
      it->second.pin = pinned;
    }
  }
  if (gone) {
    co_await release_transaction(pinned, pinned->provider, pinned->own_connection);
    throw AppError::from_code(ErrorCode::SESSION_002);
  }
}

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
