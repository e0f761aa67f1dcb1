// The folder commands on a temporary store: subtree deletes, loops and the
// default folder.
#include <gtest/gtest.h>

#include "unit/connections_store/store_fixture.hpp"

namespace korvanest::testing {
namespace {

class Folders : public StoreFixture {
 protected:
  std::string folder(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    json data = {{"name", name}};
    if (parent) data["parentId"] = *parent;
    return ok("queries_folders_create", {{"data", data}})["id"];
  }
  void query(const std::string& name, const std::string& folder_id) {
    ok("queries_create", {{"data", {{"name", name}, {"query", "SELECT 1"}, {"folderId", folder_id}}}});
  }
  std::int64_t folders() { return count("SELECT COUNT(*) FROM query_folders"); }
  std::int64_t saved() { return count("SELECT COUNT(*) FROM saved_queries"); }
};

TEST_F(Folders, CreateUpdateGet) {
  json f = ok("queries_folders_create", {{"data", {{"name", " A "}}}});
  EXPECT_FALSE(f.contains("expanded"));
  EXPECT_FALSE(f.contains("position"));
  EXPECT_EQ(ok("queries_folders_get", {{"id", f["id"]}})["expanded"], false);
  EXPECT_TRUE(ok("queries_folders_get", {{"id", "nope"}}).is_null());
  EXPECT_EQ(code_of(fails("queries_folders_create", {{"data", {{"name", "  "}}}})), "VALID_004");
  EXPECT_TRUE(fails("queries_folders_create", {{"data", {{"name", nullptr}}}}).is_string());
  EXPECT_EQ(code_of(fails("queries_folders_create", {{"data", {{"name", "x"}, {"parentId", "nowhere"}}}})), "SYS_004");
  json e = fails("queries_folders_update", {{"id", "nope"}, {"data", json::object()}});
  EXPECT_EQ(code_of(e), "QUERY_008");
  EXPECT_EQ(message_of(e), "Folder nope not found");
  json renamed = ok("queries_folders_update", {{"id", f["id"]}, {"data", {{"name", "B"}, {"color", nullptr}}}});
  EXPECT_EQ(renamed["name"], "B");
  EXPECT_EQ(renamed["createdAt"], f["createdAt"]);
  // Listing adds the default folder; unpositioned folders come first.
  json list = ok("queries_folders_list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "B");
  EXPECT_EQ(list[1]["id"], "default-uncategorized");
  ok("queries_folders_toggle_expanded", {{"id", f["id"]}, {"expanded", true}});
  EXPECT_EQ(ok("queries_folders_get", {{"id", f["id"]}})["expanded"], true);
  EXPECT_TRUE(ok("queries_folders_toggle_expanded", {{"id", "nope"}, {"expanded", true}}).is_null());
}

TEST_F(Folders, DeleteRemovesTheWholeSubtreeOrNothing) {
  const std::string a = folder("a"), b = folder("b", a), c = folder("c", b), other = folder("other");
  query("qa", a);
  query("qb", b);
  query("qc", c);
  query("qo", other);
  // A failure part way (a trigger refusing the deepest folder) leaves all of it.
  sql("CREATE TRIGGER refuse BEFORE DELETE ON query_folders WHEN old.id = '" + a +
      "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  json e = fails("queries_folders_delete", {{"id", a}});
  EXPECT_EQ(code_of(e), "SYS_004");
  EXPECT_EQ(folders(), 4);
  EXPECT_EQ(saved(), 4);
  sql("DROP TRIGGER refuse");
  EXPECT_TRUE(ok("queries_folders_delete", {{"id", a}}).is_null());
  EXPECT_EQ(folders(), 1);
  EXPECT_EQ(saved(), 1);
  EXPECT_TRUE(ok("queries_folders_delete", {{"id", "nope"}}).is_null());
}

TEST_F(Folders, LoopsAreRefused) {
  const std::string a = folder("a"), b = folder("b", a), c = folder("c", b);
  struct Case {
    std::string command;
    json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"queries_folders_move", {{"folderId", a}, {"targetParentId", a}}, "Cannot move folder to itself"},
      {"queries_folders_move", {{"folderId", "ghost"}, {"targetParentId", "ghost"}}, "Cannot move folder to itself"},
      {"queries_folders_move", {{"folderId", a}, {"targetParentId", c}},
       "Cannot move a folder into one of its own subfolders"},
      {"queries_folders_update", {{"id", a}, {"data", {{"parentId", a}}}}, "Cannot move folder to itself"},
      {"queries_folders_update", {{"id", a}, {"data", {{"parentId", b}}}},
       "Cannot move a folder into one of its own subfolders"},
  };
  for (const auto& k : cases) {
    json e = fails(k.command, k.args);
    EXPECT_EQ(code_of(e), "QUERY_009") << k.args.dump();
    EXPECT_EQ(message_of(e), k.message) << k.args.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM query_folders WHERE parent_id IS NULL AND id = '" + a + "'"), 1);
  // Moving up, and to the root, is fine.
  ok("queries_folders_move", {{"folderId", c}, {"targetParentId", a}});
  ok("queries_folders_move", {{"folderId", b}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM query_folders WHERE parent_id IS NULL"), 2);
}

TEST_F(Folders, ALoopMadeBySqlIsDeletedWithoutHanging) {
  const std::string a = folder("a"), b = folder("b", a), c = folder("c", b);
  query("qa", a);
  query("qc", c);
  sql("UPDATE query_folders SET parent_id = '" + c + "' WHERE id = '" + a + "'");
  // The walk of a move ends too, whatever it meets.
  json e = fails("queries_folders_move", {{"folderId", b}, {"targetParentId", a}});
  EXPECT_EQ(code_of(e), "QUERY_009");
  EXPECT_TRUE(ok("queries_folders_delete", {{"id", b}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM query_folders WHERE id IN ('" + a + "', '" + b + "', '" + c + "')"), 0);
  EXPECT_EQ(saved(), 0);
}

TEST_F(Folders, TheDefaultFolderStaysAtTheRoot) {
  ok("queries_create", {{"data", {{"name", "loose"}, {"query", "SELECT 1"}}}});
  const std::string a = folder("a");
  EXPECT_EQ(code_of(fails("queries_folders_move", {{"folderId", "default-uncategorized"}, {"targetParentId", a}})),
            "QUERY_009");
  EXPECT_EQ(code_of(fails("queries_folders_update", {{"id", "default-uncategorized"}, {"data", {{"parentId", a}}}})),
            "QUERY_009");
  json e = fails("queries_folders_delete", {{"id", "default-uncategorized"}});
  EXPECT_EQ(code_of(e), "RES_008");
  EXPECT_EQ(message_of(e), "Cannot delete the default Uncategorized folder");
  // One that an older version let sink below another survives its delete.
  sql("UPDATE query_folders SET parent_id = '" + a + "' WHERE id = 'default-uncategorized'");
  ok("queries_folders_delete", {{"id", a}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM query_folders WHERE id = 'default-uncategorized' AND parent_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM saved_queries WHERE name = 'loose'"), 1);
}

}  // namespace
}  // namespace korvanest::testing
