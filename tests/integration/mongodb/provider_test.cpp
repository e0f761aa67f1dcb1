// The MongoDB provider against the in-process stand-in server: connecting,
// reads with cursors and the document cap, paging, writes and their failures,
// the read-only guard and the catalogue. The peer records what was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "domain/provider_config.hpp"
#include "domain/schema_records.hpp"
#include "mongo_peer.hpp"
#include "providers/database/mongodb/mongodb_provider.hpp"
#include "runtime_quiesce.hpp"
#include "support/base64.hpp"
#include "support/runtime.hpp"
#include "tcp_relay.hpp"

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

template <class T>
std::future<T> start(Task<T> task) {
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), std::move(task), asio::use_future);
}

// Polls until the peer has seen `n` getMores (at most 20 s).
void wait_for_get_mores(const peerns::MongoPeer& peer, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count_named(peer.command_names(), "getMore") < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(count_named(peer.command_names(), "getMore"), n);
}

// A getMore that brings nothing while its cursor stays open ends the loop
// (before, a read sent getMores for ever, its document count never rising).
TEST_F(MongoProviderTest, AnEmptyBatchEndsACursorLoopAndTheCursorIsKilled) {
  peer_.insert("shop", "orders", numbered(3000));
  auto p = connect();
  peer_.set_endless_get_more(true);
  const auto r = run(p->execute_read("db.orders.find()", {}));
  EXPECT_EQ(r.rows.size(), 101u);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"The server sent an empty batch while its cursor stayed open; reading "
                                                 "stopped there and the cursor was closed, so more documents may exist."});
  EXPECT_EQ(count_named(peer_.command_names(), "getMore"), 1u);
  EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 1u);

  peer_.clear_commands();
  Collected got;
  const auto summary = run(p->execute_read_streaming("db.orders.find()", {}, 500, collect(got), std::nullopt));
  EXPECT_EQ(summary.rows, 101u);
  EXPECT_EQ(count_named(peer_.command_names(), "getMore"), 1u);
  EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 1u);

  // A change stream read as a result shows what there is, and closes.
  peer_.clear_commands();
  const auto events = run(p->execute_read("db.orders.aggregate([{$changeStream: {}}])", {}));
  EXPECT_TRUE(events.rows.empty());
  EXPECT_EQ(events.warnings,
            std::vector<std::string>{
                "The change stream had no further events for now; reading stopped there and its cursor was closed."});
  EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 1u);
}

// A cursor that keeps bringing documents, slowly: a cancel of its query id
// or a disconnect ends the loop before its next batch, and the server's
// cursor is killed. A streamed change stream waits between its empty
// batches until the same happens.
TEST_F(MongoProviderTest, ACancelOrADisconnectEndsACursorLoopAndKillsItsCursor) {
  peer_.insert("shop", "orders", numbered(25000));
  peer_.set_get_more_trickle(std::chrono::milliseconds(20));
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "cancel");
    auto p = connect();
    auto read = start(p->execute_read_tracked("q1", "db.orders.find()", {}));
    wait_for_get_mores(peer_, 3);
    if (disconnect) {
      run(p->disconnect());
    } else {
      run(p->cancel_query("q1"));
    }
    ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const AppError e = error_of([&] { read.get(); });
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 1u);
  }
  for (const bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "stream, disconnect" : "stream, cancel");
    auto p = connect();
    Collected got;
    auto stream = start(p->execute_read_streaming("db.orders.aggregate([{$changeStream: {}}])", {}, 500,
                                                  collect(got), std::string("q2")));
    wait_for_get_mores(peer_, 2);
    if (disconnect) {
      run(p->disconnect());
    } else {
      run(p->cancel_query("q2"));
    }
    ASSERT_EQ(stream.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const AppError e = error_of([&] { stream.get(); });
    EXPECT_EQ(e.code(), "QUERY_002");
    EXPECT_EQ(got.chunks.size(), 1u);  // the first, empty chunk
    EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 1u);
  }
}

