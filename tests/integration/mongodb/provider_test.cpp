// The MongoDB provider against the in-process stand-in server: connecting,
// reads with cursors and the document cap, paging, writes and their failures,
// the read-only guard, generated texts, statistics and forks. The peer
// records what was sent. Streams, transactions, cells, plans, structure, the
// catalogue, filters and replies that lie have files of their own beside it.
#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

TEST_F(MongoProviderTest, ConnectionStringsAndTheSelectedDatabase) {
  auto p = std::make_shared<mongo::MongodbProvider>(korvanest::domain::ProviderConfig{});
  struct Case {
    std::string uri;
    std::string message;
  } cases[] = {
      {"localhost:27017", "Failed to parse MongoDB connection string: connection string contains no scheme"},
      {"postgres://app:s3cret@127.0.0.1/db",
       "Failed to parse MongoDB connection string: unsupported connection string scheme: postgres"},
  };
  for (const auto& c : cases) {
    const AppError e = error_of([&] { run(p->connect(c.uri)); });
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(run(connect("/sales")->current_database()), "sales");
  EXPECT_EQ(run(connect("")->current_database()), "test");
  EXPECT_FALSE(connect()->server_is_replica_set());
}

TEST_F(MongoProviderTest, AClosedPortFailsWithoutThePassword) {
  korvanest::domain::ProviderConfig config;
  config.pool.connect_timeout = std::chrono::seconds(1);
  auto p = std::make_shared<mongo::MongodbProvider>(config);
  const AppError e = error_of([&] { run(p->connect_with_config("mongodb://app:s3cret@127.0.0.1:1/shop", config)); });
  EXPECT_EQ(e.code(), "CONN_001");
  EXPECT_EQ(e.message().find("s3cret"), std::string::npos) << e.message();
  EXPECT_FALSE(run(p->ping()));
}

TEST_F(MongoProviderTest, AFindIsCappedAtTenThousandWithAWarningAndTheCursorKilled) {
  peer_.insert("shop", "orders", numbered(25000));
  auto p = connect();
  const auto r = run(p->execute_read("db.orders.find()", {}));
  EXPECT_EQ(r.rows.size(), 10000u);
  EXPECT_EQ(r.auto_limit_applied, 10000u);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.columns.at(0).name, "_id");
  EXPECT_TRUE(r.columns.at(0).primary_key);
  EXPECT_EQ(r.row_keys.at(1), R"({"$numberInt":"1"})");
  const auto names = peer_.command_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "killCursors"), 1);
  EXPECT_GE(std::count(names.begin(), names.end(), "getMore"), 9);
  for (const auto& c : peer_.commands()) {
    if (c.json().find("getMore") == std::string::npos) continue;
    EXPECT_NE(c.json().find(R"("batchSize" : { "$numberLong" : "1000" })"), std::string::npos) << c.json();
  }
}

TEST_F(MongoProviderTest, ReadsAndPaging) {
  peer_.insert("shop", "orders", numbered(300));
  auto p = connect();
  auto r = run(p->execute_read("db.orders.find({status: 'open'}).sort({ts: -1}).limit(3)", {}));
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(r.rows[0][0], korvanest::domain::json::parse(R"({"$numberInt": "299"})"));
  EXPECT_TRUE(r.warnings.empty());

  peer_.clear_commands();
  r = run(p->execute_read_with_pagination("db.orders.find().skip(5)", {}, 50, 100));
  EXPECT_EQ(r.rows.size(), 50u);
  ASSERT_FALSE(peer_.commands().empty());
  EXPECT_EQ(peer_.commands()[0].json(),
            R"({ "find" : "orders", "filter" : {  }, "skip" : { "$numberLong" : "105" }, "limit" : { "$numberLong" : "50" } })");

  r = run(p->execute_read("db.orders.countDocuments({status: 'open'})", {}));
  EXPECT_EQ(r.rows.at(0).at(0), 150);
  EXPECT_EQ(r.columns.at(0).name, "count");

  peer_.clear_commands();
  r = run(p->execute_read("show dbs", {}));
  EXPECT_EQ(peer_.command_databases().at(0), "admin");
  EXPECT_EQ(r.rows.at(0).at(0), "shop");
  r = run(p->execute_read("show collections", {}));
  EXPECT_EQ(r.rows.at(0).at(0), "orders");

  r = run(p->execute_read("db.runCommand({ping: 1})", {}));
  EXPECT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.kind, korvanest::domain::StatementKind::Utility);
}

