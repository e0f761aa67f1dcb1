// The MongoDB tools through the program's own services against the stand-in
// server: what each tool sends (the peer records every command), what comes
// back for users' documents, names with dots and hyphens, filters holding
// quotes and line breaks, the size cap, and refusals that send nothing.
#include <gtest/gtest.h>

#include "mongo_peer.hpp"
#include "services/assistant/validators/output.hpp"
#include "tools_support.hpp"

namespace korvanest::testing::assistant {
namespace {

namespace peerns = korvanest::tests::mongo_peer;
using domain::DatabaseType;

std::vector<peerns::Doc> docs_from(const std::vector<std::string>& texts) {
  std::vector<peerns::Doc> out;
  for (const auto& t : texts) out.push_back(peerns::Doc::from_json(t));
  return out;
}

// A note that breaks out of a naively joined shell command if anything does.
const std::string kAwkwardNote = "line one\nline \"two\" \\ }).limit(1); db.orders.drop(); ({ é";

class MongoTools : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.start();
    peer_.insert("shop", "orders",
                 docs_from({
                     R"({"_id": 1, "status": "open", "total": {"$numberDecimal": "12.50"},
                         "customer": {"id": {"$binary": {"base64": "EjRWeJCrze8SNFZ4kKvN7w==", "subType": "04"}},
                                      "name": "Ann O'Neil"}, "note": "first"})",
                     R"({"_id": 2, "status": "done", "total": {"$numberDecimal": "0.10"}, "note": "second"})",
                     json{{"_id", 3}, {"status", "open"}, {"total", {{"$numberDecimal", "7"}}}, {"note", kAwkwardNote}}
                         .dump(),
                 }));
    std::vector<peerns::Doc> many;
    for (int i = 0; i < 30; ++i) {
      many.push_back(peerns::Doc::from_json(R"({"_id": )" + std::to_string(i) + R"(, "v": "x"})"));
    }
    peer_.insert("shop", "orders.v2", many);
    peer_.insert("shop", "my-coll.v2_x", docs_from({R"({"_id": "a"})"}));
    peer_.insert("shop", "systematic", docs_from({R"({"_id": 1})"}));
    // A server that holds views keeps their definitions in system.views.
    peer_.insert("shop", "system.views", docs_from({R"({"_id": "shop.open_orders", "viewOn": "orders"})"}));
    bench_.app.add_connection("mongo-tools", peer_.uri() + "/shop", false, "mongodb");
    ctx_ = bench_.context("mongo-tools", "shop", DatabaseType::Mongodb);
  }
  // The program goes first (members end in reverse order), then the peer.

  json ok(const std::string& tool, json input) {
    auto out = bench_.call(*ctx_, tool, std::move(input));
    EXPECT_FALSE(out.is_error) << tool << ": " << out.content.text;
    return out.content.value;
  }

  // The commands a tool call sent, after the connection's own start-up talk.
  std::vector<peerns::Doc> sent_by(const std::string& tool, json input, ToolOutput* output = nullptr) {
    ok("get_current_database", json::object());  // nothing reaches the server
    bench_.call(*ctx_, "list_collections", json::object());  // connected before counting
    peer_.clear_commands();
    auto out = bench_.call(*ctx_, tool, std::move(input));
    if (output) *output = out;
    return sent_now();
  }

  // What was sent since the last clear, less the client's own monitoring talk.
  std::vector<peerns::Doc> sent_now() const {
    std::vector<peerns::Doc> out;
    for (auto& d : peer_.commands()) {
      const json b = body(d);
      if (b.empty()) continue;
      const std::string name = b.begin().key();
      if (name == "hello" || name == "isMaster" || name == "ismaster" || name == "ping" || name == "endSessions") {
        continue;
      }
      out.push_back(std::move(d));
    }
    return out;
  }

  static json body(const peerns::Doc& d) { return json::parse(d.json()); }
  // A number in extended JSON (a recorded command, a document), whatever
  // BSON type it was sent as.
  static double number(const json& canonical) {
    if (canonical.is_number()) return canonical.get<double>();
    for (const char* key : {"$numberInt", "$numberLong", "$numberDouble"}) {
      if (canonical.contains(key)) return std::stod(canonical[key].get<std::string>());
    }
    ADD_FAILURE() << "not a number: " << canonical.dump();
    return -1;
  }

  peerns::MongoPeer peer_;
  ToolBench bench_;
  std::shared_ptr<const ToolContext> ctx_;
};

