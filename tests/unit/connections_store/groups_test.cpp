// The connections_groups_* commands.
#include <gtest/gtest.h>

#include <sstream>

#include "repositories/store/migrations.hpp"
#include "services/connections/connection_service.hpp"
#include "store_fixture.hpp"

namespace korvanest::testing {
namespace {

// Drives the group commands end to end and checks both the returned JSON and the rows left in the
// store. The fixture tests create groups with make, keep the returned ids and pass them to later
// update, toggle, list or delete calls, so the statements of a test depend on those before them.
// The last test leaves the fixture aside: it opens its own store and calls the service directly,
// because it needs a service without a cipher.
class Groups : public StoreFixture {
 protected:
  json make(json data) { return ok("connections_groups_create", {{"data", std::move(data)}}); }
};

TEST_F(Groups, CreateOrdersAfterTheSiblings) {
  // The name is stored with its outer blanks; only a name made of nothing but blanks is refused,
  // further down. Without siblings the order starts at 0.
  json root1 = make({{"name", "  Team  "}});
  EXPECT_EQ(root1["name"], "  Team  ");
  EXPECT_EQ(root1["order"], 0);
  EXPECT_EQ(root1["expanded"], false);
  EXPECT_EQ(root1["createdAt"], root1["updatedAt"]);
  EXPECT_FALSE(root1.contains("children"));
  EXPECT_EQ(root1["connections"], json::array());
  // A new group gets the largest order among its siblings plus 100, here 0 + 100.
  EXPECT_EQ(make({{"name", "R2"}})["order"], 100);
  // Siblings are the groups under the same parent, so the first child starts at 0 again although
  // two root groups exist.
  EXPECT_EQ(make({{"name", "child"}, {"parentId", root1["id"]}})["order"], 0);
  EXPECT_EQ(make({{"name", "given"}, {"order", -7}})["order"], -7);
  // A root connection does not count among root groups.
  create("c");
  sql("UPDATE connections SET order_index = 5000");
  // The root groups hold 0, 100 and -7, so the next order is 100 + 100 = 200. It comes from the
  // largest key and not from the count, and had the connection counted it would be 5100.
  EXPECT_EQ(make({{"name", "R3"}})["order"], 200);

  // The last entry is not ASCII, so a check that trims only ASCII blanks would let it through.
  for (const char* blank : {"", "   ", "\t\n", "\xE3\x80\x80"}) {
    json error = fails("connections_groups_create", {{"data", {{"name", blank}}}});
    EXPECT_EQ(code_of(error), "VALID_004");
    EXPECT_EQ(message_of(error), "Group name cannot be empty");
  }
  EXPECT_EQ(code_of(fails("connections_groups_create", {{"data", {{"name", "x"}, {"parentId", "ghost"}}}})),
            "SYS_004");
  // The refusal over the unknown parent must leave no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_groups WHERE name = 'x'"), 0);
  // A missing field is refused with plain text instead of an object with a code, hence the
  // comparison with the whole error.
  json error = fails("connections_groups_create", {{"data", {{"order", 1}}}});
  EXPECT_EQ(error, "invalid args `data` for command `connections_groups_create`: missing field `name`");
}

// Keys the front end leaves out keep the stored parent and order; the
// optional texts are replaced (absent clears them).
TEST_F(Groups, UpdateKeepsParentAndOrderWhenTheirKeysAreAbsent) {
  json parent = make({{"name", "P"}});
  json other = make({{"name", "O"}});
  // Every optional field is filled here so that the first update can show which ones survive and
  // which are cleared.
  json g = make({{"name", "G"}, {"parentId", parent["id"]}, {"order", 300}, {"color", "#f00"}, {"icon", "i"},
                 {"description", "d"}});
  json updated = ok("connections_groups_update", {{"id", g["id"]}, {"data", {{"name", "G2"}}}});
  EXPECT_EQ(updated["name"], "G2");
  EXPECT_EQ(updated["parentId"], parent["id"]);
  EXPECT_EQ(updated["order"], 300);
  EXPECT_FALSE(updated.contains("color"));
  EXPECT_FALSE(updated.contains("icon"));
  EXPECT_FALSE(updated.contains("description"));
  EXPECT_EQ(updated["createdAt"], g["createdAt"]);

  // A null order counts as absent and keeps 300. A null parentId, tried below, does not: it moves
  // the group to the top level.
  updated = ok("connections_groups_update", {{"id", g["id"]}, {"data", {{"name", "G"}, {"order", nullptr}}}});
  EXPECT_EQ(updated["order"], 300);
  updated = ok("connections_groups_update",
               {{"id", g["id"]}, {"data", {{"name", "G"}, {"parentId", other["id"]}, {"order", 5}}}});
  EXPECT_EQ(updated["parentId"], other["id"]);
  EXPECT_EQ(updated["order"], 5);
  updated = ok("connections_groups_update", {{"id", g["id"]}, {"data", {{"name", "G"}, {"parentId", nullptr}}}});
  EXPECT_FALSE(updated.contains("parentId"));
  EXPECT_EQ(updated["order"], 5);
  // The six-element form carries every field.
  updated = ok("connections_groups_update",
               {{"id", g["id"]}, {"data", {"G", nullptr, parent["id"], nullptr, nullptr, nullptr}}});
  EXPECT_EQ(updated["parentId"], parent["id"]);
  // The array form also sends null for the order, which again keeps the stored 5.
  EXPECT_EQ(updated["order"], 5);

  struct Refusal {
    json data;
    std::string id;
    const char* code;
    // Null where only the code is compared.
    const char* message;
  };
  const std::string gid = g["id"];
  const std::string pid = parent["id"];
  // The rows rely on G sitting under P since the last update: that is what makes P under G a loop.
  // An empty parent id is refused here, while connections_groups_move takes it as the top level.
  const std::vector<Refusal> refusals = {
      {{{"name", "G"}, {"parentId", gid}}, gid, "VALID_012", "A group cannot be its own parent"},
      {{{"name", "P"}, {"parentId", gid}}, pid, "VALID_012", "Cannot move a group under its own descendant"},
      {{{"name", "G"}, {"parentId", ""}}, gid, "SYS_004", nullptr},
      {{{"name", " "}}, gid, "VALID_004", "Group name cannot be empty"},
      {{{"name", "x"}}, "missing", "RES_001", "Group not found"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.data.dump());
    json error = fails("connections_groups_update", {{"id", r.id}, {"data", r.data}});
    EXPECT_EQ(code_of(error), r.code);
    if (r.message) {
      EXPECT_EQ(message_of(error), r.message);
    }
  }
  // After all the refusals G still has its old parent, so none of them wrote the link before
  // failing.
  EXPECT_EQ(ok("connections_groups_get", {{"id", gid}})["parentId"], pid);
}

TEST_F(Groups, ToggleListAndGet) {
  json a = make({{"name", "A"}, {"order", 200}});
  json b = make({{"name", "B"}, {"order", 100}, {"parentId", a["id"]}});
  EXPECT_TRUE(ok("connections_groups_toggle_expanded", {{"id", a["id"]}, {"expanded", true}}).is_null());
  // An unknown id is no error; the reply is null as for a real group.
  EXPECT_TRUE(ok("connections_groups_toggle_expanded", {{"id", "missing"}, {"expanded", true}}).is_null());
  json list = ok("connections_groups_list");
  ASSERT_EQ(list.size(), 2u);
  // The list is flat and sorted by order across levels: B with 100 precedes A with 200 although B
  // is A's child.
  EXPECT_EQ(list[0]["name"], "B");
  EXPECT_EQ(list[1]["name"], "A");
  EXPECT_EQ(list[1]["expanded"], true);
  // Expanding a group does not count as an edit, so updatedAt stays as it was.
  EXPECT_EQ(list[1]["updatedAt"], a["updatedAt"]);
  EXPECT_FALSE(list[0].contains("children"));
  EXPECT_EQ(code_of(fails("connections_groups_toggle_expanded", {{"id", a["id"]}})), "");
}

TEST_F(Groups, DeleteRemovesTheSubtreeWithItsConnections) {
  json top = make({{"name", "Top"}});
  json mid = make({{"name", "Mid"}, {"parentId", top["id"]}});
  json low = make({{"name", "Low"}, {"parentId", mid["id"]}});
  json other = make({{"name", "Other"}});
  for (const json* g : {&top, &mid, &low, &other}) {
    create("in " + (*g)["name"].get<std::string>(), pg_config(), {{"groupId", (*g)["id"]}});
  }
  create("loose");
  EXPECT_TRUE(ok("connections_groups_delete", {{"id", top["id"]}}).is_null());
  // Four groups and five connections existed. The delete takes Top, Mid and Low with one
  // connection each, leaving Other, the connection in it and the loose one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_groups"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections"), 2);
  // Only the loose connection has no group, which rules out that connections of deleted groups
  // were merely detached.
  EXPECT_EQ(count("SELECT COUNT(*) FROM connections WHERE group_id IS NULL"), 1);
  EXPECT_TRUE(ok("connections_groups_delete", {{"id", "missing"}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_groups"), 1);
}

// The tree checks and moves follow parent ids alone: they read no connection,
// so a store without a cipher, holding a plain secret written by an older
// version, does not stop them (reading the group's connections does).
TEST(GroupWalks, ReadNoConnectionOfTheGroupsTheyPass) {
  const auto dir = make_temp_dir("korvanest-walk");
  {
    // The inner block ends the life of the service and then the storage before the directory is
    // removed.
    auto storage = repositories::store::Storage::open((dir / "korvanest.db").string());
    std::ostringstream quiet;
    repositories::store::run_migrations(storage, quiet);
    services::connections::ConnectionService service(storage, nullptr);
    const std::string a = service.create_group({"A"}).id.str();
    domain::connection::GroupFormData under_a{"B"};
    under_a.parent_id = a;
    const std::string b = service.create_group(under_a).id.str();
    const std::string c = service.create_group({"C"}).id.str();
    // The row goes in by SQL so that its password stands unencrypted in the config. It belongs to
    // A, which the walks below pass through.
    storage.with_connection([&](repositories::store::Database& db) {
      db.execute("INSERT INTO connections (id, name, database_type, config, group_id, status, created_at, updated_at) "
                 "VALUES ('legacy', 'legacy', 'postgresql', "
                 "'{\"type\":\"postgresql\",\"host\":\"h\",\"auth\":{\"type\":\"password\",\"password\":\"plain\"}}', '" +
                 a + "', 'inactive', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    });
    domain::connection::GroupFormData under_b{"C"};
    under_b.parent_id = b;
    EXPECT_EQ(service.update_group(c, under_b, true, false).parent_id, b);
    EXPECT_NO_THROW(service.move_group(c, a, 0));
    // This also puts the plain secret into B, which the read at the end depends on.
    EXPECT_NO_THROW(service.move_to_group("legacy", b, std::nullopt));
    domain::connection::GroupFormData loop{"A"};
    // C was moved under A above, so C as A's parent would close the loop A, C, A.
    loop.parent_id = c;
    try {
      service.update_group(a, loop, true, false);
      ADD_FAILURE() << "no refusal";
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), "Cannot move a group under its own descendant");
    }
    // Reading B loads its connections, and the secret of the one moved there cannot be handled
    // without a cipher.
    try {
      (void)service.get_group(b);
      ADD_FAILURE() << "the plain secret was read without a cipher";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "ENC_003");
    }
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a failed cleanup does not fail the test.
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvanest::testing
