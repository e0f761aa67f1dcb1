#include <gtest/gtest.h>

#include "domain/connection/connection_group.hpp"
#include "domain/connection/connection_secrets.hpp"
#include "domain/connection/saved_connection.hpp"

namespace korvanest::domain::connection {
namespace {

using namespace std::chrono;

SystemTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return SystemTime(duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

constexpr std::int64_t k2024 = 1709287200;  // 2024-03-01T10:00:00Z

SavedConnection minimal() {
  SavedConnection c;
  c.id = "c1";
  c.name = "Local";
  c.database_type = DatabaseType::Postgresql;
  c.config.type = DatabaseType::Postgresql;
  c.status = SavedConnectionStatus::Inactive;
  c.created_at = at(k2024);
  c.updated_at = at(k2024, 250'000'000);
  return c;
}

TEST(SavedConnectionWriter, MinimalRecordHasExactlyTheAlwaysKeys) {
  EXPECT_EQ(serialize_saved_connection(minimal()),
            R"({"id":"c1","name":"Local","type":"postgresql","config":{"type":"postgresql"},"favorite":false,)"
            R"("readOnly":false,"status":"inactive","orderIndex":0,"createdAt":"2024-03-01T10:00:00+00:00",)"
            R"("updatedAt":"2024-03-01T10:00:00.250+00:00"})");
}

TEST(SavedConnectionWriter, OptionalFieldsInOrder) {
  SavedConnection c = minimal();
  c.config.readonly = true;
  c.group_id = SharedText("g1");
  c.color = "red";
  c.icon = "db";
  c.favorite = true;
  c.read_only = true;
  c.last_connected = at(k2024, 1000);
  c.notes = "n";
  c.tags = std::vector<std::string>{};
  c.status = SavedConnectionStatus::Error;
  c.order_index = -5;
  EXPECT_EQ(serialize_saved_connection(c),
            R"({"id":"c1","name":"Local","type":"postgresql","config":{"type":"postgresql","readonly":true},)"
            R"("groupId":"g1","color":"red","icon":"db","favorite":true,"readOnly":true,)"
            R"("lastConnected":"2024-03-01T10:00:00.000001+00:00","notes":"n","tags":[],"status":"error",)"
            R"("orderIndex":-5,"createdAt":"2024-03-01T10:00:00+00:00","updatedAt":"2024-03-01T10:00:00.250+00:00"})");
  EXPECT_EQ(serialize_saved_connections({}), "[]");
  c.tags = std::vector<std::string>{"t1", "t\"2"};
  EXPECT_NE(serialize_saved_connection(c).find(R"("tags":["t1","t\"2"])"), std::string::npos);
}

TEST(SavedConnectionWriter, CopiesShareTheirIds) {
  SavedConnection a = minimal();
  a.group_id = SharedText("g");
  const SavedConnection b = a;
  EXPECT_EQ(&a.id.str(), &b.id.str());
  EXPECT_EQ(&a.group_id->str(), &b.group_id->str());
}

TEST(SavedConnectionStatusNames, ReadAndWrite) {
  EXPECT_EQ(parse_saved_connection_status("active"), SavedConnectionStatus::Active);
  EXPECT_EQ(parse_saved_connection_status("error"), SavedConnectionStatus::Error);
  EXPECT_EQ(parse_saved_connection_status("Active"), std::nullopt);
  EXPECT_EQ(saved_connection_status_name(SavedConnectionStatus::Inactive), "inactive");
}

// ---- secrets toward the front end ---------------------------------------------

SavedConnection with_every_secret() {
  SavedConnection c = minimal();
  ConnectionConfig& cfg = c.config;
  cfg.connection_string = "postgresql://app:hunter2@db/x";
  AuthConfig auth;
  auth.type = AuthType::Password;
  auth.username = "app";
  auth.password = "pw";
  auth.api_key = "";  // stored empty: no flag
  auth.token = "tok";
  auth.certificate = "cert";
  auth.private_key = "key";
  auth.credentials = json::parse(R"({"client_secret":"cs"})");
  auth.region = "eu";
  auth.access_key_id = "AKIA";
  auth.secret_access_key = "sak";
  auth.session_token = "st";
  auth.has_api_key = true;  // stale flags from the row are recomputed
  cfg.auth = auth;
  SSHTunnelConfig ssh;
  ssh.enabled = true;
  ssh.host = "bastion";
  ssh.port = 22;
  ssh.username = "u";
  ssh.auth_method = SshAuthMethod::PrivateKey;
  ssh.password = "";
  ssh.private_key = "-----BEGIN";
  ssh.private_key_path = "/home/u/.ssh/id";
  ssh.passphrase = "pp";
  ssh.has_password = true;
  cfg.ssh_tunnel = ssh;
  SslConfig ssl;
  ssl.mode = SslMode::VerifyFull;
  ssl.ca_cert = "/ca.pem";
  ssl.client_cert = "/client.pem";
  ssl.client_key = "/client.key";
  ssl.client_key_password = "ckp";
  cfg.ssl = ssl;
  return c;
}

TEST(RedactConnectionSecrets, FlagsReplaceSecrets) {
  SavedConnection c = with_every_secret();
  redact_connection_secrets(c);
  EXPECT_EQ(serialize_connection_config(c.config),
            R"({"type":"postgresql","connectionString":"postgresql://app:***@db/x",)"
            R"("auth":{"type":"password","username":"app","region":"eu","accessKeyId":"AKIA","hasPassword":true,)"
            R"("hasToken":true,"hasPrivateKey":true,"hasCertificate":true,"hasSecretAccessKey":true,)"
            R"("hasSessionToken":true,"hasCredentials":true},)"
            R"("ssl":{"mode":"verify-full","caCert":"/ca.pem","clientCert":"/client.pem","clientKey":"/client.key",)"
            R"("hasClientKeyPassword":true},)"
            R"("sshTunnel":{"enabled":true,"host":"bastion","port":22,"username":"u","authMethod":"privateKey",)"
            R"("privateKeyPath":"/home/u/.ssh/id","hasPrivateKey":true,"hasPassphrase":true}})");
  // Nothing secret is left anywhere in the record the front end receives.
  const std::string sent = serialize_saved_connection(c);
  for (const char* secret : {"hunter2", "\"pw\"", "tok", "\"cert\"", "\"key\"", "client_secret", "sak", "\"st\"",
                             "BEGIN", "\"pp\"", "ckp"}) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
  }
}

// A key file's path is shown in the form; key material only as a flag.
TEST(RedactConnectionSecrets, ClientKeyPathIsShownInlineKeyIsNot) {
  for (const char* inline_key : {"-----BEGIN PRIVATE KEY-----\nMIIEv\n-----END PRIVATE KEY-----\n", "line1\nline2"}) {
    SavedConnection c = with_every_secret();
    c.config.ssl->client_key = inline_key;
    redact_connection_secrets(c);
    EXPECT_FALSE(c.config.ssl->client_key);
    EXPECT_TRUE(c.config.ssl->has_client_key);
  }
  SavedConnection c = with_every_secret();
  c.config.ssl->client_key = "/home/u/certs/client key.pem";
  redact_connection_secrets(c);
  EXPECT_EQ(c.config.ssl->client_key, "/home/u/certs/client key.pem");
  EXPECT_FALSE(c.config.ssl->has_client_key);
}

TEST(RedactConnectionSecrets, NoSettingsNoFlags) {
  SavedConnection c = minimal();
  redact_connection_secrets(c);
  EXPECT_EQ(serialize_connection_config(c.config), R"({"type":"postgresql"})");
  // A key=value connection string keeps its user and loses its password.
  c.config.connection_string = "host=db user=app password=s3cret";
  redact_connection_secrets(c);
  EXPECT_EQ(c.config.connection_string, "host=db user=app password=***");
}

TEST(ConnectionSecrets, VisitsEveryTextSecret) {
  SavedConnection c = with_every_secret();
  std::vector<std::string> seen;
  for_each_text_secret(c.config, [&](std::optional<std::string>& s) { seen.push_back(s.value_or("-")); });
  EXPECT_EQ(seen, (std::vector<std::string>{"postgresql://app:hunter2@db/x", "pw", "", "tok", "cert", "key", "sak", "st",
                                            "", "-----BEGIN", "pp", "ckp", "/client.key"}));
}

// ---- groups --------------------------------------------------------------------

TEST(ConnectionGroupWriter, NodeWithConnectionsAndChildren) {
  ConnectionGroupNode child;
  child.id = "g2";
  child.name = "Child";
  child.parent_id = SharedText("g1");
  child.order = 100;
  child.created_at = child.updated_at = at(k2024);
  ConnectionGroupNode g;
  g.id = "g1";
  g.name = " Team ";
  g.description = "d";
  g.expanded = true;
  g.order = -100;
  g.created_at = g.updated_at = at(k2024);
  g.connections.push_back(minimal());
  EXPECT_EQ(serialize_connection_group(child),
            R"({"id":"g2","name":"Child","expanded":false,"parentId":"g1","order":100,)"
            R"("createdAt":"2024-03-01T10:00:00+00:00","updatedAt":"2024-03-01T10:00:00+00:00","connections":[]})");
  g.children = std::vector<ConnectionGroupNode>{child};
  const std::string text = serialize_connection_group(g);
  EXPECT_TRUE(text.starts_with(R"({"id":"g1","name":" Team ","description":"d","expanded":true,"order":-100,)"));
  EXPECT_NE(text.find(R"("connections":[{"id":"c1")"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(,"children":[)" + serialize_connection_group(child) + "]}"));
  EXPECT_EQ(serialize_connection_groups({}), "[]");
}

}  // namespace
}  // namespace korvanest::domain::connection
