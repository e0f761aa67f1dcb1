// Redis lines through the query tab's command (db_queries_execute), as the
// page sends them: a write shows the value it answered, a listing is cut at
// the tab's limit while it is read, and blocking commands in many tabs
// leave the other connections' queries their threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>

#include "browser_test_support.hpp"
#include "test_server_env.hpp"

namespace korvanest::testing::redis {
namespace {

using namespace std::chrono_literals;

json query_args(const std::string& connection, const std::string& sql, const std::string& query_id = {}) {
  json options = {{"saveToHistory", false}, {"userAuthored", true}};
  if (!query_id.empty()) options["queryId"] = query_id;
  return {{"connectionId", connection}, {"query", sql}, {"options", options}};
}

TEST(RedisInTheQueryTab, AWriteShowsTheValueItAnsweredExactly) {
  BrowserApp b;
  const std::string k = unique("counter");
  cli(0, {"SET", k, "9007199254740992"});
  const json r = b.ok("db_queries_execute", query_args("r", "INCR " + k));
  ASSERT_EQ(r["columns"].size(), 1u) << r.dump();
  EXPECT_EQ(r["columns"][0]["name"], "result");
  EXPECT_EQ(r["rows"], json::parse(R"([["9007199254740993"]])"));
  EXPECT_EQ(r["totalRows"], 1);
  EXPECT_EQ(r["kind"], "write");
  cli(0, {"DEL", k});
}

TEST(RedisInTheQueryTab, ARandomMemberListingIsCutAtTheTabsLimitWhileRead) {
  BrowserApp b;
  const std::string one = unique("one");
  cli(0, {"SADD", one, "only"});
  const json r = b.ok("db_queries_execute", query_args("r", "SRANDMEMBER " + one + " -200000"));
  ASSERT_EQ(r["rows"].size(), 500u);  // the automatic limit's default
  EXPECT_EQ(r["rows"][0], json::array({"only"}));
  EXPECT_EQ(r["autoLimitApplied"], 500);
  ASSERT_EQ(r["warnings"].size(), 1u) << r.dump();
  EXPECT_NE(r["warnings"][0].get<std::string>().find("answered 200000 elements"), std::string::npos);
  cli(0, {"DEL", one});
}

// Forty tabs each blocked on a BLPOP of its own while a SQLite and a
// PostgreSQL query are run on their connections: both answer; their times
// are printed (the figure, not a bound).
TEST(RedisInTheQueryTab, FortyBlockingCommandsLeaveOtherConnectionsTheirThreads) {
  OwnServer own;
  BrowserApp b;
  b.add_connection("own", own.url(), false, "redis");
  auto env = read_env_file();
  b.add_connection("pg",
                   "postgresql://" + env["KORVANEST_TEST_PG_USER"] + ":" + env["KORVANEST_TEST_PG_PASSWORD"] + "@" +
                       env["KORVANEST_TEST_PG_HOST"] + ":" + env["KORVANEST_TEST_PG_PORT"] + "/" +
                       env["KORVANEST_TEST_PG_DB"] + "?sslmode=disable",
                   false, "postgresql");
  // Both connections are opened before the tabs block.
  b.ok("db_queries_execute", query_args("lite", "select 1"));
  b.ok("db_queries_execute", query_args("pg", "select 1"));

  constexpr int kTabs = 40;
  std::vector<std::future<shell::InvokeResult>> blocked;
  for (int i = 0; i < kTabs; ++i) {
    blocked.push_back(
        b.app.shell.invoke("db_queries_execute", query_args("own", "BLPOP nolist 3600", "blpop-" + std::to_string(i))));
  }
  ASSERT_TRUE(wait_for([&] { return own.cli({"INFO", "clients"}).find("blocked_clients:40") != std::string::npos; },
                       30s));
  for (const char* connection : {"lite", "pg"}) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = b.app.shell.invoke("db_queries_execute", query_args(connection, "select 1"));
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << connection << " waited behind the blocked tabs";
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(answer.get().ok) << connection;
    std::printf("[figure] %s select 1 beside %d blocked BLPOP tabs: %.1f ms\n", connection, kTabs, took);
    RecordProperty(std::string(connection) + "_ms", std::to_string(took));
  }
  for (int i = 0; i < kTabs; ++i) b.ok("db_queries_cancel", {{"queryId", "blpop-" + std::to_string(i)}});
  for (auto& f : blocked) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    const auto answer = f.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(code_of(answer.value), "QUERY_002");
  }
}

}  // namespace
}  // namespace korvanest::testing::redis
