/*
 * Runs the whole application behind a headless shell in a temporary directory and gives the tests
 * short calls into it. Commands go through call; ok and rejected add the expected outcome and hand
 * back the answer either way. The other helpers read the store, the collected events, the held
 * passwords and the pool directly, so a test can check effects that an answer does not show.
 */
#include "lifecycle_test_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../postgres/pg_test_support.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "repositories/store/storage.hpp"
#include "services/connections/connection_service.hpp"

namespace korvanest::testing::lifecycle {

LifecycleApp::LifecycleApp(std::chrono::milliseconds prompt_timeout) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvanest-lifecycle-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  app::SetupOptions options;
  options.app_data_dir = dir / "data";
  options.host_key_prompt_timeout = prompt_timeout;
  app = std::make_unique<app::Application>(options);
  shell.start(app->hooks());
}

LifecycleApp::~LifecycleApp() {
  // The shell stops before its directory is removed. A test may already have called stop, so this
  // can be the second call. The error_code form below keeps a failed removal from throwing out of
  // the destructor.
  shell.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

shell::InvokeResult LifecycleApp::call(const std::string& command, json args, std::chrono::milliseconds timeout) {
  return shell.invoke_wait(command, std::move(args), timeout);
}

json LifecycleApp::ok(const std::string& command, json args) {
  auto r = call(command, std::move(args));
  // EXPECT records the failure and goes on, because ASSERT cannot be used in a function that
  // returns a value. The caller then receives the rejection's JSON.
  EXPECT_TRUE(r.ok) << command << " was rejected: " << r.value.dump();
  return r.value;
}

json LifecycleApp::rejected(const std::string& command, json args) {
  auto r = call(command, std::move(args));
  EXPECT_FALSE(r.ok) << command << " succeeded: " << r.value.dump();
  return r.value;
}

std::string LifecycleApp::save(const std::string& name, const json& config, bool read_only) {
  // The type is needed beside the config as well as in it: a config with "sqlite" is saved as
  // sqlite, one without a type as postgresql.
  json data = {{"name", name}, {"type", config.value("type", "postgresql")}, {"config", config}};
  if (read_only) data["readOnly"] = true;
  const json record = ok("connections_create", {{"data", data}});
  // at throws when the answer has no id, so a failed save ends the test instead of going on with
  // an empty id.
  return record.at("id").get<std::string>();
}

std::string LifecycleApp::row_text(const std::string& id) {
  return services()->store->with_connection([&](repositories::store::Database& db) {
    auto stmt = db.prepare("SELECT * FROM connections WHERE id = ?1");
    stmt.bind_all(id);
    std::string out;
    // An unknown id gives an empty string, so two reads of a missing row compare as equal.
    if (!stmt.step()) return out;
    for (int i = 0; i < stmt.column_count(); ++i) {
      const int type = stmt.column_type(i);  // 1 integer, 2 real, 5 null; text otherwise
      const std::string value = type == 1   ? std::to_string(stmt.integer(i))
                                : type == 2 ? std::to_string(*stmt.optional_real(i))
                                : type == 5 ? "<null>"
                                            : stmt.text(i);
      out += stmt.column_name(i) + "=" + value + "\n";
    }
    return out;
  });
}

std::optional<std::string> LifecycleApp::column(const std::string& id, const std::string& name) {
  return services()->store->with_connection([&](repositories::store::Database& db) {
    // A column name cannot be bound as a parameter, so it is joined into the SQL and must be a
    // real column; the id is bound.
    auto stmt = db.prepare("SELECT " + name + " FROM connections WHERE id = ?1");
    stmt.bind_all(id);
    std::optional<std::string> out;
    if (stmt.step()) out = stmt.optional_text(0);
    return out;
  });
}

std::vector<std::string> LifecycleApp::states_of(const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : shell.events_named("conn://status")) {
    // The shell collects events of all connections; one without a connectionId reads as "" and is
    // skipped.
    if (e.payload.value("connectionId", "") == id) out.push_back(e.payload.at("state").get<std::string>());
  }
  return out;
}

bool LifecycleApp::has_runtime_password(const std::string& id) {
  return services()->connection_service->runtime_password(id) != nullptr;
}

bool LifecycleApp::pool_forgot(const std::string& key) {
  auto& pool = *services()->pool_manager;
  return !pool.find_provider(key) && !pool.tunnels().contains(key) && !pool.runtime_record(key) &&
         !pool.stored_connection(key);
}

json pg_config(std::optional<std::string> password, const std::string& database) {
  const auto& s = pg::server();
  json auth = {{"type", "password"}, {"username", s.user}};
  // Without a password the key is left out altogether, not set to null.
  if (password) auth["password"] = *password;
  return {{"type", "postgresql"},
          {"host", s.host},
          {"port", std::stoi(s.port)},
          {"database", database.empty() ? s.database : database},
          {"auth", auth},
          {"ssl", {{"mode", "disable"}}}};
}

std::string code_of(const json& rejection) {
  // An answer without a code gives "", so a comparison fails with a readable message instead of
  // throwing.
  return rejection.is_object() && rejection.contains("code") ? rejection["code"].get<std::string>() : "";
}

std::string message_of(const json& rejection) {
  // Falls back on the whole JSON, so a failed comparison shows what really came.
  return rejection.is_object() && rejection.contains("message") ? rejection["message"].get<std::string>()
                                                                : rejection.dump();
}

}  // namespace korvanest::testing::lifecycle
