/*
 * Runs the program behind its headless shell and gives the tests three saved connections to work
 * with. The commands go through call; ok and rejected add an expectation to it and return the
 * answer's JSON, which code_of and message_of can take apart. With raw and cli_port a test reaches
 * a Redis server without passing through the program's commands.
 */
#include "browser_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "domain/connection/connection_config.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "services/connections/connection_service.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::testing::redis {

BrowserApp::BrowserApp() {
  // Both Redis entries use the same target and differ only in the read-only flag, so what "r"
  // writes can be looked at through "ro".
  add_connection("r", url(0), false, "redis");
  add_connection("ro", url(0), true, "redis");
  domain::connection::ConnectionConfig config;
  config.type = domain::DatabaseType::Sqlite;
  config.file_path = (app.dir / "lite.db").string();
  add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
}

BrowserApp::~BrowserApp() {
  // This body runs before the member app is destroyed, so the shell still exists while the readers
  // finish. Closing comes first because the wait, ten seconds at most, is for the count to fall to
  // zero.
  auto connections = services()->connection_service;
  connections->close_all_subscriptions();
  wait_for([&] { return connections->live_pubsub_readers() == 0; }, std::chrono::seconds(10));
}

void BrowserApp::add_connection(const std::string& id, const std::string& target, bool read_only,
                                const std::string& type) {
  auto s = services();
  // A connection is registered twice, as a row in the store and as an entry in the pool manager,
  // under the same id and read-only flag.
  s->store->with_connection([&](repositories::store::Database& db) {
    auto stmt = db.prepare(
        "INSERT INTO connections (id, name, database_type, config, read_only, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, '2025-01-01 00:00:00+00:00', '2025-01-01 00:00:00+00:00')");
    // The type is joined into the JSON without escaping, so it must be a plain word: redis gives
    // {"type":"redis"}.
    stmt.bind_all(id, id, type, std::string(R"({"type":")") + type + "\"}", read_only);
    stmt.run();
  });
  providers::database::StoredConnectionEntry entry;
  entry.target = target;
  entry.config = domain::default_connection_config();
  entry.config.read_only = read_only;
  // A type name that is not recognised falls back to Redis instead of failing.
  entry.database_type = domain::database_type_from_wire_name(type).value_or(domain::DatabaseType::Redis);
  s->pool_manager->insert_stored_connection(id, std::move(entry));
}

shell::InvokeResult BrowserApp::call(const std::string& command, json args) {
  // As the page sends it: JSON text, read back (non-negative integers are
  // then unsigned, as the shell reads them).
  return app.shell.invoke_wait(command, json::parse(args.dump()), std::chrono::seconds(60));
}

json BrowserApp::ok(const std::string& command, json args) {
  auto r = call(command, args);
  // EXPECT does not stop the test, so after a rejection the caller goes on with the rejection's
  // value.
  EXPECT_TRUE(r.ok) << command << " " << args.dump() << " was rejected: " << r.value.dump();
  return r.value;
}

json BrowserApp::rejected(const std::string& command, json args) {
  auto r = call(command, args);
  EXPECT_FALSE(r.ok) << command << " " << args.dump() << " succeeded: " << r.value.dump();
  return r.value;
}

std::string code_of(const json& rejection) {
  if (rejection.is_object() && rejection.contains("code")) return rejection["code"].get<std::string>();
  return {};
}

std::string message_of(const json& rejection) {
  if (rejection.is_object() && rejection.contains("message")) return rejection["message"].get<std::string>();
  if (rejection.is_string()) return rejection.get<std::string>();
  return rejection.dump();
}

std::shared_ptr<RedisProvider> raw(int db) { return connect(db); }

std::string cli_port(int port, const std::vector<std::string>& args, int db) {
  std::string command = "redis-cli --raw -p " + std::to_string(port) + " -n " + std::to_string(db);
  for (const auto& a : args) {
    std::string q = "'";
    // Inside single quotes the shell takes everything literally except the quote itself, so that
    // one is closed, escaped and reopened: it's becomes 'it'\''s'.
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + q + "'";
  }
  // Error output is merged in, so a failing command's message is returned as text too.
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  // Only one newline goes: "PONG\n" becomes "PONG", while a value's own trailing newline stays.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace korvanest::testing::redis
