// The MySQL provider's pool of server connections: the shared pool with
// Connector/C sessions. A connection is reused only when no stream is left
// unread on it and the server holds no transaction open on it, and reset
// first when a statement may have changed its session; close() waits a
// grace period for lent connections, then cuts them at their sockets.
#pragma once

#include <chrono>
#include <memory>

#include "providers/database/mysql/my_connection.hpp"
#include "providers/database/driver/server_pool.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::mysql {

using MyPoolOptions = driver::PoolOptions;
using MyLease = driver::PoolLease<MyConnection, MyError>;

// How long close() waits for lent connections before cutting them.
inline constexpr std::chrono::milliseconds kCloseGrace{5000};

class MyPool final : public driver::ServerPool<MyConnection, MyError> {
  struct Private {};

 public:
  MyPool(Private, MyConnectParams params, MyPoolOptions options);

  // Opens min_connections connections within the acquire timeout (refused
  // attempts are retried); an unset close grace becomes kCloseGrace.
  // Throws MyError.
  static Task<std::shared_ptr<MyPool>> create(MyConnectParams params, MyPoolOptions options);

  const MyConnectParams& params() const noexcept { return params_; }

 private:
  Task<std::unique_ptr<MyConnection>> open_one(SteadyTime deadline) override;
  bool retryable(const MyError& e) const override;
  MyError failure(driver::PoolFailure kind, std::string text) const override;
  bool reusable(const MyConnection& conn) const override;
  bool needs_reset(const MyConnection& conn) const override;
  Task<void> reset_session(MyConnection& conn) override;
  int socket_of(const MyConnection& conn) const override;

  const MyConnectParams params_;
};

}  // namespace korvanest::providers::database::mysql
