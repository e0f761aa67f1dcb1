// What the SQL Server provider tests share: an in-process TDS stand-in with
// canned replies, providers connected to it, and running a task to its end.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "domain/provider_config.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "runtime_quiesce.hpp"
#include "support/app_error.hpp"
#include "support/runtime.hpp"
#include "tds_standin.hpp"

namespace korvanest::testing::ms {

using providers::database::mssql::MssqlProvider;

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}
inline void run(Task<void> task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

// The AppError a task fails with; fails the test when it succeeds.
AppError error_of(std::function<Task<void>()> task);

// A stand-in answering the demonstration statements, plus replies set by the
// test for exact statement texts (checked first).
class Peer {
 public:
  explicit Peer(tds::TlsOptions tls = {});
  ~Peer();
  void answer(const std::string& sql, tds::Reply reply);
  // A handler consulted before the canned replies.
  void handle(tds::Handler handler);
  tds::Standin& standin() { return *standin_; }
  std::string url(const std::string& query = "encrypt=off") const;
  std::string url_with(const std::string& user, const std::string& password, const std::string& query) const;

 private:
  std::mutex mutex_;
  std::map<std::string, tds::Reply> replies_;
  tds::Handler handler_;
  std::unique_ptr<tds::Standin> standin_;
};

std::shared_ptr<MssqlProvider> connect(Peer& peer, domain::ProviderConfig config = domain::default_connection_config());

// Polls `done` until it is true or the deadline passes; false on time-out.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace korvanest::testing::ms
