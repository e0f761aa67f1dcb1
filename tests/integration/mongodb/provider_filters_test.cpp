// The grid's filter conditions as one filter document, and exports that
// run with their filters and projection.
#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

// Checks how filter conditions become MongoDB query text, at two levels. The first test calls the
// filter and LIKE translators directly, with no server, and compares their output as exact text,
// so key order and escaping count as much as meaning. The second goes through a connected
// provider: export_rows writes a find statement, and execute_read then runs that same text against
// the seeded peer, which shows that the provider can read back what it writes.
TEST(MongoFilters, ConditionsBecomeOneFilterDocument) {
  using korvanest::domain::FilterCondition;
  struct Case {
    std::vector<FilterCondition> conditions;
    const char* filter;
  } cases[] = {
      {{{"a", "=", json(5)}, {"b", "LIKE", json("x%")}}, R"({"a":5,"b":{"$regex":"^x.*$","$options":"i"}})"},
      // A column named twice keeps its first place and its last condition.
      {{{"a", ">", json(1)}, {"b", "=", json(2)}, {"a", "<", json(9)}}, R"({"a":{"$lt":9},"b":2})"},
      {{{"a", "IN", json(3)}, {"b", "IN", json::array({1, 2})}, {"c", "NOT IN", json("x")}},
       R"({"a":{"$in":[3]},"b":{"$in":[1,2]},"c":{"$nin":["x"]}})"},
      {{{"a", "NOT LIKE", json(5)}, {"b", "!=", json(nullptr)}, {"c", ">=", json(1)}, {"d", "<=", json(2)}},
       R"({"a":{"$not":{"$regex":"^5$","$options":"i"}},"b":{"$ne":null},"c":{"$gte":1},"d":{"$lte":2}})"},
      {{{"a", "IS NULL", std::nullopt}, {"b", "IS NOT NULL", std::nullopt}, {"c", "exists", std::nullopt},
        {"d", "not exists", std::nullopt}},
       R"({"a":{"$eq":null},"b":{"$ne":null},"c":{"$exists":true},"d":{"$exists":false}})"},
      // Values pass unchanged, extended JSON included.
      {{{"_id", "=", json{{"$oid", "65a000000000000000000001"}}}}, R"({"_id":{"$oid":"65a000000000000000000001"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(mongo::mongo_filter_from_conditions(c.conditions).dump(), c.filter);

  // A condition that cannot be written is refused, not dropped: the export would hold rows filtered away.
  const std::pair<FilterCondition, const char*> refused[] = {
      {{"a", "is null", std::nullopt}, "Filter operator 'is null' is not supported for MongoDB export"},
      {{"b", "Like", json("x")}, "Filter operator 'Like' is not supported for MongoDB export"},
      {{"c", "EXISTS", std::nullopt}, "Filter operator 'EXISTS' is not supported for MongoDB export"},
      {{"d", "=", std::nullopt}, "Filter operator '=' needs a value"},
      {{"e", "BETWEEN", json::array({1, 2})}, "Filter operator 'BETWEEN' is not supported for MongoDB export"},
  };
  for (const auto& [condition, message] : refused) {
    // The valid condition in front shows that one bad condition fails the whole call instead of
    // yielding a partial filter. The init-capture gives the lambda a plain reference, because
    // capturing a structured binding by name is not allowed before C++20.
    const AppError e =
        error_of([&condition = condition] { mongo::mongo_filter_from_conditions({{"ok", "=", json(1)}, condition}); });
    EXPECT_EQ(e.code(), "VALID_001");
    EXPECT_EQ(e.message(), message);
  }

  // % becomes .* and _ becomes a single dot, while regex metacharacters get a backslash, so "a.b"
  // matches a literal dot only. The anchors make the pattern cover the whole value, and the
  // two-byte é passes through unsplit.
  const std::pair<const char*, const char*> patterns[] = {
      {"a%b_", "^a.*b.$"}, {"50% off", "^50.* off$"}, {"a.b", "^a\\.b$"}, {"(x)", "^\\(x\\)$"},
      {"é_", "^é.$"},      {"$^[]{}|\\*+?", "^\\$\\^\\[\\]\\{\\}\\|\\\\\\*\\+\\?$"}};
  for (const auto& [pattern, regex] : patterns) EXPECT_EQ(mongo::like_pattern_to_regex(pattern), regex) << pattern;
}

TEST_F(MongoProviderTest, ExportsRunWithTheirFiltersAndProjection) {
  peer_.insert("shop", "order-items", numbered(10));
  auto p = connect();
  const auto text = run(p->export_rows("shop", "order-items", {{"ts", ">=", json(6)}, {"status", "=", json("open")}},
                                       std::vector<std::string>{"status", "ts"}, std::nullopt));
  // The filter keeps the order of the conditions, ts before status. As _id was not among the
  // requested columns, the projection has to switch it off explicitly, or MongoDB would return it
  // anyway.
  EXPECT_EQ(text, R"(db.getCollection("order-items").find({"ts":{"$gte":6},"status":"open"}, {"status":1,"ts":1,"_id":0}))");
  const auto r = run(p->execute_read(text, {}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.columns.size(), 2u);
  // Asking for _id turns it into an ordinary included column, so no "_id":0 is appended.
  EXPECT_EQ(run(p->export_rows("shop", "x", {}, std::vector<std::string>{"_id", "a"}, std::nullopt)),
            R"(db.getCollection("x").find({}, {"_id":1,"a":1}))");
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