// The link to the server breaks while a stream reads its batches: the
// stream fails with the lost connection instead of ending as if complete.
TEST_F(MongoProviderTest, ALostConnectionMidStreamFailsTheStream) {
  peer_.insert("shop", "orders", numbered(25000));
  korvanest::testing::TcpRelay relay("127.0.0.1", peer_.port());
  korvanest::domain::ProviderConfig config;
  auto p = std::make_shared<mongo::MongodbProvider>(config);
  run(p->connect_with_config("mongodb://127.0.0.1:" + std::to_string(relay.port()) + "/shop", config));
  provider_ = p;
  Collected got;
  bool cut = false;
  auto consumer = [&](korvanest::domain::QueryResult chunk) -> Task<void> {
    got.chunks.push_back(std::move(chunk));
    if (got.chunks.size() == 3 && !cut) {
      cut = true;
      relay.cut();
    }
    co_return;
  };
  const AppError e = error_of([&] { run(p->execute_read_streaming("db.orders.find()", {}, 500, consumer, std::nullopt)); });
  EXPECT_TRUE(cut);
  EXPECT_LT(got.rows(), 25000u);
  EXPECT_NE(e.message().find("onnection"), std::string::npos) << e.message();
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

// The pool's one client is held by a transaction: reads of a fork wait for
// it without a thread of the shared pool, and give up with a clear error.
TEST(MongoTransactions, AnExhaustedPoolIsWaitedForWithoutAThreadAndBounded) {
  peerns::MongoPeer peer({"rs0"});
  peer.start();
  korvanest::domain::ProviderConfig config;
  config.pool.max_connections = 1;
  config.pool.acquire_timeout = std::chrono::seconds(2);
  auto p = std::make_shared<mongo::MongodbProvider>(config);
  run(p->connect_with_config(peer.uri() + "/bank?replicaSet=rs0", config));
  auto fork = p->fork_with_shared_pool();
  run(p->begin_transaction());
  // More waiting reads than the shared pool has threads.
  std::vector<std::future<void>> reads;
  for (int i = 0; i < 24; ++i) {
    // The provider travels as an argument: a coroutine keeps its arguments, not a lambda's captures.
    auto read = [](std::shared_ptr<korvanest::domain::ports::DatabaseProvider> f) -> Task<void> {
      co_await f->execute_read("db.accounts.find()", {});
    };
    reads.push_back(asio::co_spawn(asio::make_strand(Runtime::global().executor()), read(fork), asio::use_future));
  }
  // Other work still gets a thread while they wait.
  auto other = []() -> Task<int> { co_return co_await korvanest::run_blocking([] { return 7; }); };
  EXPECT_EQ(run(other()), 7);
  EXPECT_EQ(reads.front().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (auto& r : reads) {
    const AppError e = error_of([&] { r.get(); });
    EXPECT_EQ(e.code(), "CONN_005");
    EXPECT_NE(e.message().find("pool (1) is in use"), std::string::npos) << e.message();
  }
  // The client back, the fork reads again.
  run(p->rollback_transaction());
  EXPECT_EQ(run(fork->execute_read("db.accounts.find()", {})).rows.size(), 0u);
  fork.reset();
  p.reset();
  peer.stop();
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

using korvanest::domain::json;

TEST(MongoCells, EveryKindReadsAsLibbsonWritesIt) {
  bson_t doc;
  bson_init(&doc);
  BSON_APPEND_INT32(&doc, "i32min", INT32_MIN);
  BSON_APPEND_INT32(&doc, "i32", 7);
  BSON_APPEND_INT64(&doc, "i64", 9007199254740993LL);
  BSON_APPEND_INT64(&doc, "i64min", INT64_MIN);
  BSON_APPEND_DOUBLE(&doc, "half", 0.5);
  BSON_APPEND_DOUBLE(&doc, "whole", 3.0);
  BSON_APPEND_DOUBLE(&doc, "big", 1e300);
  BSON_APPEND_DOUBLE(&doc, "negzero", -0.0);
  BSON_APPEND_DOUBLE(&doc, "nan", std::nan(""));
  BSON_APPEND_DOUBLE(&doc, "inf", INFINITY);
  BSON_APPEND_UTF8(&doc, "text", "line one\nline \"two\" \xF0\x9F\x98\x80 \\ end");
  BSON_APPEND_BOOL(&doc, "yes", true);
  BSON_APPEND_NULL(&doc, "none");
  BSON_APPEND_DATE_TIME(&doc, "when", 1705048200123);
  BSON_APPEND_DATE_TIME(&doc, "ancient", -62135596800001);
  BSON_APPEND_REGEX(&doc, "re", "^a.*", "im");
  BSON_APPEND_CODE(&doc, "code", "function () { return 1; }");
  BSON_APPEND_TIMESTAMP(&doc, "ts", 1700000000, 7);
  BSON_APPEND_MINKEY(&doc, "min");
  BSON_APPEND_MAXKEY(&doc, "max");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1d7f3c9a8b7c6d5e4f3a2b");
  BSON_APPEND_OID(&doc, "oid", &oid);
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  BSON_APPEND_BINARY(&doc, "bin", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  bson_decimal128_t decimal;
  bson_decimal128_from_string("-12.500", &decimal);
  BSON_APPEND_DECIMAL128(&doc, "dec", &decimal);
  // Nested documents and arrays are written by the same walk as the top level.
  bson_t inner, list, deeper;
  BSON_APPEND_DOCUMENT_BEGIN(&doc, "nested", &inner);
  BSON_APPEND_INT64(&inner, "n", -5);
  BSON_APPEND_DOUBLE(&inner, "d", 2.5);
  BSON_APPEND_ARRAY_BEGIN(&inner, "list", &list);
  BSON_APPEND_INT32(&list, "0", 1);
  BSON_APPEND_DATE_TIME(&list, "1", 0);
  BSON_APPEND_DOCUMENT_BEGIN(&list, "2", &deeper);
  BSON_APPEND_DOUBLE(&deeper, "inf", -INFINITY);
  bson_append_document_end(&list, &deeper);
  bson_append_array_end(&inner, &list);
  bson_t empty_doc, empty_list;
  BSON_APPEND_DOCUMENT_BEGIN(&inner, "empty", &empty_doc);
  bson_append_document_end(&inner, &empty_doc);
  BSON_APPEND_ARRAY_BEGIN(&inner, "none", &empty_list);
  bson_append_array_end(&inner, &empty_list);
  bson_append_document_end(&doc, &inner);
  std::vector<mongo::BsonDocument> docs{mongo::BsonDocument(bson_copy(&doc))};
  bson_destroy(&doc);
  for (const bool relaxed : {false, true}) {
    const auto r = mongo::mongo_chunk_result(docs, std::nullopt, 0, relaxed);
    ASSERT_EQ(r.rows.size(), 1u);
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
      const std::string& name = r.columns[i].name;
      bson_iter_t it;
      ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), name.c_str()));
      mongo::BsonDocument one;
      bson_append_iter(one.get(), "v", 1, &it);
      const json expected = json::parse(relaxed ? one.relaxed_json() : one.canonical_json(), nullptr, false);
      ASSERT_TRUE(expected.is_object()) << name;
      EXPECT_EQ(r.rows[0][i].dump(), expected["v"].dump()) << name << (relaxed ? " relaxed" : " canonical");
    }
  }
}

