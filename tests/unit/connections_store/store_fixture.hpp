// The headless program with its own store, and the checks every test of the
// saved-connection commands uses: calling a command, reading korvanest.db
// back with the sqlite3 command-line tool, and looking for secrets.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../app/test_app.hpp"
#include "repositories/store/storage.hpp"
#include "state/services.hpp"
#include "support/app_error.hpp"
#include "runtime_quiesce.hpp"

namespace korvanest::testing {

// Every secret field of a configuration, each with a value of its own.
inline const std::vector<std::string> kSecrets = {
    "cs-pass-9d1", "pw-pass-2a7", "ak-pass-3b8", "tk-pass-4c9", "ce-pass-5d0", "pk-pass-6e1", "cr-pass-7f2",
    "sa-pass-8a3", "st-pass-9b4", "ck-pass-0c5", "kp-pass-1d6", "sh-pass-2e7", "sk-pass-3f8", "pp-pass-4a9"};

inline json full_secret_config() {
  return json::parse(R"({
    "type": "postgresql", "host": "db.example", "port": 5432, "database": "app",
    "connectionString": "postgresql://app:cs-pass-9d1@db.example:5432/app",
    "auth": {"type": "password", "username": "app", "password": "pw-pass-2a7", "apiKey": "ak-pass-3b8",
             "token": "tk-pass-4c9", "certificate": "ce-pass-5d0", "privateKey": "pk-pass-6e1",
             "credentials": {"key": "cr-pass-7f2"}, "secretAccessKey": "sa-pass-8a3", "sessionToken": "st-pass-9b4"},
    "ssl": {"mode": "require", "clientKey": "-----BEGIN PRIVATE KEY-----\nck-pass-0c5\n-----END PRIVATE KEY-----\n", "clientKeyPassword": "kp-pass-1d6"},
    "sshTunnel": {"enabled": true, "host": "bastion.example", "port": 22, "username": "jump",
                  "authMethod": "password", "password": "sh-pass-2e7", "privateKey": "sk-pass-3f8",
                  "passphrase": "pp-pass-4a9"}
  })");
}

inline json pg_config(const std::string& host = "db.example", const std::string& password = "") {
  json c = {{"type", "postgresql"}, {"host", host}, {"port", 5432}, {"database", "app"}};
  if (!password.empty()) c["auth"] = {{"type", "password"}, {"username", "app"}, {"password", password}};
  return c;
}

inline json form(const std::string& name, json config = pg_config()) {
  std::string type = config.value("type", "postgresql");
  return {{"name", name}, {"type", type}, {"config", std::move(config)}};
}

inline std::string sqlite3_cli(const std::string& db, const std::string& command) {
  const std::string line = std::string(KORVANEST_SQLITE3_CLI) + " -readonly '" + db + "' \"" + command + "\"";
  std::string out;
  if (FILE* pipe = ::popen(line.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << line;
  } else {
    ADD_FAILURE() << "cannot run " << line;
  }
  return out;
}

inline void expect_no_plain_secret_in_store(const std::string& db) {
  const std::string dump = sqlite3_cli(db, ".dump");
  ASSERT_NE(dump.find("CREATE TABLE connections"), std::string::npos) << "the dump did not read the store";
  for (const auto& s : kSecrets) EXPECT_EQ(dump.find(s), std::string::npos) << "plain secret in korvanest.db: " << s;
}

inline std::string store_path(const TestApp& app) { return (app.dir / "data" / "korvanest.db").string(); }

class StoreFixture : public ::testing::Test {
 protected:
  TestApp t;

  std::shared_ptr<state::Services> services() { return t.app->services(); }

  json ok(const std::string& name, json args = json::object()) {
    auto r = t.shell.invoke_wait(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << " failed: " << r.value.dump();
    return r.value;
  }

  // The rejection (an AppError object, or the shell's text).
  json fails(const std::string& name, json args = json::object()) {
    auto r = t.shell.invoke_wait(name, std::move(args));
    EXPECT_FALSE(r.ok) << name << " answered: " << r.value.dump();
    return r.value;
  }

  static std::string code_of(const json& error) { return error.is_object() ? error.value("code", "") : ""; }
  static std::string message_of(const json& error) {
    return error.is_object() ? error.value("message", "") : error.is_string() ? error.get<std::string>() : "";
  }

  json create(const std::string& name, json config = pg_config(), json extra = json::object()) {
    json data = form(name, std::move(config));
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
    return ok("connections_create", {{"data", data}});
  }

  std::string db_path() const { return store_path(t); }

  // What the sqlite3 command-line tool reads from the store file.
  std::string cli(const std::string& command) const { return sqlite3_cli(db_path(), command); }

  void expect_store_has_no_plain_secret() const { expect_no_plain_secret_in_store(db_path()); }

  static void expect_no_secret_in(const json& answer) {
    const std::string text = answer.dump();
    for (const auto& s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << "secret in an answer: " << s;
  }

  void sql(const std::string& statement) {
    services()->store->with_connection([&](repositories::store::Database& db) { db.execute_batch(statement); });
  }

  std::int64_t count(const std::string& query) {
    return services()->store->with_connection([&](repositories::store::Database& db) {
      return db.query_row(query, [](const repositories::store::Statement& s) { return s.integer(0); });
    });
  }
};

}  // namespace korvanest::testing
