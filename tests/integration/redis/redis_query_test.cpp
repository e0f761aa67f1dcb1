// Typed command lines through the editor and console paths on the real
// Redis: exact arguments, reply grids, refusals, the database each path
// uses, the special forms, the page window, transactions, and a server that
// dies mid-command.
#include <gtest/gtest.h>

#include <thread>

#include "redis_test_support.hpp"

namespace korvanest::testing::redis {
namespace {

using domain::DbValue;

TEST(RedisQuery, ArgumentsArriveExactlyAndRepliesBecomeGrids) {
  auto p = connect(6);
  const std::string h = unique("h"), k = unique("k"), bin = unique("bin");
  EXPECT_EQ(run(p->execute_write("HSET " + h + " a 1 b 2", {})).rows_affected, 2u);
  auto grid = run(p->execute_read("HGETALL " + h, {}));
  EXPECT_EQ(grid.rows, (std::vector<domain::ResultRow>{{"a", "1"}, {"b", "2"}}));
  // For a hash, the row keys are the field names, the same strings as in the first column.
  EXPECT_EQ(grid.row_keys, (std::vector<std::string>{"a", "b"}));

  run(p->execute_write("SET " + k + " \"a b\"", {}));
  EXPECT_EQ(cli(6, {"GET", k}), "a b");
  // A quoted empty string counts as an argument of length 0, not as a missing one; otherwise SET
  // would lack its value.
  run(p->execute_write("SET " + k + " \"\"", {}));
  EXPECT_EQ(cli(6, {"STRLEN", k}), "0");
  // A bound value becomes the last argument as it is, without passing through the command line's
  // quoting rules, so line breaks and both kinds of quote survive.
  run(p->execute_write("SET " + k, {DbValue(std::string("line1\r\nline2 \"q\" 'x'"))}));
  EXPECT_EQ(run(p->execute_read("GET " + k, {})).rows[0][0], "line1\r\nline2 \"q\" 'x'");

  run(p->execute_write("SET " + bin, {DbValue(domain::DbBytes{0xFF, 0x00, 0x41})}));
  // Bytes that are not UTF-8 are shown as "binary:" and their Base64: FF 00 41 gives "/wBB".
  EXPECT_EQ(run(p->execute_read("GET " + bin, {})).rows[0][0], "binary:/wBB");
  // A nil reply is still a row with one null cell, so a missing key differs from an empty string.
  EXPECT_TRUE(run(p->execute_read("GET " + unique("missing"), {})).rows[0][0].is_null());

  auto info = run(p->execute_read("INFO server", {}));
  ASSERT_FALSE(info.rows.empty());
  EXPECT_EQ(info.columns[0].name, "property");

  // The row edit of the key view: command name plus exact String parameters.
  auto edit = p->build_update_cell_sql(h, domain::json("a"), "value", domain::json("x y\nz"));
  EXPECT_EQ(edit.sql, "HSET");
  // The edit's JSON parameters are turned into bound values and run like a typed command with
  // parameters, so the blank and the line break in the value need no quoting.
  run(p->execute_write(edit.sql, domain::params_to_db_values(edit.params)));
  EXPECT_EQ(cli(6, {"HGET", h, "a"}), "x y\nz");
  EXPECT_THROW(p->build_rename_table_sql("db6", h, "other"), AppError);

  // `error_of` wants a `Task<void>`, so the lambda awaits the read and drops its result. The key
  // holds a string, which makes HGETALL fail on the server with WRONGTYPE.
  auto e = error_of([&]() -> Task<void> { co_await p->execute_read("HGETALL " + k, {}); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos);
  // The line ends inside an open quote and is refused with the same code as a server error.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->execute_read("  \"", {}); }).code(), "QUERY_001");
}

TEST(RedisQuery, CommandsThatWouldFreezeOrMoveTheConnectionAreRefused) {
  auto p = connect(7);
  const std::string list = unique("list");
  for (const char* line : {"SUBSCRIBE x", "MONITOR", "SELECT 2", "AUTH a b", "QUIT", "RESET", "MULTI"}) {
    auto e = error_of([&]() -> Task<void> { co_await p->execute_read(line, {}); });
    EXPECT_EQ(e.code(), "QUERY_001") << line;
  }
  const auto start = std::chrono::steady_clock::now();
  // In Redis a timeout of 0 blocks without end. The time check below shows that the refusal came
  // at once and not after a wait.
  auto blocked = error_of([&]() -> Task<void> { co_await p->execute_write("BLPOP " + list + " 0", {}); });
  EXPECT_NE(blocked.message().find("timeout 0"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // A bounded block runs and the connection still answers afterwards.
  EXPECT_TRUE(run(p->execute_read("BLPOP " + list + " 0.2", {})).rows[0][0].is_null());
  EXPECT_EQ(run(p->execute_read("PING", {})).rows[0][0], "PONG");
  // Still database 7, so the refused SELECT 2 did not take effect.
  EXPECT_EQ(run(p->current_database()), "7");
}

TEST(RedisQuery, EveryPathUsesItsOwnDatabase) {
  auto p = connect(5);
  const std::string x = unique("x"), k3 = unique("k3");
  run(p->set_string("db3", k3, "three"));
  // Databases can be named "db3" or "3"; the write above and this read use one form each and meet
  // at the same key.
  auto view = run(p->get_table_structure("3", k3));
  EXPECT_EQ(std::get<domain::KeyValueStructure>(view).key_info.key_type, "string");
  // The key view left the connection on db3; the editor still writes to db5.
  run(p->execute_write("SET " + x + " 1", {}));
  EXPECT_EQ(cli(5, {"GET", x}), "1");
  EXPECT_EQ(cli(3, {"EXISTS", x}), "0");
  // Without a database name, the table list and the table size refer to the editor's database,
  // here db5.
  auto tables = run(p->fetch_tables(std::nullopt, false));
  EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [&](auto& t) { return t.name == x; }));
  EXPECT_EQ(run(p->get_table_size(std::nullopt, x)).type, "STRING");
  // A console line runs on the database it names, then the editor is back on db5.
  EXPECT_EQ(run(p->execute_command("db3", "GET " + k3, {}, std::nullopt)).rows[0][0], "three");
  EXPECT_EQ(run(p->execute_read("GET " + x, {})).rows[0][0], "1");
  // Unlike a console line, `switch_database` moves the editor itself: the key written to db5 is no
  // longer found from db9.
  run(p->switch_database("db9"));
  EXPECT_EQ(run(p->current_database()), "9");
  EXPECT_TRUE(run(p->execute_read("GET " + x, {})).rows[0][0].is_null());
}

TEST(RedisQuery, SpecialFormsAndThePageWindow) {
  auto p = connect(8);
  const std::string prefix = unique("meta");
  for (int i = 0; i < 3; ++i) cli(8, {"SET", prefix + std::to_string(i), std::string(300, 'v')});
  // A limit of 0 is honoured and gives no rows, while the limit "abc" below, which is not a
  // number, is not an error and still returns the three keys.
  auto zero = run(p->execute_read("KEYS_WITH_METADATA " + prefix + "* 0", {}));
  EXPECT_TRUE(zero.rows.empty());
  auto abc = run(p->execute_read("KEYS_WITH_METADATA " + prefix + "* abc", {}));
  ASSERT_EQ(abc.rows.size(), 3u);
  // The preview keeps the first 100 bytes of the 300, then an ellipsis (E2 80 A6 in UTF-8) and
  // both sizes.
  EXPECT_EQ(abc.rows[0][1], std::string(100, 'v') + "\xE2\x80\xA6[truncated, 100 of 300 bytes]");
  EXPECT_EQ(abc.rows[0][3], "No expiry");
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->execute_read("SELECT_DB_AND_KEYS", {}); }).message(),
            "SELECT_DB_AND_KEYS requires a database");