// {"a": {"a": ... {"x": 1} ...}} nested `depth` deep, written as bytes.
std::vector<std::uint8_t> nested_document(std::size_t depth) {
  const std::uint8_t innermost[] = {12, 0, 0, 0, 0x10, 'x', 0, 1, 0, 0, 0, 0};
  std::vector<std::uint8_t> out;
  std::uint32_t length = sizeof innermost + 8 * static_cast<std::uint32_t>(depth);
  for (std::size_t i = 0; i < depth; ++i, length -= 8) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(length >> (8 * b)));
    out.insert(out.end(), {0x03, 'a', 0});
  }
  out.insert(out.end(), std::begin(innermost), std::end(innermost));
  out.insert(out.end(), depth, 0);
  return out;
}

TEST(MongoCells, ValuesThatCannotBeShownAreMarkedNeverNull) {
  bson_t doc, inner;
  bson_init(&doc);
  bson_append_utf8(&doc, "bad", -1, "a\xFF" "b", 3);
  bson_append_code(&doc, "code", -1, "f\xC3(");
  BSON_APPEND_DOCUMENT_BEGIN(&doc, "nested", &inner);
  bson_append_utf8(&inner, "k", -1, "\xE2\x82", 2);
  bson_append_int32(&inner, "\xFFkey", -1, 5);
  bson_append_document_end(&doc, &inner);
  const auto deep = nested_document(10000);
  bson_t* deep_doc = bson_new_from_data(deep.data(), deep.size());
  ASSERT_NE(deep_doc, nullptr);
  BSON_APPEND_DOCUMENT(&doc, "deep", deep_doc);
  bson_destroy(deep_doc);
  std::vector<mongo::BsonDocument> docs{mongo::BsonDocument(bson_copy(&doc))};
  bson_destroy(&doc);
  for (const bool relaxed : {false, true}) {
    const auto r = mongo::mongo_chunk_result(docs, std::nullopt, 0, relaxed);
    ASSERT_EQ(r.columns.size(), 4u);
    EXPECT_EQ(r.rows[0][0], "binary:Yf9i");
    EXPECT_EQ(r.rows[0][1], "binary:ZsMo");
    EXPECT_EQ(r.rows[0][3], json::parse(relaxed ? R"({"k": "binary:4oI=", "binary:/2tleQ==": 5})"
                                                 : R"({"k": "binary:4oI=", "binary:/2tleQ==": {"$numberInt": "5"}})"));
    // Shown to the depth MongoDB itself nests, then the rest as its bytes.
    const json* level = &r.rows[0][2];
    std::size_t depth = 0;
    for (; level->is_object(); ++depth) level = &level->at("a");
    EXPECT_EQ(depth, mongo::kMongoCellDepth);
    ASSERT_TRUE(level->is_string());
    const std::string text = level->get<std::string>();
    ASSERT_EQ(text.rfind("binary:", 0), 0u);
    const std::string bytes = korvanest::base64_decode(text.substr(7));
    // That document starts after 100 levels' length, type and key (7 bytes
    // each) and ends before their 100 closing bytes.
    const auto skipped = static_cast<std::ptrdiff_t>(mongo::kMongoCellDepth);
    const std::string expected(deep.begin() + 7 * skipped, deep.end() - skipped);
    EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes, expected " << expected.size();
  }
}

