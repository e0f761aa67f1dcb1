// The MongoDB provider against the in-process stand-in server: connecting,
// reads with cursors and the document cap, paging, writes and their failures,
// the read-only guard and the catalogue. The peer records what was sent.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "domain/provider_config.hpp"
#include "mongo_peer.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"
#include "runtime_quiesce.hpp"
#include "support/runtime.hpp"

namespace mongo = korvanest::providers::database::mongodb;
namespace peerns = korvanest::tests::mongo_peer;
using korvanest::AppError;
using korvanest::Runtime;
using korvanest::Task;

namespace {

template <class T>
T run(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}
inline void run(Task<void> task) {
  asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future).get();
}

template <class F>
AppError error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AppError(korvanest::ErrorCode::SYS_001, "none");
}

std::vector<peerns::Doc> numbered(int count) {
  std::vector<peerns::Doc> docs;
  docs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    peerns::Doc d;
    BSON_APPEND_INT32(d.get(), "_id", i);
    BSON_APPEND_UTF8(d.get(), "status", i % 2 ? "open" : "done");
    BSON_APPEND_INT64(d.get(), "ts", i);
    docs.push_back(std::move(d));
  }
  return docs;
}

class MongoProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { peer_.start(); }
  void TearDown() override {
    provider_.reset();
    peer_.stop();
  }

  std::shared_ptr<mongo::MongodbProvider> connect(const std::string& path = "/shop",
                                                  korvanest::domain::ProviderConfig config = {}) {
    auto p = std::make_shared<mongo::MongodbProvider>(config);
    run(p->connect_with_config(peer_.uri() + path, config));
    peer_.clear_commands();
    provider_ = p;
    return p;
  }

  peerns::MongoPeer peer_;
  std::shared_ptr<mongo::MongodbProvider> provider_;
};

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
    const AppError e = error_of([&] { run(p->execute_write(text, {})); });
    EXPECT_EQ(e.code(), "QUERY_010") << text;
  }
  EXPECT_EQ(error_of([&] { run(p->execute_read("db.runCommand({drop: 'orders'})", {})); }).code(), "QUERY_010");
  EXPECT_EQ(error_of([&] { run(p->drop_database("shop")); }).code(), "QUERY_010");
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

struct Collected {
  std::vector<korvanest::domain::QueryResult> chunks;
  std::size_t rows() const {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.rows.size();
    return n;
  }
};

korvanest::domain::ports::BatchConsumer collect(Collected& into, int fail_after = -1) {
  return [&into, fail_after](korvanest::domain::QueryResult chunk) -> Task<void> {
    into.chunks.push_back(std::move(chunk));
    if (fail_after >= 0 && static_cast<int>(into.chunks.size()) > fail_after) {
      throw AppError(korvanest::ErrorCode::QUERY_002, "Query was cancelled");
    }
    co_return;
  };
}

std::size_t count_named(const std::vector<std::string>& names, const char* name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST_F(MongoProviderTest, PlainStreamingDeliversEverythingWithTheSameColumnsInEveryChunk) {
  auto docs = numbered(25000);
  BSON_APPEND_UTF8(docs.back().get(), "late", "only in the last document");
  peer_.insert("shop", "orders", docs);
  auto p = connect();
  Collected got;
  const auto summary = run(p->execute_read_streaming("db.orders.find()", {}, 500, collect(got), std::nullopt));
  EXPECT_EQ(summary.rows, 25000u);
  EXPECT_EQ(got.rows(), 25000u);
  for (const auto& chunk : got.chunks) {
    ASSERT_EQ(chunk.columns.size(), 4u);
    EXPECT_EQ(chunk.columns[1].name, "late");
  }
  // Cells of the plain stream are relaxed: plain numbers.
  EXPECT_EQ(got.chunks[0].rows[0][0], 0);
  const auto commands = peer_.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_NE(commands[0].json().find("\"$objectToArray\""), std::string::npos) << commands[0].json();
  for (const auto& c : commands) {
    if (c.json().find("getMore") == std::string::npos) continue;
    EXPECT_NE(c.json().find(R"("batchSize" : { "$numberLong" : "500" })"), std::string::npos) << c.json();
  }
  EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 0u);
}