TEST_F(MongoTools, ListCollectionsLeavesOutSystemNamespaces) {
  const json out = ok("list_collections", {{"ignored", true}});
  std::vector<std::string> names = out["collections"];
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"my-coll.v2_x", "orders", "orders.v2", "systematic"}));
  EXPECT_EQ(out["count"], 4);
  EXPECT_EQ(ok("get_current_database", json::object()), json({{"database", "shop"}}));

  // A database without collections.
  bench_.app.add_connection("mongo-empty", peer_.uri() + "/nothing_here", false, "mongodb");
  auto empty = bench_.context("mongo-empty", "nothing_here", DatabaseType::Mongodb);
  auto listed = bench_.call(*empty, "list_collections", json::object());
  ASSERT_FALSE(listed.is_error) << listed.content.text;
  EXPECT_EQ(listed.content.value, json({{"collections", json::array()}, {"count", 0}}));
}

TEST_F(MongoTools, SamplesNameTheCollectionAsAStringAndClampTheSize) {
  struct Case {
    json input;
    std::int64_t size;
  };
  const std::vector<Case> cases = {
      {{{"collection", "orders.v2"}}, 5},
      {{{"collection", "orders.v2"}, {"sample_size", 50}}, 20},
      {{{"collection", "orders.v2"}, {"sample_size", 0}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    ToolOutput out;
    const auto sent = sent_by("sample_documents", c.input, &out);
    ASSERT_FALSE(out.is_error) << out.content.text;
    EXPECT_EQ(out.content.value["sample_size"], c.size);
    EXPECT_EQ(out.content.value["returned"], c.size);
    EXPECT_EQ(out.content.value["documents"].size(), static_cast<std::size_t>(c.size));
    ASSERT_EQ(sent.size(), 1u);
    const json command = body(sent[0]);
    EXPECT_EQ(command["aggregate"], "orders.v2");
    // The sample comes first; the automatic row limit may follow it.
    ASSERT_FALSE(command["pipeline"].empty());
    EXPECT_EQ(number(command["pipeline"][0]["$sample"]["size"]), static_cast<double>(c.size)) << command.dump();
    for (const auto& stage : command["pipeline"]) {
      EXPECT_FALSE(stage.contains("$out") || stage.contains("$merge")) << command.dump();
    }
  }
  for (const auto& name : {"my-coll.v2_x", "System.views"}) {
    SCOPED_TRACE(name);
    ToolOutput out;
    const auto sent = sent_by("sample_documents", {{"collection", name}}, &out);
    ASSERT_FALSE(out.is_error) << out.content.text;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body(sent[0])["aggregate"], name);
  }
}

TEST_F(MongoTools, FindSendsFilterProjectionAndLimitAsTheyWere) {
  // Users' values come back whole: exact decimals, a UUID, names with quotes.
  json out = ok("find_documents", {{"collection", "orders"}, {"filter", {{"_id", 1}}}});
  ASSERT_EQ(out["returned"], 1);
  const json first = out["documents"][0];
  EXPECT_EQ(first["status"], "open");
  EXPECT_NE(first["total"].dump().find("12.50"), std::string::npos) << first.dump();
  EXPECT_NE(first["customer"].dump().find("Ann O'Neil"), std::string::npos) << first.dump();
  EXPECT_NE(first["customer"]["id"].dump().find("EjRWeJCrze8SNFZ4kKvN7w=="), std::string::npos) << first.dump();

  // A filter value with quotes, a backslash, a line break and shell text
  // reaches the server as one string and matches the stored value.
  ToolOutput found;
  auto sent = sent_by("find_documents", {{"collection", "orders"}, {"filter", {{"note", kAwkwardNote}}}}, &found);
  ASSERT_FALSE(found.is_error) << found.content.text;
  ASSERT_EQ(found.content.value["returned"], 1);
  EXPECT_EQ(number(found.content.value["documents"][0]["_id"]), 3);
  ASSERT_EQ(sent.size(), 1u);
  json command = body(sent[0]);
  EXPECT_EQ(command["find"], "orders");
  EXPECT_EQ(command["filter"]["note"], kAwkwardNote);
  EXPECT_EQ(peer_.documents("shop", "orders").size(), 3u);

  // Operators, a projection, and the limit the tool settled on.
  sent = sent_by("find_documents",
                 {{"collection", "orders"},
                  {"filter", {{"$or", json::array({{{"status", "done"}}, {{"_id", {{"$gte", 3}}}}})}}},
                  {"projection", {{"note", 1}}},
                  {"limit", 1}},
                 &found);
  ASSERT_FALSE(found.is_error) << found.content.text;
  EXPECT_EQ(found.content.value["limit"], 1);
  ASSERT_EQ(found.content.value["returned"], 1);
  const json doc = found.content.value["documents"][0];
  EXPECT_TRUE(doc.contains("note")) << doc.dump();
  EXPECT_FALSE(doc.contains("status")) << doc.dump();
  ASSERT_EQ(sent.size(), 1u);
  command = body(sent[0]);
  ASSERT_EQ(command["projection"].size(), 1u) << command.dump();
  EXPECT_EQ(number(command["projection"]["note"]), 1);
  EXPECT_EQ(number(command["limit"]), 1) << command.dump();

  sent = sent_by("find_documents", {{"collection", "orders.v2"}, {"filter", json::object()}, {"limit", 1000}},
                 &found);
  ASSERT_FALSE(found.is_error) << found.content.text;
  EXPECT_EQ(found.content.value["limit"], 100);
  EXPECT_EQ(found.content.value["returned"], 30);
  ASSERT_EQ(sent.size(), 1u);
  command = body(sent[0]);
  EXPECT_EQ(command["find"], "orders.v2");
  EXPECT_EQ(number(command["limit"]), 100) << command.dump();
  EXPECT_FALSE(command.contains("projection"));
}

TEST_F(MongoTools, WritesAndServerSideCodeAreRefusedBeforeAnythingIsSent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"find_documents", R"j({"collection": "orders", "filter": {"$where": "db.orders.drop() || true"}})j"},
      {"find_documents", R"j({"collection": "orders", "filter": {"$and": [{"$expr": {"$function":
          {"body": "function () { db.orders.drop(); return true }", "args": [], "lang": "js"}}}]}})j"},
      {"find_documents", R"j({"collection": "orders", "filter": {},
          "projection": {"x": {"$accumulator": {"init": "function () {}"}}}})j"},
      {"find_documents", R"j({"collection": "orders\").drop(); db.getCollection(\"orders", "filter": {}})j"},
      {"sample_documents", R"j({"collection": "orders.drop()"})j"},
      {"sample_documents", R"j({"collection": "system.views"})j"},
      {"sample_documents", R"j({"collection": "orders; db.dropDatabase()"})j"},
      {"sample_documents", R"j({"collection": "$cmd"})j"},
      {"insert_documents", R"j({"collection": "orders", "documents": [{"_id": 9}]})j"},
      {"execute_statement", R"j({"statement": "db.orders.deleteMany({})"})j"},
  };
  for (const auto& [tool, input] : cases) {
    SCOPED_TRACE(tool + " " + input);
    ToolOutput out;
    const auto sent = sent_by(tool, json::parse(input), &out);
    EXPECT_TRUE(out.is_error) << out.content.value.dump();
    EXPECT_TRUE(sent.empty()) << body(sent.front()).dump();
  }
  EXPECT_EQ(peer_.documents("shop", "orders").size(), 3u);
  EXPECT_EQ(peer_.documents("shop", "system.views").size(), 1u);
}

