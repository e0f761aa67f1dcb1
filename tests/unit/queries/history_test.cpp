#include <gtest/gtest.h>

#include <sstream>

#include "repositories/store/row_mapping.hpp"
#include "repositories/store/store_setup.hpp"
#include "services/database/execution_history.hpp"
#include "unit/app/test_app.hpp"

namespace korvanest::services::database {
namespace {

using namespace std::chrono;

TEST(HistoryTimestamp, WritesTheFewestFractionDigits) {
  const SystemTime base = sys_days{year{2025} / 3 / 4} + hours{9} + minutes{15} + seconds{2};
  EXPECT_EQ(format_history_timestamp(base), "2025-03-04 09:15:02+00:00");
  EXPECT_EQ(format_history_timestamp(base + milliseconds{120}), "2025-03-04 09:15:02.120+00:00");
  EXPECT_EQ(format_history_timestamp(base + microseconds{120001}), "2025-03-04 09:15:02.120001+00:00");
  EXPECT_EQ(whole_milliseconds(microseconds{999999}), 999);
}

struct Events : domain::EventEmitter {
  std::vector<domain::AppEvent> got;
  bool emit_app_event(domain::AppEvent e) override {
    got.push_back(std::move(e));
    return true;
  }
  std::vector<std::pair<std::string, domain::json>> notices;
  bool emit_json_event(std::string_view name, const domain::json& payload) override {
    notices.emplace_back(std::string(name), payload);
    return true;
  }
};

class HistoryStore : public ::testing::Test {
 protected:
  std::filesystem::path dir = testing::make_temp_dir("korvanest-history");
  std::ostringstream log;
  repositories::store::Storage store = repositories::store::open_local_store(dir, log, log);
  std::shared_ptr<Events> events = std::make_shared<Events>();
  EmitterCell cell;
  HistoryWriteNotice notice;

