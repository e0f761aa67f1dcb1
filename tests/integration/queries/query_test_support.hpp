// What the query command tests share: the real program behind the headless
// shell, a saved PostgreSQL connection to a database of the test server,
// calls that return their answer or their rejection, and polling helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../postgres/pg_test_support.hpp"
#include "state/services.hpp"
#include "unit/app/test_app.hpp"
#include "runtime_quiesce.hpp"

namespace korvanest::testing::queries {

using json = nlohmann::ordered_json;

struct QueryApp {
  TestApp app;

  QueryApp() = default;
  // The program on a data folder that outlives it.
  explicit QueryApp(std::filesystem::path data) : app(std::move(data)) {}

  std::shared_ptr<state::Services> services() const { return app.app->services(); }

  // A saved connection row (name, read-only flag, type) and the pool's
  // stored entry that the provider is built from on first use. A read-only
  // connection also asks the server for read-only sessions, as the
  // connection lifecycle does for a saved read-only connection.
  // The connection's name is its id. A row that exists already (the same
  // data folder again) is kept; the pool's entry is set anew.
  void add_connection(const std::string& id, const std::string& url, bool read_only = false,
                      const std::string& type = "postgresql");
  void add_pg_connection(const std::string& id, const std::string& database, bool read_only = false) {
    add_connection(id, pg::url(database), read_only);
  }

  shell::InvokeResult call(const std::string& command, json args,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The answer; fails the test when the command was rejected.
  json ok(const std::string& command, json args);
  // The rejection (an AppError object or a text); fails the test when it succeeded.
  json rejected(const std::string& command, json args);

  void set_setting(const std::string& key, const std::string& value);
  // Rows of the local history table for the connection.
  int history_rows(const std::string& connection_id);
};

// Polls until `done` holds or the limit passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The error code of a rejection (empty when it is not an AppError object).
std::string code_of(const json& rejection);

// Whether an error (a rejection or a stream's error message) says that the
// server connection was lost: killed, closed, terminated, gone away.
bool says_connection_lost(const json& error);

// A PostgreSQL server of the test's own (a throw-away data folder, a free
// port, trust for 127.0.0.1), for tests that stop their server.
class PrivatePostgres {
 public:
  PrivatePostgres();
  ~PrivatePostgres();
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;

  std::string url(const std::string& database = "postgres") const;
  std::string psql(const std::string& sql) const;
  // pg_ctl stop -m immediate.
  void stop();
  // Starts the server again on its data folder and port.
  void start();
  // Sends the signal to the server's processes (the postmaster and each of
  // its children, by id): SIGKILL kills the server, SIGSTOP stalls it,
  // SIGCONT lets it go on.
  void signal_all(int sig);
  std::string port() const { return std::to_string(port_); }

 private:
  std::string root_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace korvanest::testing::queries
