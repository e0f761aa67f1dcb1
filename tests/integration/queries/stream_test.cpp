#include <gtest/gtest.h>

#include <thread>

#include "providers/database/utils/pool/connection_pool_manager.hpp"
#include "query_test_support.hpp"
#include "services/database/open_table_stream.hpp"

namespace korvanest::testing::queries {
namespace {

using namespace std::chrono_literals;

class Stream : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("kq_stream");
    pg::psql(db->name(),
             "CREATE TABLE ten_k AS SELECT g AS n, 'row ' || g AS label FROM generate_series(1, 10000) g;"
             "CREATE TABLE keyed (id int PRIMARY KEY, label text);"
             "INSERT INTO keyed SELECT g, 'k' || g FROM generate_series(1, 300) g;");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  void SetUp() override { q.add_pg_connection("pg", db->name()); }

  struct Streamed {
    shell::InvokeResult answer;
    std::vector<json> messages;
  };
  json args(const std::string& sql, json options, std::uint64_t channel) {
    json a = {{"connectionId", "pg"}, {"query", sql}, {"onEvent", shell::HeadlessShell::channel_ref(channel)}};
    if (!options.is_null()) a["options"] = options;
    return a;
  }
  Streamed stream(const std::string& sql, json options = {{"queryId", "s1"}}) {
    const auto channel = q.app.shell.create_channel();
    Streamed out;
    out.answer = q.call("db_queries_execute_stream", args(sql, options, channel));
    out.messages = q.app.shell.channel_messages(channel);
    return out;
  }
  int running(const std::string& marker) {
    return std::stoi(pg::psql(db->name(),
                              "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> "
                              "pg_backend_pid() AND datname = current_database() AND position('" +
                                  marker + "' in query) > 0"));
  }
  static std::vector<std::string> types(const std::vector<json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["type"]);
    return out;
  }
};

TEST_F(Stream, ALimitedSelectArrivesInGrowingPages) {
  auto s = stream("SELECT * FROM ten_k ORDER BY n LIMIT 5000");
  ASSERT_TRUE(s.answer.ok) << s.answer.value.dump();
  EXPECT_TRUE(s.answer.value.is_null());
  ASSERT_GE(s.messages.size(), 3u);
  EXPECT_EQ(s.messages.front()["type"], "meta");
  EXPECT_EQ(s.messages.front()["data"]["columns"].size(), 2u);
  EXPECT_EQ(s.messages.front()["data"]["page"], 0);
  EXPECT_TRUE(s.messages.front()["data"]["estimatedCount"].is_null());
  std::vector<std::size_t> pages;
  for (std::size_t i = 1; i + 1 < s.messages.size(); ++i) {
    ASSERT_EQ(s.messages[i]["type"], "rows");
    pages.push_back(s.messages[i]["data"]["rows"].size());
  }
  std::vector<std::size_t> expected = {25, 100};
  for (int i = 0; i < 9; ++i) expected.push_back(500);
  expected.push_back(375);
  EXPECT_EQ(pages, expected);
  // A table without a key: row numbers, continuing across pages.
  EXPECT_EQ(s.messages[2]["data"]["rowKeys"][0], "25");
  EXPECT_EQ(s.messages[2]["data"]["rows"][0][0], 26);
  const auto& done = s.messages.back();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["data"]["totalStreamed"], 5000);
}

TEST_F(Stream, AStatementWithoutALimitIsOnePageWithTheAutomaticLimit) {
  auto s = stream("SELECT * FROM ten_k");
  ASSERT_EQ(types(s.messages), (std::vector<std::string>{"meta", "rows", "done"}));
  EXPECT_EQ(s.messages[0]["data"]["autoLimitApplied"], 500);
  EXPECT_EQ(s.messages[1]["data"]["rows"].size(), 500u);
  EXPECT_EQ(s.messages[2]["data"]["totalStreamed"], 500);
}

TEST_F(Stream, RefusalsAndEmptyResults) {
  auto update = stream("UPDATE ten_k SET label = label");
  ASSERT_EQ(types(update.messages), (std::vector<std::string>{"error"}));
  EXPECT_EQ(update.messages[0]["data"]["code"], "RES_003");
  EXPECT_EQ(update.messages[0]["data"]["message"],
            "[RES_003] Open-table streaming is only allowed for read-only statements");
  EXPECT_TRUE(update.answer.ok);

  for (json options : {json(nullptr), json({{"queryId", nullptr}})}) {
    auto no_id = stream("SELECT 1 LIMIT 1", options);
    EXPECT_FALSE(no_id.answer.ok);
    EXPECT_EQ(no_id.answer.value["code"], "VALID_001");
    EXPECT_EQ(no_id.answer.value["message"], "streaming execute requires options.queryId");
    EXPECT_TRUE(no_id.messages.empty());
  }

  auto empty = stream("SELECT * FROM ten_k WHERE n < 0 LIMIT 5");
  ASSERT_EQ(types(empty.messages), (std::vector<std::string>{"meta", "rows", "done"}));
  EXPECT_EQ(empty.messages[2]["data"]["totalStreamed"], 0);

  auto missing = stream("SELECT * FROM no_such_table LIMIT 5");
  ASSERT_EQ(types(missing.messages), (std::vector<std::string>{"error"}));
  EXPECT_EQ(missing.messages[0]["data"]["code"], "QUERY_001");
}