  void SetUp() override {
    cell.set(events);
    store.with_connection([](repositories::store::Database& db) {
      db.execute(
          "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES "
          "('c1', 'one', 'postgresql', '{\"type\":\"postgresql\"}', '2025-01-01 00:00:00+00:00', "
          "'2025-01-01 00:00:00+00:00')");
    });
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::vector<std::string> rows() {
    return store.with_connection([](repositories::store::Database& db) {
      return repositories::store::query_rows(db, "SELECT status || '|' || duration_ms || '|' || "
                                                 "COALESCE(error_message, '-') || '|' || COALESCE(rows_affected, -1) "
                                                 "FROM history ORDER BY id",
                                             [](const repositories::store::Statement& s) { return s.text(0); });
    });
  }
};

TEST_F(HistoryStore, StoresSuccessesAndFailuresAndAnnouncesThem) {
  ExecutionOutcome wrote{3, true, std::nullopt};
  record_execution_blocking(store, cell, notice, "c1", "UPDATE t SET a = 1", microseconds{999999}, wrote, true, "tab-1");
  ExecutionOutcome failed{std::nullopt, false, "[QUERY_001] Query execution failed: password=hunter2 nope"};
  record_execution_blocking(store, cell, notice, "c1", "SELECT nope", milliseconds{4}, failed, true, std::nullopt);
  ExecutionOutcome read{10, false, std::nullopt};
  record_execution_blocking(store, cell, notice, "c1", "SELECT 1", milliseconds{1}, read, false, std::nullopt);

  EXPECT_EQ(rows(), (std::vector<std::string>{"success|999|-|3",
                                              "error|4|[QUERY_001] Query execution failed: password=*** nope|-1"}));
  // history-updated before each stored row's execution-log; none for the unsaved one.
  ASSERT_EQ(events->got.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<domain::HistoryUpdatedEvent>(events->got[0]));
  const auto& first = std::get<domain::ExecutionLogEvent>(events->got[1]);
  EXPECT_EQ(first.rows_affected, 3u);
  EXPECT_FALSE(first.row_count);
  EXPECT_EQ(first.tab_id, "tab-1");
  EXPECT_EQ(first.execution_time_ms, 999u);
  const auto& second = std::get<domain::ExecutionLogEvent>(events->got[3]);
  EXPECT_TRUE(second.is_error);
  EXPECT_FALSE(second.rows_affected);
  EXPECT_FALSE(second.row_count);
  const auto& third = std::get<domain::ExecutionLogEvent>(events->got[4]);
  EXPECT_EQ(third.row_count, 10u);
}

// A server's message of any size: the history keeps it whole, the page's
// log line gets its first part.
TEST_F(HistoryStore, ALongFailureIsKeptWholeAndCutForThePage) {
  const std::string text = "[QUERY_001] MongoDB command error: " + std::string(1 << 20, 'x');
  ExecutionOutcome failed{std::nullopt, false, text};
  record_execution_blocking(store, cell, notice, "c1", "db.t.find()", milliseconds{2}, failed, true, std::nullopt);
  EXPECT_EQ(rows(), (std::vector<std::string>{"error|2|" + text + "|-1"}));
  ASSERT_EQ(events->got.size(), 2u);
  const auto& logged = std::get<domain::ExecutionLogEvent>(events->got[1]);
  EXPECT_EQ(logged.error_message, cut_for_page(text));
  EXPECT_LT(logged.error_message->size(), kPageTextLimit + 64);
}

// The store refuses history rows (as a full data folder does): the page is
// told once, with the store's reason, and again only after a row was
// written since; the statements' own events go on.
TEST_F(HistoryStore, HistoryThatCannotBeWrittenIsToldOnce) {
  const auto refuse = [&](bool on) {
    store.with_connection([on](repositories::store::Database& db) {
      db.execute(on ? "CREATE TRIGGER refuse BEFORE INSERT ON history BEGIN "
                      "SELECT RAISE(ABORT, 'database or disk is full'); END"
                    : "DROP TRIGGER refuse");
    });
  };
  ExecutionOutcome read{1, false, std::nullopt};
  refuse(true);
  for (int i = 0; i < 3; ++i) record_execution_blocking(store, cell, notice, "c1", "SELECT 1", milliseconds{1}, read, true, std::nullopt);
  ASSERT_EQ(events->notices.size(), 1u);
  EXPECT_EQ(events->notices[0].first, "app://notice");
  EXPECT_EQ(events->notices[0].second["level"], "warning");
  EXPECT_EQ(events->notices[0].second["title"], kHistoryNotSavedTitle);
  EXPECT_NE(events->notices[0].second["message"].get<std::string>().find("database or disk is full"),
            std::string::npos)
      << events->notices[0].second.dump();
  EXPECT_EQ(events->got.size(), 3u) << "each statement still sends its execution-log event";
  refuse(false);
  record_execution_blocking(store, cell, notice, "c1", "SELECT 2", milliseconds{1}, read, true, std::nullopt);
  EXPECT_EQ(rows().size(), 1u);
  refuse(true);
  record_execution_blocking(store, cell, notice, "c1", "SELECT 3", milliseconds{1}, read, true, std::nullopt);
  EXPECT_EQ(events->notices.size(), 2u);
}

TEST_F(HistoryStore, AnUnknownConnectionStoresNothingAndStaysSilent) {
  ExecutionOutcome read{1, false, std::nullopt};
  record_execution_blocking(store, cell, notice, "not-saved", "SELECT 1", milliseconds{1}, read, true, std::nullopt);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(events->notices.empty());
  ASSERT_EQ(events->got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<domain::ExecutionLogEvent>(events->got[0]));
  try {
    insert_history_entry(store, start_history_record("not-saved", "SELECT 1"));
    ADD_FAILURE() << "stored a row for an unknown connection";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
  }
}

}  // namespace
}  // namespace korvanest::services::database