TEST(MongoCells, EachDocumentIsPlacedByOneWalkOverItsKeys) {
  // Keys in any order, one repeated (its first value counts, as a look-up
  // finds it), one missing from the field list and one the list adds.
  bson_t doc;
  bson_init(&doc);
  BSON_APPEND_INT32(&doc, "b", 2);
  BSON_APPEND_INT32(&doc, "a", 1);
  BSON_APPEND_INT32(&doc, "b", 3);
  BSON_APPEND_INT32(&doc, "_id", 9);
  std::vector<mongo::BsonDocument> docs{mongo::BsonDocument(bson_copy(&doc))};
  bson_destroy(&doc);
  auto r = mongo::mongo_chunk_result(docs, std::nullopt, 0, true);
  ASSERT_EQ(r.columns.size(), 3u);
  EXPECT_EQ(r.rows[0], (korvanest::domain::ResultRow{9, 1, 2}));
  r = mongo::mongo_chunk_result(docs, std::vector<std::string>{"_id", "b", "zz", "b"}, 5, true);
  EXPECT_EQ(r.rows[0], (korvanest::domain::ResultRow{9, 2, nullptr, nullptr}));
  EXPECT_EQ(r.row_keys.at(0), "9");

  // A wide document: every one of its 80,000 fields in its own column.
  bson_t wide;
  bson_init(&wide);
  for (int i = 0; i < 80000; ++i) BSON_APPEND_INT32(&wide, ("f" + std::to_string(i)).c_str(), i);
  std::vector<mongo::BsonDocument> many{mongo::BsonDocument(bson_copy(&wide))};
  bson_destroy(&wide);
  r = mongo::mongo_chunk_result(many, std::nullopt, 0, true);
  ASSERT_EQ(r.columns.size(), 80000u);
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    ASSERT_EQ(r.rows[0][i], std::stoi(r.columns[i].name.substr(1))) << r.columns[i].name;
  }
}

// ---- plans -------------------------------------------------------------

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

// ---- collection structure ---------------------------------------------

std::string fields_json(const std::vector<korvanest::domain::InferredField>& fields) {
  korvanest::domain::DocumentStructure d;
  d.fields = fields;
  return korvanest::domain::to_json_value(korvanest::domain::TableStructure(d))["data"]["fields"].dump();
}

TEST(MongoStructureInference, FieldsOfASample) {
  const auto docs = [](std::initializer_list<const char*> texts) {
    std::vector<mongo::BsonDocument> out;
    for (const char* t : texts) {
      bson_error_t error;
      out.emplace_back(bson_new_from_json(reinterpret_cast<const uint8_t*>(t), -1, &error));
    }
    return out;
  };
  // Types sorted by bytes, frequencies of the sample and of the parent, "_id" first.
  EXPECT_EQ(fields_json(mongo::infer_document_fields(
                docs({R"({"b": {"c": true}, "_id": {"$oid": "65a000000000000000000001"}})",
                      R"({"a": 1, "_id": {"$oid": "65a000000000000000000002"}})",
                      R"({"a": "x", "_id": {"$oid": "65a000000000000000000003"}})"}),
                {"_id"})),
            R"([{"name":"_id","path":"_id","fieldTypes":["ObjectId"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":true,"isPrimaryKey":true},)"
            R"({"name":"a","path":"a","fieldTypes":["int32","string"],"frequency":0.6666666666666666,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"b","path":"b","fieldTypes":["object"],"frequency":0.3333333333333333,"isObject":true,"isArray":false,"children":[{"name":"c","path":"b.c","fieldTypes":["boolean"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false}],"isIndexed":false,"isPrimaryKey":false}])");
  // Sub-documents inside arrays are entered (a child may occur more often than
  // its parent); other elements are not; a nested _id is neither first nor a key.
  EXPECT_EQ(fields_json(mongo::infer_document_fields(
                docs({R"({"tags": [{"k": 1}, {"k": 2}, 3], "n": [1, [2]], "a": {"_id": 1}, "B": 1, "ab": 1})"}), {"tags.k"})),
            R"([{"name":"B","path":"B","fieldTypes":["int32"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"a","path":"a","fieldTypes":["object"],"frequency":1.0,"isObject":true,"isArray":false,"children":[{"name":"_id","path":"a._id","fieldTypes":["int32"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false}],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"ab","path":"ab","fieldTypes":["int32"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"n","path":"n","fieldTypes":["array"],"frequency":1.0,"isObject":false,"isArray":true,"children":[],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"tags","path":"tags","fieldTypes":["array"],"frequency":1.0,"isObject":false,"isArray":true,"children":[{"name":"k","path":"tags.k","fieldTypes":["int32"],"frequency":2.0,"isObject":false,"isArray":false,"children":[],"isIndexed":true,"isPrimaryKey":false}],"isIndexed":false,"isPrimaryKey":false}])");
  EXPECT_EQ(fields_json(mongo::infer_document_fields({}, {})), "[]");
  // A sample nested deeper than MongoDB nests is described to that depth.
  const auto deep = nested_document(10000);
  std::vector<mongo::BsonDocument> sample;
  sample.emplace_back(bson_new_from_data(deep.data(), deep.size()));
  const auto fields = mongo::infer_document_fields(sample, {});
  std::size_t depth = 0;
  for (const auto* level = &fields; !level->empty(); level = &level->front().children) ++depth;
  EXPECT_EQ(depth, mongo::kMongoCellDepth);
}

