// Listings and the tree.
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace korvanest::testing {
namespace {

// Checks what the listing commands return: flat lists, filters, single lookups and the nested
// tree. The helpers fill the store through the create commands and hand back ids, and names
// reduces a list to its names in order, so one comparison covers both membership and order.
// Several tests then change rows by SQL, to set sort keys, break parent links or spoil a stored
// secret, and read the store again through the commands.
class Listing : public StoreFixture {
 protected:
  std::string group(const std::string& name, const json& parent = nullptr, const json& order = nullptr) {
    json data = {{"name", name}};
    // A null argument leaves its key out instead of sending null, so the command's own defaults
    // apply.
    if (!parent.is_null()) data["parentId"] = parent;
    if (!order.is_null()) data["order"] = order;
    return ok("connections_groups_create", {{"data", data}})["id"];
  }
  std::string connection(const std::string& name, const json& group_id = nullptr, json extra = json::object()) {
    // extra is a copy, so adding the group id does not touch the caller's object.
    if (!group_id.is_null()) extra["groupId"] = group_id;
    return create(name, pg_config("h", "pw-pass-2a7"), extra)["id"];
  }
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["name"]);
    return out;
  }
};

TEST_F(Listing, EmptyStore) {
  EXPECT_EQ(ok("connections_list"), json::array());
  EXPECT_EQ(ok("connections_list_favorites"), json::array());
  EXPECT_EQ(ok("connections_list_ungrouped"), json::array());
  // Comparing the dumped text also pins the key order and shows that both keys are present when
  // there is nothing to list.
  EXPECT_EQ(ok("connections_get_tree").dump(), R"({"groups":[],"ungroupedConnections":[]})");
  // A lookup by unknown id gives null, while a filter by unknown group gives an empty array;
  // neither is an error.
  EXPECT_TRUE(ok("connections_get", {{"id", "missing"}}).is_null());
  EXPECT_EQ(ok("connections_list_by_group", {{"groupId", "missing"}}), json::array());
}

TEST_F(Listing, FlatListsAndFilters) {
  const std::string parent = group("Parent");
  const std::string child = group("Child", parent);
  connection("a", nullptr, {{"favorite", true}});
  connection("b", parent);
  connection("c", child, {{"favorite", true}});
  connection("d");
  // The keys differ from the order of creation on purpose: d is made last but gets 5, so it must
  // come first.
  sql("UPDATE connections SET order_index = CASE name WHEN 'a' THEN 10 WHEN 'b' THEN 20 WHEN 'c' THEN 30 ELSE 5 END");
  EXPECT_EQ(names(ok("connections_list")), (std::vector<std::string>{"d", "a", "b", "c"}));
  EXPECT_EQ(names(ok("connections_list_favorites")), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(names(ok("connections_list_ungrouped")), (std::vector<std::string>{"d", "a"}));
  // The filter takes direct members only: c sits in Child, below Parent, and is not listed.
  EXPECT_EQ(names(ok("connections_list_by_group", {{"groupId", parent}})), (std::vector<std::string>{"b"}));
  json one = ok("connections_get", {{"id", connection("e")}});
  EXPECT_EQ(one["name"], "e");
  // The reply says that a password is stored without giving the password itself.
  EXPECT_EQ(one["config"]["auth"]["hasPassword"], true);
  expect_no_secret_in(ok("connections_list"));
}

TEST_F(Listing, TreeNestsGroupsAndOrdersEachLevel) {
  // R1 and R2 tie at 100 on purpose, and R0 is made last but sorts first with 50. One level down,
  // Empty with 1 must precede C1 with 5 although it is made later.
  const std::string r1 = group("R1", nullptr, 100);
  const std::string r2 = group("R2", nullptr, 100);
  const std::string r0 = group("R0", nullptr, 50);
  const std::string c1 = group("C1", r1, 5);
  const std::string empty = group("Empty", r1, 1);
  connection("in c1", c1);
  connection("in r2", r2);
  connection("loose 2");
  connection("loose 1");
  // A negative key is valid and lifts this connection above the one made before it.
  sql("UPDATE connections SET order_index = -5 WHERE name = 'loose 1'");

  json tree = ok("connections_get_tree");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.begin().key(), "groups");
  const json& roots = tree["groups"];
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0]["name"], "R0");
  // Equal order values keep the order of the group listing.
  std::vector<std::string> listed;
  for (const auto& g : ok("connections_groups_list")) {
    if (g["order"] == 100) listed.push_back(g["name"]);
  }
  EXPECT_EQ((std::vector<std::string>{roots[1]["name"], roots[2]["name"]}), listed);
  // The tie leaves open which of the two places holds R1, so the nodes are told apart by name.
  const json& r1_node = roots[1]["name"] == "R1" ? roots[1] : roots[2];
  const json& r2_node = roots[1]["name"] == "R1" ? roots[2] : roots[1];
  EXPECT_EQ(names(r2_node["connections"]), (std::vector<std::string>{"in r2"}));
  const json& kids = r1_node["children"];
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0]["name"], "Empty");
  // In the tree a group without content still carries both arrays, whereas the flat group list
  // leaves children out.
  EXPECT_EQ(kids[0]["connections"], json::array());
  EXPECT_EQ(kids[0]["children"], json::array());
  EXPECT_EQ(names(kids[1]["connections"]), (std::vector<std::string>{"in c1"}));
  EXPECT_EQ(names(tree["ungroupedConnections"]), (std::vector<std::string>{"loose 1", "loose 2"}));
  expect_no_secret_in(tree);
  (void)empty;
}

