// Plans: the trees drawn from explain replies, and explain and its measured
// form through the provider.
#include <optional>

#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

std::string tree_json(const std::optional<korvanest::domain::PlanNode>& tree) {
  return tree ? korvanest::domain::to_json_value(*tree).dump() : "none";
}

TEST(MongoExplainTree, RepliesGiveTheirPlanTrees) {
  struct Case {
    const char* reply;
    const char* tree;
  } cases[] = {
      // The winning plan, the index and its direction as detail.
      {R"({"queryPlanner": {"winningPlan": {"stage": "FETCH", "inputStage": {"stage": "IXSCAN", "indexName": "a_1", "direction": "forward"}}}})",
       R"({"label":"FETCH","children":[{"label":"IXSCAN","detail":"index: a_1 · forward"}]})"},
      // Measured stages win over the plan; metrics in table order, truncated; a text counter gives none.
      {R"({"queryPlanner": {"winningPlan": {"stage": "X"}}, "executionStats": {"executionStages": {"stage": "COLLSCAN", "docsExamined": 5.7, "nReturned": 5, "keysExamined": "7", "direction": "backward"}}})",
       R"({"label":"COLLSCAN","detail":"backward","metrics":[{"key":"returned","value":"5"},{"key":"docs","value":"5"}]})"},
      // executionStats without executionStages falls back to the winning plan.
      {R"({"queryPlanner": {"winningPlan": {"stage": "COLLSCAN"}}, "executionStats": {"nReturned": 1}})",
       R"({"label":"COLLSCAN"})"},
      // inputStage then inputStages; a stage that is no object, or has no text stage, is "Stage".
      {R"({"queryPlanner": {"winningPlan": {"stage": 3, "inputStage": 7, "inputStages": [{"stage": "OR"}, {"stage": ""}]}}})",
       R"({"label":"Stage","children":[{"label":"Stage"},{"label":"OR"},{"label":""}]})"},
      // An aggregation's stage list: first keys, "stage" for anything else.
      {R"({"stages": [{"$cursor": {}}, {"$group": {}}, {}, 4]})",
       R"({"label":"Pipeline","children":[{"label":"$cursor"},{"label":"$group"},{"label":"stage"},{"label":"stage"}]})"},
      {R"({"stages": []})", "none"},
      {R"({"ok": 1})", "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tree_json(mongo::mongo_explain_tree(json::parse(c.reply))), c.tree) << c.reply;
  }
}

TEST_F(MongoProviderTest, ExplainSendsTheWrappedCommandAndDrawsThePlan) {
  peer_.insert("shop", "orders", numbered(30));
  auto p = connect();
  run(p->execute_write("db.orders.createIndex({status: 1})", {}));
  peer_.clear_commands();
  const std::string text = "  db.orders.find({status: 'open'})  ";
  const auto plan = run(p->explain(text));
  EXPECT_EQ(plan.query, text);
  EXPECT_EQ(plan.format, korvanest::domain::ExplainFormat::Json);
  ASSERT_EQ(peer_.commands().size(), 1u);
  EXPECT_EQ(peer_.commands()[0].json(),
            R"({ "explain" : { "find" : "orders", "filter" : { "status" : "open" } }, "verbosity" : "queryPlanner" })");
  EXPECT_EQ(tree_json(plan.tree),
            R"({"label":"FETCH","children":[{"label":"IXSCAN","detail":"index: status_1 · forward"}]})");
  // Raw is the whole reply as compact relaxed JSON.
  const json raw = json::parse(plan.raw);
  EXPECT_EQ(raw["queryPlanner"]["namespace"], "shop.orders");
  EXPECT_EQ(plan.raw.find(": "), std::string::npos) << plan.raw;

  const auto measured = run(p->explain_analyze("db.orders.find({ts: {$gte: 10}}).limit(5)"));
  EXPECT_EQ(tree_json(measured.tree),
            R"({"label":"LIMIT","metrics":[{"key":"returned","value":"5"},{"key":"ms","value":"0"}],"children":[{"label":"COLLSCAN","detail":"forward","metrics":[{"key":"returned","value":"20"},{"key":"ms","value":"0"},{"key":"docs","value":"30"}]}]})");

  const auto grouped = run(p->explain("db.orders.aggregate([{$match: {}}, {$group: {_id: '$status', n: {$sum: 1}}}])"));
  EXPECT_EQ(tree_json(grouped.tree), R"({"label":"Pipeline","children":[{"label":"$cursor"},{"label":"$group"}]})");
  for (const char* text : {"db.orders.findOne()", "db.orders.countDocuments({})", "db.orders.distinct('status')",
                           "db.orders.aggregate([{$match: {}}, {$out: 'x'}])"}) {
    EXPECT_TRUE(run(p->explain(text)).tree) << text;
  }
  EXPECT_TRUE(peer_.documents("shop", "x").empty());
}

TEST_F(MongoProviderTest, ExplainRefusesWhatCannotBeExplainedBeforeSending) {
  auto p = connect();
  struct Case {
    const char* text;
    bool analyze;
    const char* message;
  } cases[] = {
      {"db.orders.estimatedDocumentCount()", false, "Only find/aggregate/count/distinct queries can be explained"},
      {"db.orders.insertOne({})", false, "Only find/aggregate/count/distinct queries can be explained"},
      {"show collections", true, "Only find/aggregate/count/distinct queries can be explained"},
      {"db.orders.aggregate([{$match: {}}, {$out: 'x'}])", true,
       "Aggregations with a $out/$merge stage write data and cannot be measured"},
      {"db.orders.aggregate([{$merge: {into: 'x'}}])", true,
       "Aggregations with a $out/$merge stage write data and cannot be measured"},
  };
  for (const auto& c : cases) {
    const AppError e = error_of([&] { run(c.analyze ? p->explain_analyze(c.text) : p->explain(c.text)); });
    EXPECT_EQ(e.code(), "RES_003") << c.text;
    EXPECT_EQ(e.message(), c.message) << c.text;
  }
  // A $out inside another stage's value does not write.
  EXPECT_NO_THROW(run(p->explain_analyze("db.orders.aggregate([{$match: {note: {$out: 1}}}])")));
  EXPECT_EQ(peer_.command_names(), (std::vector<std::string>{"explain"}));
  // The text is examined before the connection is.
  mongo::MongodbProvider idle(korvanest::domain::ProviderConfig{});
  EXPECT_EQ(error_of([&] { run(idle.explain("db.a.insertOne({})")); }).code(), "RES_003");
  EXPECT_EQ(error_of([&] { run(idle.explain("db.a.find()")); }).code(), "CONN_008");
  EXPECT_EQ(error_of([&] { run(idle.explain("db.a.find(")); }).code(), "QUERY_001");
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
