// The saved-query commands on a temporary store.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "unit/connections_store/store_fixture.hpp"

namespace korvanest::testing {
namespace {

class Saved : public StoreFixture {
 protected:
  json make(const std::string& name, json extra = json::object()) {
    json data = {{"name", name}, {"query", "SELECT 1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
    return ok("queries_create", {{"data", data}});
  }
};

std::vector<std::string> names(const json& list) {
  std::vector<std::string> out;
  for (const auto& q : list) out.push_back(q["name"]);
  return out;
}

TEST_F(Saved, FirstTreeOnAnEmptyStoreHoldsTheDefaultFolder) {
  json tree = ok("queries_get_tree");
  EXPECT_EQ(tree["queries"], json::array());
  ASSERT_EQ(tree["folders"].size(), 1u);
  const json& f = tree["folders"][0];
  EXPECT_EQ(f["id"], "default-uncategorized");
  EXPECT_EQ(f["name"], "Uncategorized");
  EXPECT_EQ(f["position"], 0);
  EXPECT_EQ(f["expanded"], true);
  EXPECT_EQ(f["description"], "Default folder for uncategorized queries");
  EXPECT_FALSE(f.contains("parentId"));
  // Asking again creates nothing more.
  EXPECT_EQ(ok("queries_get_tree")["folders"].size(), 1u);
}

TEST_F(Saved, CreateFillsDefaultsAndAnswersItsOwnRecord) {
  json q = ok("queries_create", {{"data", {{"id", "front-end-id"}, {"name", " Report "}, {"query", ""}}}});
  const std::string id = q["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(q["name"], " Report ");
  EXPECT_EQ(q["queryLanguage"], "sql");
  EXPECT_EQ(q["folderId"], "default-uncategorized");
  EXPECT_EQ(q["tags"], json::array());
  EXPECT_FALSE(q.contains("description"));
  EXPECT_FALSE(q.contains("position"));
  EXPECT_EQ(ok("queries_get", {{"id", id}}), q);
  EXPECT_TRUE(ok("queries_get", {{"id", "front-end-id"}}).is_null());
  const std::string stored = cli("SELECT created_at || '|' || tags || '|' || query_language FROM saved_queries");
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?\+00:00\|\[\]\|sql\n)")))
      << stored;

  struct Bad {
    json data;
    std::string code;  // empty: the shell's argument text
  };
  const std::vector<Bad> bad = {
      {{{"name", "   "}, {"query", "x"}}, "VALID_004"},
      {{{"name", "x"}, {"query", "x"}, {"folderId", "nowhere"}}, "SYS_004"},
      {{{"name", "x"}, {"query", "x"}, {"tags", nullptr}}, ""},
      {{{"name", "x"}, {"query", "x"}, {"queryLanguage", "SQL"}}, ""},
      {{{"name", "x"}}, ""},
      {{{"name", "x"}, {"query", "x"}, {"position", 1.5}}, ""},
  };
  for (const auto& b : bad) {
    json e = fails("queries_create", {{"data", b.data}});
    if (b.code.empty()) {
      EXPECT_TRUE(e.is_string()) << e.dump();
    } else {
      EXPECT_EQ(code_of(e), b.code) << b.data.dump();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_queries"), 1);
}

TEST_F(Saved, DefaultFolderRaceLosesNoCreate) {
  // Many first callers at once: every create succeeds and one folder exists.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = t.shell.invoke_wait("queries_create", {{"data", {{"name", "q" + std::to_string(i)}, {"query", "x"}}}});
      if (!r.ok) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM query_folders"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_queries WHERE folder_id = 'default-uncategorized'"), 8);
}

TEST_F(Saved, UpdateMerges) {
  json q = make("a", {{"description", "d"}, {"tags", {"x", "y"}}, {"position", 5}});
  const std::string id = q["id"];
  json same = ok("queries_update", {{"id", id}, {"data", json::object()}});
  EXPECT_EQ(same["description"], "d");
  EXPECT_EQ(same["tags"], json({"x", "y"}));
  EXPECT_EQ(same["createdAt"], q["createdAt"]);
  json kept = ok("queries_update", {{"id", id}, {"data", {{"description", nullptr}, {"position", nullptr}, {"tags", json::array()}}}});
  EXPECT_EQ(kept["description"], "d");
  EXPECT_EQ(kept["position"], 5);
  EXPECT_EQ(kept["tags"], json::array());
  json changed = ok("queries_update", {{"id", id}, {"data", {{"name", "b"}, {"queryLanguage", "redis"}}}});
  EXPECT_EQ(changed["name"], "b");
  EXPECT_EQ(changed["queryLanguage"], "redis");
  EXPECT_EQ(ok("queries_get", {{"id", id}}), changed);

  json e = fails("queries_update", {{"id", "nope"}, {"data", {{"name", ""}}}});
  EXPECT_EQ(code_of(e), "QUERY_007");
  EXPECT_EQ(message_of(e), "Query nope not found");
  EXPECT_EQ(code_of(fails("queries_update", {{"id", id}, {"data", {{"name", " \t"}}}})), "VALID_004");
}

TEST_F(Saved, StoredRowsReadLeniently) {
  make("a");
  sql("UPDATE saved_queries SET query_language = 'SQL', tags = 'not json'");
  json q = ok("queries_list")[0];
  EXPECT_EQ(q["queryLanguage"], "sql");
  EXPECT_EQ(q["tags"], json::array());
  sql("UPDATE saved_queries SET query_language = 'MongoDB', tags = '[\"a\",3,\"b\"]'");
  q = ok("queries_list")[0];
  EXPECT_EQ(q["queryLanguage"], "mongodb");
  EXPECT_EQ(q["tags"], json({"a", "b"}));
}

TEST_F(Saved, ListOrders) {
  make("p5", {{"position", 5}});
  make("none1");
  make("neg", {{"position", -3}});
  make("B", {{"position", 5}});
  make("p100", {{"position", 100}});
  // Unpositioned first, then by position; ties newest first (list) or by name (folder).
  EXPECT_EQ(names(ok("queries_list")), (std::vector<std::string>{"none1", "neg", "B", "p5", "p100"}));
  EXPECT_EQ(names(ok("queries_list_by_folder", {{"folderId", "default-uncategorized"}})),
            (std::vector<std::string>{"none1", "neg", "B", "p5", "p100"}));
  EXPECT_EQ(names(ok("queries_list_favorites")), (std::vector<std::string>{"neg", "B", "p5"}));
  EXPECT_EQ(ok("queries_list_recent", {{"limit", 2}}).size(), 2u);
  EXPECT_EQ(ok("queries_list_recent", {{"limit", 0}}), json::array());
  EXPECT_TRUE(fails("queries_list_recent", {{"limit", -1}}).is_string());
  EXPECT_EQ(ok("queries_list_by_connection", {{"connectionId", "any"}}).size(), 5u);
}

TEST_F(Saved, SearchTreatsWildcardsAsText) {
  make("abc");
  make("a_c");
  make("50% off", {{"query", "SELECT price"}});
  make("tagged", {{"tags", {"one", "two"}}});
  make("back\\slash");
  struct Case {
    std::string term;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"a_c", {"a_c"}},
      {"%", {"50% off"}},
      {"ABC", {"abc"}},
      {"price", {"50% off"}},
      {"\"two\"", {"tagged"}},
      {"\\", {"back\\slash"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(ok("queries_search", {{"searchTerm", c.term}})), c.found) << c.term;
  }
  EXPECT_EQ(ok("queries_search", {{"searchTerm", ""}}).size(), 5u);
}

TEST_F(Saved, FavouriteToggle) {
  const std::string id = make("a")["id"];
  std::vector<json> positions;
  for (int i = 0; i < 3; ++i) {
    ok("queries_toggle_favorite", {{"id", id}});
    positions.push_back(ok("queries_get", {{"id", id}}).value("position", json()));
  }
  EXPECT_EQ(positions, (std::vector<json>{1, nullptr, 1}));
  EXPECT_TRUE(ok("queries_toggle_favorite", {{"id", "missing"}}).is_null());
}

TEST_F(Saved, MoveAndDuplicate) {
  json folder = ok("queries_folders_create", {{"data", {{"name", "F"}}}});
  json q = make("Report", {{"position", 3}});
  const std::string id = q["id"];
  ok("queries_move", {{"queryId", id}, {"targetFolderId", folder["id"]}});
  EXPECT_EQ(ok("queries_get", {{"id", id}})["folderId"], folder["id"]);
  ok("queries_move", {{"queryId", id}});
  EXPECT_FALSE(ok("queries_get", {{"id", id}}).contains("folderId"));
  EXPECT_EQ(code_of(fails("queries_move", {{"queryId", id}, {"targetFolderId", "nowhere"}})), "SYS_004");

  sql("UPDATE saved_queries SET execution_count = 4, last_executed_at = '2025-01-01 00:00:00+00:00'");
  json copy = ok("queries_duplicate", {{"id", id}});
  EXPECT_EQ(copy["name"], "Report (Copy)");
  EXPECT_NE(copy["id"], q["id"]);
  EXPECT_EQ(copy["position"], 3);
  EXPECT_FALSE(copy.contains("executionCount"));
  EXPECT_FALSE(copy.contains("lastExecutedAt"));
  EXPECT_EQ(ok("queries_duplicate", {{"id", copy["id"]}})["name"], "Report (Copy) (Copy)");
  EXPECT_EQ(ok("queries_duplicate", {{"id", id}, {"newName", ""}, {"targetFolderId", folder["id"]}})["folderId"],
            folder["id"]);

  // A target that does not exist writes nothing, so a retry cannot make two.
  const auto before = count("SELECT COUNT(*) FROM saved_queries");
  EXPECT_EQ(code_of(fails("queries_duplicate", {{"id", id}, {"targetFolderId", "nowhere"}})), "SYS_004");
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_queries"), before);
  EXPECT_EQ(code_of(fails("queries_duplicate", {{"id", "missing"}})), "RES_001");

  EXPECT_TRUE(ok("queries_delete", {{"id", id}}).is_null());
  EXPECT_EQ(code_of(fails("queries_delete", {{"id", id}})), "QUERY_007");
}

}  // namespace
}  // namespace korvanest::testing