// Connections of a group that no root reaches (its parent is missing, it is
// its own parent, or it is inside a loop) are listed as ungrouped, never
// dropped; walking such links does not hang.
TEST_F(Listing, ConnectionsOfUnreachableGroupsAreListedUngrouped) {
  // The groups are made with sound links first and broken by SQL afterwards, because the group
  // commands refuse such parents.
  const std::string orphan = group("Orphan");
  const std::string self = group("Self");
  const std::string a = group("A");
  const std::string b = group("B", a);
  const std::string below_orphan = group("Below orphan", orphan);
  connection("kept", nullptr);
  connection("in orphan", orphan);
  connection("in self", self);
  connection("in a", a);
  connection("in b", b);
  connection("below orphan", below_orphan);
  sql("PRAGMA foreign_keys = OFF; UPDATE connection_groups SET parent_id = 'ghost' WHERE id = '" + orphan +
      "'; PRAGMA foreign_keys = ON;");
  sql("UPDATE connection_groups SET parent_id = id WHERE id = '" + self + "'");
  // B was made under A, so this closes the loop A, B, A.
  sql("UPDATE connection_groups SET parent_id = '" + b + "' WHERE id = '" + a + "'");
  // Distinct keys from 1 to 6 make the expected order certain across the different groups.
  sql("UPDATE connections SET order_index = CASE name WHEN 'kept' THEN 1 WHEN 'in orphan' THEN 2 "
      "WHEN 'in self' THEN 3 WHEN 'in a' THEN 4 WHEN 'in b' THEN 5 ELSE 6 END");

  json tree = ok("connections_get_tree");
  // Each of the five groups now has a parent, so none is a root and the nested part is empty.
  EXPECT_EQ(tree["groups"], json::array());
  EXPECT_EQ(names(tree["ungroupedConnections"]),
            (std::vector<std::string>{"kept", "in orphan", "in self", "in a", "in b", "below orphan"}));
  for (const auto& c : tree["ungroupedConnections"]) {
    // A connection listed as ungrouped for this reason keeps its stored group id; only "kept"
    // never had one.
    EXPECT_EQ(c.contains("groupId"), c["name"] != "kept") << c["name"];
  }
  EXPECT_EQ(ok("connections_list").size(), 6u);
  // The filter compares the stored group id and needs no path to a root.
  EXPECT_EQ(names(ok("connections_list_by_group", {{"groupId", orphan}})), (std::vector<std::string>{"in orphan"}));
}

TEST_F(Listing, ASecretThatNoLongerDecryptsIsDroppedAndFlagged) {
  const std::string id = connection("a");
  connection("b");
  // The replacement is not what the cipher wrote for this row, so decrypting it fails. The rest of
  // the config stays intact.
  sql("UPDATE connections SET config = json_set(config, '$.auth.password', 'enc:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA') "
      "WHERE id = '" + id + "'");
  json list = ok("connections_list");
  // One unreadable secret must not cost the whole list: both rows come back, and only the first is
  // flagged.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["config"]["credentialsNeedReentry"], true);
  EXPECT_FALSE(list[0]["config"]["auth"].contains("hasPassword"));
  EXPECT_FALSE(list[1]["config"].contains("credentialsNeedReentry"));
  EXPECT_EQ(list[1]["config"]["auth"]["hasPassword"], true);
  EXPECT_EQ(ok("connections_get", {{"id", id}})["config"]["credentialsNeedReentry"], true);
  EXPECT_EQ(ok("connections_get_tree")["ungroupedConnections"].size(), 2u);
  // Secret use refuses it instead.
  EXPECT_EQ(code_of(fails("connections_url", {{"id", id}})).substr(0, 4), "ENC_");
}

TEST_F(Listing, GroupWithConnectionsComesRedacted) {
  const std::string g = group("G");
  connection("a", g);
  json got = ok("connections_groups_get", {{"id", g}});
  // The lookup of one group gives children as an array even when it has none.
  EXPECT_EQ(got["children"], json::array());
  EXPECT_EQ(names(got["connections"]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(got["connections"][0]["config"]["auth"]["hasPassword"], true);
  expect_no_secret_in(got);
  EXPECT_TRUE(ok("connections_groups_get", {{"id", "missing"}}).is_null());
}

}  // namespace
}  // namespace korvanest::testing
