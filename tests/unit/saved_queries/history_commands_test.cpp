// The history_* commands on a temporary store.
#include <gtest/gtest.h>

#include <regex>

#include "unit/connections_store/store_fixture.hpp"

namespace korvanest::testing {
namespace {

class History : public StoreFixture {
 protected:
  std::string c1, c2;

  void SetUp() override {
    c1 = create("one")["id"];
    c2 = create("two")["id"];
  }

  // A row stamped `stamp` (stored form) straight into the table.
  void row(const std::string& conn, const std::string& sql_text, const std::string& stamp,
           const std::string& status = "success", int duration = 1) {
    services()->store->with_connection([&](repositories::store::Database& db) {
      auto s = db.prepare(
          "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES (?1, ?2, ?3, ?4, ?5)");
      s.bind_all(conn, sql_text, status, duration, stamp);
      s.run();
    });
  }

  // n rows of one connection, one second apart, the newest last: "q1" .. "qn".
  void rows(const std::string& conn, int n, const std::string& prefix = "q") {
    sql("BEGIN");
    for (int i = 1; i <= n; ++i) {
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "2099-01-01 %02d:%02d:%02d+00:00", i / 3600, (i / 60) % 60, i % 60);
      row(conn, prefix + std::to_string(i), stamp);
    }
    sql("COMMIT");
  }

  static std::vector<std::string> queries(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["query"]);
    return out;
  }
};

TEST_F(History, EntryJsonIsExact) {
  row(c1, "SELECT 1", "2099-03-01 12:34:56.789+00:00", "error", 7);
  sql("UPDATE history SET error_message = 'boom', rows_affected = 3");
  row(c1, "SELECT 2", "2099-03-01 12:34:57+00:00", "timeout", 0);
  json list = ok("history_list_recent", {{"limit", 5}});
  ASSERT_EQ(list.size(), 2u);
  const std::string id = list[1]["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]+")));
  EXPECT_EQ(list[1].dump(), R"({"id":")" + id + R"(","connectionId":")" + c1 +
                                R"(","database":"","query":"SELECT 1","executedAt":"2099-03-01T12:34:56.789+00:00",)"
                                R"("rowCount":3,"executionTime":7,"status":"error","error":"boom"})");
  EXPECT_EQ(list[0].dump(), R"({"id":")" + list[0]["id"].get<std::string>() + R"(","connectionId":")" + c1 +
                                R"(","database":"","query":"SELECT 2","executedAt":"2099-03-01T12:34:57+00:00",)"
                                R"("executionTime":0,"status":"timeout"})");
}

TEST_F(History, StoredStatusTextsReadBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"success", "success"}, {"cancelled", "cancelled"}, {"timeout", "timeout"},
      {"error", "error"},     {"Success", "error"},       {"failed", "error"}};
  int i = 0;
  for (const auto& [stored, read] : cases) row(c1, stored, "2099-01-01 00:00:0" + std::to_string(i++) + "+00:00", stored);
  json list = ok("history_list", {{"connectionId", c1}});
  ASSERT_EQ(list.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const json& e = list[cases.size() - 1 - k];
    EXPECT_EQ(e["query"], cases[k].first);
    EXPECT_EQ(e["status"], cases[k].second) << cases[k].first;
  }
}

TEST_F(History, Statistics) {
  EXPECT_EQ(ok("history_get_statistics", {{"connectionId", c1}}).dump(),
            R"({"totalQueries":0,"successfulQueries":0,"failedQueries":0,"averageExecutionTime":0.0,"totalExecutionTime":0.0})");
  row(c1, "a", "2099-01-01 00:00:01+00:00", "success", 10);
  row(c1, "b", "2099-01-01 00:00:02+00:00", "success", 20);
  row(c1, "c", "2099-01-01 00:00:03+00:00", "timeout", 30);
  row(c2, "d", "2099-01-01 00:00:03+00:00", "error", 1000);
  EXPECT_EQ(ok("history_get_statistics", {{"connectionId", c1}}).dump(),
            R"({"totalQueries":3,"successfulQueries":2,"failedQueries":0,"averageExecutionTime":20.0,"totalExecutionTime":60.0})");
}

