// The PostgreSQL provider's pool of server connections: the shared pool with
// libpq sessions. A connection is reused only when it comes back idle (no
// statement or transaction left open), and reset first when a statement may
// have changed its session; close() waits for every lent connection.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "providers/database/postgres/connect_options.hpp"
#include "providers/database/postgres/pg_connection.hpp"
#include "providers/database/driver/server_pool.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::postgres {

using PoolOptions = driver::PoolOptions;
using PooledConnection = driver::PoolLease<PgConnection, PgError>;

// Opens one connection and prepares its session: ISO dates (the text forms
// the conversion reads) and the configured session settings.
Task<std::unique_ptr<PgConnection>> open_session(const ConnectTarget& target, std::optional<SteadyTime> deadline);

class PgPool final : public driver::ServerPool<PgConnection, PgError> {
  struct Private {};

 public:
  PgPool(Private, ConnectTarget target, PoolOptions options);

  // Opens min_connections connections. Throws PgError.
  static Task<std::shared_ptr<PgPool>> create(ConnectTarget target, PoolOptions options);

  const ConnectTarget& target() const noexcept { return target_; }
  // The server's version number (150004), read from the first connection.
  int server_version() const noexcept { return server_version_.load(std::memory_order_relaxed); }

 private:
  Task<std::unique_ptr<PgConnection>> open_one(SteadyTime deadline) override;
  bool retryable(const PgError& e) const override;
  PgError failure(driver::PoolFailure kind, std::string text) const override;
  bool reusable(const PgConnection& conn) const override;
  bool needs_reset(const PgConnection& conn) const override;
  Task<void> reset_session(PgConnection& conn) override;

  const ConnectTarget target_;
  std::atomic<int> server_version_{0};
};

}  // namespace korvanest::providers::database::postgres
