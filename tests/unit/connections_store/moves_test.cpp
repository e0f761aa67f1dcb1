// Connection moves, group moves, favourites.
#include <gtest/gtest.h>

#include <map>

#include "store_fixture.hpp"

namespace korvanest::testing {
namespace {

// Checks where moved connections and groups land among their siblings by reading the stored order
// keys. A test builds a small store through the commands, overwrites the keys with set_order so
// that it starts from known numbers, runs the move and reads the keys back. The ids map links
// these steps: a parent has to be made before anything is placed in it, and names must differ
// across groups and connections because both share the map.
class Moves : public StoreFixture {
 protected:
  std::map<std::string, std::string> ids;  // name -> id, connections and groups

  void group(const std::string& name, const std::string& parent = "") {
    json data = {{"name", name}};
    // at throws for a parent that was not made yet, so a misspelt name ends the test instead of
    // quietly making a root group.
    if (!parent.empty()) data["parentId"] = ids.at(parent);
    ids[name] = ok("connections_groups_create", {{"data", data}})["id"];
  }
  void connection(const std::string& name, const std::string& group_name = "") {
    json extra = json::object();
    if (!group_name.empty()) extra["groupId"] = ids.at(group_name);
    ids[name] = create(name, pg_config("h", "pw-pass-2a7"), extra)["id"];
  }
  void set_order(const std::string& name, int order) {
    const std::string id = ids.at(name);
    // The name may stand for either kind, so both tables are updated; the id matches in one and
    // the other statement changes nothing.
    sql("UPDATE connections SET order_index = " + std::to_string(order) + " WHERE id = '" + id + "';" +
        "UPDATE connection_groups SET order_index = " + std::to_string(order) + " WHERE id = '" + id + "'");
  }
  // "name=key" for every connection and group, in key order then name.
  std::string keys(const std::vector<std::string>& names) {
    std::string out;
    // The output follows the order of the names passed in, so a caller that wants key order must
    // sort first, as the placement test does.
    for (const auto& name : names) {
      const std::string id = ids.at(name);
      // The connection's key is taken if the id belongs to one, else the group's.
      const auto key = count("SELECT COALESCE((SELECT order_index FROM connections WHERE id = '" + id +
                             "'), (SELECT order_index FROM connection_groups WHERE id = '" + id + "'))");
      out += (out.empty() ? "" : " ") + name + "=" + std::to_string(key);
    }
    return out;
  }
  json move(const std::string& name, const std::string& target, const json& position) {
    json args = {{"connectionId", ids.at(name)}};
    // An empty target and a null position leave their keys out of the call, which means the top
    // level and the end.
    if (!target.empty()) args["targetGroupId"] = ids.at(target);
    if (!position.is_null()) args["position"] = position;
    // The reply is returned as it comes, result or error, without a check; the caller has to test
    // it for null.
    return t.shell.invoke_wait("connections_move_to_group", args).value;
  }
  std::string group_of(const std::string& name) {
    auto c = ok("connections_get", {{"id", ids.at(name)}});
    // A connection at the top level has no groupId in the reply, which becomes the empty text
    // here.
    return c.contains("groupId") ? c["groupId"].get<std::string>() : "";
  }
};

// Each case: the items (name, container, key) before, the move, the keys after.
TEST_F(Moves, ConnectionPlacementTable) {
  struct Item {
    std::string name, group;
    int key;
    bool is_group = false;
  };
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string moved, target;
    json position;
    // Names missing from this text are not compared, so a case can leave out the containers.
    std::string after;
  };
  // Three rules explain most rows. A position counts in the list that still holds the moved item:
  // in X, M, Z both 1 and 2 mean between X and Z, so M gets (100 + 300) / 2 = 200, and 3 is the
  // end, 300 + 100 = 400. Groups and connections share one sequence at the top level, hence 900 +
  // 100 = 1000 after group H. Where keys lie too close, as 100 and 105, the whole container is
  // renumbered 100, 200, 300 in its new order.
  const std::vector<Case> cases = {
      {"into an empty group", {{"G", "", 0, true}, {"M", "", 0}}, "M", "G", nullptr, "M=100"},
      {"to the top level after a group and a connection",
       {{"G", "", 100, true}, {"H", "", 900, true}, {"X", "", 200}, {"M", "H", 0}},
       "M", "", nullptr, "G=100 X=200 H=900 M=1000"},
      {"to the front: below 10, renumbered", {{"G", "", 0, true}, {"X", "G", 100}, {"M", "G", 200}, {"Z", "G", 300}},
       "M", "G", 0, "M=100 X=200 Z=300"},
      {"position 1 keeps its place", {{"G", "", 0, true}, {"X", "G", 100}, {"M", "G", 200}, {"Z", "G", 300}}, "M", "G",
       1, "X=100 M=200 Z=300"},
      {"position 2 keeps its place", {{"G", "", 0, true}, {"X", "G", 100}, {"M", "G", 200}, {"Z", "G", 300}}, "M", "G",
       2, "X=100 M=200 Z=300"},
      {"position 3 is the end", {{"G", "", 0, true}, {"X", "G", 100}, {"M", "G", 200}, {"Z", "G", 300}}, "M", "G", 3,
       "X=100 Z=300 M=400"},
      {"a negative position is the end", {{"G", "", 0, true}, {"X", "G", 100}, {"M", "G", 200}, {"Z", "G", 300}}, "M",
       "G", -1, "X=100 Z=300 M=400"},
      {"from another group between two keys",
       {{"G", "", 0, true}, {"O", "", 0, true}, {"X", "G", 100}, {"Y", "G", 200}, {"M", "O", 500}}, "M", "G", 1,
       "X=100 M=150 Y=200"},
      {"neighbours 5 apart renumber even at the end", {{"G", "", 0, true}, {"X", "G", 100}, {"Y", "G", 105}, {"M", "", 7}},
       "M", "G", nullptr, "X=100 Y=200 M=300"},
      {"an equal key lands after its sibling",
       {{"G", "", 0, true}, {"O", "", 0, true}, {"A", "G", 100}, {"B", "G", 101}, {"M", "O", 500}}, "M", "G", 1,
       "A=100 M=200 B=300"},
      {"at the top a connection comes before a group of the same key",
       {{"G", "", 100, true}, {"X", "", 100}, {"P", "", 5000, true}, {"M", "P", 0}}, "M", "", 1,
       "M=100 X=200 G=300 P=400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty store, and the ids of the case before must go with their
    // rows.
    sql("DELETE FROM connections; DELETE FROM connection_groups;");
    ids.clear();
    std::vector<std::string> names;
    for (const auto& item : c.items) {
      // A group item is always made at the top level; its own group field is not used.
      if (item.is_group) group(item.name);
      else connection(item.name, item.group);
      names.push_back(item.name);
    }
    // The keys are set once all items exist, so the orders chosen by the create commands play no
    // part in the case.
    for (const auto& item : c.items) set_order(item.name, item.key);
    EXPECT_TRUE(move(c.moved, c.target, c.position).is_null());
    // The keys after the move, in key order.
    std::vector<std::pair<std::int64_t, std::string>> after;
    for (const auto& name : names) {
      // For one name the text is like "X=100", so the number starts right after the equals sign.
      const std::string one = keys({name});
      // This is a plain text search, so no name may end in another: with items XM and M, "M="
      // would also be found in "XM=100".
      const bool listed = c.after.find(name + "=") != std::string::npos;
      if (listed) after.emplace_back(std::stoll(one.substr(one.find('=') + 1)), name);
    }
    // Items with equal keys stay in the order in which the case lists them.
    std::stable_sort(after.begin(), after.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ordered;
    for (const auto& [key, name] : after) ordered.push_back(name);
    // Sorting by the real keys first makes this comparison cover the order as well as the numbers.
    EXPECT_EQ(keys(ordered), c.after);
    EXPECT_EQ(group_of(c.moved), c.target.empty() ? "" : ids.at(c.target));
  }
  // The rows of the last case are still in the store here, so this sees what a move and a
  // renumbering wrote.
  expect_store_has_no_plain_secret();
}

TEST_F(Moves, ConnectionMoveRefusals) {
  group("G");
  connection("M", "G");
  // Both ids are unknown and the group is reported, so the target is looked up before the
  // connection.
  json error = t.shell.invoke_wait("connections_move_to_group", {{"connectionId", "nope"}, {"targetGroupId", "nog"}}).value;
  EXPECT_EQ(code_of(error), "RES_005");
  EXPECT_EQ(message_of(error), "Target group with id 'nog' does not exist");
  error = t.shell.invoke_wait("connections_move_to_group", {{"connectionId", "nope"}}).value;
  EXPECT_EQ(code_of(error), "CONN_002");
  EXPECT_EQ(message_of(error), "Connection with id 'nope' does not exist");
  // An empty target is the top level, without a group lookup.
  ok("connections_move_to_group", {{"connectionId", ids["M"]}, {"targetGroupId", ""}});
  EXPECT_EQ(group_of("M"), "");
  error = t.shell.invoke_wait("connections_move_to_group", {{"connectionId", ids["M"]}, {"position", 1.5}}).value;
  // A fractional position is refused with plain text instead of an object with a code.
  EXPECT_TRUE(error.is_string()) << error.dump();
}

TEST_F(Moves, FavouriteToggle) {
  connection("a");
  json before = ok("connections_get", {{"id", ids["a"]}});
  EXPECT_TRUE(ok("connections_toggle_favorite", {{"id", ids["a"]}}).is_null());
  json once = ok("connections_get", {{"id", ids["a"]}});
  EXPECT_EQ(once["favorite"], true);
  EXPECT_NE(once["updatedAt"], before["updatedAt"]);
  // The toggle writes the record again, and the stored password must survive that.
  EXPECT_EQ(once["config"]["auth"]["hasPassword"], true);
  ok("connections_toggle_favorite", {{"id", ids["a"]}});
  json twice = ok("connections_get", {{"id", ids["a"]}});
  EXPECT_EQ(twice["favorite"], false);
  // The two toggles follow each other closely, so the stored time must be fine enough to tell them
  // apart.
  EXPECT_NE(twice["updatedAt"], once["updatedAt"]);
  expect_store_has_no_plain_secret();
  EXPECT_EQ(code_of(fails("connections_toggle_favorite", {{"id", "missing"}})), "RES_001");
  // A blank name can only be set up by SQL here. The toggle checks the whole stored record, so it
  // is refused over a field it does not change, and the mark stays as it was.
  sql("UPDATE connections SET name = ' '");
  EXPECT_EQ(message_of(fails("connections_toggle_favorite", {{"id", ids["a"]}})), "Connection name cannot be empty");
  EXPECT_EQ(ok("connections_get", {{"id", ids["a"]}})["favorite"], false);
}

TEST_F(Moves, GroupMoves) {
  group("P");
  group("A", "P");
  group("B", "P");
  group("C", "P");
  group("G", "P");
  set_order("A", 100);
  set_order("B", 200);
  set_order("C", 300);
  // G starts between A and B, which matters for how the index below is counted.
  set_order("G", 150);
  // The index counts in the list A, G, B, C, which still holds G: 3 means before C, so G gets (200
  // + 300) / 2 = 250.
  ok("connections_groups_move", {{"groupId", ids["G"]}, {"targetParentId", ids["P"]}, {"targetIndex", 3}});
  EXPECT_EQ(keys({"A", "B", "G", "C"}), "A=100 B=200 G=250 C=300");
  // A negative index is the end, 300 + 100 = 400.
  ok("connections_groups_move", {{"groupId", ids["G"]}, {"targetParentId", ids["P"]}, {"targetIndex", -1}});
  EXPECT_EQ(keys({"A", "B", "C", "G"}), "A=100 B=200 C=300 G=400");
  // To the root (empty target), into an empty parent.
  ok("connections_groups_move", {{"groupId", ids["G"]}, {"targetParentId", ""}});
  EXPECT_FALSE(ok("connections_groups_get", {{"id", ids["G"]}}).contains("parentId"));
  // An index past the end is accepted; in a parent without children the key is 100.
  ok("connections_groups_move", {{"groupId", ids["G"]}, {"targetParentId", ids["A"]}, {"targetIndex", 4}});
  EXPECT_EQ(keys({"G"}), "G=100");

  struct Refusal {
    json args;
    const char* code;
    std::string message;
  };
  // G now sits under A, which is under P, so moving P under G would close a loop two levels deep.
  // A missing group and a missing target parent have different codes.
  const std::vector<Refusal> refusals = {
      {{{"groupId", ids["P"]}, {"targetParentId", ids["P"]}}, "VALID_012", "A group cannot be its own parent"},
      {{{"groupId", ids["P"]}, {"targetParentId", ids["G"]}}, "VALID_012",
       "Cannot move a group under its own descendant"},
      {{{"groupId", "nope"}}, "RES_005", "Group with id 'nope' does not exist"},
      {{{"groupId", ids["P"]}, {"targetParentId", "nope"}}, "RES_006",
       "Target parent group with id 'nope' does not exist"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    json error = fails("connections_groups_move", r.args);
    EXPECT_EQ(code_of(error), r.code);
    EXPECT_EQ(message_of(error), r.message);
  }
}

// Parent links that form a loop (written behind the program's back) end every
// walk: the descendant check, the subtree delete and the tree.
TEST_F(Moves, StoredLoopsDoNotHang) {
  group("A");
  group("B", "A");
  group("C");
  connection("in a", "A");
  // B is already under A, so this closes a loop of two, which the commands would refuse.
  sql("UPDATE connection_groups SET parent_id = '" + ids["B"] + "' WHERE id = '" + ids["A"] + "'");
  // The check climbs from A to B and back to A; it has to notice the repeat to come to an end.
  ok("connections_groups_move", {{"groupId", ids["C"]}, {"targetParentId", ids["A"]}});
  // The same climb is tried through the update command, this time entering the loop at B.
  json update = {{"name", "C"}, {"parentId", ids["B"]}};
  ok("connections_groups_update", {{"id", ids["C"]}, {"data", update}});
  ok("connections_get_tree");
  ok("connections_groups_delete", {{"id", ids["A"]}});
  // C hangs below B and B below A, so deleting A takes all three groups and the connection,
  // although A is itself below B.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_groups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 0);
}

}  // namespace
}  // namespace korvanest::testing