TEST_F(History, ThirtyDayCleanUpOnInsert) {
  row(c1, "old", "2099-01-01 00:00:00+00:00");
  row(c1, "recent", "2099-01-01 00:00:01+00:00");
  // Back-dated by an update, which (unlike an insert) fires no clean-up.
  sql("UPDATE history SET executed_at = strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-31 days') WHERE sql = 'old';"
      "UPDATE history SET executed_at = strftime('%Y-%m-%d %H:%M:%S+00:00', 'now', '-29 days') WHERE sql = 'recent';");
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 2);
  ok("history_add_entry", {{"entry", {{"connectionId", c1}, {"database", "app"}, {"query", "new"}}}});
  EXPECT_EQ(queries(ok("history_list", {{"connectionId", c1}})), (std::vector<std::string>{"new", "recent"}));
}

TEST_F(History, DeletingAConnectionRemovesItsRowsAndBoundFolders) {
  rows(c1, 3);
  rows(c2, 2);
  json folder = ok("queries_folders_create", {{"data", {{"name", "bound"}, {"connectionId", c1}}}});
  ok("queries_create", {{"data", {{"name", "kept"}, {"query", "SELECT 1"}, {"folderId", folder["id"]}}}});
  ok("connections_delete", {{"id", c1}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM history WHERE connection_id = '" + c1 + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM query_folders WHERE id = '" + folder["id"].get<std::string>() + "'"), 0);
  // The query outlives its folder, outside every folder; the search index
  // followed the cascade.
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_queries WHERE name = 'kept' AND folder_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history_fts WHERE history_fts MATCH '\"q1\"'"), 0);
}

TEST_F(History, DeleteIds) {
  rows(c1, 8);
  const std::int64_t seventh = count("SELECT id FROM history WHERE sql = 'q7'");
  ASSERT_EQ(seventh, 7);
  for (const std::string bad : {" 7", "1.5", "abc", "", "7 ", "--7", "99999999999999999999"}) {
    json e = fails("history_delete", {{"id", bad}});
    EXPECT_EQ(code_of(e), "VALID_003") << bad;
    EXPECT_EQ(message_of(e), "Invalid history ID") << bad;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 8);
  EXPECT_TRUE(ok("history_delete", {{"id", "+7"}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM history WHERE id = 7"), 0);
  json e = fails("history_delete", {{"id", "7"}});
  EXPECT_EQ(code_of(e), "RES_001");
  EXPECT_EQ(message_of(e), "History entry not found");
  EXPECT_TRUE(ok("history_clear", {{"connectionId", c1}}).is_null());
  EXPECT_TRUE(ok("history_clear", {{"connectionId", "no-such"}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
}

TEST_F(History, ListPagesInTheStore) {
  rows(c1, 120);
  rows(c2, 5, "other");
  struct Case {
    json args;
    std::size_t size;
    std::string first;
  };
  const std::vector<Case> cases = {
      {{{"limit", 50}, {"offset", 50}}, 50, "q70"},   // entries 51..100
      {{{"limit", 100}, {"offset", 50}}, 70, "q70"},  // 51..120
      {{}, 100, "q120"},
      {{{"limit", 0}}, 0, ""},
      {{{"limit", -1}}, 120, "q120"},
      {{{"limit", 10}, {"offset", 200}}, 0, ""},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["connectionId"] = c1;
    json list = ok("history_list", args);
    EXPECT_EQ(list.size(), c.size) << args.dump();
    if (c.size) {
      EXPECT_EQ(list[0]["query"], c.first) << args.dump();
    }
  }
  json page = ok("history_list", {{"connectionId", c1}, {"limit", 50}, {"offset", 50}});
  EXPECT_EQ(page.back()["query"], "q21");
  EXPECT_EQ(code_of(fails("history_list", {{"connectionId", c1}, {"offset", -1}})), "VALID_001");
  EXPECT_EQ(ok("history_list_recent").size(), 10u);
  EXPECT_TRUE(fails("history_list", {{"connectionId", c1}, {"limit", 1.5}}).is_string());
}

TEST_F(History, SearchFindsOldMatchesCaseInsensitively) {
  row(c1, "SELECT * FROM école WHERE user_id = 1", "2099-01-01 00:00:00+00:00");
  row(c2, "select * from ÉCOLE", "2099-01-02 00:00:00+00:00");
  rows(c1, 2100);  // past the newest rows a search walks (1000) before it uses the index
  struct Case {
    std::string term;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"ÉCOLE", {"SELECT * FROM école WHERE user_id = 1"}},
      {"éCoLe", {"SELECT * FROM école WHERE user_id = 1"}},
      {"select", {"SELECT * FROM école WHERE user_id = 1"}},
      {"USER_ID", {"SELECT * FROM école WHERE user_id = 1"}},
      {"user%id", {}},
      {"é", {"SELECT * FROM école WHERE user_id = 1"}},  // shorter than the index serves
      {"nothing at all", {}},
      {"q2100", {"q2100"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queries(ok("history_search", {{"connectionId", c1}, {"searchTerm", c.term}})), c.found) << c.term;
  }
  // Many matches: newest first, at most the limit.
  json many = ok("history_search", {{"connectionId", c1}, {"searchTerm", "Q2"}, {"limit", 3}});
  EXPECT_EQ(queries(many), (std::vector<std::string>{"q2100", "q2099", "q2098"}));
  EXPECT_EQ(ok("history_search", {{"connectionId", c1}, {"searchTerm", ""}}),
            ok("history_list", {{"connectionId", c1}}));
}

TEST_F(History, AddEntry) {
  json e = ok("history_add_entry", {{"entry", {{"connectionId", c1}, {"database", "app"}, {"query", "SELECT 1"}}}});
  EXPECT_EQ(e["status"], "success");
  EXPECT_EQ(e["database"], "app");
  EXPECT_FALSE(e.contains("executionTime"));
  EXPECT_FALSE(e.contains("rowCount"));
  EXPECT_EQ(count("SELECT duration_ms FROM history"), 0);

  json failed = ok("history_add_entry",
                   {{"entry",
                     {{"connectionId", c1}, {"database", "app"}, {"query", "SELECT 'password=hunter2'"},
                      {"status", "error"}, {"executionTime", 12}, {"rowCount", 4},
                      {"error", "connect failed: postgresql://app:hunter2@db.example/app"}}}});
  EXPECT_EQ(failed["executionTime"], 12);
  EXPECT_EQ(failed["rowCount"], 4);
  EXPECT_EQ(failed["error"].get<std::string>().find("hunter2"), std::string::npos) << failed.dump();
  // A password inside a literal is no more kept than one in the error.
  EXPECT_EQ(cli("SELECT sql FROM history WHERE status = 'error'"), "SELECT 'password=***'\n");
  EXPECT_EQ(failed["query"], "SELECT 'password=***'");
  EXPECT_EQ(cli("SELECT COUNT(*) FROM history WHERE error_message LIKE '%hunter2%'"), "0\n");

  for (const json& bad : {json{{"connectionId", c1}, {"database", "app"}, {"query", "x"}, {"status", nullptr}},
                          json{{"connectionId", c1}, {"database", "app"}, {"query", "x"}, {"status", "failed"}},
                          json{{"connectionId", c1}, {"query", "x"}}}) {
    json error = fails("history_add_entry", {{"entry", bad}});
    EXPECT_TRUE(error.is_string()) << error.dump();
  }
  EXPECT_EQ(code_of(fails("history_add_entry",
                          {{"entry", {{"connectionId", "nobody"}, {"database", "app"}, {"query", "x"}}}})),
            "SYS_004");
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 2);
}

}  // namespace
}  // namespace korvanest::testing
