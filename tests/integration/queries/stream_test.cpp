/*
 * Runs db_queries_execute_stream against a PostgreSQL server and checks what a page hears on its
 * channel: "meta", then "rows" messages, then "done", or an "error" as the last message. Rows
 * travel in one of two ways: inside the messages, or kept in the core, where the messages carry
 * only counts and the rows are fetched by the resultId from "meta" until that result is closed.
 * Tests that must act in the middle of a stream start it in the background and wait on the channel
 * first. The last test uses the result store directly, without a server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "providers/database/pool/connection_pool_manager.hpp"
#include "query_test_support.hpp"
#include "services/database/open_table_stream.hpp"
#include "services/database/result_store.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace korvanest::testing::queries {
namespace {

using namespace std::chrono_literals;

// The database is made once for the suite and shared by its tests, while q is new for each one. A
// test that changes a shared table has to undo it, since later tests count on the seeded rows.
class Stream : public ::testing::Test {
 protected:
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("kq_stream");
    // ten_k has no key, and its n is the row's position counted from 1; keyed has a primary key.
    // Tests use this to tell row numbers, counted from 0, from real key values.
    pg::psql(db->name(),
             "CREATE TABLE ten_k AS SELECT g AS n, 'row ' || g AS label FROM generate_series(1, 10000) g;"
             "CREATE TABLE keyed (id int PRIMARY KEY, label text);"
             "INSERT INTO keyed SELECT g, 'k' || g FROM generate_series(1, 300) g;");
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  void SetUp() override { q.add_pg_connection("pg", db->name()); }

  // The two are checked apart because a refusal can arrive either way: as a failed answer with no
  // messages, or as an "error" message beside an answer that is ok.
  struct Streamed {
    shell::InvokeResult answer;
    std::vector<json> messages;
  };
  // Null options are left out of the call altogether, which is how a call without options is
  // tested.
  json args(const std::string& sql, json options, std::uint64_t channel) {
    json a = {{"connectionId", "pg"}, {"query", sql}, {"onEvent", shell::HeadlessShell::channel_ref(channel)}};
    if (!options.is_null()) a["options"] = options;
    return a;
  }
  // Reads the channel only after the command has answered, so it suits statements that end by
  // themselves; the cancel and slow reader tests call invoke instead.
  Streamed stream(const std::string& sql, json options = {{"queryId", "s1"}}) {
    const auto channel = q.app.shell.create_channel();
    Streamed out;
    out.answer = q.call("db_queries_execute_stream", args(sql, options, channel));
    out.messages = q.app.shell.channel_messages(channel);
    return out;
  }
  // Counts the server sessions still working on a statement that contains marker. The counting
  // query contains the marker as well, so its own backend is left out. The marker goes into the
  // SQL unescaped and must hold no single quote.
  int running(const std::string& marker) {
    return std::stoi(pg::psql(db->name(),
                              "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> "
                              "pg_backend_pid() AND datname = current_database() AND position('" +
                                  marker + "' in query) > 0"));
  }
  static std::vector<std::string> types(const std::vector<json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["type"]);
    return out;
  }
};

TEST_F(Stream, ALimitedSelectArrivesInGrowingPages) {
  auto s = stream("SELECT * FROM ten_k ORDER BY n LIMIT 5000");
  ASSERT_TRUE(s.answer.ok) << s.answer.value.dump();
  EXPECT_TRUE(s.answer.value.is_null());
  ASSERT_GE(s.messages.size(), 3u);
  EXPECT_EQ(s.messages.front()["type"], "meta");
  EXPECT_EQ(s.messages.front()["data"]["columns"].size(), 2u);
  EXPECT_EQ(s.messages.front()["data"]["page"], 0);
  EXPECT_TRUE(s.messages.front()["data"]["estimatedCount"].is_null());
  std::vector<std::size_t> pages;
  // Skips the first message (meta) and the last (done); whatever lies between has to be a page of
  // rows.
  for (std::size_t i = 1; i + 1 < s.messages.size(); ++i) {
    ASSERT_EQ(s.messages[i]["type"], "rows");
    pages.push_back(s.messages[i]["data"]["rows"].size());
  }
  // Pages grow from 25 to 100 to 500 rows: 25 + 100 leaves 4875 of the 5000, which is nine full
  // pages of 500 and a last one of 375.
  std::vector<std::size_t> expected = {25, 100};
  for (int i = 0; i < 9; ++i) expected.push_back(500);
  expected.push_back(375);
  EXPECT_EQ(pages, expected);
  // A table without a key: row numbers, continuing across pages.
  EXPECT_EQ(s.messages[2]["data"]["rowKeys"][0], "25");
  // Message 2 is the second page. Its first row is the 26th, so n is 26 while the row number,
  // counted from 0, is 25.
  EXPECT_EQ(s.messages[2]["data"]["rows"][0][0], 26);
  const auto& done = s.messages.back();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["data"]["totalStreamed"], 5000);
}

TEST_F(Stream, AStatementWithoutALimitIsOnePageWithTheAutomaticLimit) {
  auto s = stream("SELECT * FROM ten_k");
  ASSERT_EQ(types(s.messages), (std::vector<std::string>{"meta", "rows", "done"}));
  // Neither the statement nor the options name a limit, so 500 is the limit used by default. The
  // 500 rows come in a single message and not in the growing pages of a statement with its own
  // LIMIT.
  EXPECT_EQ(s.messages[0]["data"]["autoLimitApplied"], 500);
  EXPECT_EQ(s.messages[1]["data"]["rows"].size(), 500u);
  EXPECT_EQ(s.messages[2]["data"]["totalStreamed"], 500);
}

// Without a limit that holds it to a page, a read is no longer held whole
// before its first row goes: its rows are kept as keepRows keeps them, the
// automatic limit (when one applies) written into the statement.
TEST_F(Stream, AStatementLeftUnboundedKeepsItsRows) {
  // auto_limit is sent as the option, rows is how many must arrive, and cut_by_limit is what
  // "done" must report: null when the limit removed nothing.
  struct Case {
    const char* label;
    const char* sql;
    json auto_limit;
    std::uint64_t rows;
    json cut_by_limit;
  };
  // The table has 10000 rows, so a limit of 2000 cuts the answer and is reported, while 20000 is
  // never reached and must not be.
  const Case cases[] = {
      {"no automatic limit", "SELECT * FROM ten_k ORDER BY n", {{"mode", "disabled"}}, 10000, nullptr},
      {"a limit above a page", "SELECT * FROM ten_k ORDER BY n", {{"mode", "explicit"}, {"value", 2000}}, 2000, 2000},
      {"a limit above the rows", "SELECT * FROM ten_k ORDER BY n", {{"mode", "explicit"}, {"value", 20000}}, 10000,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = stream(c.sql, {{"queryId", "unbounded"}, {"autoLimit", c.auto_limit}});
    ASSERT_GE(s.messages.size(), 3u);
    ASSERT_EQ(s.messages.front()["type"], "meta");
    // The call does not ask for keepRows; the resultId in "meta" is the sign that the rows are
    // kept all the same.
    ASSERT_TRUE(s.messages.front()["data"].contains("resultId")) << s.messages.front().dump();
    const std::string id = s.messages.front()["data"]["resultId"];
    for (std::size_t i = 1; i + 1 < s.messages.size(); ++i) EXPECT_FALSE(s.messages[i]["data"].contains("rows"));
    const json& done = s.messages.back()["data"];
    EXPECT_EQ(done["totalStreamed"], c.rows);
    // The default of value() makes a missing field equal to null, so the cases without a cut
    // accept either form.
    EXPECT_EQ(done.value("autoLimitApplied", json()), c.cut_by_limit);
    // Asks for five rows starting at the last one, e.g. offset 1999 of 2000. Ordered by n, the row
    // found there has n equal to the number of rows, which shows that none is missing or out of
    // place.
    const json last = q.ok("db_results_rows", {{"resultId", id}, {"offset", c.rows - 1}, {"count", 5}});
    EXPECT_EQ(last["total"], c.rows);
    EXPECT_EQ(last["rows"][0][0], c.rows);
    EXPECT_EQ(q.ok("db_results_close", {{"resultId", id}}), true);
  }
}

TEST_F(Stream, RefusalsAndEmptyResults) {
  // A write is refused on the channel: the command itself answers ok and the error is the only
  // message.
  auto update = stream("UPDATE ten_k SET label = label");
  ASSERT_EQ(types(update.messages), (std::vector<std::string>{"error"}));
  EXPECT_EQ(update.messages[0]["data"]["code"], "RES_003");
  EXPECT_EQ(update.messages[0]["data"]["message"],
            "[RES_003] Open-table streaming is only allowed for read-only statements");
  EXPECT_TRUE(update.answer.ok);

  // Without a queryId, whether the options are absent or the id is null, the refusal is the
  // command's own answer and the channel stays silent.
  for (json options : {json(nullptr), json({{"queryId", nullptr}})}) {
    auto no_id = stream("SELECT 1 LIMIT 1", options);
    EXPECT_FALSE(no_id.answer.ok);
    EXPECT_EQ(no_id.answer.value["code"], "VALID_001");
    EXPECT_EQ(no_id.answer.value["message"], "streaming execute requires options.queryId");
    EXPECT_TRUE(no_id.messages.empty());
  }

  // An empty result still sends one "rows" message, so the page sees the same sequence as for a
  // result with rows.
  auto empty = stream("SELECT * FROM ten_k WHERE n < 0 LIMIT 5");
  ASSERT_EQ(types(empty.messages), (std::vector<std::string>{"meta", "rows", "done"}));
  EXPECT_EQ(empty.messages[2]["data"]["totalStreamed"], 0);

  // The statement fails before its columns are known, so no "meta" goes ahead of the error.
  auto missing = stream("SELECT * FROM no_such_table LIMIT 5");
  ASSERT_EQ(types(missing.messages), (std::vector<std::string>{"error"}));
  EXPECT_EQ(missing.messages[0]["data"]["code"], "QUERY_001");
}

// A query tab streams the whole answer of a read; a typed BEGIN or SET is
// answered as a write is, so that the tab runs it in its own session.
TEST_F(Stream, TransactionAndSessionStatementsAreLeftToTheTabsSession) {
  for (const char* sql : {"BEGIN", "BEGIN ISOLATION LEVEL SERIALIZABLE", "SET search_path = other", "COMMIT"}) {
    SCOPED_TRACE(sql);
    // userAuthored makes the difference to the refused UPDATE above: the same code comes back as a
    // failed answer, with nothing on the channel.
    auto typed = stream(sql, {{"queryId", "typed"}, {"userAuthored", true}});
    ASSERT_FALSE(typed.answer.ok);
    EXPECT_EQ(typed.answer.value["code"], "RES_003");
    EXPECT_TRUE(typed.messages.empty());
  }
  // None of the four may have left a session inside a transaction; the trailing % also catches the
  // aborted state.
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                 "state LIKE 'idle in transaction%'"),
            "0");
}

TEST_F(Stream, ATableContextMarksTheKeyAndKeysTheRows) {
  auto s = stream("SELECT id, label FROM keyed ORDER BY id LIMIT 200",
                  {{"queryId", "k"}, {"tableContext", {{"database", db->name()}, {"table", "keyed"}}}});
  ASSERT_GE(s.messages.size(), 3u);
  const auto& columns = s.messages[0]["data"]["columns"];
  EXPECT_TRUE(columns[0]["primaryKey"].get<bool>());
  EXPECT_FALSE(columns[1]["primaryKey"].get<bool>());
  // The second page starts with the 26th row, whose id is 26. A row number would read "25", so
  // this shows that the key column is in use.
  EXPECT_EQ(s.messages[2]["data"]["rowKeys"][0], "26");
}

// A table tab's first page on a connection just made, whose pool holds one
// server connection: the table's columns and key are read on it before the
// rows, and the rows' key is then known, so the page needs no second
// connection (opening one would hold the first rows back).
TEST_F(Stream, ATablesFirstPageNeedsOnlyTheOneConnectionOfAFreshPool) {
  // The pool's heartbeat makes its first pass a moment after the start and
  // pings through a connection of its own while the stream holds the one
  // there is: the connection is made once that pass has found nothing.
  std::this_thread::sleep_for(1s);
  auto s = stream("SELECT id, label FROM keyed ORDER BY id LIMIT 200",
                  {{"queryId", "fresh"}, {"tableContext", {{"database", db->name()}, {"table", "keyed"}}}});
  ASSERT_TRUE(s.answer.ok) << s.answer.value.dump();
  ASSERT_GE(s.messages.size(), 3u);
  EXPECT_TRUE(s.messages[0]["data"]["columns"][0]["primaryKey"].get<bool>());
  // Message 1 is the first page: its key is the id 1, where a row number would be "0".
  EXPECT_EQ(s.messages[1]["data"]["rowKeys"][0], "1");
  EXPECT_EQ(types(s.messages).back(), "done");
  // Connections of the suite's earlier tests may still be closing.
  const auto backends = [] {
    // Counting only client backends leaves out the server's background workers, and
    // pg_backend_pid() leaves out the session that does the counting.
    return pg::psql(db->name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                "backend_type = 'client backend' AND pid <> pg_backend_pid()");
  };
  // Polled for up to five seconds; the one connection left must be the pool's own.
  EXPECT_TRUE(eventually([&] { return backends() == "1"; }, 5s)) << backends() << " server connections";
}

TEST_F(Stream, ACancelMidStreamEndsWithTheCancelAsTheLastMessage) {
  const auto channel = q.app.shell.create_channel();
  // invoke returns a future, so the test can act while the query runs. 20000 rows at 2 ms each
  // take at least 40 seconds, far longer than the waits below, so an early end can only come from
  // the cancel.
  auto call = q.app.shell.invoke(
      "db_queries_execute_stream",
      args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g LIMIT 20000", {{"queryId", "slow"}}, channel));
  // Three messages, meta and two pages, prove that rows are already flowing when the cancel is
  // sent.
  ASSERT_TRUE(q.app.shell.wait_channel(channel, 3, 30s));
  q.ok("db_queries_cancel", {{"queryId", "slow"}});
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(call.get().value.is_null());
  auto messages = q.app.shell.channel_messages(channel);
  // The three messages waited for and the closing error make at least four.
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.back()["type"], "error");
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_002");
  EXPECT_EQ(messages.back()["data"]["message"], "[QUERY_002] Query was cancelled");
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i]["type"], "rows");
  // The server must have stopped working on the statement too; an answer to the caller alone would
  // not show that.
  EXPECT_TRUE(eventually([&] { return running("pg_sleep(0.002)") == 0; }));
  // Nothing follows the answer.
  EXPECT_EQ(q.app.shell.channel_messages(channel).size(), messages.size());
  // The finished query must also be gone from the list of active ones, or its id would linger
  // there.
  EXPECT_EQ(q.ok("db_queries_list_active", json::object()).dump(), "[]");
}

TEST_F(Stream, AClosedChannelStopsTheQuery) {
  const auto channel = q.app.shell.create_channel();
  auto call = q.app.shell.invoke(
      "db_queries_execute_stream",
      args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g LIMIT 20000", {{"queryId", "gone"}}, channel));
  ASSERT_TRUE(q.app.shell.wait_channel(channel, 2, 30s));
  // Nothing cancels the query by its id here: losing the channel has to be enough to end the call,
  // the server's work and the entry in the active list. The 20 seconds allowed are half of what
  // the full query needs.
  q.app.shell.close_channel(channel);
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(call.get().value.is_null());
  EXPECT_TRUE(eventually([&] { return running("pg_sleep(0.002)") == 0; }));
  EXPECT_EQ(q.ok("db_queries_list_active", json::object()).dump(), "[]");
}

// A page that does not keep up holds the stream (and the server) back
// instead of letting messages pile up: what it has not read stays within the
// bound, counted in bytes whatever the width of the rows.
TEST_F(Stream, ASlowReaderHoldsTheStreamBack) {
  const std::string sql = "SELECT g, repeat('x', 4000) AS wide FROM generate_series(1, 10000) g LIMIT 10000";
  const auto channel = q.app.shell.create_channel();
  q.app.shell.take_channel_texts(channel);
  auto call = q.app.shell.invoke("db_queries_execute_stream", args(sql, {{"queryId", "held"}}, channel));
  auto unread = [&] { return q.app.shell.channel_bytes(channel); };
  // The bound is crossed, not met exactly, because a page is sent whole; the pause that follows
  // lets a page already under way arrive before the level is taken.
  ASSERT_TRUE(eventually([&] { return unread() > services::database::kMaxUnreadBytes; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
  const std::size_t held = unread();
  // A row is 4000 letters, with 20 bytes allowed for its number, quotes and brackets, so a page of
  // 500 rows comes to 2,010,000 bytes.
  const std::size_t page = 500 * 4020;  // one full page past the bound, at most
  EXPECT_LE(held, services::database::kMaxUnreadBytes + page);
  std::this_thread::sleep_for(300ms);
  // The same level after another pause shows a stream that stands still and not one that is merely
  // slow.
  EXPECT_EQ(unread(), held);
  std::size_t rows = 0;
  std::vector<json> last;
  // Taking messages lowers the unread count and lets the stream go on. Rows are added up across
  // calls, while last keeps only the newest message.
  auto drain = [&] {
    for (auto& m : q.app.shell.take_channel_messages(channel)) {
      if (m["type"] == "rows") rows += m["data"]["rows"].size();
      last = {m};
    }
  };
  while (call.wait_for(10ms) != std::future_status::ready) drain();
  // Messages sent between the last round and the answer are still on the channel, so it is emptied
  // once more before the totals are checked.
  drain();
  EXPECT_EQ(rows, 10000u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["type"], "done");
}

TEST_F(Stream, InsideAnOpenTransactionTheStreamSeesItsRows) {
  // The provider is the one behind connection "pg", which the stream uses as well. An uncommitted
  // row is visible only inside its own transaction, so finding it proves that the stream ran there
  // and not on a second connection.
  auto handle = pg::run(q.services()->pool_manager->get_connection_provider("pg"));
  // A coroutine lambda keeps its captures in the lambda object, so that object is a named local
  // that outlives the run.
  auto open = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->begin_transaction();
    std::vector<domain::DbValue> none;
    co_await access->execute_write("INSERT INTO keyed VALUES (1000, 'uncommitted')", std::move(none));
  };
  pg::run(open());
  auto s = stream("SELECT label FROM keyed WHERE id = 1000 LIMIT 1");
  ASSERT_EQ(types(s.messages), (std::vector<std::string>{"meta", "rows", "done"}));
  EXPECT_EQ(s.messages[1]["data"]["rows"].dump(), R"([["uncommitted"]])");
  // Rolled back, so that keyed has its 300 rows again for the other tests.
  auto close = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->rollback_transaction();
  };
  pg::run(close());
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM keyed WHERE id = 1000"), "0");
}

// Rows kept in the core: the whole answer streams, whatever its LIMIT and
// the automatic limit, the page hears only counts, and every window read
// back holds the values exactly as the ordinary answer does.
TEST_F(Stream, KeptRowsAreReadBackByWindowUnchanged) {
  // The last column goes through three forms by g % 3: g = 1 gives an empty string, g = 2 a text
  // with line breaks, quotes and a tab, g = 3 NULL.
  const std::string sql =
      "SELECT g, md5(g::text)::uuid AS u, (g / 7.0)::numeric(30,10) AS n, jsonb_build_object('k', g, 'a', "
      "jsonb_build_array(g, null)) AS j, decode(lpad(to_hex(g), 8, '0'), 'hex') AS b, "
      "CASE WHEN g % 3 = 0 THEN NULL WHEN g % 3 = 1 THEN '' ELSE E'line 1\\nline \"2\"\\t' || g END AS t "
      "FROM generate_series(1, 3000) g ORDER BY g";
  const auto channel = q.app.shell.create_channel();
  json a = args(sql, {{"queryId", "kept"}, {"autoLimit", {{"mode", "fromPreference"}}}}, channel);
  // keepRows stands beside the options in the call, not inside them.
  a["keepRows"] = true;
  auto answer = q.call("db_queries_execute_stream", a);
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  auto messages = q.app.shell.channel_messages(channel);
  ASSERT_GE(messages.size(), 3u);
  ASSERT_EQ(messages.front()["type"], "meta");
  const std::string id = messages.front()["data"]["resultId"];
  EXPECT_EQ(messages.front()["data"]["columns"].size(), 6u);
  std::uint64_t last_stored = 0;
  // "stored" is a running total and not the size of a page, so it must rise with every message and
  // end at 3000.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i]["type"], "rows");
    EXPECT_FALSE(messages[i]["data"].contains("rows"));
    const std::uint64_t stored = messages[i]["data"]["stored"];
    EXPECT_GT(stored, last_stored);
    last_stored = stored;
  }
  EXPECT_EQ(last_stored, 3000u);
  EXPECT_EQ(messages.back()["type"], "done");
  EXPECT_EQ(messages.back()["data"]["totalStreamed"], 3000);

  // The ordinary answer is the reference for the comparison; its automatic limit is switched off
  // so that it holds the full 3000 rows.
  const json whole = q.ok("db_queries_execute", {{"connectionId", "pg"},
                                                 {"query", sql},
                                                 {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
  ASSERT_EQ(whole["rows"].size(), 3000u);
  // expected is what remains from offset on, at most count: offset 2990 with count 50 gives 10
  // rows, and offset 3000 is just past the last row and gives none.
  struct Case {
    std::int64_t offset, count;
    std::size_t expected;
  };
  // Window edges around the index stride, the end and past it.
  for (const Case& c : {Case{0, 3, 3}, Case{254, 4, 4}, Case{255, 1, 1}, Case{256, 300, 300}, Case{2990, 50, 10},
                        Case{2999, 1, 1}, Case{3000, 5, 0}, Case{100000, 5, 0}, Case{7, 0, 0}}) {
    const json got = q.ok("db_results_rows", {{"resultId", id}, {"offset", c.offset}, {"count", c.count}});
    EXPECT_EQ(got["total"], 3000);
    ASSERT_EQ(got["rows"].size(), c.expected) << c.offset;
    for (std::size_t i = 0; i < c.expected; ++i)
      EXPECT_EQ(got["rows"][i].dump(), whole["rows"][static_cast<std::size_t>(c.offset) + i].dump()) << c.offset + i;
  }
  // These rows are g = 1, 2 and 3, so column 5 shows the empty string, the text and the NULL in
  // that order.
  const json rows = q.ok("db_results_rows", {{"resultId", id}, {"offset", 0}, {"count", 3}});
  EXPECT_TRUE(rows["rows"][0][5].is_string());  // '' stays a string
  EXPECT_TRUE(rows["rows"][2][5].is_null());
  EXPECT_EQ(rows["rows"][1][5], "line 1\nline \"2\"\t2");

  // An offset past the end is an empty window, but a negative one is an error.
  auto negative = q.call("db_results_rows", {{"resultId", id}, {"offset", -1}, {"count", 5}});
  EXPECT_FALSE(negative.ok);
  // The first close answers true and a second one false, without failing; reading the closed
  // result afterwards is an error.
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", id}}), true);
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", id}}), false);
  auto gone = q.call("db_results_rows", {{"resultId", id}, {"offset", 0}, {"count", 5}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["code"], "RES_001");
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
}

// Kinds whose text the kept file writes without building the value, each
// beside the ordinary answer: the columns as described, and every cell's
// JSON byte for byte; inside an open transaction as well, where the kept
// read sees the transaction's rows and leaves it open.
TEST_F(Stream, KeptKindsReadBackAsTheOrdinaryAnswer) {
  // Row 1 has a bigint of 2^53 + 1, which a double cannot hold, and a json text with a doubled key
  // and extra spaces. Rows 2 and 3 add NaN, infinities, empty arrays and an empty string, and row
  // 4 is NULL in every column but its id.
  pg::psql(db->name(),
           "CREATE TABLE kinds (id int PRIMARY KEY, big bigint, dec numeric, f8 float8, f4 float4, yes bool, "
           "doc json, docb jsonb, ints int[], texts text[], grid int[][], raw bytea, at timestamptz, span interval, "
           "t text);"
           "INSERT INTO kinds VALUES "
           "(1, 9007199254740993, 123456789012345678901234567890.123456789, 0.1, 1.5, true, "
           "'{\"a\": 1,  \"a\": 2}', '{\"b\": [1, 2.50, null], \"a\": \"x\"}', '{1,NULL,3}', "
           "'{\"a b\",\"c,d\",NULL,\"\\\"q\"}', '{{1,2},{3,4}}', '', '2024-02-29 23:59:59.123456+00', "
           "'1 year 2 mons 3 days 04:05:06.789', E'caf\\u00e9 \\u20ac \\x01 tab\\there'),"
           "(2, -18446744073709551, 'NaN', 'Infinity', 'NaN', false, '\"s\"', '{\"deutsch\": \"\\u00fc\", \"n\": "
           "12345678901234567890, \"e\": 1e3}', '{}', '{}', NULL, '\\x00ff', NULL, NULL, ''),"
           "(3, 9007199254740991, '-0.000000000000000000001', '-1e300', '3.4e38', NULL, 'null', "
           "'{\"k\": [1, -2, true, false, null, {\"x\": \"y\"}]}', NULL, '{\"\"}', NULL, NULL, 'infinity', '-00:00:01', NULL),"
           "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);");
  const std::string sql = "SELECT * FROM kinds ORDER BY id";
  // Streams the statement with its rows kept, runs it again as an ordinary query and compares the
  // two. An ASSERT in here leaves only this lambda, so the test goes on to its next step.
  auto kept_matches = [&](const std::string& label) {
    const auto channel = q.app.shell.create_channel();
    json a = args(sql, {{"queryId", "kinds"}}, channel);
    a["keepRows"] = true;
    ASSERT_TRUE(q.call("db_queries_execute_stream", a).ok) << label;
    const auto messages = q.app.shell.channel_messages(channel);
    ASSERT_EQ(messages.back()["type"], "done") << label << messages.back().dump();
    const json whole = q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query", sql}});
    ASSERT_EQ(whole["rows"].size(), 4u) << label;
    EXPECT_EQ(messages.front()["data"]["columns"].dump(), whole["columns"].dump()) << label;
    const std::string id = messages.front()["data"]["resultId"];
    const json got = q.ok("db_results_rows", {{"resultId", id}, {"offset", 0}, {"count", 10}});
    ASSERT_EQ(got["rows"].size(), 4u) << label;
    for (std::size_t r = 0; r < 4; ++r) {
      for (std::size_t c = 0; c < whole["columns"].size(); ++c) {
        // The texts are compared because equality of JSON values would let 1 pass for 1.0.
        EXPECT_EQ(got["rows"][r][c].dump(), whole["rows"][r][c].dump())
            << label << " row " << r << " column " << whole["columns"][c]["name"];
      }
    }
    q.ok("db_results_close", {{"resultId", id}});
  };
  kept_matches("outside a transaction");

  auto handle = pg::run(q.services()->pool_manager->get_connection_provider("pg"));
  auto begin = [handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->begin_transaction();
    std::vector<domain::DbValue> none;
    // Row 4 had NULL in t. If the kept read ran on another connection it would still find NULL
    // there and differ from the ordinary answer, which runs with the transaction open.
    co_await access->execute_write("UPDATE kinds SET t = 'uncommitted' WHERE id = 4", std::move(none));
  };
  pg::run(begin());
  kept_matches("inside a transaction");
  auto still_open = [handle]() -> Task<bool> {
    auto access = co_await handle->shared();
    // The state is asked before the rollback, which would otherwise hide a transaction that the
    // kept read had ended.
    const bool open = co_await access->transaction_state();
    co_await access->rollback_transaction();
    co_return open;
  };
  EXPECT_TRUE(pg::run(still_open()));
  EXPECT_EQ(pg::psql(db->name(), "SELECT count(*) FROM kinds WHERE t = 'uncommitted'"), "0");
}

// Values of megabytes come through the kept file as the server holds them:
// a row too large to be copied is split where the client received it, its
// escapes (COPY's, then JSON's) undone and written again, beside rows of
// ordinary size before and after it; the grid gets each long cell's start
// and size (a character of several bytes at the preview's edge), and the
// whole read back in pieces, as the page reads it, is the value.
TEST_F(Stream, KeptLargeValuesReadBackWholeAsTheServerHoldsThem) {
  // Only row 2 is large. Its t has 254 letters, 11 bytes of wide characters and backslashes, and
  // 80000 repeats of 15 bytes, together 1,200,265 bytes; its n has 131072 digits and its b 200,000
  // bytes.
  pg::psql(db->name(), R"sql(
    CREATE TABLE large_values (id int PRIMARY KEY, t text, n numeric, d jsonb, b bytea);
    INSERT INTO large_values VALUES
      (1, E'small\\ttab', 1.5, '{"a": 1}', '\x00'),
      (2, repeat('a', 254) || E'😀é€\\\\' || repeat(E'é€😀\t\n\\"x\001', 80000), repeat('9', 131072)::numeric,
       jsonb_build_object('k', repeat(E'q"\\', 100000)), decode(repeat('00ff5c0a', 50000), 'hex')),
      (3, NULL, NULL, NULL, NULL);)sql");
  const std::string sql = "SELECT * FROM large_values ORDER BY id";
  const json whole = q.ok("db_queries_execute", {{"connectionId", "pg"},
                                                 {"query", sql},
                                                 {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
  ASSERT_EQ(whole["rows"].size(), 3u);
  const std::string text = whole["rows"][1][1];
  // Makes sure that the reference is itself complete, by comparing its length with the one the
  // server counts, before anything is measured against it.
  ASSERT_EQ(std::to_string(text.size()), pg::psql(db->name(), "SELECT octet_length(t) FROM large_values WHERE id = 2"));

  const auto channel = q.app.shell.create_channel();
  json a = args(sql, {{"queryId", "large"}}, channel);
  a["keepRows"] = true;
  ASSERT_TRUE(q.call("db_queries_execute_stream", a).ok);
  const auto messages = q.app.shell.channel_messages(channel);
  ASSERT_EQ(messages.back()["type"], "done") << messages.back().dump();
  const std::string id = messages.front()["data"]["resultId"];

  const json shown = q.ok("db_results_rows", {{"resultId", id}, {"offset", 0}, {"count", 10}});
  ASSERT_EQ(shown["rows"].size(), 3u);
  // The small rows on both sides of the large one must come back whole and unchanged.
  EXPECT_EQ(shown["rows"][0].dump(), whole["rows"][0].dump());
  EXPECT_EQ(shown["rows"][2].dump(), whole["rows"][2].dump());
  std::string preview(254, 'a');
  preview += "😀é";  // 256 characters, the last two of four and two bytes
  EXPECT_EQ(shown["rows"][1][1], preview);
  EXPECT_EQ(shown["rows"][1][0], 2);
  // Every column of row 2 but its id is too long to be shown whole: t, n, d and b.
  ASSERT_EQ(shown["cut"].size(), 4u) << shown["cut"].dump();
  for (const json& cut : shown["cut"]) {
    const std::size_t column = cut["column"];
    SCOPED_TRACE(column);
    EXPECT_EQ(cut["row"], 1);
    const json& expected = whole["rows"][1][column];
    std::string piece_text;
    json piece = q.ok("db_results_cell", {{"resultId", id}, {"row", 1}, {"column", column}});
    ASSERT_FALSE(piece.contains("value"));
    // The first piece is asked for without "from"; each later one starts where the piece before it
    // said in "next", and a null "next" marks the end.
    for (piece_text = piece["text"]; !piece["next"].is_null();) {
      piece = q.ok("db_results_cell", {{"resultId", id}, {"row", 1}, {"column", column}, {"from", piece["next"]}});
      piece_text += piece["text"].get<std::string>();
    }
    // For a text the joined pieces are the value itself, and "bytes" is its full length. For other
    // kinds they are JSON text, which has to be parsed before it is compared.
    if (cut["text"]) {
      // EXPECT_TRUE on the comparison prints a size when it fails, where EXPECT_EQ would print
      // both long texts.
      EXPECT_TRUE(piece_text == expected.get<std::string>()) << piece_text.size() << " bytes";
      EXPECT_EQ(cut["bytes"], expected.get<std::string>().size());
    } else {
      EXPECT_EQ(json::parse(piece_text), expected);
    }
  }
  q.ok("db_results_close", {{"resultId", id}});
}

// A cancelled read keeps what it had read readable; a refused statement
// leaves no kept result behind.
TEST_F(Stream, KeptRowsAfterACancelAndARefusal) {
  const auto channel = q.app.shell.create_channel();
  // At 2 ms a row the full read takes at least 40 seconds, so the cancel is sure to find it
  // unfinished.
  json a = args("SELECT g, pg_sleep(0.002) FROM generate_series(1, 20000) g", {{"queryId", "slowkept"}}, channel);
  a["keepRows"] = true;
  auto call = q.app.shell.invoke("db_queries_execute_stream", a);
  ASSERT_TRUE(q.app.shell.wait_channel(channel, 3, 30s));
  q.ok("db_queries_cancel", {{"queryId", "slowkept"}});
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto messages = q.app.shell.channel_messages(channel);
  EXPECT_EQ(messages.back()["data"]["code"], "QUERY_002");
  const std::string id = messages.front()["data"]["resultId"];
  // The count is larger than the result can be, so the window returns everything that was kept:
  // some rows, fewer than 20000, beginning with the first.
  const json got = q.ok("db_results_rows", {{"resultId", id}, {"offset", 0}, {"count", 50000}});
  EXPECT_GT(got["total"].get<std::uint64_t>(), 0u);
  EXPECT_LT(got["total"].get<std::uint64_t>(), 20000u);
  EXPECT_EQ(got["rows"].size(), got["total"].get<std::size_t>());
  EXPECT_EQ(got["rows"][0][0], 1);
  EXPECT_EQ(q.ok("db_results_close", {{"resultId", id}}), true);

  const auto refused = q.app.shell.create_channel();
  json u = args("UPDATE ten_k SET label = label", {{"queryId", "upd"}}, refused);
  u["keepRows"] = true;
  ASSERT_TRUE(q.call("db_queries_execute_stream", u).ok);
  ASSERT_EQ(types(q.app.shell.channel_messages(refused)), (std::vector<std::string>{"error"}));
  // The cancelled read's result was closed above, so a count of zero means that the refused UPDATE
  // left none of its own.
  EXPECT_EQ(q.services()->result_store->open_results(), 0u);
}

// The kept rows' file never has a name in the folder, and the folder is the
// user's alone.
TEST(KeptResultFiles, LeaveNothingInTheirFolder) {
  // The process id keeps parallel runs apart, and a folder left by an earlier process with the
  // same id is removed first.
  const auto dir = std::filesystem::temp_directory_path() / ("kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    // The store creates the folder itself, parent included. The inner block ends its life before
    // the folder is removed.
    services::database::ResultStore store(dir / "results");
    auto result = store.create();
    domain::ResultRow row;
    row.push_back(json("a"));
    result->append({row, row});
    result->flush();
    EXPECT_EQ(result->readable_rows(), 2u);
    // Checked while the result is open and holds two rows: its data exists, yet the folder lists
    // no entry.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "results"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "results").c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions; 0700 leaves access to the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Five rows asked from offset 1 of two give the one that is left, and total still counts both.
    EXPECT_EQ(result->rows_json(1, 5), R"({"rows":[["a"]],"offset":1,"total":2})");
    EXPECT_TRUE(store.close(result->id()));
    // The test still holds the result and can read its id, but the store no longer finds it once
    // it is closed.
    EXPECT_EQ(store.find(result->id()), nullptr);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvanest::testing::queries
