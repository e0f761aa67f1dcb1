// Streamed reads: chunks and their columns, the table view's inferred
// columns, and how a cursor loop ends (an empty batch, a callback error, a
// cancel, a disconnect, a lost connection).
#include <algorithm>
#include <future>
#include <thread>

#include "tcp_relay.hpp"

#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

// Runs cursor reads against a scripted peer and checks both sides: the chunks the caller received
// and the commands the server saw. Most tests pass a consumer made by collect, which files chunks
// into a Collected, and then count getMore and killCursors in the peer's command log to see how
// the loop ended. Peer switches make getMore answer with nothing or only slowly, and a relay can
// cut the link. Reads that must be interrupted go through start, which leaves the test thread free
// to cancel or disconnect once wait_for_get_mores has seen the loop running.
struct Collected {
  std::vector<korvanest::domain::QueryResult> chunks;
  std::size_t rows() const {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.rows.size();
    return n;
  }
};

// Builds a consumer that stores chunks by reference into `into`, which must therefore outlive the
// stream. A fail_after of zero or more makes it throw once more than that many chunks have
// arrived; the default of -1 turns this off.
korvanest::domain::ports::BatchConsumer collect(Collected& into, int fail_after = -1) {
  return [&into, fail_after](korvanest::domain::QueryResult chunk) -> Task<void> {
    into.chunks.push_back(std::move(chunk));
    // The chunk is stored before this check, so fail_after = 0 throws on the first chunk and
    // leaves exactly one in the list. The cast keeps the comparison signed.
    if (fail_after >= 0 && static_cast<int>(into.chunks.size()) > fail_after) {
      throw AppError(korvanest::ErrorCode::QUERY_002, "Query was cancelled");
    }
    // There is no co_await in the body, so this statement is what makes the lambda a coroutine.
    co_return;
  };
}

std::size_t count_named(const std::vector<std::string>& names, const char* name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST_F(MongoProviderTest, PlainStreamingDeliversEverythingWithTheSameColumnsInEveryChunk) {
  auto docs = numbered(25000);
  // Only the last of 25000 documents has this field, so a reader that took its columns from the
  // first batch would miss it.
  BSON_APPEND_UTF8(docs.back().get(), "late", "only in the last document");
  peer_.insert("shop", "orders", docs);
  auto p = connect();
  Collected got;
  const auto summary = run(p->execute_read_streaming("db.orders.find()", {}, 500, collect(got), std::nullopt));
  EXPECT_EQ(summary.rows, 25000u);
  EXPECT_EQ(got.rows(), 25000u);
  for (const auto& chunk : got.chunks) {
    // The four columns are the union over all documents, with _id first and the rest by name,
    // which puts "late" second even in chunks where no row has it.
    ASSERT_EQ(chunk.columns.size(), 4u);
    EXPECT_EQ(chunk.columns[1].name, "late");
  }
  // Cells of the plain stream are relaxed: plain numbers.
  EXPECT_EQ(got.chunks[0].rows[0][0], 0);
  const auto commands = peer_.commands();
  ASSERT_GE(commands.size(), 2u);
  // The column names come from an aggregation sent ahead of the find, which is how the first chunk
  // can already know about "late".
  EXPECT_NE(commands[0].json().find("\"$objectToArray\""), std::string::npos) << commands[0].json();
  for (const auto& c : commands) {
    if (c.json().find("getMore") == std::string::npos) continue;
    // The caller's chunk size is passed on as the batch size of the getMores.
    EXPECT_NE(c.json().find(R"("batchSize" : { "$numberLong" : "500" })"), std::string::npos) << c.json();
  }
  // A cursor read to its end is closed by the server itself, so a killCursors here would mean the
  // loop had stopped early.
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
  // The cap is reached while the server's cursor still has documents, so the client has to close
  // it.
  EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 1u);
  // The find's filter, sort and skip become leading stages, followed by a limit of 10000, so the
  // column names are gathered from the same stretch of documents that the view shows.
  EXPECT_EQ(peer_.commands().at(0).json(),
            R"({ "aggregate" : "orders", "pipeline" : [ { "$match" : { "status" : "open" } }, { "$sort" : { "ts" : { "$numberInt" : "-1" } } }, { "$skip" : { "$numberLong" : "5" } }, { "$limit" : { "$numberLong" : "10000" } }, { "$project" : { "fields" : { "$map" : { "input" : { "$objectToArray" : "$$ROOT" }, "as" : "kv", "in" : "$$kv.k" } } } }, { "$unwind" : "$fields" }, { "$group" : { "_id" : null, "fields" : { "$addToSet" : "$fields" } } } ], "cursor" : {  } })");
  // Row numbers go on from chunk to chunk; cells keep their canonical wrappers.
  EXPECT_EQ(got.chunks[0].rows[0][0], korvanest::domain::json::parse(R"({"$numberInt": "24989"})"));

  // A chunk size of 1 puts the two differently shaped documents in separate chunks, yet both must
  // carry the same four columns.
  Collected mixed;
  run(p->execute_read_streaming_with_context("db.mixed.find()", {}, 1, collect(mixed), std::nullopt));
  ASSERT_EQ(mixed.rows(), 2u);
  for (const auto& chunk : mixed.chunks) {
    std::vector<std::string> names;
    for (const auto& c : chunk.columns) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"_id", "a", "b", "z"}));
  }
  // The second document has only _id and b, so its cells under a (1) and z (3) must be filled with
  // null to keep the row aligned with the columns.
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
  // The error stops the loop before it asks for another batch; with 3000 documents stored the
  // cursor is still open, hence the single killCursors.
  EXPECT_EQ(count_named(names, "getMore"), 0u);
  EXPECT_EQ(count_named(names, "killCursors"), 1u);
}