  const std::string q = unique("q");
  std::vector<std::string> push{"RPUSH", q};
  for (int i = 0; i < 200; ++i) push.push_back(std::to_string(i));
  cli(8, push);
  // The last two arguments are limit and offset: 50 rows after skipping 100 gives the elements
  // "100" to "149".
  auto page = run(p->execute_read_with_pagination("LRANGE " + q + " 0 -1", {}, 50, 100));
  ASSERT_EQ(page.rows.size(), 50u);
  EXPECT_EQ(page.rows.front()[0], "100");
  EXPECT_EQ(page.rows.back()[0], "149");
  // The console takes the same window as a pair of limit and offset: ten rows starting at "5". The
  // lower-case command name is recognised as well.
  auto console = run(p->execute_command("8", "lrange " + q + " 0 -1", {}, std::make_pair(10, 5)));
  EXPECT_EQ(console.rows.front()[0], "5");
  EXPECT_EQ(console.rows.size(), 10u);
}

TEST(RedisQuery, QueuedTransactionCommitsExactArgumentsAndReportsFailures) {
  auto p = connect(10);
  const std::string k = unique("k"), s = unique("s"), later = unique("later");
  run(p->begin_transaction());
  EXPECT_EQ(error_of([&] { return p->begin_transaction(); }).code(), "TX_002");
  // Inside a transaction a write is queued and reports one affected row, although the server has
  // not seen it yet.
  EXPECT_EQ(run(p->execute_write("SET " + k + " \"a b\"", {})).rows_affected, 1u);
  const std::vector<DbValue> typed{DbValue(std::string("v"))};
  // Bound values are refused while a transaction is open. The refusal leaves the queue alone,
  // since the commit below still applies the first SET.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->execute_write("SET x", typed); }).code(), "RES_002");
  EXPECT_EQ(cli(10, {"EXISTS", k}), "0");  // nothing sent before the commit
  run(p->commit_transaction());
  EXPECT_EQ(cli(10, {"GET", k}), "a b");
  EXPECT_FALSE(run(p->transaction_state()));

  // A command failing inside the block is reported; the others were applied.
  cli(10, {"SET", s, "text"});
  run(p->begin_transaction());
  // INCR on a text value is accepted into the block and fails when EXEC runs it. Redis does not
  // undo the other commands, so `later` is written and the transaction counts as finished despite
  // the error.
  run(p->execute_write("INCR " + s, {}));
  run(p->execute_write("SET " + later + " done", {}));
  auto e = error_of([&] { return p->commit_transaction(); });
  EXPECT_EQ(e.code(), "TX_003");
  EXPECT_NE(e.message().find("INCR"), std::string::npos) << e.message();
  EXPECT_EQ(cli(10, {"GET", later}), "done");
  EXPECT_FALSE(run(p->transaction_state()));

  // A block the server refuses while queuing keeps the queue for a rollback.
  run(p->begin_transaction());
  // SET with a single argument has the wrong number of arguments, so the server rejects it while
  // queuing and EXEC runs nothing. The transaction therefore stays open until the rollback.
  run(p->execute_write("SET only-one-arg", {}));
  EXPECT_EQ(error_of([&] { return p->commit_transaction(); }).code(), "TX_003");
  EXPECT_TRUE(run(p->transaction_state()));
  run(p->rollback_transaction());
  // With no transaction open, rollback and commit answer with different codes.
  EXPECT_EQ(error_of([&] { return p->rollback_transaction(); }).code(), "TX_004");
  EXPECT_EQ(error_of([&] { return p->commit_transaction(); }).code(), "TX_003");
}

