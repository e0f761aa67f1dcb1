// Create, update, patch, duplicate, delete and URL through the commands.
#include <gtest/gtest.h>

#include "services/connections/connection_service.hpp"
#include "store_fixture.hpp"

namespace korvanest::testing {
namespace {

class ConnectionCommands : public StoreFixture {
 protected:
  domain::connection::SavedConnection stored(const std::string& id) {
    auto record = services()->connection_service->get_for_secret_use(id);
    EXPECT_TRUE(record.has_value()) << id;
    return record.value_or(domain::connection::SavedConnection{});
  }
};

TEST_F(ConnectionCommands, CreateEncryptsEverySecretAndAnswersOnlyFlags) {
  json answer = create("Prod", full_secret_config());
  expect_no_secret_in(answer);
  expect_store_has_no_plain_secret();

  EXPECT_EQ(answer["status"], "inactive");
  EXPECT_EQ(answer["orderIndex"], 0);
  EXPECT_EQ(answer["createdAt"], answer["updatedAt"]);
  EXPECT_FALSE(answer.contains("lastConnected"));
  const json& config = answer["config"];
  EXPECT_EQ(config["connectionString"], "postgresql://app:***@db.example:5432/app");
  for (const char* flag : {"hasPassword", "hasApiKey", "hasToken", "hasPrivateKey", "hasCertificate",
                           "hasSecretAccessKey", "hasSessionToken", "hasCredentials"}) {
    EXPECT_EQ(config["auth"].value(flag, false), true) << flag;
  }
  EXPECT_EQ(config["auth"]["username"], "app");
  for (const char* flag : {"hasPassword", "hasPrivateKey", "hasPassphrase"}) {
    EXPECT_EQ(config["sshTunnel"].value(flag, false), true) << flag;
  }
  EXPECT_EQ(config["ssl"].value("hasClientKeyPassword", false), true);

  // The stored values are the secrets themselves once decrypted.
  const auto record = stored(answer["id"]);
  EXPECT_EQ(record.config.auth->password, "pw-pass-2a7");
  EXPECT_EQ(record.config.auth->credentials, json({{"key", "cr-pass-7f2"}}));
  EXPECT_EQ(record.config.ssh_tunnel->passphrase, "pp-pass-4a9");
  EXPECT_EQ(record.config.ssl->client_key_password, "kp-pass-1d6");
  EXPECT_EQ(record.config.connection_string, "postgresql://app:cs-pass-9d1@db.example:5432/app");

  // Every read path answers flags only.
  expect_no_secret_in(ok("connections_get", {{"id", answer["id"]}}));
  expect_no_secret_in(ok("connections_list"));
  expect_no_secret_in(ok("connections_get_tree"));
}

// The edit form gets a key file's path back; key material only as a flag.
TEST_F(ConnectionCommands, ClientKeyPathReachesTheFormInlineKeyStaysBehindItsFlag) {
  json config = full_secret_config();
  config["ssl"]["clientKey"] = "/home/u/certs/client key.pem";
  const json by_path = create("By path", config);
  for (const json& answer : {by_path, ok("connections_get", {{"id", by_path["id"]}})}) {
    EXPECT_EQ(answer["config"]["ssl"]["clientKey"], "/home/u/certs/client key.pem");
    EXPECT_FALSE(answer["config"]["ssl"].contains("hasClientKey"));
  }
  const json inline_key = ok("connections_get", {{"id", create("Inline", full_secret_config())["id"]}});
  EXPECT_FALSE(inline_key["config"]["ssl"].contains("clientKey"));
  EXPECT_EQ(inline_key["config"]["ssl"]["hasClientKey"], true);
}

TEST_F(ConnectionCommands, FormRefusals) {
  struct Case {
    const char* name;
    json config;
    const char* code;
    const char* message;
  };
  json tunnel = {{"enabled", true}, {"host", "b"}, {"port", 22}, {"username", "u"}, {"authMethod", "agent"}};
  const std::vector<Case> cases = {
      {"   \t", pg_config(), "VALID_004", "Connection name cannot be empty"},
      {"a", {{"type", "postgresql"}, {"host", "  "}}, "VALID_006", "Host is required"},
      {"a", {{"type", "cassandra"}}, "VALID_006", "Host is required"},
      {"a", {{"type", "sqlite"}, {"filePath", " "}}, "VALID_005", "File path is required for SQLite"},
      {"a", {{"type", "mongodb"}, {"connectionString", ""}}, "VALID_007",
       "MongoDB requires either a connection string or host"},
      {"a", {{"type", "postgresql"}, {"host", "h"}, {"connectionString", "postgresql://u:***@h/db"}}, "VALID_007",
       "connection string is redacted; re-enter the password"},
      {"a", {{"type", "redis"}, {"host", "h"}, {"connectionString", "redis://***@h:6379"}}, "VALID_007",
       "connection string is redacted; re-enter the password"},
      {"a", {{"type", "mysql"}, {"host", "h"}, {"ssl", {{"mode", "verify-full"}}}, {"sshTunnel", tunnel}},
       "VALID_007", nullptr},
      {"a", {{"type", "redis"}, {"host", "h"}, {"ssl", {{"mode", "verify-ca"}}}, {"sshTunnel", tunnel}}, "VALID_007",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    json error = fails("connections_create", {{"data", form(c.name, c.config)}});
    EXPECT_EQ(code_of(error), c.code);
    if (c.message) {
      EXPECT_EQ(message_of(error), c.message);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 0);

  // Not the mark: a password that only holds "***", no URL, a mark after the
  // authority, verify-ca and verify-full through a tunnel on PostgreSQL (libpq
  // checks the saved host there).
  int n = 0;
  for (json config : {json{{"type", "postgresql"}, {"host", "h"}, {"connectionString", "postgresql://u:a***b@h/db"}},
                      json{{"type", "postgresql"}, {"host", "h"}, {"connectionString", "host=h user=***"}},
                      json{{"type", "postgresql"}, {"host", "h"}, {"connectionString", "postgresql://u@h/***"}},
                      json{{"type", "postgresql"}, {"host", "h"}, {"ssl", {{"mode", "verify-ca"}}}, {"sshTunnel", tunnel}},
                      json{{"type", "postgresql"}, {"host", "h"}, {"ssl", {{"mode", "verify-full"}}}, {"sshTunnel", tunnel}}}) {
    SCOPED_TRACE(config.dump());
    create("ok " + std::to_string(++n), config);
  }
}

TEST_F(ConnectionCommands, NamesKeepTheirSpacesAndStayUnique) {
  EXPECT_EQ(create("  Prod  ")["name"], "  Prod  ");
  json error = fails("connections_create", {{"data", form("  Prod  ")}});
  EXPECT_EQ(code_of(error), "SYS_004");
}

TEST_F(ConnectionCommands, OrderKeysOfNewConnections) {
  json group = ok("connections_groups_create", {{"data", {{"name", "G"}}}});
  // Top level among groups only: the groups are not counted.
  EXPECT_EQ(create("a")["orderIndex"], 0);
  EXPECT_EQ(create("in group", pg_config(), {{"groupId", group["id"]}})["orderIndex"], 0);
  sql("UPDATE connections SET order_index = 300 WHERE name = 'a'");
  create("b");
  sql("UPDATE connections SET order_index = 100 WHERE name = 'b'");
  EXPECT_EQ(create("c")["orderIndex"], 400);
}

TEST_F(ConnectionCommands, UnknownGroupIsRefusedByTheStore) {
  json data = form("x");
  data["groupId"] = "no-such-group";
  EXPECT_EQ(code_of(fails("connections_create", {{"data", data}})), "SYS_004");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 0);
}

TEST_F(ConnectionCommands, ArgumentErrorsNameTheKey) {
  json error = fails("connections_create", json::object());
  EXPECT_EQ(error, "invalid args `data` for command `connections_create`: command connections_create missing "
                   "required key data");
  error = fails("connections_create", {{"data", {{"type", "postgresql"}, {"config", pg_config()}}}});
  EXPECT_EQ(error, "invalid args `data` for command `connections_create`: missing field `name`");
}

TEST_F(ConnectionCommands, UpdateMergesSecretsTheFormLeavesOut) {
  json created = create("Prod", full_secret_config());
  const std::string id = created["id"];

  // The record as the front end holds it: flags, masked connection string.
  json data = {{"name", "Prod"}, {"type", "postgresql"}, {"config", created["config"]}};
  json updated = ok("connections_update", {{"id", id}, {"data", data}});
  expect_no_secret_in(updated);
  expect_store_has_no_plain_secret();
  auto record = stored(id);
  EXPECT_EQ(record.config.connection_string, "postgresql://app:cs-pass-9d1@db.example:5432/app");
  EXPECT_EQ(record.config.auth->password, "pw-pass-2a7");
  EXPECT_EQ(record.config.ssh_tunnel->password, "sh-pass-2e7");

  // Omitting auth keeps it; omitting ssl removes it; an empty connection
  // string removes it; an empty password removes it.
  data["config"].erase("auth");
  data["config"].erase("ssl");
  data["config"]["connectionString"] = "";
  data["config"]["sshTunnel"]["password"] = "";
  ok("connections_update", {{"id", id}, {"data", data}});
  expect_store_has_no_plain_secret();
  record = stored(id);
  EXPECT_EQ(record.config.auth->password, "pw-pass-2a7");
  EXPECT_FALSE(record.config.ssl.has_value());
  EXPECT_FALSE(record.config.connection_string.has_value());
  EXPECT_FALSE(record.config.ssh_tunnel->password.has_value());
  EXPECT_EQ(record.config.ssh_tunnel->passphrase, "pp-pass-4a9");

  // Omitting the connection string keeps it; a new secret replaces the old.
  data["config"]["connectionString"] = "postgresql://app:new-pass@db.example:5432/app";
  ok("connections_update", {{"id", id}, {"data", data}});
  data["config"].erase("connectionString");
  data["config"]["auth"] = {{"type", "password"}, {"username", "app"}, {"password", "pw-new"}};
  json last = ok("connections_update", {{"id", id}, {"data", data}});
  record = stored(id);
  EXPECT_EQ(record.config.connection_string, "postgresql://app:new-pass@db.example:5432/app");
  EXPECT_EQ(record.config.auth->password, "pw-new");
  EXPECT_EQ(record.config.auth->api_key, "ak-pass-3b8");  // left out: kept
  EXPECT_EQ(last["config"]["connectionString"], "postgresql://app:***@db.example:5432/app");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM connections WHERE config LIKE '%new-pass%' OR config LIKE '%pw-new%'"), "0\n");
}

TEST_F(ConnectionCommands, UpdateReplacesEveryColumnOfTheForm) {
  json group = ok("connections_groups_create", {{"data", {{"name", "G"}}}});
  json created = create("a", pg_config(), {{"groupId", group["id"]}, {"readOnly", true}, {"color", "#fff"}});
  sql("UPDATE connections SET order_index = 700");
  json updated = ok("connections_update", {{"id", created["id"]}, {"data", form("a2")}});
  EXPECT_FALSE(updated.contains("groupId"));
  EXPECT_FALSE(updated.contains("color"));
  EXPECT_EQ(updated["readOnly"], false);
  EXPECT_EQ(updated["orderIndex"], 700);
  EXPECT_EQ(updated["createdAt"], created["createdAt"]);
  EXPECT_EQ(updated["name"], "a2");

  json error = fails("connections_update", {{"id", "missing"}, {"data", form("b")}});
  EXPECT_EQ(code_of(error), "CONN_002");
  EXPECT_EQ(message_of(error), "Connection not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 1);
  EXPECT_EQ(code_of(fails("connections_update", {{"id", created["id"]}, {"data", form(" ")}})), "VALID_004");
}

TEST_F(ConnectionCommands, Patch) {
  json created = create("a", pg_config("h", "pw-pass-2a7"), {{"favorite", true}, {"tags", {"tag-local"}}});
  const std::string id = created["id"];
  json same = ok("connections_patch", {{"id", id}, {"data", json::object()}});
  EXPECT_EQ(same["name"], "a");
  EXPECT_EQ(same["favorite"], true);
  EXPECT_EQ(same["config"]["auth"]["hasPassword"], true);
  EXPECT_EQ(stored(id).config.auth->password, "pw-pass-2a7");

  json patched = ok("connections_patch", {{"id", id}, {"data", {{"favorite", false}, {"tags", json::array()},
                                                                  {"color", "#123"}, {"name", nullptr}}}});
  EXPECT_EQ(patched["favorite"], false);
  EXPECT_EQ(patched["tags"], json::array());
  EXPECT_EQ(patched["color"], "#123");
  EXPECT_EQ(patched["name"], "a");
  expect_no_secret_in(patched);
  expect_store_has_no_plain_secret();

  EXPECT_EQ(code_of(fails("connections_patch", {{"id", "missing"}, {"data", json::object()}})), "RES_001");
  // The stored record must still validate.
  sql("UPDATE connections SET name = '  ' WHERE id = '" + id + "'");
  EXPECT_EQ(code_of(fails("connections_patch", {{"id", id}, {"data", {{"color", "#000"}}}})), "VALID_004");
}

TEST_F(ConnectionCommands, Duplicate) {
  json group = ok("connections_groups_create", {{"data", {{"name", "G"}}}});
  json source = create("Prod", full_secret_config(),
                       {{"favorite", true}, {"readOnly", true}, {"tags", {"tag-production"}}, {"notes", "n"},
                        {"color", "#f00"}, {"icon", "db"}, {"groupId", group["id"]}});
  json copy = ok("connections_duplicate", {{"id", source["id"]}});
  expect_no_secret_in(copy);
  expect_store_has_no_plain_secret();
  EXPECT_EQ(copy["name"], "Prod (Copy)");
  EXPECT_NE(copy["id"], source["id"]);
  EXPECT_EQ(copy["favorite"], false);
  EXPECT_EQ(copy["readOnly"], true);
  EXPECT_EQ(copy["tags"], source["tags"]);
  EXPECT_EQ(copy["notes"], "n");
  EXPECT_EQ(copy["color"], "#f00");
  EXPECT_EQ(copy["icon"], "db");
  EXPECT_EQ(copy["groupId"], group["id"]);
  EXPECT_EQ(copy["orderIndex"], 100);
  EXPECT_EQ(stored(copy["id"]).config, stored(source["id"]).config);

  EXPECT_EQ(code_of(fails("connections_duplicate", {{"id", source["id"]}})), "SYS_004");
  EXPECT_EQ(ok("connections_duplicate", {{"id", copy["id"]}})["name"], "Prod (Copy) (Copy)");
  json moved = ok("connections_duplicate", {{"id", source["id"]}, {"newName", "Other"}, {"targetGroupId", nullptr}});
  EXPECT_EQ(moved["name"], "Other");
  EXPECT_EQ(code_of(fails("connections_duplicate", {{"id", source["id"]}, {"newName", "  "}})), "VALID_004");
  EXPECT_EQ(code_of(fails("connections_duplicate", {{"id", source["id"]}, {"newName", "X"}, {"targetGroupId", ""}})),
            "SYS_004");
  json error = fails("connections_duplicate", {{"id", "missing"}});
  EXPECT_EQ(code_of(error), "RES_001");
  EXPECT_EQ(message_of(error), "Resource not found");
}

TEST_F(ConnectionCommands, DeleteCascadesToTheHistoryOfTheConnection) {
  json a = create("a");
  json b = create("b");
  for (const json* c : {&a, &b}) {
    const std::string id = (*c)["id"];
    sql("INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
        "VALUES ('h-" + id + "', '" + id + "', 'x', 'postgresql', 'backup', '/tmp/x', 'success')");
  }
  EXPECT_TRUE(ok("connections_delete", {{"id", a["id"]}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_history"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM backup_history WHERE connection_id = '" + b["id"].get<std::string>() + "'"),
            1);
  EXPECT_TRUE(ok("connections_delete", {{"id", "missing"}}).is_null());
}

TEST_F(ConnectionCommands, UrlIsMaskedUnlessThePasswordIsAskedFor) {
  json config = pg_config("db.example", "pw-pass-2a7");
  json created = create("a", config);
  json masked = ok("connections_url", {{"id", created["id"]}});
  EXPECT_EQ(masked, "postgresql://app:***@db.example:5432/app?sslmode=prefer");
  expect_no_secret_in(masked);
  EXPECT_EQ(ok("connections_url", {{"id", created["id"]}, {"includePassword", false}}), masked);
  EXPECT_EQ(ok("connections_url", {{"id", created["id"]}, {"includePassword", true}}),
            "postgresql://app:pw-pass-2a7@db.example:5432/app?sslmode=prefer");

  json sqlite = create("s", {{"type", "sqlite"}, {"filePath", "/tmp/data.db"}});
  EXPECT_EQ(ok("connections_url", {{"id", sqlite["id"]}}), "sqlite:///tmp/data.db");
  EXPECT_EQ(code_of(fails("connections_url", {{"id", "missing"}})), "RES_001");
  EXPECT_EQ(code_of(fails("connections_url", {{"id", created["id"]}, {"includePassword", "yes"}})), "");
}

}  // namespace
}  // namespace korvanest::testing
