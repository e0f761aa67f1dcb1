#include "providers/database/mssql/ms_pool.hpp"

namespace korvanest::providers::database::mssql {

namespace {

driver::PoolOptions with_grace(driver::PoolOptions options) {
  if (!options.close_grace) options.close_grace = std::chrono::milliseconds(5000);
  return options;
}

}  // namespace

MsPool::MsPool(Private, MsLoginParams params, driver::PoolOptions options)
    : ServerPool(with_grace(options)), params_(std::move(params)) {}

Task<std::shared_ptr<MsPool>> MsPool::create(MsLoginParams params, driver::PoolOptions options) {
  auto pool = std::make_shared<MsPool>(Private{}, std::move(params), options);
  co_await pool->fill();
  co_return pool;
}

Task<std::unique_ptr<MsConnection>> MsPool::open_one(SteadyTime) {
  // db-lib's login time-out is process-wide; the pool's deadline bounds the
  // wait of the task, the login itself ends within db-lib's bound.
  auto params = params_;
  auto login = [params = std::move(params)] { return MsConnection::open(params); };
  co_return co_await run_blocking(std::move(login));
}

// A connection lost during the login may come back; a host that refused,
// could not be reached or did not resolve is reported at once.
bool MsPool::retryable(const MsError& e) const { return e.kind() == MsError::Kind::Io && !e.nothing_listens(); }

MsError MsPool::failure(driver::PoolFailure kind, std::string text) const {
  return MsError(kind == driver::PoolFailure::Timeout ? MsError::Kind::PoolTimeout : MsError::Kind::PoolClosed,
                 std::move(text));
}

bool MsPool::reusable(const MsConnection& conn) const { return !conn.busy(); }

int MsPool::socket_of(const MsConnection& conn) const { return conn.socket_fd(); }

}  // namespace korvanest::providers::database::mssql