TEST(MongoStructureInference, IndexEntries) {
  struct Case {
    const char* entry;
    const char* index;
  } cases[] = {
      {R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})",
       R"({"name":"_id_","indexType":"B-tree","keys":[{"field":"_id","direction":1}],"unique":false,"compound":false,"sizeBytes":4096,"usageCount":null,"status":"Ready","sparse":null,"expireAfterSeconds":null,"partialFilterExpression":null,"collation":null})"},
      {R"({"key": {"loc": "2dsphere", "name": 1}, "name": "geo"})",
       R"({"name":"geo","indexType":"2dsphere","keys":[{"field":"loc","direction":"2dsphere"},{"field":"name","direction":1}],"unique":false,"compound":true,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":null,"expireAfterSeconds":null,"partialFilterExpression":null,"collation":null})"},
      // Directions of every number type; the last type-setting key wins; other kinds give 1.
      {R"({"key": {"a": {"$numberLong": "4294967295"}, "b": 1.9, "c": -2147483649.5, "d": {"$numberDouble": "NaN"}, "e": "text", "f": "hashed", "g": true}})",
       R"({"name":"unknown","indexType":"Hashed","keys":[{"field":"a","direction":-1},{"field":"b","direction":1},{"field":"c","direction":-2147483648},{"field":"d","direction":0},{"field":"e","direction":"text"},{"field":"f","direction":"hashed"},{"field":"g","direction":1}],"unique":false,"compound":true,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":null,"expireAfterSeconds":null,"partialFilterExpression":null,"collation":null})"},
      // Options: unique, sparse false kept, time to live, partial filter, collation options in order.
      {R"({"key": {"x": -1}, "name": "x_-1", "unique": true, "sparse": false, "expireAfterSeconds": 3600, "partialFilterExpression": {"x": {"$gt": 5}, "o": {"$oid": "65a000000000000000000001"}}, "collation": {"strength": 2, "locale": "fr", "version": "57.1"}})",
       R"({"name":"x_-1","indexType":"B-tree","keys":[{"field":"x","direction":-1}],"unique":true,"compound":false,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":false,"expireAfterSeconds":3600,"partialFilterExpression":{"x":{"$gt":5},"o":{"$oid":"65a000000000000000000001"}},"collation":{"locale":"fr","strength":2}})"},
      {R"({"key": {"body": "text"}, "name": "t", "unique": false})",
       R"({"name":"t","indexType":"Text","keys":[{"field":"body","direction":"text"}],"unique":false,"compound":false,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":null,"expireAfterSeconds":null,"partialFilterExpression":null,"collation":null})"},
  };
  const std::map<std::string, std::int64_t> sizes{{"_id_", 4096}};
  for (const auto& c : cases) {
    bson_error_t error;
    const mongo::BsonDocument entry(bson_new_from_json(reinterpret_cast<const uint8_t*>(c.entry), -1, &error));
    korvanest::domain::DocumentStructure d;
    d.indexes.push_back(mongo::document_index_from_entry(entry, sizes));
    EXPECT_EQ(korvanest::domain::to_json_value(korvanest::domain::TableStructure(d))["data"]["indexes"][0].dump(),
              c.index)
        << c.entry;
  }
}