// A name the real server refuses comes back as the tool's failure text,
// not a failed turn.
TEST_F(MongoTools, ServerRefusalsBecomeToolErrors) {
  peer_.refuse_once("find", "not authorized on shop to execute command { find: \"orders\" }");
  ToolOutput out;
  sent_by("find_documents", {{"collection", "orders"}, {"filter", json::object()}}, &out);
  ASSERT_TRUE(out.is_error);
  EXPECT_EQ(out.content.text.rfind("find_documents failed [", 0), 0u) << out.content.text;
  EXPECT_NE(out.content.text.find("not authorized"), std::string::npos) << out.content.text;
}

// The user picked another database while the model was answering: the
// turn's tools send nothing to it.
TEST_F(MongoTools, NothingIsSentAfterTheConnectionMovedToAnotherDatabase) {
  peer_.insert("other", "orders", docs_from({R"({"_id": 99})"}));
  ok("list_collections", json::object());
  auto handle = pg::run(bench_.app.services()->database_service->pool().get_connection_provider("mongo-tools"));
  pg::run([&]() -> Task<void> {
    auto access = co_await handle->exclusive();
    co_await access->switch_database("other");
  }());
  peer_.clear_commands();
  for (const auto& [tool, input] : std::vector<std::pair<std::string, json>>{
           {"list_collections", json::object()},
           {"sample_documents", {{"collection", "orders"}}},
           {"find_documents", {{"collection", "orders"}, {"filter", json::object()}}},
       }) {
    SCOPED_TRACE(tool);
    auto out = bench_.call(*ctx_, tool, input);
    ASSERT_TRUE(out.is_error) << out.content.value.dump();
    EXPECT_NE(out.content.text.find(R"(now uses database "other", not "shop")"), std::string::npos) << out.content.text;
  }
  const auto sent = sent_now();
  EXPECT_TRUE(sent.empty()) << body(sent.front()).dump();

  auto in_other = bench_.context("mongo-tools", "other", DatabaseType::Mongodb);
  auto out = bench_.call(*in_other, "find_documents", {{"collection", "orders"}, {"filter", json::object()}});
  ASSERT_FALSE(out.is_error) << out.content.text;
  EXPECT_EQ(number(out.content.value["documents"][0]["_id"]), 99);
}