TEST_F(MongoProviderTest, TheTableViewInfersItsColumnsAndStopsAtTenThousand) {
  peer_.insert("shop", "orders", numbered(25000));
  peer_.insert("shop", "mixed", {peerns::Doc::from_json(R"({"_id": 1, "z": 1, "a": 2})"),
                                  peerns::Doc::from_json(R"({"_id": 2, "b": 3})")});
  auto p = connect();
  Collected got;
  run(p->execute_read_streaming_with_context("db.orders.find({status: 'open'}).sort({ts: -1}).skip(5)", {}, 1000,
                                             collect(got), std::nullopt));
  EXPECT_EQ(got.rows(), 10000u);
  EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 1u);
  EXPECT_EQ(peer_.commands().at(0).json(),
            R"({ "aggregate" : "orders", "pipeline" : [ { "$match" : { "status" : "open" } }, { "$sort" : { "ts" : { "$numberInt" : "-1" } } }, { "$skip" : { "$numberLong" : "5" } }, { "$limit" : { "$numberLong" : "10000" } }, { "$project" : { "fields" : { "$map" : { "input" : { "$objectToArray" : "$$ROOT" }, "as" : "kv", "in" : "$$kv.k" } } } }, { "$unwind" : "$fields" }, { "$group" : { "_id" : null, "fields" : { "$addToSet" : "$fields" } } } ], "cursor" : {  } })");
  // Row numbers go on from chunk to chunk; cells keep their canonical wrappers.
  EXPECT_EQ(got.chunks[0].rows[0][0], korvanest::domain::json::parse(R"({"$numberInt": "24989"})"));

  Collected mixed;
  run(p->execute_read_streaming_with_context("db.mixed.find()", {}, 1, collect(mixed), std::nullopt));
  ASSERT_EQ(mixed.rows(), 2u);
  for (const auto& chunk : mixed.chunks) {
    std::vector<std::string> names;
    for (const auto& c : chunk.columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"_id", "a", "b", "z"}));
  }
  const auto& second = mixed.chunks.back().rows.back();
  EXPECT_TRUE(second[1].is_null());
  EXPECT_TRUE(second[3].is_null());
}

TEST_F(MongoProviderTest, ACallbackErrorEndsTheStreamAndKillsTheCursor) {
  peer_.insert("shop", "orders", numbered(3000));
  auto p = connect();
  Collected got;
  const AppError e = error_of([&] {
    run(p->execute_read_streaming("db.orders.find()", {}, 500, collect(got, 0), std::nullopt));
  });
  EXPECT_EQ(e.code(), "QUERY_002");
  EXPECT_EQ(got.chunks.size(), 1u);
  const auto names = peer_.command_names();
  EXPECT_EQ(count_named(names, "getMore"), 0u);
  EXPECT_EQ(count_named(names, "killCursors"), 1u);
}

TEST_F(MongoProviderTest, OtherStatementsStreamAsOneWholeResult) {
  peer_.insert("shop", "orders", numbered(10));
  auto p = connect();
  for (const char* text : {"db.orders.countDocuments()", "db.orders.find({}, {status: 1})", "db.orders.findOne()"}) {
    Collected got;
    run(p->execute_read_streaming_with_context(text, {}, 2, collect(got), std::nullopt));
    EXPECT_EQ(got.chunks.size(), 1u) << text;
  }
}

TEST(MongoTransactions, StandaloneServersRefuseThem) {
  peerns::MongoPeer peer;
  peer.start();
  auto p = std::make_shared<mongo::MongodbProvider>(korvanest::domain::ProviderConfig{});
  run(p->connect(peer.uri() + "/bank"));
  EXPECT_FALSE(p->supports_transactions());
  const AppError e = error_of([&] { run(p->begin_transaction()); });
  EXPECT_EQ(e.code(), "RES_003");
  EXPECT_EQ(e.message(),
            "Transactions require a MongoDB replica set or sharded cluster. Standalone instances do not support "
            "transactions.");
  EXPECT_FALSE(run(p->transaction_state()));
  p.reset();
  peer.stop();
}

TEST(MongoTransactions, RollbackUnseenCommitSeenAndAForkStaysOutside) {
  peerns::MongoPeer peer({"rs0"});
  peer.start();
  auto p = std::make_shared<mongo::MongodbProvider>(korvanest::domain::ProviderConfig{});
  run(p->connect(peer.uri() + "/bank?replicaSet=rs0"));
  ASSERT_TRUE(p->supports_transactions());
  auto fork = p->fork_with_shared_pool();

  run(p->begin_transaction());
  EXPECT_TRUE(run(p->transaction_state()));
  EXPECT_FALSE(run(fork->transaction_state()));
  EXPECT_EQ(error_of([&] { run(p->begin_transaction()); }).code(), "TX_002");
  run(p->execute_write("db.accounts.insertOne({_id: 'a'})", {}));
  // Inside, the write is seen; the fork reads outside the transaction.
  EXPECT_EQ(run(p->execute_read("db.accounts.find()", {})).rows.size(), 1u);
  EXPECT_EQ(run(fork->execute_read("db.accounts.find()", {})).rows.size(), 0u);
  run(p->rollback_transaction());
  EXPECT_EQ(run(p->execute_read("db.accounts.find()", {})).rows.size(), 0u);

  run(p->begin_transaction());
  run(p->execute_write("db.accounts.insertOne({_id: 'b'})", {}));
  run(p->commit_transaction());
  EXPECT_EQ(run(fork->execute_read("db.accounts.find()", {})).rows.size(), 1u);
  EXPECT_EQ(error_of([&] { run(p->commit_transaction()); }).code(), "TX_005");
  EXPECT_EQ(error_of([&] { run(p->rollback_transaction()); }).code(), "TX_005");
  const auto names = peer.command_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "commitTransaction"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "abortTransaction"), names.end());

  // Disconnecting aborts an open transaction.
  run(p->begin_transaction());
  run(p->execute_write("db.accounts.insertOne({_id: 'c'})", {}));
  run(p->disconnect());
  EXPECT_EQ(run(fork->execute_read("db.accounts.find()", {})).rows.size(), 1u);
  fork.reset();
  p.reset();
  peer.stop();
}

}  // namespace