TEST_F(MongoProviderTest, TheStructureOfACollection) {
  peer_.insert("shop", "people", {peerns::Doc::from_json(R"({"_id": 1, "name": "Ann", "address": {"city": "Oslo"}})"),
                                  peerns::Doc::from_json(R"({"_id": 2, "name": "Bo"})")});
  auto p = connect();
  run(p->execute_write("db.people.createIndex({name: 1}, {unique: true})", {}));
  // The named database is used, not the selected one.
  run(p->switch_database("elsewhere"));
  peer_.clear_commands();
  const auto structure = std::get<korvanest::domain::DocumentStructure>(run(p->get_table_structure("shop", "people")));
  EXPECT_EQ(structure.sample_size, 2u);
  EXPECT_EQ(structure.total_documents, 2);
  ASSERT_EQ(structure.indexes.size(), 2u);
  EXPECT_EQ(structure.indexes[1].name, "name_1");
  EXPECT_TRUE(structure.indexes[1].unique);
  EXPECT_EQ(structure.indexes[1].size_bytes, 4096);
  ASSERT_EQ(structure.fields.size(), 3u);
  EXPECT_EQ(structure.fields[0].path, "_id");
  EXPECT_EQ(structure.fields[1].path, "address");
  EXPECT_EQ(structure.fields[1].children.at(0).path, "address.city");
  EXPECT_TRUE(structure.fields[2].is_indexed);
  const auto names = peer_.command_names();
  EXPECT_EQ(names, (std::vector<std::string>{"collStats", "listIndexes", "count", "aggregate"}));
  for (const auto& db : peer_.command_databases()) EXPECT_EQ(db, "shop");
  EXPECT_NE(peer_.commands()[3].json().find(R"("$sample" : { "size" : { "$numberLong" : "100" } })"), std::string::npos);

  // The sample falls back to a find; refusals leave their parts empty.
  peer_.clear_commands();
  peer_.refuse_once("aggregate");
  peer_.refuse_once("collStats");
  peer_.refuse_once("listIndexes");
  const auto fallback = std::get<korvanest::domain::DocumentStructure>(run(p->get_table_structure("shop", "people")));
  EXPECT_EQ(fallback.sample_size, 2u);
  EXPECT_TRUE(fallback.indexes.empty());
  EXPECT_FALSE(fallback.fields[0].is_indexed);
  EXPECT_EQ(peer_.command_names().back(), "find");
  EXPECT_NE(peer_.commands().back().json().find(R"("limit" : { "$numberLong" : "100" })"), std::string::npos);

  // An empty collection: its _id index, no fields.
  run(p->create_database("shop", std::map<std::string, std::string>{{"initial_collection", "empty"}}));
  const auto empty = std::get<korvanest::domain::DocumentStructure>(run(p->get_table_structure("shop", "empty")));
  EXPECT_EQ(empty.sample_size, 0u);
  EXPECT_TRUE(empty.fields.empty());
  ASSERT_EQ(empty.indexes.size(), 1u);
  EXPECT_EQ(empty.indexes[0].name, "_id_");

  peer_.refuse_once("find", "not authorized");
  const AppError e = error_of([&] { run(p->get_table_structure("shop", "empty")); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message().rfind("Failed to sample documents: ", 0), 0u) << e.message();

  mongo::MongodbProvider idle(korvanest::domain::ProviderConfig{});
  EXPECT_EQ(error_of([&] { run(idle.get_table_structure("shop", "people")); }).message(), "Not connected to MongoDB");

  // The estimate of the selected database's collection.
  run(p->switch_database("shop"));
  EXPECT_EQ(run(p->get_estimated_count(std::nullopt, "people")), 2);
  peer_.refuse_once("count", "boom");
  EXPECT_EQ(error_of([&] { run(p->get_estimated_count(std::nullopt, "people")); }).message(),
            "Failed to get estimated count: boom");
}

// ---- catalogue --------------------------------------------------------

TEST_F(MongoProviderTest, CreatingADatabaseCreatesItsFirstCollection) {
  auto p = connect();
  using Options = std::map<std::string, std::string>;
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
    peer_.clear_commands();
    run(p->create_database("fresh", c.options));
    ASSERT_EQ(peer_.commands().size(), 1u);
    EXPECT_EQ(peer_.commands()[0].json(), c.sent);
    EXPECT_EQ(peer_.command_databases()[0], "fresh");
  }
  EXPECT_EQ(run(p->current_database()), "shop");
  const AppError e = error_of([&] { run(p->create_database("fresh", std::nullopt)); });
  EXPECT_EQ(e.code(), "SCHEMA_005");
  EXPECT_EQ(e.message().rfind("Failed to create collection: ", 0), 0u) << e.message();
}

TEST_F(MongoProviderTest, RenamingADatabaseMovesEveryCollectionThenDropsTheOldOne) {
  peer_.insert("shop", "orders", numbered(3));
  peer_.insert("shop", "a.b \"c\"", numbered(1));
  auto p = connect();
  run(p->rename_database("shop", "store"));
  const std::vector<std::string> sent = {
      R"({ "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true })",
      R"({ "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true })",
      R"({ "renameCollection" : "shop.a.b \"c\"", "to" : "store.a.b \"c\"", "dropTarget" : false })",
      R"({ "renameCollection" : "shop.orders", "to" : "store.orders", "dropTarget" : false })",
      R"({ "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true })",
      R"({ "dropDatabase" : { "$numberInt" : "1" } })",
  };
  const std::vector<std::string> where = {"shop", "store", "admin", "admin", "shop", "shop"};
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
    EXPECT_TRUE(peer_.documents(c.to, "orders").empty() || c.from == c.to);
    for (const auto& name : peer_.command_names()) EXPECT_NE(name, "dropDatabase");
  }
}

TEST_F(MongoProviderTest, CollectionsListTheirSampledColumnsAndHaveNoDdl) {
  peer_.insert("shop", "orders", numbered(3));
  peer_.insert("shop", "notes", {peerns::Doc::from_json(R"({"_id": "n1", "text": "a\nb"})")});
  auto p = connect();
  const auto tables = run(p->list_tables_with_columns("shop"));
  ASSERT_EQ(tables.size(), 2u);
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

// ---- grid filters -----------------------------------------------------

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
    const AppError e =
        error_of([&condition = condition] { mongo::mongo_filter_from_conditions({{"ok", "=", json(1)}, condition}); });
    EXPECT_EQ(e.code(), "VALID_001");
    EXPECT_EQ(e.message(), message);
  }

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
  EXPECT_EQ(text, R"(db.getCollection("order-items").find({"ts":{"$gte":6},"status":"open"}, {"status":1,"ts":1,"_id":0}))");
  const auto r = run(p->execute_read(text, {}));
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.columns.size(), 2u);
  EXPECT_EQ(run(p->export_rows("shop", "x", {}, std::vector<std::string>{"_id", "a"}, std::nullopt)),
            R"(db.getCollection("x").find({}, {"_id":1,"a":1}))");
}

