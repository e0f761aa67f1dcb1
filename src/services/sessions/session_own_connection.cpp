// A session's connection of its own: taken once its statements change the server
// session, where it runs, and what a lost one takes along and gets back next time.
#include "services/sessions/session_service.hpp"

#include "sql/sql_quote.hpp"
#include "services/sessions/session_internal.hpp"

namespace korvanest::services::sessions {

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

}  // namespace korvanest::services::sessions
