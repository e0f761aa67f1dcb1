// What the PostgreSQL provider tests share: the throw-away server of the
// test scripts (read from the env file), running a task to its end, psql for
// comparisons and fresh databases per test.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "domain/provider_config.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "support/app_error.hpp"
#include "runtime_quiesce.hpp"
#include "support/runtime.hpp"

namespace korvanest::testing::pg {

using providers::database::postgres::PostgresProvider;

struct ServerEnv {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::string ca_file;
  std::string ca_key;
  std::string cert_user;
};

// The env file named by KORVANEST_TEST_ENV; aborts the test run when absent.
const ServerEnv& server();

// postgresql://user:password@host:port/database?<query>
std::string url(const std::string& database, const std::string& query = "sslmode=disable");
std::string url_for(const std::string& user, const std::string& password, const std::string& database,
                    const std::string& query);

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}
inline void run(Task<void> task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

// The AppError a task fails with; fails the test when it succeeds.
AppError error_of(std::function<Task<void>()> task);

// psql -X -A -t -q against a database of the server; the output without
// its final line break. Throws when psql fails.
std::string psql(const std::string& database, const std::string& sql);

// A new empty database that is dropped when the returned object goes.
class TempDatabase {
 public:
  explicit TempDatabase(const std::string& prefix);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  const std::string& name() const { return name_; }
  std::string url(const std::string& query = "sslmode=disable") const { return pg::url(name_, query); }

 private:
  std::string name_;
};

// A provider connected to the database with the default configuration.
std::shared_ptr<PostgresProvider> connect(const std::string& database, bool cockroach = false,
                                          domain::ProviderConfig config = domain::default_connection_config());

// Polls `done` until it is true or the deadline passes; false on time-out.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace korvanest::testing::pg