// Launches the task on its own strand of the shared runtime and returns at once. An exception from
// the task is kept in the future and rethrown by get().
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
  // ASSERT_ needs a void function, and it leaves this helper alone, not the calling test.
  ASSERT_GE(count_named(peer.command_names(), "getMore"), n);
}

// A getMore that brings nothing while its cursor stays open ends the loop
// (before, a read sent getMores for ever, its document count never rising).
TEST_F(MongoProviderTest, AnEmptyBatchEndsACursorLoopAndTheCursorIsKilled) {
  peer_.insert("shop", "orders", numbered(3000));
  auto p = connect();
  peer_.set_endless_get_more(true);
  const auto r = run(p->execute_read("db.orders.find()", {}));
  // 101 documents is MongoDB's default first batch for a find; the single getMore after it added
  // nothing.
  EXPECT_EQ(r.rows.size(), 101u);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"The server sent an empty batch while its cursor stayed open; reading "
                                                 "stopped there and the cursor was closed, so more documents may exist."});
  EXPECT_EQ(count_named(peer_.command_names(), "getMore"), 1u);
  EXPECT_EQ(count_named(peer_.command_names(), "killCursors"), 1u);

  // The log is emptied so that the counts below cover the streamed read alone.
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
    // Waiting for three getMores makes sure that the cancel or disconnect lands in the middle of
    // the loop, not before the read has started.
    wait_for_get_mores(peer_, 3);
    if (disconnect) {
      run(p->disconnect());
    } else {
      run(p->cancel_query("q1"));
    }
    // The wait is bounded so that a loop which ignores the cancel fails the test instead of
    // blocking in get().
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
    // A second getMore shows that an empty batch did not end this stream, whereas execute_read
    // stops at the first one.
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
  // The provider connects through the relay, so the link can be cut while the peer itself keeps
  // running.
  korvanest::testing::TcpRelay relay("127.0.0.1", peer_.port());
  korvanest::domain::ProviderConfig config;
  auto p = std::make_shared<mongo::MongodbProvider>(config);
  run(p->connect_with_config("mongodb://127.0.0.1:" + std::to_string(relay.port()) + "/shop", config));
  provider_ = p;
  Collected got;
  bool cut = false;
  auto consumer = [&](korvanest::domain::QueryResult chunk) -> Task<void> {
    got.chunks.push_back(std::move(chunk));
    // Cutting from inside the consumer at the third chunk places the break between batches, with
    // most of the 25000 documents still unread.
    if (got.chunks.size() == 3 && !cut) {
      cut = true;
      relay.cut();
    }
    co_return;
  };
  const AppError e = error_of([&] { run(p->execute_read_streaming("db.orders.find()", {}, 500, consumer, std::nullopt)); });
  EXPECT_TRUE(cut);
  EXPECT_LT(got.rows(), 25000u);
  // Leaving out the first letter lets the check match both "Connection" and "connection".
  EXPECT_NE(e.message().find("onnection"), std::string::npos) << e.message();
}

TEST_F(MongoProviderTest, OtherStatementsStreamAsOneWholeResult) {
  peer_.insert("shop", "orders", numbered(10));
  auto p = connect();
  for (const char* text : {"db.orders.countDocuments()", "db.orders.find({}, {status: 1})", "db.orders.findOne()"}) {
    Collected got;
    // The chunk size is 2 and the projected find returns ten documents, so a single chunk shows
    // that the size is not applied to these statements.
    run(p->execute_read_streaming_with_context(text, {}, 2, collect(got), std::nullopt));
    EXPECT_EQ(got.chunks.size(), 1u) << text;
  }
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
  // The aggregation's own stages are kept in front of the column-gathering ones. Unlike the table
  // view, no $limit is added, so the union covers the whole result.
  EXPECT_EQ(peer_.commands().at(0).json(),
            R"({ "aggregate" : "orders", "pipeline" : [ { "$match" : {  } }, { "$sort" : { "ts" : { "$numberInt" : "1" } } }, { "$project" : { "fields" : { "$map" : { "input" : { "$objectToArray" : "$$ROOT" }, "as" : "kv", "in" : "$$kv.k" } } } }, { "$unwind" : "$fields" }, { "$group" : { "_id" : null, "fields" : { "$addToSet" : "$fields" } } } ], "cursor" : {  } })");
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