TEST_F(MongoProviderTest, AnAggregationStreamsWithTheUnionColumns) {
  auto docs = numbered(2500);
  BSON_APPEND_UTF8(docs.back().get(), "late", "only in the last document");
  peer_.insert("shop", "orders", docs);
  auto p = connect();
  Collected got;
  run(p->execute_read_streaming("db.orders.aggregate([{$match: {}}, {$sort: {ts: 1}}])", {}, 500, collect(got),
                                std::nullopt));
  EXPECT_EQ(got.rows(), 2500u);
  ASSERT_GT(got.chunks.size(), 2u);
  for (const auto& chunk : got.chunks) {
    ASSERT_EQ(chunk.columns.size(), 4u);
    EXPECT_EQ(chunk.columns[0].name, "_id");
    EXPECT_EQ(chunk.columns[1].name, "late");
  }
  EXPECT_EQ(peer_.commands().at(0).json(),
            R"({ "aggregate" : "orders", "pipeline" : [ { "$match" : {  } }, { "$sort" : { "ts" : { "$numberInt" : "1" } } }, { "$project" : { "fields" : { "$map" : { "input" : { "$objectToArray" : "$$ROOT" }, "as" : "kv", "in" : "$$kv.k" } } } }, { "$unwind" : "$fields" }, { "$group" : { "_id" : null, "fields" : { "$addToSet" : "$fields" } } } ], "cursor" : {  } })");
}

}  // namespace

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

// ---- replies that lie ----------------------------------------------------

std::vector<std::uint8_t> bytes_of(const peerns::Doc& d) {
  const std::uint8_t* data = bson_get_data(d.get());
  return {data, data + d.get()->len};
}

// The first run of `from` in `bytes` replaced by `to` (of the same size).
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, const std::vector<std::uint8_t>& from,
                                  const std::vector<std::uint8_t>& to) {
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end());
  if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
  return bytes;
}

std::vector<std::uint8_t> op_msg(std::int32_t id, const std::vector<std::uint8_t>& body, std::uint32_t flags = 0) {
  std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(flags), 0, 0, 0, 0};
  payload.insert(payload.end(), body.begin(), body.end());
  return peerns::frame_message(id, peerns::kOpMsg, payload);
}

// Each reply is refused before libmongoc reads it, with what was wrong; the
// connection is dropped and the next statement runs on a fresh one. Before,
// the legacy reply killed the program inside libmongoc, the document whose
// length lies read as "ok, 0 rows" and the string whose length lies dropped
// its field.
TEST_F(MongoProviderTest, RepliesThatLieAreProtocolErrorsNamingTheFault) {
  peerns::Doc stored;
  BSON_APPEND_INT32(stored.get(), "_id", 1);
  BSON_APPEND_UTF8(stored.get(), "s", "abc");
  peer_.insert("shop", "orders", {stored});
  // The stored document inside the find's answer: its length, then _id.
  const std::vector<std::uint8_t> document_start = {25, 0, 0, 0, 0x10, '_', 'i', 'd', 0};
  const std::vector<std::uint8_t> string_field = {0x02, 's', 0, 4, 0, 0, 0, 'a', 'b', 'c', 0};
  using Answer = peerns::MongoPeer::RawAnswer;
  struct Case {
    const char* name;
    peerns::MongoPeer::RawReply reply;
    std::string message;  // the whole message, or its start when it ends in "…"
  } cases[] = {
      {"legacy OP_REPLY",
       [](std::int32_t id, const peerns::Doc& a) {
         return Answer{peerns::frame_message(id, peerns::kOpReply, peerns::op_reply_payload(a))};
       },
       "Protocol error: the MongoDB server answered an OP_MSG request with a legacy OP_REPLY"},
      {"length 3",
       [](std::int32_t id, const peerns::Doc& a) {
         return Answer{peerns::frame_message(id, peerns::kOpMsg, peerns::op_msg_payload(a), 3)};
       },
       "Protocol error: the MongoDB server sent a reply of 3 bytes, shorter than any reply can be"},
      {"length beyond any reply",
       [](std::int32_t id, const peerns::Doc& a) {
         return Answer{peerns::frame_message(id, peerns::kOpMsg, peerns::op_msg_payload(a), 0x7fffffff)};
       },
       "Protocol error: the MongoDB server announced a reply of 2147483647 bytes, more than the 48000000 a server "
       "sends"},
      {"a document's length lies",
       [&](std::int32_t id, const peerns::Doc& a) {
         return Answer{op_msg(id, patched(bytes_of(a), document_start, {60, 0, 0, 0}))};
       },
       "Protocol error: the MongoDB server's reply is malformed: a document's length (60) runs past its parent…"},
      {"a string's length lies",
       [&](std::int32_t id, const peerns::Doc& a) {
         return Answer{op_msg(id, patched(bytes_of(a), string_field, {0x02, 's', 0, 40}))};
       },
       "Protocol error: the MongoDB server's reply is malformed: a string's length (40) runs past its document…"},
      {"an unknown element type",
       [&](std::int32_t id, const peerns::Doc& a) {
         return Answer{op_msg(id, patched(bytes_of(a), string_field, {0x42}))};
       },
       "Protocol error: the MongoDB server's reply is malformed: an element of unknown type 66…"},
      {"a reply to another request",
       [](std::int32_t id, const peerns::Doc& a) {
         return Answer{peerns::frame_message(id + 1000, peerns::kOpMsg, peerns::op_msg_payload(a))};
       },
       "Protocol error: the MongoDB server sent a reply to request …"},
      {"flags nobody knows",
       [](std::int32_t id, const peerns::Doc& a) { return Answer{op_msg(id, bytes_of(a), 4)}; },
       "Protocol error: the MongoDB server's reply is malformed: an OP_MSG with flags this client does not know (4)"},
      {"closed in the middle",
       [](std::int32_t id, const peerns::Doc& a) {
         auto bytes = peerns::frame_message(id, peerns::kOpMsg, peerns::op_msg_payload(a));
         bytes.resize(bytes.size() / 2);
         return Answer{bytes, true};
       },
       "Connection lost: the MongoDB server closed the connection in the middle of its reply"},
      {"closed instead of answering", [](std::int32_t, const peerns::Doc&) { return Answer{{}, true}; },
       "Connection lost: the MongoDB server closed the connection"},
      {"no answer", [](std::int32_t, const peerns::Doc&) { return Answer{}; },
       "Connection lost: the MongoDB server sent no reply within …"},
  };
  auto p = connect("/shop?socketTimeoutMS=300");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.answer_raw("find", c.reply, true);
    const AppError e = error_of([&] { run(p->execute_read("db.orders.find()", {})); });
    peer_.clear_raw_answers();
    EXPECT_EQ(e.code(), "CONN_011");
    if (c.message.ends_with("…")) {
      const std::string start = c.message.substr(0, c.message.size() - std::string_view("…").size());
      EXPECT_EQ(e.message().substr(0, start.size()), start) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.message);
    }
    const auto r = run(p->execute_read("db.orders.find()", {}));
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][1], "abc");
  }
}

