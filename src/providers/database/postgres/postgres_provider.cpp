/*
 * Manages the provider's connection state: connecting builds a PoolContext of two pools and a key
 * cache, and the other methods take a copy of it under state_mutex_ and work on that copy without
 * the lock. Connecting and disconnecting swap the stored context under the same lock, and no lock
 * is held across a co_await. The read-only flag is one shared atomic that the pools' connections
 * and the forks also hold, so a change reaches them without reconnecting. Driver failures are
 * turned into application errors here, except in ping(), which answers false.
 */
#include "providers/database/postgres/postgres_provider.hpp"

#include "providers/database/postgres/connect_options.hpp"
#include "providers/database/postgres/provider_steps.hpp"

#include <tuple>

namespace korvanest::providers::database::postgres {

namespace {

// Primary keys are re-read after this long, so that DDL made elsewhere
// shows up in row keys soon.
constexpr auto kKeyLifetime = std::chrono::seconds(10);

}  // namespace

// Splits the tables into cached answers, which are returned, and those to look up, which are
// appended to missing. An entry stored 9 seconds ago is used; at exactly 10 seconds it counts as
// missing.
PrimaryKeyMap CatalogCache::keys_for(const std::vector<Oid32>& tables, std::vector<Oid32>& missing) const {
  PrimaryKeyMap out;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  for (Oid32 t : tables) {
    auto it = keys_.find(t);
    if (it != keys_.end() && now - it->second.at < kKeyLifetime) out.emplace(t, it->second.attnums);
    else missing.push_back(t);
  }
  return out;
}

void CatalogCache::store_keys(const std::vector<Oid32>& looked_up, const PrimaryKeyMap& found) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  for (Oid32 t : looked_up) {
    auto it = found.find(t);
    // A looked-up table without a primary key is stored with an empty list, so that keys_for() can
    // answer for it instead of reporting it missing each time.
    keys_[t] = Entry{it == found.end() ? std::vector<int>{} : it->second, now};
  }
}

void CatalogCache::forget_keys() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

// The flag is read from config_, not from the config parameter, which has been moved from by then;
// this needs config_ to be declared before read_only_ in the class.
PostgresProvider::PostgresProvider(ProviderConfig config, bool is_cockroach)
    : config_(std::move(config)),
      transaction_(std::make_shared<TransactionSlot>()),
      tracked_(std::make_shared<TrackedStatements>()),
      read_only_(std::make_shared<std::atomic<bool>>(config_.read_only)),
      is_cockroach_(is_cockroach) {}

PostgresProvider::~PostgresProvider() = default;

std::optional<PoolContext> PostgresProvider::current_pool() const {
  std::lock_guard lock(state_mutex_);
  return pool_;
}

PoolContext PostgresProvider::pool_or_not_connected() const {
  auto ctx = current_pool();
  if (!ctx) throw AppError(ErrorCode::CONN_008, "Not connected to database");
  return *ctx;
}

std::optional<PgPool::Stats> PostgresProvider::pool_stats() const {
  auto ctx = current_pool();
  if (!ctx) return std::nullopt;
  return ctx->pool->stats();
}

Task<PoolContext> PostgresProvider::pg_connect(const std::string& url) const {
  ConnectTarget target = pg_connect_options(url, config_);
  target.read_only = read_only_;
  // Taken before target is moved into the pool, because the error paths below still need them.
  const auto secrets = target.params.secrets();
  std::shared_ptr<PgPool> pool;
  try {
    pool = co_await PgPool::create(std::move(target), driver::pool_options_from(config_.pool));
  } catch (const PgError& e) {
    throw pg_connect_error("Failed to create connection pool", e, secrets);
  }
  // A co_await is not allowed inside a catch handler, so the error is kept and the pool is closed
  // after it.
  std::optional<PgError> borrow_failure;
  try {
    // Borrows one connection as a check: with min_connections at 0, creating the pool has not
    // contacted the server yet.
    auto lease = co_await pool->acquire();
    lease.release();
  } catch (const PgError& e) {
    borrow_failure = e;
  }
  if (borrow_failure) {
    co_await pool->close();
    throw pg_connect_error("Failed to establish connection", *borrow_failure, secrets);
  }
  // A second, small pool on the same target. With a minimum of 0 it opens nothing up front, and
  // its maximum is capped at 2: a configured 10 becomes 2, and 1 stays 1.
  PoolOptions questions = driver::pool_options_from(config_.pool);
  questions.min_connections = 0;
  questions.max_connections = std::min<std::uint32_t>(questions.max_connections, 2);
  auto asked = co_await PgPool::create(pool->target(), questions);
  co_return PoolContext{std::move(pool), std::make_shared<CatalogCache>(), std::move(asked)};
}

Task<void> PoolContext::close() const {
  co_await pool->close();
  co_await questions->close();
}

