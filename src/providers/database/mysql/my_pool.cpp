#include "providers/database/mysql/my_pool.hpp"

namespace korvanest::providers::database::mysql {

namespace {

MyPoolOptions with_grace(MyPoolOptions options) {
  if (!options.close_grace) options.close_grace = kCloseGrace;
  return options;
}

}  // namespace

MyPool::MyPool(Private, MyConnectParams params, MyPoolOptions options)
    : ServerPool(with_grace(options)), params_(std::move(params)) {}

Task<std::shared_ptr<MyPool>> MyPool::create(MyConnectParams params, MyPoolOptions options) {
  auto pool = std::make_shared<MyPool>(Private{}, std::move(params), options);
  co_await pool->fill();
  co_return pool;
}

Task<std::unique_ptr<MyConnection>> MyPool::open_one(SteadyTime deadline) {
  co_return co_await MyConnection::open(params_, deadline);
}

// A connection lost during the exchange may come back. A host that
// refused, could not be reached or did not resolve is reported at once
// (only a silent host waits for the deadline); refusals by the server (a
// wrong password), TLS failures and bad options are not retried either.
bool MyPool::retryable(const MyError& e) const { return e.kind() == MyError::Kind::Io && !nothing_listens(e); }

MyError MyPool::failure(driver::PoolFailure kind, std::string text) const {
  return MyError(kind == driver::PoolFailure::Timeout ? MyError::Kind::PoolTimeout : MyError::Kind::PoolClosed,
                 std::move(text));
}

// A connection the server still holds inside a transaction (one opened on
// it and never ended, or autocommit switched off) is closed, so that the
// server rolls it back; it is never handed to the next caller.
bool MyPool::reusable(const MyConnection& conn) const {
  return !conn.streaming() && !conn.in_transaction() && !conn.autocommit_off();
}

bool MyPool::needs_reset(const MyConnection& conn) const { return conn.session_changed(); }

Task<void> MyPool::reset_session(MyConnection& conn) { co_await conn.reset_session(params_); }

int MyPool::socket_of(const MyConnection& conn) const { return conn.socket_fd(); }

}  // namespace korvanest::providers::database::mysql