TEST(RedisQuery, AServerKilledMidCommandIsAConnectionLossAndTheNextCallReconnects) {
  OwnServer own;
  RedisProvider p(domain::default_connection_config());
  run(p.connect(own.url()));
  // The kill must fall inside the five seconds of the blocking BLPOP: 300 ms leaves time for the
  // command to be sent and is well before its own timeout.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    own.kill();
  });
  auto e = error_of([&]() -> Task<void> { co_await p.execute_command("0", "BLPOP nothing 5", {}, std::nullopt); });
  // Joined before `own` goes away, because the thread uses it by reference and both would
  // otherwise touch its process id.
  killer.join();
  EXPECT_EQ(e.code(), "CONN_011");
  EXPECT_EQ(e.message(), "Connection lost — the Redis server closed the connection before it answered");
  // Nothing listens on the port any more, and `ping` reports that as false instead of throwing.
  EXPECT_FALSE(run(p.ping()));
}

TEST(RedisQuery, ReadOnlyConnectionsRefuseKeyWrites) {
  auto c = domain::default_connection_config();
  c.read_only = true;
  auto p = connect(11, c);
  const std::string k = unique("k");
  // The refusal covers both the direct key write and the typed console command; redis-cli confirms
  // below that neither reached the server.
  EXPECT_EQ(error_of([&] { return p->set_string("11", k, "v"); }).code(), "QUERY_010");
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->execute_command("11", "SET " + k + " v", {}, std::nullopt); })
                .code(),
            "QUERY_010");
  EXPECT_EQ(cli(11, {"EXISTS", k}), "0");
  // Reading still works: GET of the absent key gives its one row with a null cell.
  EXPECT_EQ(run(p->execute_command("11", "GET " + k, {}, std::nullopt)).rows.size(), 1u);
}

TEST(RedisQuery, Catalogue) {
  auto p = connect(12);
  auto names = run(p->fetch_databases());
  ASSERT_EQ(static_cast<int>(names.size()), server().databases);
  EXPECT_EQ(names.front(), "db0");
  auto info = run(p->get_database_info("db12"));
  EXPECT_EQ(info.name, "db12");
  EXPECT_NE(info.size, "0");
  const std::string marker = unique("marker");
  run(p->create_database("db13", std::map<std::string, std::string>{{"max_databases", "32"}, {"init_key", marker}}));
  // `init_key` names a key that is written with the value "initialized", which makes the new
  // database visible as not empty.
  EXPECT_EQ(cli(13, {"GET", marker}), "initialized");
  // The range is the server's "databases" setting, not the default 16.
  const std::string past = std::to_string(server().databases);
  EXPECT_EQ(error_of([&] { return p->create_database(past, std::nullopt); }).message(),
            "Database number must be between 0 and " + std::to_string(server().databases - 1));
  // Database 17 exists only when the server has at least 18, since numbers run from 0 to the
  // setting minus one.
  if (server().databases > 17) {
    const std::string high = unique("high");
    run(p->create_database("db17", std::map<std::string, std::string>{{"init_key", high}}));
    EXPECT_EQ(cli(17, {"GET", high}), "initialized");
    run(p->drop_database("db17"));
  }
  run(p->drop_database("db13"));
  // Dropping a numbered database empties it; the number itself remains usable.
  EXPECT_EQ(cli(13, {"DBSIZE"}), "0");
  EXPECT_EQ(error_of([&] { return p->drop_database("-3"); }).code(), "SCHEMA_003");
  auto missing = error_of([&]() -> Task<void> { co_await p->get_table_structure("12", "nope-key"); });
  EXPECT_EQ(missing.message(), "Key 'nope-key' does not exist");
  // The "db" prefix is matched by case: "db12" and "12" are accepted elsewhere in this test, "DB1"
  // is not.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await p->get_table_structure("DB1", "k"); }).message(),
            "Invalid Redis database name: DB1");
}

}  // namespace
}  // namespace korvanest::testing::redis
