// The SQL Server provider's pool of sessions: the shared pool over db-lib
// sessions. Logins run on the blocking pool; a session whose answer was not
// read to its end is never lent again.
#pragma once

#include <memory>

#include "providers/database/mssql/ms_connection.hpp"
#include "providers/database/driver/server_pool.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::database::mssql {

using MsLease = driver::PoolLease<MsConnection, MsError>;

class MsPool final : public driver::ServerPool<MsConnection, MsError> {
  struct Private {};

 public:
  MsPool(Private, MsLoginParams params, driver::PoolOptions options);
  // Opens min_connections sessions within the acquire timeout. Throws MsError.
  static Task<std::shared_ptr<MsPool>> create(MsLoginParams params, driver::PoolOptions options);

 private:
  Task<std::unique_ptr<MsConnection>> open_one(SteadyTime deadline) override;
  bool retryable(const MsError& e) const override;
  MsError failure(driver::PoolFailure kind, std::string text) const override;
  bool reusable(const MsConnection& conn) const override;
  int socket_of(const MsConnection& conn) const override;

  const MsLoginParams params_;
};

}  // namespace korvanest::providers::database::mssql
