#include "providers/database/postgres/pg_pool.hpp"

#include <libpq-fe.h>

namespace korvanest::providers::database::postgres {

namespace {

// ISO dates (the text forms the conversion reads) and the configured
// session settings.
Task<void> prepare_session(PgConnection& conn, const ConnectTarget& target) {
  if (conn.parameter_status("DateStyle").rfind("ISO", 0) != 0) co_await conn.execute("SET DateStyle = ISO, MDY");
  for (const auto& statement : target.session_setup) co_await conn.execute(statement);
  conn.session_settled();
}

}  // namespace

Task<std::unique_ptr<PgConnection>> open_session(const ConnectTarget& target, std::optional<SteadyTime> deadline) {
  auto conn = co_await PgConnection::open(target.params, deadline);
  if (target.read_only) conn->follow_read_only(target.read_only);
  co_await prepare_session(*conn, target);
  co_return conn;
}

PgPool::PgPool(Private, ConnectTarget target, PoolOptions options)
    : ServerPool(options), target_(std::move(target)) {}

Task<std::shared_ptr<PgPool>> PgPool::create(ConnectTarget target, PoolOptions options) {
  auto pool = std::make_shared<PgPool>(Private{}, std::move(target), options);
  co_await pool->fill();
  co_return pool;
}

Task<std::unique_ptr<PgConnection>> PgPool::open_one(SteadyTime deadline) {
  auto conn = co_await open_session(target_, deadline);
  int expected = 0;
  server_version_.compare_exchange_strong(expected, conn->server_version(), std::memory_order_relaxed);
  co_return conn;
}

bool PgPool::retryable(const PgError& e) const {
  // A server that is starting up comes back, and so may a connection lost
  // during the exchange. A host that refused, could not be reached or did
  // not resolve is reported at once (only a silent host waits for the
  // deadline); nor do a server's refusals, TLS failures, bad options or a
  // server that asks for a password the connection does not have.
  if (e.kind() == PgErrorKind::Io) return !e.refused() && !is_missing_password(e);
  return e.sqlstate() == "57P03";
}

PgError PgPool::failure(driver::PoolFailure kind, std::string text) const {
  return PgError(kind == driver::PoolFailure::Timeout ? PgErrorKind::PoolTimeout : PgErrorKind::PoolClosed,
                 std::move(text));
}

bool PgPool::reusable(const PgConnection& conn) const {
  return conn.transaction_status() == PQTRANS_IDLE && !conn.oversized();
}

bool PgPool::needs_reset(const PgConnection& conn) const { return conn.session_changed(); }

// Back to the session a new connection starts with: DISCARD ALL drops what
// the statements set (search_path, role, replication role, time zone),
// prepared, locked or listened to, and the setup runs again. The connect
// options (the saved connection's own settings) are what RESET goes back to.
Task<void> PgPool::reset_session(PgConnection& conn) {
  co_await conn.discard_session();
  co_await prepare_session(conn, target_);
}

}  // namespace korvanest::providers::database::postgres