TEST_F(MongoProviderTest, FailuresOfCommandsAndTheConnection) {
  peer_.insert("shop", "orders", numbered(3000));
  auto p = connect();
  peer_.refuse_once("find");
  AppError e = error_of([&] { run(p->execute_read("db.orders.find()", {})); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "MongoDB command error: Unknown error");

  e = error_of([&] { run(p->execute_read("db.orders.nope()", {})); });
  EXPECT_EQ(e.message(), "unsupported method: db.orders.nope()");

  peer_.drop_on_next_get_more();
  e = error_of([&] { run(p->execute_read("db.orders.find()", {})); });
  EXPECT_EQ(e.code(), "CONN_011") << e.message();
}

TEST_F(MongoProviderTest, WritesReportTheirCountsAndTheirErrors) {
  auto p = connect();
  EXPECT_EQ(run(p->execute_write("db.orders.insertMany([{_id: 1}, {_id: 2}])", {})).rows_affected, 2u);
  // A duplicate key under ok 1 is a failure with the server's text, not "0 affected".
  const AppError e = error_of([&] { run(p->execute_write("db.orders.insertOne({_id: 1})", {})); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_NE(e.message().find("E11000"), std::string::npos) << e.message();
  EXPECT_EQ(run(p->execute_write("db.orders.updateMany({}, {$set: {a: 1}})", {})).rows_affected, 2u);
  EXPECT_EQ(run(p->execute_write("db.orders.updateMany({}, {$set: {a: 1}})", {})).rows_affected, 0u);
  EXPECT_EQ(run(p->execute_write("db.orders.deleteOne({_id: 2})", {})).rows_affected, 1u);
  EXPECT_EQ(run(p->execute_write("db.createCollection('made')", {})).rows_affected, 1u);
}

// The peer keeps the _id values it has seen from one insert to the next:
// after any other change to the collection its duplicate check must still
// answer as one made afresh (-1: refused as a duplicate).
TEST_F(MongoProviderTest, TheDuplicateCheckFollowsEveryChangeToTheCollection) {
  peer_.insert("shop", "orders", numbered(3));
  auto p = connect();
  const std::vector<std::pair<std::string, std::int64_t>> steps = {
      {"db.orders.insertMany([{_id: 3}, {_id: 4}])", 2},
      {"db.orders.insertOne({_id: 2})", -1},
      {"db.orders.insertOne({_id: NumberLong(4)})", -1},
      {"db.orders.insertOne({_id: 4.0})", -1},
      {"db.orders.insertOne({_id: '4'})", 1},
      {"db.orders.insertMany([{_id: 5}, {_id: 5}, {_id: 6}])", -1},
      {"db.orders.insertOne({_id: 6})", 1},
      {"db.orders.deleteOne({_id: 4})", 1},
      {"db.orders.insertOne({_id: 4})", 1},
      {"db.orders.updateOne({_id: 3}, {$set: {_id: 30}})", 1},
      {"db.orders.insertOne({_id: 3})", 1},
      {"db.orders.insertOne({_id: 30})", -1},
      {"db.orders.updateOne({_id: 9}, {$set: {a: 1}}, {upsert: true})", 0},
      {"db.orders.insertOne({_id: 9})", -1},
      {"db.orders.findOneAndDelete({_id: 9})", 1},
      {"db.orders.insertOne({_id: 9})", 1},
      {"db.orders.aggregate([{$match: {_id: 0}}, {$out: 'orders'}])", 0},
      {"db.orders.insertOne({_id: 1})", 1},
      {"db.orders.insertOne({_id: 0})", -1},
      {"db.orders.drop()", 1},
      {"db.orders.insertOne({_id: 0})", 1},
  };
  for (const auto& [text, written] : steps) {
    if (written >= 0) {
      EXPECT_EQ(run(p->execute_write(text, {})).rows_affected, static_cast<std::uint64_t>(written)) << text;
      continue;
    }
    const AppError e = error_of([&, &text = text] { run(p->execute_write(text, {})); });
    EXPECT_NE(e.message().find("E11000"), std::string::npos) << text << ": " << e.message();
  }
  // The stand-in's own set-up writes beside the client's.
  peer_.insert("shop", "orders", numbered(2));
  EXPECT_NE(error_of([&] { run(p->execute_write("db.orders.insertOne({_id: 1})", {})); }).message().find("E11000"),
            std::string::npos);
  EXPECT_EQ(peer_.documents("shop", "orders").size(), 3u);
}

TEST_F(MongoProviderTest, TheWrongOperationIsRefusedBeforeAnythingIsSent) {
  auto p = connect();
  AppError e = error_of([&] { run(p->execute_read("db.orders.insertOne({a: 1})", {})); });
  EXPECT_EQ(e.code(), "QUERY_001");
  e = error_of([&] { run(p->execute_read("db.orders.aggregate([{$match: {}}, {$out: 'copy'}])", {})); });
  EXPECT_EQ(e.code(), "QUERY_001");
  e = error_of([&] { run(p->execute_write("show collections", {})); });
  EXPECT_EQ(e.message(), "Unexpected command type for affected rows");
  EXPECT_TRUE(peer_.command_names().empty());
  EXPECT_TRUE(peer_.documents("shop", "orders").empty());
  // The table view's clone runs as a write.
  peer_.insert("shop", "orders", numbered(2));
  run(p->execute_write("db.orders.aggregate([{$match: {}}, {$out: 'copy'}])", {}));
  EXPECT_EQ(peer_.documents("shop", "copy").size(), 2u);
}

TEST_F(MongoProviderTest, ReadOnlyConnectionsSendNoChange) {
  korvanest::domain::ProviderConfig config;
  config.read_only = true;
  auto p = connect("/shop", config);
  for (const char* text : {"db.orders.insertOne({a: 1})", "db.orders.drop()", "db.orders.createIndex({a: 1})",
                           "db.runCommand({drop: 'orders'})", "db.orders.aggregate([{$out: 'x'}])"}) {
    const AppError e = error_of([&, &text = text] { run(p->execute_write(text, {})); });
    EXPECT_EQ(e.code(), "QUERY_010") << text;
  }
  EXPECT_EQ(error_of([&] { run(p->execute_read("db.runCommand({drop: 'orders'})", {})); }).code(), "QUERY_010");
  // Options that would replace the pipeline or the collection of the sent
  // command are refused, by every path, before anything is sent.
  for (const char* text : {"db.orders.aggregate([], {pipeline: [{$out: 'victim'}]})",
                           "db.orders.aggregate([], {aggregate: 'other', pipeline: [{$merge: {into: 'victim'}}]})"}) {
    EXPECT_EQ(error_of([&, &text = text] { run(p->execute_read(text, {})); }).code(), "QUERY_001") << text;
    EXPECT_EQ(error_of([&, &text = text] { run(p->execute_write(text, {})); }).code(), "QUERY_001") << text;
    EXPECT_FALSE(p->classify_statement(text).read_only) << text;
  }
  EXPECT_EQ(error_of([&] { run(p->drop_database("shop")); }).code(), "QUERY_010");
  EXPECT_EQ(error_of([&] { run(p->rename_database("shop", "store")); }).code(), "QUERY_010");
  EXPECT_TRUE(peer_.command_names().empty());
}

TEST_F(MongoProviderTest, GeneratedTextsRunOnTheirCollection) {
  const std::string name = "we\"ird\\ [name]\")\n😀";
  auto p = connect();
  const auto import = run(p->import_rows("shop", name, {korvanest::domain::json{{"_id", "a\"b"}, {"v", 1}}}, std::nullopt));
  run(p->execute_write(import.sql, {}));
  ASSERT_EQ(peer_.documents("shop", name).size(), 1u);
  const auto edit = p->build_update_cell_sql(name, korvanest::domain::json("a\"b"), "v", korvanest::domain::json(42));
  EXPECT_EQ(run(p->execute_write(edit.sql, {})).rows_affected, 1u);
  EXPECT_NE(peer_.documents("shop", name)[0].json().find(R"("v" : { "$numberInt" : "42" })"), std::string::npos);
  const auto exported = run(p->export_rows("shop", name, {}, std::nullopt, std::nullopt));
  EXPECT_EQ(run(p->execute_read(exported, {})).rows.size(), 1u);
  run(p->execute_write(p->build_rename_table_sql("shop", name, "renamed \"x\""), {}));
  EXPECT_EQ(peer_.documents("shop", "renamed \"x\"").size(), 1u);
  for (const auto& text : run(p->drop_object("shop", "renamed \"x\"", korvanest::domain::ports::DropObjectKind::Collection, std::nullopt))) {
    run(p->execute_write(text, {}));
  }
  EXPECT_TRUE(run(p->fetch_tables(std::nullopt, false)).empty());
}

TEST_F(MongoProviderTest, StatsAcceptAnyNumericType) {
  peer_.insert("shop", "orders", numbered(10));
  auto p = connect();
  for (auto sizes : {peerns::ReplyVariants::Sizes::Double, peerns::ReplyVariants::Sizes::Int32,
                     peerns::ReplyVariants::Sizes::Int64}) {
    peer_.set_variants({true, sizes});
    const auto info = run(p->get_database_info("shop"));
    EXPECT_EQ(info.table_count, 1);
    EXPECT_NE(info.size, "0");
    const auto table = run(p->get_table_size(std::nullopt, "orders"));
    EXPECT_EQ(table.row_count, 10);
  }
}

TEST_F(MongoProviderTest, AForkSharesThePoolAndOutlivesItsOrigin) {
  auto p = connect();
  auto fork = p->fork_with_shared_pool();
  ASSERT_TRUE(fork);
  run(p->disconnect());
  EXPECT_TRUE(run(fork->ping()));
  EXPECT_FALSE(run(p->ping()));
  EXPECT_EQ(p->fork_with_shared_pool(), nullptr);
}

// The server's whole text stays in the error (the history keeps it); the
// page is sent its first part.
TEST_F(MongoProviderTest, ATenMegabyteErrmsgIsCutForThePage) {
  peer_.insert("shop", "orders", numbered(3));
  auto p = connect();
  const std::string errmsg(10 << 20, 'e');
  peer_.refuse_once("find", errmsg);
  const AppError e = error_of([&] { run(p->execute_read("db.orders.find()", {})); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_TRUE(e.message() == "MongoDB command error: " + errmsg) << e.message().size();
  const auto page = korvanest::serialize_app_error_for_page(e)["message"].get<std::string>();
  EXPECT_EQ(page, korvanest::cut_for_page(e.message()));
  EXPECT_TRUE(page.ends_with("[truncated, 8192 of " + std::to_string(e.message().size()) + " bytes]")) << page.size();
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
