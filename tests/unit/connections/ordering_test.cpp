#include <gtest/gtest.h>

#include "services/connections/ordering.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::connections {
namespace {

using Entries = std::vector<OrderEntry>;

TEST(GroupPlacement, Table) {
  struct Case {
    const char* what;
    Entries siblings;
    std::optional<std::int32_t> target;
    std::int32_t current;
    GroupPlacement expected;  // the moved group is "G"
  } cases[] = {
      {"empty parent, no index", {}, std::nullopt, 0, {100, std::nullopt}},
      {"empty parent, index 0", {}, 0, 0, {100, std::nullopt}},
      {"empty parent, index 5", {}, 5, 700, {100, std::nullopt}},
      {"no index: after the last", {{"A", 100}, {"B", 200}}, std::nullopt, 0, {300, std::nullopt}},
      {"index 0 before a sibling at 0: -100, renumbered", {{"X", 0}}, 0, 500, {100, Entries{{"G", 100}, {"X", 200}}}},
      {"between 100 and 101: midpoint 100, gap 1 renumbers, the existing 100 stays first",
       {{"A", 100}, {"B", 101}},
       1,
       500,
       {200, Entries{{"A", 100}, {"G", 200}, {"B", 300}}}},
      {"same parent, G at 150 to index 3: i=2, midpoint of B and C",
       {{"A", 100}, {"B", 200}, {"C", 300}},
       3,
       150,
       {250, std::nullopt}},
      {"from another parent at 50, index 1: i=0, N=0 renumbers",
       {{"A", 100}, {"B", 200}, {"C", 300}},
       1,
       50,
       {100, Entries{{"G", 100}, {"A", 200}, {"B", 300}, {"C", 400}}}},
      {"negative index: at the end", {{"A", 100}, {"B", 200}}, -1, 0, {300, std::nullopt}},
      {"lowest index: at the end", {{"A", 100}}, INT32_MIN, 0, {200, std::nullopt}},
      {"index past the end", {{"A", 100}, {"B", 200}}, 9, 1000, {300, std::nullopt}},
      {"close siblings renumber even with a wide new gap",
       {{"A", 100}, {"B", 105}, {"C", 300}},
       std::nullopt,
       0,
       {400, Entries{{"A", 100}, {"B", 200}, {"C", 300}, {"G", 400}}}},
      {"wrapping past the top is below 10", {{"A", INT32_MAX - 50}}, std::nullopt, 0,
       {100, Entries{{"G", 100}, {"A", 200}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_group_placement(c.siblings, "G", c.target, c.current), c.expected) << c.what;
  }
}

TEST(GroupPlacement, ComputeAndRenumberSteps) {
  EXPECT_EQ(compute_group_order_index({{"a", 100}, {"b", 101}}, 1, 500), 100);
  EXPECT_EQ(compute_group_order_index({{"a", 0}}, 0, 500), -100);
  // The midpoint sum wraps at 32 bits and halves toward zero.
  EXPECT_EQ(compute_group_order_index({{"a", INT32_MAX - 1}, {"b", INT32_MAX}}, 1, INT32_MAX), -1);
  EXPECT_FALSE(needs_order_renumber({}));
  EXPECT_FALSE(needs_order_renumber({{"a", 5}}));
  EXPECT_TRUE(needs_order_renumber({{"a", 100}, {"b", 109}}));
  EXPECT_FALSE(needs_order_renumber({{"a", 100}, {"b", 110}}));
  // The gap is a wrapping difference: the two ends of the range are 1 apart.
  EXPECT_TRUE(needs_order_renumber({{"a", INT32_MIN}, {"b", INT32_MAX}}));
  EXPECT_EQ(renumber_sibling_orders({{"a", 100}, {"b", 100}}, "g", 100),
            (Entries{{"a", 100}, {"b", 200}, {"g", 300}}));
}

TEST(RootSequence, ConnectionsComeBeforeGroupsOnEqualValues) {
  const Entries merged =
      merge_root_siblings({{"c1", 100}, {"c2", 300}}, {{"g1", 100}, {"g2", 200}, {"g3", 300}});
  EXPECT_EQ(merged, (Entries{{"c1", 100}, {"g1", 100}, {"g2", 200}, {"c2", 300}, {"g3", 300}}));
  // Positions count the connection first: index 1 falls between c1 and g1.
  EXPECT_EQ(compute_group_order_index(merged, 1, 1000), 100);
  const auto placement = plan_group_placement(merged, "g9", 1, 1000);
  ASSERT_TRUE(placement.renumbered);
  EXPECT_EQ(placement.renumbered->front(), (OrderEntry{"c1", 100}));
}

// ---- the tree rules -----------------------------------------------------------------

using Parents = std::unordered_map<std::string, std::optional<std::string>>;

TEST(DescendantWalk, FollowsParentIdsOnly) {
  // root <- a <- b <- c ; x <- y <- x (a stored loop)
  const Parents parents = {{"root", std::nullopt}, {"a", "root"}, {"b", "a"}, {"c", "b"},
                           {"x", "y"},             {"y", "x"},    {"orphan", "gone"}};
  struct Case {
    const char* group;
    const char* proposed_parent;
    bool descendant;
  } cases[] = {
      {"a", "c", true},       {"root", "c", true}, {"b", "c", true},    {"c", "a", false},
      {"a", "root", false},   {"a", "missing", false}, {"a", "orphan", false},
      {"a", "x", false},  // the loop ends the walk
      {"x", "y", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_descendant_group(c.group, c.proposed_parent, parents), c.descendant)
        << c.group << " under " << c.proposed_parent;
  }
}

TEST(DescendantWalk, StoredLoopEndsAfterEachGroupOnce) {
  int reads = 0;
  const ParentLookup ring = [&](const std::string& id) -> std::optional<std::optional<std::string>> {
    ++reads;
    return std::optional<std::string>(std::to_string((std::stoi(id) + 1) % 50));
  };
  EXPECT_FALSE(is_descendant_group("outside", "0", ring));
  EXPECT_EQ(reads, 50);
}

TEST(DescendantWalk, ReadFailureIsTheCheckFailure) {
  const ParentLookup failing = [](const std::string&) -> std::optional<std::optional<std::string>> {
    throw AppError::from_message(ErrorCode::SYS_004, "disk I/O error");
  };
  try {
    check_group_parent("a", std::string("b"), failing);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
  }
}

TEST(TreeRules, Refusals) {
  const Parents parents = {{"a", std::nullopt}, {"b", "a"}};
  const ParentLookup lookup = [&](const std::string& id) -> std::optional<std::optional<std::string>> {
    const auto it = parents.find(id);
    if (it == parents.end()) return std::nullopt;
    return it->second;
  };
  const auto refusal = [&](const char* group, std::optional<std::string> parent) -> std::string {
    try {
      check_group_parent(group, parent, lookup);
      return "ok";
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
  };
  EXPECT_EQ(refusal("a", "a"), "VALID_012 A group cannot be its own parent");
  EXPECT_EQ(refusal("a", "b"), "VALID_012 Cannot move a group under its own descendant");
  EXPECT_EQ(refusal("b", "a"), "ok");
  EXPECT_EQ(refusal("b", std::nullopt), "ok");
  EXPECT_EQ(refusal("b", ""), "ok");
}

TEST(GroupName, OnlyWhiteSpaceIsEmpty) {
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {
      {"", true},           {"   ", true},   {"\t\n\r", true}, {"\u00A0\u3000\u2028", true},
      {" Team ", false},    {"a", false},    {"\u200B", false},  // zero-width space is not white space
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    try {
      validate_group_name(c.name);
      EXPECT_FALSE(c.refused) << c.name;
    } catch (const AppError& e) {
      EXPECT_TRUE(c.refused) << c.name;
      EXPECT_EQ(e.code(), "VALID_004");
      EXPECT_EQ(e.message(), "Group name cannot be empty");
    }
  }
}

}  // namespace
}  // namespace korvanest::services::connections
