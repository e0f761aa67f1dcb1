// The catalogue: creating and renaming databases, and listing collections
// with their sampled columns.
#include <functional>
#include <map>
#include <optional>

#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

// Checks how the provider creates and renames databases and lists collections with their columns.
// The tests put documents into the peer, run provider calls through run, and compare the outcome
// with the commands the peer recorded, the databases these went to and the documents it holds
// afterwards. Expected failures are caught by error_of and checked by code or message.
TEST_F(MongoProviderTest, CreatingADatabaseCreatesItsFirstCollection) {
  auto p = connect();
  using Options = std::map<std::string, std::string>;
  // The sent text is compared as a whole, so key order and number types count. A missing size or
  // "4k" becomes 1048576, while "+64" is read as 64. A max of "ten" or " 1" is left out, and
  // "TRUE" does not make a capped collection.
  struct Case {
    std::optional<Options> options;
    const char* sent;
  } cases[] = {
      {std::nullopt, R"({ "create" : "init" })"},
      {Options{{"initial_collection", "users"}}, R"({ "create" : "users" })"},
      {Options{{"capped", "true"}, {"initial_collection", "c1"}},
       R"({ "create" : "c1", "capped" : true, "size" : { "$numberLong" : "1048576" } })"},
      {Options{{"capped", "true"}, {"size", "4096"}, {"max", "10"}, {"initial_collection", "c2"}},
       R"({ "create" : "c2", "capped" : true, "size" : { "$numberLong" : "4096" }, "max" : { "$numberLong" : "10" } })"},
      {Options{{"capped", "true"}, {"size", "4k"}, {"max", "ten"}, {"initial_collection", "c3"}},
       R"({ "create" : "c3", "capped" : true, "size" : { "$numberLong" : "1048576" } })"},
      {Options{{"capped", "true"}, {"size", "+64"}, {"max", " 1"}, {"initial_collection", "c4"}},
       R"({ "create" : "c4", "capped" : true, "size" : { "$numberLong" : "64" } })"},
      {Options{{"capped", "TRUE"}, {"initial_collection", "c5"}}, R"({ "create" : "c5" })"},
  };
  for (const auto& c : cases) {
    // The record would otherwise keep growing, and from the second row on both the size check and
    // index 0 would meet older commands.
    peer_.clear_commands();
    run(p->create_database("fresh", c.options));
    ASSERT_EQ(peer_.commands().size(), 1u);
    EXPECT_EQ(peer_.commands()[0].json(), c.sent);
    EXPECT_EQ(peer_.command_databases()[0], "fresh");
  }
  EXPECT_EQ(run(p->current_database()), "shop");
  // The first row already created "init" in "fresh", so asking for the default collection again is
  // refused. The rfind from position 0 tests for a prefix, leaving the rest of the message open.
  const AppError e = error_of([&] { run(p->create_database("fresh", std::nullopt)); });
  EXPECT_EQ(e.code(), "SCHEMA_005");
  EXPECT_EQ(e.message().rfind("Failed to create collection: ", 0), 0u) << e.message();
}

TEST_F(MongoProviderTest, RenamingADatabaseMovesEveryCollectionThenDropsTheOldOne) {
  peer_.insert("shop", "orders", numbered(3));
  peer_.insert("shop", "a.b \"c\"", numbered(1));
  auto p = connect();
  run(p->rename_database("shop", "store"));
  // Both databases are listed before anything moves, and the source is listed once more before the
  // drop. The moves go by name here: "a.b" comes before "orders" although it was inserted later.
  const std::vector<std::string> sent = {
      R"({ "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true })",
      R"({ "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true })",
      R"({ "renameCollection" : "shop.a.b \"c\"", "to" : "store.a.b \"c\"", "dropTarget" : false })",
      R"({ "renameCollection" : "shop.orders", "to" : "store.orders", "dropTarget" : false })",
      R"({ "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true })",
      R"({ "dropDatabase" : { "$numberInt" : "1" } })",
  };
  // Runs in step with sent. Renames go to admin, where MongoDB expects them, and the rest to the
  // database concerned.
  const std::vector<std::string> where = {"shop", "store", "admin", "admin", "shop", "shop"};
  // Nothing was cleared since the inserts, so the count also shows that filling the peer directly
  // and connecting leave no commands in the record. It has to be an ASSERT, as the loop indexes by
  // sent.
  ASSERT_EQ(peer_.commands().size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(peer_.commands()[i].json(), sent[i]);
    EXPECT_EQ(peer_.command_databases()[i], where[i]);
  }
  EXPECT_EQ(peer_.documents("store", "orders").size(), 3u);
  EXPECT_EQ(peer_.documents("store", "a.b \"c\"").size(), 1u);
  EXPECT_TRUE(run(p->fetch_tables(std::string("shop"), true)).empty());
  // The selection stays where it was.
  EXPECT_EQ(run(p->current_database()), "shop");
}