// Documents of one field, and a projection of one field, keep their field
// names: the model sees {"_id": "a"}, not a bare "a".
TEST_F(MongoTools, SingleFieldDocumentsKeepTheirFieldName) {
  json out = ok("find_documents", {{"collection", "my-coll.v2_x"}, {"filter", json::object()}});
  ASSERT_EQ(out["returned"], 1);
  EXPECT_EQ(out["documents"][0], json({{"_id", "a"}}));
  out = ok("find_documents",
           {{"collection", "orders"}, {"filter", {{"_id", 1}}}, {"projection", {{"_id", 0}, {"customer", 1}}}});
  ASSERT_EQ(out["returned"], 1);
  ASSERT_TRUE(out["documents"][0].is_object()) << out.dump();
  EXPECT_EQ(out["documents"][0].size(), 1u) << out.dump();
  EXPECT_EQ(out["documents"][0]["customer"]["name"], "Ann O'Neil") << out.dump();
}

// Large documents: the model gets at most the cap, never the whole reply.
TEST_F(MongoTools, LargeReadsAreHeldToTheCap) {
  std::vector<peerns::Doc> big;
  const std::string filler(2000, 'z');
  for (int i = 0; i < 100; ++i) {
    big.push_back(peerns::Doc::from_json(R"({"_id": )" + std::to_string(i) + R"(, "text": ")" + filler + "\"}"));
  }
  peer_.insert("shop", "big", big);
  const json out = ok("find_documents", {{"collection", "big"}, {"filter", json::object()}, {"limit", 100}});
  namespace v = services::assistant::validators;
  ASSERT_TRUE(out.contains("size_truncation")) << out.dump().substr(0, 300);
  EXPECT_LE(out["size_truncation"]["returned_bytes"].get<std::size_t>(), v::kOutputByteCap);
  EXPECT_LT(v::json_byte_size(out), v::kOutputByteCap + 512);
  EXPECT_EQ(out["size_truncation"]["trimmed_array"]["key"], "documents");
  EXPECT_LT(out["documents"].size(), 100u);
  EXPECT_FALSE(out["documents"].empty());
}

}  // namespace
}  // namespace korvanest::testing::assistant
