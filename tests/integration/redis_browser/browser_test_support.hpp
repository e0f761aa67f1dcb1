// What the key-browser command tests share: the real program behind the
// headless shell with saved connections to the test server's Redis (one
// plain, one read-only), a SQLite one, and calls that give their answer or
// their rejection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "../redis/redis_test_support.hpp"
#include "state/services.hpp"
#include "unit/app/test_app.hpp"

namespace korvanest::testing::redis {

using json = nlohmann::ordered_json;

struct BrowserApp {
  TestApp app;

  BrowserApp();
  // Ends the subscriptions and waits for their readers, which send into
  // this program's shell.
  ~BrowserApp();
  std::shared_ptr<state::Services> services() const { return app.app->services(); }
  void add_connection(const std::string& id, const std::string& url, bool read_only, const std::string& type);

  shell::InvokeResult call(const std::string& command, json args);
  json ok(const std::string& command, json args);
  json rejected(const std::string& command, json args);
};

// The code of an AppError rejection, empty for a text rejection.
std::string code_of(const json& rejection);
std::string message_of(const json& rejection);

// The provider connected for the server's database `db`, for setting up
// bytes that redis-cli arguments cannot carry.
std::shared_ptr<RedisProvider> raw(int db = 0);

// redis-cli --raw against a server of the test's own (no password).
std::string cli_port(int port, const std::vector<std::string>& args, int db = 0);

}  // namespace korvanest::testing::redis
