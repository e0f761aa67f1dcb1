#include <gtest/gtest.h>

#include "services/lifecycle/lifecycle_service.hpp"
#include "services/lifecycle/runtime_info_json.hpp"
#include "support/time.hpp"

namespace lifecycle = korvanest::services::lifecycle;
using korvanest::domain::ConnectionRuntimeInfo;
using korvanest::domain::ConnectionState;
using korvanest::domain::connection::ConnectionConfig;

namespace {

korvanest::SystemTime at(const char* text) { return *korvanest::parse_rfc3339(text); }

}  // namespace

TEST(RuntimeInfoJson, KeepsTheKeyOrderAndLeavesUnsetValuesOut) {
  ConnectionRuntimeInfo r;
  r.connection_id = "c1";
  r.state = ConnectionState::Error;
  r.state_version = 7;
  r.attempt_count = 2;
  r.error_message = "[CONN_009] Failed to create provider: refused";
  r.retry_count = 1;
  r.consecutive_failures = 3;
  r.created_at = at("2024-05-01T12:00:00Z");
  r.updated_at = at("2024-05-01T12:00:01.250Z");
  EXPECT_EQ(lifecycle::runtime_info_json(r).dump(),
            R"({"connectionId":"c1","state":"error","stateVersion":7,"attemptCount":2,)"
            R"("errorMessage":"[CONN_009] Failed to create provider: refused","retryCount":1,)"
            R"("consecutiveFailures":3,"createdAt":"2024-05-01T12:00:00Z","updatedAt":"2024-05-01T12:00:01.250Z"})");

  r.state = ConnectionState::Connected;
  r.error_message.reset();
  r.lease_expiry = at("2024-05-01T13:00:00Z");
  r.last_ping = at("2024-05-01T12:30:00Z");
  r.next_retry_at = at("2024-05-01T12:00:05Z");
  EXPECT_EQ(lifecycle::runtime_info_json(r).dump(),
            R"({"connectionId":"c1","state":"connected","stateVersion":7,"attemptCount":2,)"
            R"("leaseExpiry":"2024-05-01T13:00:00Z","lastPing":"2024-05-01T12:30:00Z","retryCount":1,)"
            R"("consecutiveFailures":3,"nextRetryAt":"2024-05-01T12:00:05Z",)"
            R"("createdAt":"2024-05-01T12:00:00Z","updatedAt":"2024-05-01T12:00:01.250Z"})");
  EXPECT_EQ(lifecycle::runtime_info_map_json({}).dump(), "{}");
}

TEST(StoredSecretPeer, OnlyTheSameServerAccountAndSshServerMayReuseSecrets) {
  ConnectionConfig stored;
  stored.host = "db.internal";
  stored.port = 5432;
  stored.auth.emplace();
  stored.auth->username = "app";
  stored.ssh_tunnel.emplace();
  stored.ssh_tunnel->enabled = true;
  stored.ssh_tunnel->host = "bastion";
  stored.ssh_tunnel->port = 22;
  stored.ssh_tunnel->username = "ops";

  struct Case {
    const char* what;
    std::function<void(ConnectionConfig&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](ConnectionConfig&) {}, true},
      {"database changed", [](ConnectionConfig& c) { c.database = "other"; }, true},
      {"host", [](ConnectionConfig& c) { c.host = "evil.example"; }, false},
      {"port", [](ConnectionConfig& c) { c.port = 6543; }, false},
      {"user", [](ConnectionConfig& c) { c.auth->username = "root"; }, false},
      {"no auth section", [](ConnectionConfig& c) { c.auth.reset(); }, false},
      {"ssh host", [](ConnectionConfig& c) { c.ssh_tunnel->host = "evil-bastion"; }, false},
      {"ssh port", [](ConnectionConfig& c) { c.ssh_tunnel->port = 2222; }, false},
      {"ssh user", [](ConnectionConfig& c) { c.ssh_tunnel->username = "root"; }, false},
      {"tunnel switched off", [](ConnectionConfig& c) { c.ssh_tunnel->enabled = false; }, false},
  };
  for (const auto& c : cases) {
    ConnectionConfig form = stored;
    c.change(form);
    EXPECT_EQ(lifecycle::same_secret_peer(form, stored), c.same) << c.what;
  }
}

TEST(BackupTools, AreNeededForPostgresMysqlMariadbAndMongodbOnly) {
  using korvanest::domain::DatabaseType;
  for (auto t : {DatabaseType::Postgresql, DatabaseType::Mysql, DatabaseType::Mariadb, DatabaseType::Mongodb}) {
    EXPECT_TRUE(lifecycle::backup_requires_cli_tools(t));
  }
  for (auto t : {DatabaseType::Cockroachdb, DatabaseType::Sqlite, DatabaseType::Mssql, DatabaseType::Redis}) {
    EXPECT_FALSE(lifecycle::backup_requires_cli_tools(t));
  }
}
