// backups_history_list over rows written by the history INSERT: limits,
// the connection filter, masking on reading, keys left out, and rows that
// go with their connection.
#include <gtest/gtest.h>

#include "../lifecycle/lifecycle_test_support.hpp"
#include "services/backup_restore/backup_history.hpp"
#include "state/services.hpp"

namespace korvanest::testing {
namespace {

namespace brs = services::backup_restore;
using lifecycle::LifecycleApp;
using json = nlohmann::ordered_json;

class BackupHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = app_.save("A", lifecycle::pg_config(std::nullopt));
    b_ = app_.save("B", lifecycle::pg_config(std::nullopt));
  }
  brs::BackupHistoryEntry row(const std::string& connection, int n) {
    brs::BackupHistoryEntry e;
    e.id = "row-" + connection + "-" + std::to_string(n);
    e.connection_id = connection;
    e.connection_name = "name";
    e.database_type = "postgresql";
    e.operation = n % 2 ? "restore" : "backup";
    e.file_path = "/b/" + std::to_string(n);
    e.duration_ms = n;
    e.status = "success";
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "2026-12-01T10:%02d:%02d+00:00", n / 60, n % 60);
    e.created_at = stamp;
    return e;
  }
  void insert(const brs::BackupHistoryEntry& e) { brs::insert_backup_history(*app_.services()->store, e); }
  json list(json args = json::object()) { return app_.ok("backups_history_list", std::move(args)); }

  LifecycleApp app_;
  std::string a_, b_;
};

TEST_F(BackupHistory, LimitsFilterMaskingAndCascade) {
  for (int n = 0; n < 55; ++n) insert(row(a_, n));
  auto secret = row(b_, 100);
  secret.error_message = "pg_dump: error: connection to postgresql://app:hunter2@db.example:5432/shop failed";
  secret.file_size = 4096;
  insert(secret);
  insert(row(b_, 99));

  const json all = list();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[0]["id"], "row-" + b_ + "-100") << "newest first";
  EXPECT_EQ(all[2]["id"], "row-" + a_ + "-54");
  EXPECT_EQ(list({{"limit", 0}}).size(), 0u);
  EXPECT_EQ(list({{"limit", 500}}).size(), 57u);
  EXPECT_EQ(list({{"limit", nullptr}, {"connectionId", nullptr}}).size(), 50u);
  EXPECT_EQ(list({{"connectionId", ""}}).size(), 0u);
  EXPECT_EQ(list({{"connectionId", "unknown"}}).size(), 0u);

  const json own = list({{"connectionId", b_}});
  ASSERT_EQ(own.size(), 2u);
  const std::string masked = own[0]["errorMessage"];
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  EXPECT_NE(masked.find("postgresql://app:***@db.example"), std::string::npos) << masked;
  EXPECT_EQ(own[0]["fileSize"], 4096);
  EXPECT_FALSE(own[1].contains("fileSize"));
  EXPECT_FALSE(own[1].contains("errorMessage"));
  std::vector<std::string> keys;
  for (auto it = own[0].begin(); it != own[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "connectionId", "connectionName", "databaseType", "operation",
                                            "filePath", "fileSize", "durationMs", "status", "errorMessage",
                                            "createdAt"}));

  const json rejected = app_.rejected("backups_history_list", {{"limit", -1}});
  ASSERT_TRUE(rejected.is_string());
  EXPECT_EQ(rejected.get<std::string>().rfind("invalid args `limit` for command `backups_history_list`", 0), 0u);

  app_.ok("connections_delete", {{"id", b_}});
  EXPECT_EQ(list({{"connectionId", b_}}).size(), 0u);
  EXPECT_EQ(list({{"limit", 500}}).size(), 55u);
}

TEST_F(BackupHistory, RowsThatBreakTheTableAreRefusedWhole) {
  struct Case {
    const char* what;
    std::function<void(brs::BackupHistoryEntry&)> change;
  } cases[] = {
      {"connection gone", [](brs::BackupHistoryEntry& e) { e.connection_id = "deleted-meanwhile"; }},
      {"unknown status", [](brs::BackupHistoryEntry& e) { e.status = "maybe"; }},
  };
  for (const auto& c : cases) {
    auto e = row(a_, 1);
    c.change(e);
    try {
      insert(e);
      ADD_FAILURE() << c.what << ": the row was written";
    } catch (const AppError& err) {
      EXPECT_EQ(err.code(), "SYS_003") << c.what;
      EXPECT_EQ(err.message().rfind("Failed to save backup history: ", 0), 0u) << err.message();
    }
  }
  EXPECT_EQ(list().size(), 0u);
}

}  // namespace
}  // namespace korvanest::testing
