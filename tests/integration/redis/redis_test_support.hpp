// What the Redis provider tests share: the test server of the test scripts
// (from the env file), running a task to its end, redis-cli for checks from
// the outside, and throw-away servers of a test's own.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "domain/provider_config.hpp"
#include "providers/database/redis/redis_provider.hpp"
#include "runtime_quiesce.hpp"
#include "support/app_error.hpp"
#include "support/runtime.hpp"

namespace korvanest::testing::redis {

using providers::database::redis::RedisProvider;

struct ServerEnv {
  std::string host, port, password, tls_port, ca_file, ca_key, acl_user, acl_password, ro_user, ro_password;
  int databases = 16;
  std::string limited_user, limited_password;  // keys allowed:* only; no DBSIZE, INFO, COMMAND
  std::string sentinel_port;
  std::vector<std::string> cluster_nodes;  // host:port of the three masters
};
const ServerEnv& server();

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}
inline void run(Task<void> task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}
// Starts a task without waiting for it: its outcome comes through the future.
template <class T>
std::future<T> start(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future);
}

// The AppError a task fails with; fails the test when it succeeds.
AppError error_of(std::function<Task<void>()> task);

// redis://:password@host:port/db
std::string url(int db = 0);
std::shared_ptr<RedisProvider> connect(int db = 0, domain::ProviderConfig config = domain::default_connection_config());

// redis-cli --raw against database `db`; the output without its last line break.
std::string cli(int db, const std::vector<std::string>& args);

// A key prefix of this test process, so that tests side by side never meet.
std::string unique(const std::string& name);

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A redis-server of the test's own on a free port, without a password;
// stopped (or killed) by the test.
class OwnServer {
 public:
  OwnServer();
  ~OwnServer();
  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  // redis-cli against this server; the output without its last line break.
  std::string cli(const std::vector<std::string>& args) const;
  void kill();

 private:
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
};

// A scripted RESP server on a free port: it reads commands as a real server
// would and answers each with the raw bytes `answer` gives (empty: no answer
// at all). Serves any number of connections, one thread each.
class ScriptedServer {
 public:
  using Answer = std::function<std::string(const std::vector<std::string>& argv)>;
  explicit ScriptedServer(Answer answer);
  // As above, the answer written by `stream` through `send`, which answers
  // false once the client is gone: answers that come in pieces or never end.
  using Send = std::function<bool(std::string_view bytes)>;
  using Stream = std::function<void(const std::vector<std::string>& argv, const Send& send)>;
  explicit ScriptedServer(Stream stream);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace korvanest::testing::redis