// Replaces the config given to the constructor with the default one.
Task<void> PostgresProvider::connect(std::string connection_string) const {
  co_await connect_with_config(std::move(connection_string), domain::default_connection_config());
}

Task<void> PostgresProvider::connect_with_config(std::string connection_string, ProviderConfig config) const {
  // Set before pg_connect(), which reads both the config and the flag.
  config_ = std::move(config);
  read_only_->store(config_.read_only);
  PoolContext ctx = co_await pg_connect(connection_string);
  // Declared outside the locked block so that, if this is the last reference, the old pool is
  // destroyed after state_mutex_ is released. The swap comes after pg_connect() has succeeded, so
  // a failed attempt leaves the old pool in place.
  std::optional<PoolContext> previous;
  {
    std::lock_guard lock(state_mutex_);
    previous = std::move(pool_);
    pool_ = std::move(ctx);
    connection_url_ = std::move(connection_string);
  }
  // The previous pool is released, not closed: a fork may still use it.
}

Task<void> PostgresProvider::disconnect() const {
  std::optional<PoolContext> ctx;
  {
    std::lock_guard lock(state_mutex_);
    ctx = std::move(pool_);
    // Needed because a moved-from optional still holds a value; without the reset, current_pool()
    // would return an emptied context and is_connected() would stay true.
    pool_.reset();
    connection_url_.reset();
  }
  // Closes the pools themselves, so forks that share them lose them too. A second call finds no
  // context and does nothing.
  if (ctx) co_await ctx->close();
}

// Tells only whether a pool is stored; ping() is the one that asks the server.
Task<bool> PostgresProvider::is_connected() const { co_return current_pool().has_value(); }

Task<void> PostgresProvider::test_connection() const {
  auto ctx = pool_or_not_connected();
  std::optional<PgError> failure;
  try {
    auto lease = co_await ctx.pool->acquire();
    PgConnection::CatalogueReads catalogue(*lease);
    co_await lease->execute("SELECT 1");
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Connection test failed: ", *failure);
}

// Without a pool this throws like test_connection(); false means that a pool exists but borrowing
// a connection or running the query failed.
Task<bool> PostgresProvider::ping() const {
  auto ctx = pool_or_not_connected();
  try {
    auto lease = co_await ctx.pool->acquire();
    PgConnection::CatalogueReads catalogue(*lease);
    co_await lease->execute("SELECT 1");
  } catch (const PgError&) {
    co_return false;
  }
  co_return true;
}

const ProviderConfig& PostgresProvider::config() const { return config_; }

Task<std::optional<ports::TlsState>> PostgresProvider::tls_state() const {
  auto ctx = pool_or_not_connected();
  ports::TlsState out;
  const std::string* mode = ctx.pool->target().params.get("sslmode");
  // The mode is what was asked for, with libpq's own default when unset; protocol and cipher are
  // what this borrowed connection negotiated.
  out.mode = mode ? *mode : "prefer";
  std::optional<PgError> failure;
  try {
    auto lease = co_await ctx.pool->acquire();
    std::tie(out.protocol, out.cipher) = lease->tls_protocol_and_cipher();
  } catch (const PgError& e) {
    failure = e;
  }
  if (failure) throw driver_error(ErrorCode::CONN_001, "Failed to read the TLS state: ", *failure);
  // Derived from the session, not from the mode, since "prefer" may end up with or without TLS.
  out.encrypted = !out.protocol.empty() || !out.cipher.empty();
  co_return out;
}

void PostgresProvider::set_read_only(bool read_only) const {
  {
    std::lock_guard lock(state_mutex_);
    config_.read_only = read_only;
  }
  read_only_->store(read_only);
}

std::shared_ptr<ports::DatabaseProvider> PostgresProvider::fork_with_shared_pool() const {
  auto ctx = current_pool();
  if (!ctx) return nullptr;
  // The constructor gives the fork a transaction slot of its own; the statement tracking and the
  // read-only flag it creates are then replaced by the shared ones, so set_read_only() on either
  // provider acts on both.
  auto fork = std::make_shared<PostgresProvider>(config_, is_cockroach_);
  fork->tracked_ = tracked_;
  fork->read_only_ = read_only_;
  fork->pool_ = std::move(ctx);
  // A fork opens transactions of its own, on sessions it connects itself.
  {
    // Guards this object's URL; the fork needs no lock because nothing else can see it yet.
    std::lock_guard lock(state_mutex_);
    fork->connection_url_ = connection_url_;
  }
  return fork;
}

std::shared_ptr<ports::DatabaseProvider> make_postgres_provider(domain::DatabaseType type,
                                                                const ProviderConfig& config) {
  return std::make_shared<PostgresProvider>(config, type == domain::DatabaseType::Cockroachdb);
}

}  // namespace korvanest::providers::database::postgres