TEST_F(MongoProviderTest, RenamingADatabaseRefusesWhatWouldBeLostOrMixedBeforeMovingAnything) {
  // The rows use database names of their own, so what one leaves in the peer cannot affect the
  // next. The setup runs after "orders" has been put into the source, and message is a part of the
  // expected text.
  struct Case {
    const char* what;
    std::function<void(peerns::MongoPeer&)> setup;
    std::string from;
    std::string to;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a view", [](peerns::MongoPeer& peer) { peer.create_view("v1", "open", "orders"); }, "v1", "v2", "QUERY_001",
       "Cannot rename database 'v1': it holds views or system collections ('open') that cannot be moved"},
      {"stored functions", [](peerns::MongoPeer& peer) { peer.insert("s1", "system.js", numbered(1)); }, "s1", "s2",
       "QUERY_001", "Cannot rename database 's1': it holds views or system collections ('system.js')"},
      {"a target with collections",
       [](peerns::MongoPeer& peer) { peer.insert("t2", "other", numbered(1)); }, "t1", "t2", "QUERY_001",
       "Cannot rename database 't1': the database 't2' already exists and is not empty"},
      {"the same name", [](peerns::MongoPeer&) {}, "u1", "u1", "VALID_001", "the same as the old one"},
      {"a refused move", [](peerns::MongoPeer& peer) { peer.refuse_once("renameCollection", "not today"); }, "w1",
       "w3", "QUERY_001", "Failed to move collection 'orders' from 'w1' to 'w3': "},
  };
  auto p = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer_.insert(c.from, "orders", numbered(2));
    c.setup(peer_);
    peer_.clear_commands();
    const AppError e = error_of([&] { run(p->rename_database(c.from, c.to)); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    EXPECT_EQ(peer_.documents(c.from, "orders").size(), 2u);
    // In the row with equal names the target is the source itself, so its two documents are
    // rightly there.
    EXPECT_TRUE(peer_.documents(c.to, "orders").empty() || c.from == c.to);
    // Even after a move the peer refused, the drop must not be sent, or the collections still in
    // the source would be lost.
    for (const auto& name : peer_.command_names()) EXPECT_NE(name, "dropDatabase");
  }
}

TEST_F(MongoProviderTest, CollectionsListTheirSampledColumnsAndHaveNoDdl) {
  peer_.insert("shop", "orders", numbered(3));
  peer_.insert("shop", "notes", {peerns::Doc::from_json(R"({"_id": "n1", "text": "a\nb"})")});
  auto p = connect();
  const auto tables = run(p->list_tables_with_columns("shop"));
  ASSERT_EQ(tables.size(), 2u);
  // "orders" was inserted first but stands second, after "notes", so the index relies on the
  // listing being in name order.
  EXPECT_EQ(tables[1].name, "orders");
  std::vector<std::string> names;
  for (const auto& c : tables[1].columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "status", "ts"}));
  EXPECT_EQ(tables[1].columns[0].is_primary_key, true);
  EXPECT_EQ(error_of([&] { run(p->get_table_ddl("shop", "orders")); }).message(),
            "MongoDB: collection DDL generation not supported");
  EXPECT_EQ(error_of([&] { run(p->get_routine_ddl("shop", "f", "FUNCTION", std::nullopt)); }).message(),
            "MongoDB: routine DDL generation not supported");
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