TEST_F(Stream, ATableContextMarksTheKeyAndKeysTheRows) {
  auto s = stream("SELECT id, label FROM keyed ORDER BY id LIMIT 200",
                  {{"queryId", "k"}, {"tableContext", {{"database", db->name()}, {"table", "keyed"}}}});
  ASSERT_GE(s.messages.size(), 3u);
  const auto& columns = s.messages[0]["data"]["columns"];
  EXPECT_TRUE(columns[0]["primaryKey"].get<bool>());
  EXPECT_FALSE(columns[1]["primaryKey"].get<bool>());
  EXPECT_EQ(s.messages[2]["data"]["rowKeys"][0], "26");
}

TEST_F(Stream, ACancelMidStreamEndsWithTheCancelAsTheLastMessage) {
  const auto channel = q.app.shell.create_channel();
  auto call = q.app.shell.invoke(
      "db_queries_execute_stream",
      args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g LIMIT 20000", {{"queryId", "slow"}}, channel));
  ASSERT_TRUE(q.app.shell.wait_channel(channel, 3, 30s));
  q.ok("db_queries_cancel", {{"queryId", "slow"}});
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(call.get().value.is_null());
  auto messages = q.app.shell.channel_messages(channel);
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_002");
  EXPECT_EQ(messages.back()["data"]["message"], "[QUERY_002] Query was cancelled");
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i]["type"], "rows");
  EXPECT_TRUE(eventually([&] { return running("pg_sleep(0.002)") == 0; }));
  // Nothing follows the answer.
  EXPECT_EQ(q.app.shell.channel_messages(channel).size(), messages.size());
  EXPECT_EQ(q.ok("db_queries_list_active", json::object()).dump(), "[]");
}

TEST_F(Stream, AClosedChannelStopsTheQuery) {
  const auto channel = q.app.shell.create_channel();
  auto call = q.app.shell.invoke(
      "db_queries_execute_stream",
      args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g LIMIT 20000", {{"queryId", "gone"}}, channel));
  ASSERT_TRUE(q.app.shell.wait_channel(channel, 2, 30s));
  q.app.shell.close_channel(channel);
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(call.get().value.is_null());
  EXPECT_TRUE(eventually([&] { return running("pg_sleep(0.002)") == 0; }));
  EXPECT_EQ(q.ok("db_queries_list_active", json::object()).dump(), "[]");
}

// A page that does not keep up holds the stream (and the server) back
// instead of letting messages pile up: what it has not read stays within the
// bound, counted in bytes whatever the width of the rows.
TEST_F(Stream, ASlowReaderHoldsTheStreamBack) {
  const std::string sql = "SELECT g, repeat('x', 4000) AS wide FROM generate_series(1, 10000) g LIMIT 10000";
  const auto channel = q.app.shell.create_channel();
  q.app.shell.take_channel_texts(channel);
  auto call = q.app.shell.invoke("db_queries_execute_stream", args(sql, {{"queryId", "held"}}, channel));
  auto unread = [&] { return q.app.shell.channel_bytes(channel); };
  ASSERT_TRUE(eventually([&] { return unread() > services::database::kMaxUnreadBytes; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
  const std::size_t held = unread();
  const std::size_t page = 500 * 4020;  // one full page past the bound, at most
  EXPECT_LE(held, services::database::kMaxUnreadBytes + page);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(unread(), held);
  std::size_t rows = 0;
  std::vector<json> last;
  auto drain = [&] {
    for (auto& m : q.app.shell.take_channel_messages(channel)) {
      if (m["type"] == "rows") rows += m["data"]["rows"].size();
      last = {m};
    }
  };
  while (call.wait_for(10ms) != std::future_status::ready) drain();
  drain();
  EXPECT_EQ(rows, 10000u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["type"], "done");
}

TEST_F(Stream, InsideAnOpenTransactionTheStreamSeesItsRows) {
  auto handle = pg::run(q.services()->pool_manager->get_connection_provider("pg"));
  auto open = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->begin_transaction();
    std::vector<domain::DbValue> none;
    co_await access->execute_write("INSERT INTO keyed VALUES (1000, 'uncommitted')", std::move(none));
  };
  pg::run(open());
  auto s = stream("SELECT label FROM keyed WHERE id = 1000 LIMIT 1");
  ASSERT_EQ(types(s.messages), (std::vector<std::string>{"meta", "rows", "done"}));
  EXPECT_EQ(s.messages[1]["data"]["rows"].dump(), R"([["uncommitted"]])");
  auto close = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->rollback_transaction();
  };
  pg::run(close());
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM keyed WHERE id = 1000"), "0");
}

}  // namespace
}  // namespace korvanest::testing::queries