// A server from 4.4 on streams its hello replies to a monitor that allows
// it (each flagged moreToCome, answering the reply before): the checks take
// such a stream for what it is, and statements keep running beside it.
TEST(MongoStreamingMonitor, AStreamOfHelloRepliesIsNoProtocolError) {
  peerns::PeerOptions options;
  options.streaming_hello = true;
  peerns::MongoPeer peer(options);
  peer.start();
  peer.insert("shop", "orders", numbered(3));
  korvanest::domain::ProviderConfig config;
  config.pool.connect_timeout = std::chrono::seconds(1);
  auto p = std::make_shared<mongo::MongodbProvider>(config);
  run(p->connect_with_config(peer.uri() + "/shop?heartbeatFrequencyMS=500", config));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Replies of one stream, read by the same connection one after another.
  while (peer.longest_hello_stream() < 5 && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(run(p->execute_read("db.orders.find()", {})).rows.size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(peer.longest_hello_stream(), 5u);
  EXPECT_EQ(run(p->execute_read("db.orders.find()", {})).rows.size(), 3u);
  run(p->disconnect());
  p.reset();
  peer.stop();
}

// The pool's monitors read their hello replies through the same checks: a
// reply whose document length lies (before, it killed the program inside
// libmongoc's monitor thread) makes the server unknown, so statements fail
// as a lost connection, until the server answers honestly again.
TEST_F(MongoProviderTest, AMonitorsHelloThatLiesIsRefusedToo) {
  peer_.insert("shop", "orders", numbered(3));
  korvanest::domain::ProviderConfig config;
  config.pool.connect_timeout = std::chrono::seconds(1);
  auto p = connect("/shop?heartbeatFrequencyMS=500", config);
  for (const char* name : {"hello", "isMaster", "ismaster"}) {
    peer_.answer_raw(
        name,
        [](std::int32_t id, const peerns::Doc& a) {
          auto bytes = bytes_of(a);
          bytes[0] += 50;
          return peerns::MongoPeer::RawAnswer{op_msg(id, bytes)};
        },
        true);
  }
  std::optional<AppError> failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!failed && std::chrono::steady_clock::now() < deadline) {
    try {
      run(p->execute_read("db.orders.find()", {}));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const AppError& e) {
      failed = e;
    }
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), "CONN_011");
  EXPECT_EQ(failed->message().rfind("Connection lost: no MongoDB server could be reached (", 0), 0u)
      << failed->message();
  peer_.clear_raw_answers();
  std::optional<std::size_t> rows;
  while (!rows && std::chrono::steady_clock::now() < deadline) {
    try {
      rows = run(p->execute_read("db.orders.find()", {})).rows.size();
    } catch (const AppError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(rows, 3u);
}
