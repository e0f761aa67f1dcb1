// What the lifecycle command tests share: the real program behind the
// headless shell (with a short host-key prompt time-out where a test asks
// for one), saved connections to the test PostgreSQL, status events by
// connection, and store reads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/application.hpp"
#include "repositories/store/storage.hpp"
#include "shell/headless/headless_shell.hpp"
#include "state/services.hpp"

namespace korvanest::testing::lifecycle {

using json = nlohmann::ordered_json;

struct LifecycleApp {
  explicit LifecycleApp(std::chrono::milliseconds prompt_timeout = std::chrono::seconds(90));
  ~LifecycleApp();

  std::shared_ptr<state::Services> services() const { return app->services(); }
  shell::InvokeResult call(const std::string& command, json args,
                           std::chrono::milliseconds timeout = std::chrono::seconds(120));
  json ok(const std::string& command, json args = json::object());
  json rejected(const std::string& command, json args = json::object());

  // Saves a connection through connections_create; answers its id.
  std::string save(const std::string& name, const json& config, bool read_only = false);
  // The row of `connections` as text (every column), for byte comparisons.
  std::string row_text(const std::string& id);
  std::optional<std::string> column(const std::string& id, const std::string& name);
  // States of the "conn://status" events of one connection, in order.
  std::vector<std::string> states_of(const std::string& id);
  bool has_runtime_password(const std::string& id);
  // Nothing left in the pool under the key: provider, tunnel, record, entry.
  bool pool_forgot(const std::string& key);
  void stop() { shell.stop(); }

  std::filesystem::path dir;
  std::unique_ptr<app::Application> app;
  shell::HeadlessShell shell;
};

// The configuration of the test PostgreSQL (TLS off), with the given password.
json pg_config(std::optional<std::string> password, const std::string& database = "");

std::string code_of(const json& rejection);
std::string message_of(const json& rejection);

}  // namespace korvanest::testing::lifecycle
