// What the MySQL/MariaDB provider tests share: the throw-away server of the
// test scripts (read from the env file), running a task to its end, the
// mariadb command-line client for comparisons and fresh databases per test.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "domain/provider_config.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "runtime_quiesce.hpp"
#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::testing::my {

using providers::database::mysql::MysqlProvider;

struct ServerEnv {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::string ca_file;
  std::string tls_user;
  std::string tls_password;
  std::string limited_user;
  std::string limited_password;
};

const ServerEnv& server();

// mysql://user:password@host:port/database?<query>
std::string url(const std::string& database, const std::string& query = "ssl-mode=DISABLED");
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

// mariadb --batch --skip-column-names -e <sql> on a database; the output
// without its final line break. Throws when the client fails.
std::string mariadb(const std::string& database, const std::string& sql);

// A new empty database that is dropped when the returned object goes.
class TempDatabase {
 public:
  explicit TempDatabase(const std::string& prefix);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;
  const std::string& name() const { return name_; }
  std::string url(const std::string& query = "ssl-mode=DISABLED") const { return my::url(name_, query); }

 private:
  std::string name_;
};

std::shared_ptr<MysqlProvider> connect(const std::string& database,
                                       domain::ProviderConfig config = domain::default_connection_config());

// Polls `done` until it is true or the deadline passes; false on time-out.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace korvanest::testing::my
