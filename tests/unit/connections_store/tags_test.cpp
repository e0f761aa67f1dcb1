// The connections_tags_* commands.
#include <gtest/gtest.h>

#include <regex>

#include "store_fixture.hpp"

namespace korvanest::testing {
namespace {

using Tags = StoreFixture;

std::vector<std::string> labels(const json& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t["label"]);
  return out;
}

TEST_F(Tags, SeededListIsOrderedByLabelBytes) {
  json list = ok("connections_tags_list");
  EXPECT_EQ(labels(list), (std::vector<std::string>{"Development", "Local", "Production", "Staging", "Test"}));
  EXPECT_EQ(list[0]["id"], "tag-development");
  EXPECT_EQ(list[0]["color"], "#3b82f6");
  EXPECT_EQ(list[0].size(), 5u);
  ok("connections_tags_create", {{"data", {{"label", "alpha"}, {"color", "#000"}}}});
  EXPECT_EQ(labels(ok("connections_tags_list")).back(), "alpha");
}

TEST_F(Tags, CreateUpdateDelete) {
  json created = ok("connections_tags_create", {{"data", {{"label", ""}, {"color", "not a colour"}, {"x", 1}}}});
  const std::string id = created["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("tag-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(created["label"], "");
  EXPECT_EQ(created["color"], "not a colour");
  EXPECT_EQ(created["createdAt"], created["updatedAt"]);
  EXPECT_NE(created["createdAt"].get<std::string>().find('T'), std::string::npos);
  // Stored with a blank between date and time.
  const std::string stored = cli("SELECT created_at FROM connection_tags WHERE id = '" + id + "'");
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?\+00:00\n)"))) << stored;

  json twin = ok("connections_tags_create", {{"data", {{"label", ""}, {"color", "#fff"}}}});
  EXPECT_NE(twin["id"], created["id"]);

  json updated = ok("connections_tags_update", {{"id", id}, {"data", {{"label", "Edge"}, {"color", "#111"}}}});
  EXPECT_EQ(updated["label"], "Edge");
  EXPECT_EQ(updated["createdAt"], created["createdAt"]);
  EXPECT_NE(updated["updatedAt"], created["updatedAt"]);
  EXPECT_EQ(ok("connections_tags_get", {{"id", id}}), updated);

  json error = fails("connections_tags_update", {{"id", "missing"}, {"data", {{"label", "x"}, {"color", "#1"}}}});
  EXPECT_EQ(code_of(error), "RES_001");
  EXPECT_EQ(message_of(error), "Tag not found after update");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags WHERE label = 'x'"), 0);

  json c = create("c", pg_config(), {{"tags", {id}}});
  EXPECT_TRUE(ok("connections_tags_delete", {{"id", id}}).is_null());
  EXPECT_TRUE(ok("connections_tags_delete", {{"id", id}}).is_null());
  EXPECT_TRUE(ok("connections_tags_get", {{"id", id}}).is_null());
  EXPECT_EQ(ok("connections_get", {{"id", c["id"]}})["tags"], json::array({id}));
}

TEST_F(Tags, FormsAreCheckedBeforeAnyWrite) {
  json error = fails("connections_tags_create", {{"data", {{"label", "x"}}}});
  EXPECT_EQ(error, "invalid args `data` for command `connections_tags_create`: missing field `color`");
  error = fails("connections_tags_create", {{"data", {{"label", 5}, {"color", "#1"}}}});
  EXPECT_EQ(error, "invalid args `data` for command `connections_tags_create`: invalid type: integer `5`, expected a "
                   "string");
  EXPECT_EQ(count("SELECT COUNT(*) FROM connection_tags"), 5);
}

}  // namespace
}  // namespace korvanest::testing
