// The tools against real servers: listings, descriptions, search, sample
// values with awkward names, the statement tool's limits, cap and time
// limit, a user's open transaction left alone, and Redis scans and reads.
#include <gtest/gtest.h>

#include <cstdio>

#include "../mysql/my_test_support.hpp"
#include "services/assistant/validators/output.hpp"
#include "test_server_env.hpp"
#include "tools_support.hpp"

namespace korvanest::testing::assistant {
namespace {

using domain::DatabaseType;

// Fixture with one database for the whole suite and a fresh bench and context for each test, since
// gtest builds a new fixture object every time. The tests share the rows, so a test that writes
// has to undo it: another one counts on users being empty.
class PgTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new pg::TempDatabase("assistant_tools");
    std::string wide = "CREATE TABLE wide (";
    // The comma goes before every column but the first: "id_1 int, id_2 int, ..., id_120 int".
    // With 120 matching columns a search for the shared prefix has to run into its result cap.
    for (int i = 1; i <= 120; ++i) wide += std::string(i > 1 ? ", " : "") + "id_" + std::to_string(i) + " int";
    wide += ");";
    // PostgreSQL folds unquoted names to lower case, so the quotes are what keep "Orders" and
    // "Status" in mixed case and allow the reserved word select as a column. The four rows give
    // "Status" three distinct values, counting NULL, and "select" four.
    pg::psql(db_->name(),
             "CREATE TABLE users (id uuid PRIMARY KEY, email text NOT NULL);"
             "CREATE TABLE \"Orders\" (id int PRIMARY KEY, \"select\" text, \"Status\" text, "
             "user_id uuid REFERENCES users(id));"
             "INSERT INTO \"Orders\" VALUES (1, 'a', 'open', NULL), (2, 'b', 'closed', NULL), (3, NULL, 'open', NULL),"
             " (4, 'c', NULL, NULL);"
             "CREATE VIEW open_orders AS SELECT * FROM \"Orders\" WHERE \"Status\" = 'open';" +
                 wide);
  }
  // gtest calls this after the last fixture object is gone, so no bench of this suite still exists
  // when the database object is deleted.
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    bench_.app.add_pg_connection("pg-tools", db_->name());
    ctx_ = bench_.context("pg-tools", db_->name(), DatabaseType::Postgresql);
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. After a failed call the test therefore goes on with whatever value
  // came back.
  json ok(const std::string& tool, json input) {
    auto out = bench_.call(*ctx_, tool, std::move(input));
    EXPECT_FALSE(out.is_error) << tool << ": " << out.content.text;
    return out.content.value;
  }
  // The mirror of ok: it hands back the text of the output, where the error message is, and prints
  // the value if the call succeeded against expectation.
  std::string refused(const std::string& tool, json input) {
    auto out = bench_.call(*ctx_, tool, std::move(input));
    EXPECT_TRUE(out.is_error) << tool << ": " << out.content.value.dump();
    return out.content.text;
  }

  static pg::TempDatabase* db_;
  ToolBench bench_;
  // Declared after bench_ and so destroyed before it, which suits a context built from the bench's
  // services.
  std::shared_ptr<const ToolContext> ctx_;
};
pg::TempDatabase* PgTools::db_ = nullptr;

TEST_F(PgTools, ListingsAndDescriptions) {
  const json tables = ok("list_tables", json::object());
  // Keyed by name, so the order of the listing does not matter. A name that is absent reads as an
  // empty string and fails its comparison instead of throwing.
  std::map<std::string, std::string> kinds;
  for (const auto& t : tables["tables"]) kinds[t["name"]] = t["kind"];
  EXPECT_EQ(kinds["Orders"], "table");
  EXPECT_EQ(kinds["open_orders"], "view");
  EXPECT_EQ(kinds["users"], "table");

  // Four names are requested and one is found: the two spellings of users count as one table, and
  // neither the view nor the unknown name adds to the number.
  const json described = ok("get_table_schema", {{"tables", {"USERS", "users", "open_orders", "nope"}}});
  EXPECT_EQ(described["found"], 1);
  EXPECT_EQ(described["requested"], 4);
  EXPECT_EQ(described["tables"][0]["name"], "users");
  EXPECT_EQ(described["tables"][0]["primary_key"], json({"id"}));

  const json orders = ok("get_table_schema", {{"tables", {"orders"}}});
  EXPECT_EQ(orders["tables"][0]["foreign_keys"][0]["references_table"], "users");

  // The pattern is in upper case and the columns in lower case, so this also checks that case is
  // ignored. The wide table alone has 120 matches, of which 50 come back with the truncated flag
  // set.
  const json found = ok("search_columns", {{"pattern", "ID_"}});
  EXPECT_EQ(found["returned"], 50);
  EXPECT_EQ(found["truncated"], true);

  const json dbs = ok("list_databases", json::object());
  EXPECT_NE(std::find(dbs["databases"].begin(), dbs["databases"].end(), db_->name()), dbs["databases"].end());
}

TEST_F(PgTools, SampleValuesResolveAndQuoteNames) {
  // Mixed case and a reserved word, asked for in other cases.
  json values = ok("get_sample_values", {{"table", "orders"}, {"column", "STATUS"}, {"limit", 10}});
  // A set makes the check independent of row order. NULL gets a marker of its own because
  // get<std::string> throws on a JSON null.
  std::set<std::string> seen;
  for (const auto& v : values["values"]) seen.insert(v.is_null() ? "<null>" : v.get<std::string>());
  EXPECT_EQ(seen, (std::set<std::string>{"open", "closed", "<null>"}));
  // The column holds a, b, c and NULL, so two values coming back shows the limit at work. The
  // table name carries its schema here.
  values = ok("get_sample_values", {{"table", "public.Orders"}, {"column", "select"}, {"limit", 2}});
  EXPECT_EQ(values["returned"], 2);
  // rfind with position 0 can match only at the start, so this is a prefix test, and the error
  // code after the bracket stays open.
  EXPECT_EQ(refused("get_sample_values", {{"table", "missing"}, {"column", "x"}}).rfind("get_sample_values failed [", 0),
            0u);
}

TEST_F(PgTools, ExecuteStatementLimitsCapAndRefusals) {
  EXPECT_EQ(refused("execute_statement", {{"statement", "users; DROP TABLE x"}}),
            "Statement rejected by safety classifier: Multi-statement input not allowed. Send one statement per tool "
            "call.");
  json r = ok("execute_statement", {{"statement", "SELECT 1 AS a"}});
  // Comparing the dumped text pins the order of the keys as well as their values. No limit was
  // passed, and effective_limit is null.
  EXPECT_EQ(r.dump(), R"({"columns":["a"],"rows":[[1]],"row_count":1,"effective_limit":null})");

  // Limit 5000 is clamped to 1000; the result is then cut to fit 32 KiB.
  r = ok("execute_statement",
         {{"statement", "SELECT g AS n, md5(g::text) AS h FROM generate_series(1, 2000) g"}, {"limit", 5000}});
  // row_count tells how many rows the statement gave under the limit, not how many survived the
  // cut; the rows array itself has only the kept ones.
  EXPECT_EQ(r["row_count"], 1000);
  EXPECT_EQ(r["effective_limit"], 1000);
  // A reference into r, valid only until r is assigned the next result below.
  const auto& cut = r["size_truncation"];
  EXPECT_EQ(cut["trimmed_array"]["original_len"], 1000);
  // Replays the trimming: each step drops a tenth, rounded down, so 729 loses 72 and becomes 657.
  // The loop stops at the first k not above kept, and the two are equal only if kept is one of the
  // steps; a kept of 700 would stop at 657 and fail. The minimum of 1 keeps the loop moving once k
  // is below 10.
  std::size_t k = 1000;
  const std::size_t kept = cut["trimmed_array"]["kept"];
  while (k > kept) k -= std::max<std::size_t>(k / 10, 1);
  EXPECT_EQ(k, kept);  // one of 1000, 900, 810, 729, ...
  EXPECT_EQ(r["rows"].size(), kept);

  // One huge cell: the preview ends on a character boundary.
  r = ok("execute_statement", {{"statement", "SELECT repeat('€', 20000) AS t"}});
  // The euro sign takes three bytes in UTF-8, so this single cell is 60,000 bytes and dropping
  // rows could not make it fit.
  EXPECT_EQ(r["truncated"], true);
  const std::string preview = r["preview"];
  EXPECT_LE(preview.size(), 32512u);
  // dump throws on invalid UTF-8, so a preview cut in the middle of a character would fail here.
  EXPECT_NO_THROW((void)json(preview).dump());

  // A database error comes back as the port failure.
  EXPECT_EQ(refused("execute_statement", {{"statement", "SELECT * FROM missing_table"}}).rfind("Execution failed [", 0),
            0u);

  // Explain takes the plan in the read-only mode as well.
  const json plan = ok("explain_statement", {{"statement", "SELECT * FROM users"}});
  EXPECT_NE(plan["plan"].get<std::string>().find("Seq Scan"), std::string::npos);
}

TEST_F(PgTools, TheUsersOpenTransactionIsNotJoined) {
  // The same connection id as the tool context uses, so the transaction below is opened on the
  // connection the tools are asked to read from.
  auto handle = pg::run(bench_.app.services()->pool_manager->get_connection_provider("pg-tools"));
  {
    // The access ends with this block while the transaction stays open, so the tool call runs
    // without this test holding the connection.
    auto access = pg::run(handle->shared());
    pg::run(access->begin_transaction());
    pg::run(access->execute_write("INSERT INTO users VALUES ('7d2b4f6a-0000-4000-8000-000000000001', 'x@y')", {}));
  }
  const json r = ok("execute_statement", {{"statement", "SELECT count(*) AS n FROM users"}});
  // The inserted row is not committed, so another session counts 0. A 1 would mean that the tool
  // had read inside the user's transaction.
  EXPECT_EQ(r["rows"][0][0], 0);
  auto access = pg::run(handle->shared());
  // The transaction must still be open, neither committed nor rolled back by the tool. The
  // rollback then leaves users empty for the other tests.
  EXPECT_TRUE(pg::run(access->transaction_state()));
  pg::run(access->rollback_transaction());
}

TEST_F(PgTools, StatementsStopAtTheTimeLimit) {
  auto handle = pg::run(bench_.app.services()->pool_manager->get_connection_provider("pg-tools"));
  auto access = pg::run(handle->shared());
  const auto start = std::chrono::steady_clock::now();
  auto error = pg::error_of([&]() -> Task<void> {
    // Goes to the access directly so that the test can choose a short limit. The 10 second bound
    // below leaves room for a slow server, yet a sleep that ran its full 20 seconds could not
    // pass.
    co_await access->execute_read_isolated("SELECT pg_sleep(20)", {}, std::chrono::milliseconds(300));
  });
  EXPECT_NE(error.message().find("statement timeout"), std::string::npos) << error.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SqliteTools, ReadsBesideAnOpenTransactionAndStopsAtTheLimit) {
  // The process id keeps runs side by side apart. A file left under the same name is removed
  // first, or CREATE TABLE would fail on it.
  const std::string path = "/tmp/korvanest-assistant-tools-" + std::to_string(::getpid()) + ".db";
  std::filesystem::remove(path);
  ToolBench bench;
  bench.app.add_connection("lite-tools", "sqlite://" + path, false, "sqlite");
  bench.user_query("lite-tools", "CREATE TABLE \"Item List\" (id INTEGER PRIMARY KEY, \"Kind\" TEXT)");
  bench.user_query("lite-tools", "INSERT INTO \"Item List\" (\"Kind\") VALUES ('a'), ('b')");
  auto ctx = bench.context("lite-tools", std::nullopt, DatabaseType::Sqlite);
  auto handle = pg::run(bench.app.services()->pool_manager->get_connection_provider("lite-tools"));
  {
    auto access = pg::run(handle->shared());
    pg::run(access->begin_transaction());
    pg::run(access->execute_write("INSERT INTO \"Item List\" (\"Kind\") VALUES ('uncommitted')", {}));
  }
  auto out = bench.call(*ctx, "execute_statement", {{"statement", "SELECT count(*) FROM \"Item List\""}});
  ASSERT_FALSE(out.is_error) << out.content.text;
  const json n = out.content.value["rows"][0][0];
  // Two rows are committed and the third is still pending, so the count must be 2. It is accepted
  // as a number or as text.
  EXPECT_TRUE(n == json(2) || n == json("2")) << n.dump();
  auto access = pg::run(handle->shared());
  EXPECT_TRUE(pg::run(access->transaction_state()));
  pg::run(access->rollback_transaction());

  const auto start = std::chrono::steady_clock::now();
  auto error = pg::error_of([&]() -> Task<void> {
    // The recursion has no stopping condition, so the statement cannot finish by itself and has to
    // be interrupted.
    co_await access->execute_read_isolated(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c", {},
        std::chrono::milliseconds(300));
  });
  EXPECT_NE(error.message().find("interrupt"), std::string::npos) << error.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  std::filesystem::remove(path);
}

TEST(MariaDbTools, ReadsAndTimeLimit) {
  my::TempDatabase db("assistant_tools");
  my::mariadb(db.name(), "CREATE TABLE `Orders` (id int PRIMARY KEY, `select` text, `Status` text);"
                         "INSERT INTO `Orders` VALUES (1, 'a', 'open'), (2, 'b', 'closed');");
  ToolBench bench;
  bench.app.add_connection("my-tools", my::url(db.name()), false, "mariadb");
  auto ctx = bench.context("my-tools", db.name(), DatabaseType::Mariadb);
  // Both names are asked for in lower case, though the table and the column were created with
  // capitals.
  auto out = bench.call(*ctx, "get_sample_values", {{"table", "orders"}, {"column", "status"}});
  ASSERT_FALSE(out.is_error) << out.content.text;
  EXPECT_EQ(out.content.value["returned"], 2);
  out = bench.call(*ctx, "execute_statement", {{"statement", "SELECT `select` FROM `Orders` ORDER BY id"}});
  ASSERT_FALSE(out.is_error) << out.content.text;
  EXPECT_EQ(out.content.value["rows"].dump(), R"([["a"],["b"]])");
  out = bench.call(*ctx, "explain_statement", {{"statement", "SELECT * FROM `Orders`"}});
  EXPECT_FALSE(out.is_error) << out.content.text;

  auto handle = pg::run(bench.app.services()->pool_manager->get_connection_provider("my-tools"));
  auto access = pg::run(handle->shared());
  const auto start = std::chrono::steady_clock::now();
  try {
    // A cross join of three copies grows with the cube of the column count: 1,000 columns would
    // make 1,000,000,000 combinations to count, far more than 500 ms allows.
    auto r = pg::run(access->execute_read_isolated(
        "SELECT COUNT(*) FROM information_schema.columns a, information_schema.columns b, "
        "information_schema.columns c",
        {}, std::chrono::milliseconds(500)));
    ADD_FAILURE() << "the statement outlived its limit: " << r.rows.size();
  } catch (const AppError& e) {
    // The error has to name the server's own time limit variable, so a failure for another reason
    // does not pass.
    EXPECT_NE(e.message().find("max_statement_time"), std::string::npos) << e.message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A turn about database A whose connection was switched to B meanwhile (the
// user picked B while the model was answering): the tools run nothing on B.
TEST(PgToolsAcrossDatabases, NothingRunsAfterTheConnectionMovedToAnotherDatabase) {
  pg::TempDatabase a("assistant_turn_a");
  pg::TempDatabase b("assistant_turn_b");
  pg::psql(a.name(), "CREATE TABLE only_in_a (id int); INSERT INTO only_in_a VALUES (1);");
  pg::psql(b.name(), "CREATE TABLE only_in_b (id int); INSERT INTO only_in_b VALUES (2);");
  ToolBench bench;
  bench.app.add_pg_connection("pg-moving", a.name());
  auto in_a = bench.context("pg-moving", a.name(), DatabaseType::Postgresql);
  // Run before the switch to show that the context works, so the refusals further down can be put
  // down to the move.
  auto out = bench.call(*in_a, "execute_statement", {{"statement", "SELECT id FROM only_in_a"}});
  ASSERT_FALSE(out.is_error) << out.content.text;

  auto handle = pg::run(bench.app.services()->database_service->pool().get_connection_provider("pg-moving"));
  // The lambda object lives until the end of this full expression, so its captures stay valid
  // while pg::run drives the coroutine. Keeping the task and running it in a later statement would
  // leave them dangling. The exclusive access ends with the coroutine, before the tools are
  // called.
  pg::run([&]() -> Task<void> {
    auto access = co_await handle->exclusive();
    co_await access->switch_database(b.name());
  }());

  // The first two statements name a table that exists in B, so they would succeed if they reached
  // it. The third would fail there anyway for want of the table, which is why the message is
  // checked and not just the error flag.
  const std::vector<std::pair<std::string, json>> calls = {
      {"execute_statement", {{"statement", "SELECT id FROM only_in_b"}}},
      {"explain_statement", {{"statement", "SELECT id FROM only_in_b"}}},
      {"get_sample_values", {{"table", "only_in_a"}, {"column", "id"}}},
  };
  for (const auto& [tool, input] : calls) {
    SCOPED_TRACE(tool);
    out = bench.call(*in_a, tool, input);
    ASSERT_TRUE(out.is_error) << out.content.value.dump();
    EXPECT_NE(out.content.text.find("The connection now uses database \"" + b.name() + "\", not \"" + a.name() +
                                    "\""),
              std::string::npos)
        << out.content.text;
  }
  // A turn about B reads B.
  auto in_b = bench.context("pg-moving", b.name(), DatabaseType::Postgresql);
  // Same connection, but a context made for B: what decides is whether the context's database
  // matches the one the connection is on.
  out = bench.call(*in_b, "execute_statement", {{"statement", "SELECT id FROM only_in_b"}});
  ASSERT_FALSE(out.is_error) << out.content.text;
  EXPECT_EQ(out.content.value["rows"], json::parse("[[2]]"));
}

// Runs redis-cli on database 11 and returns its output with stderr mixed in. Each argument is
// quoted for the shell, so a Lua script with spaces and quotes arrives as one word.
std::string redis_cli(const std::vector<std::string>& args) {
  auto env = read_env_file();
  std::string cmd = "REDISCLI_AUTH=" + shell_quote(env["KORVANEST_TEST_REDIS_PASSWORD"]) +
                    " redis-cli --no-auth-warning -h 127.0.0.1 -p " + env["KORVANEST_TEST_REDIS_PORT"] + " -n 11";
  for (const auto& a : args) cmd += " " + shell_quote(a);
  FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

TEST(RedisTools, PagesUntilTheEndAndBoundedReads) {
  auto env = read_env_file();
  // Keeps the keys of this run apart from those of others, and the cleanup at the end deletes by
  // the same prefix.
  const std::string prefix = "ktools:" + std::to_string(::getpid()) + ":";
  // The 0 says that no key names follow, which makes the prefix ARGV[1]. The list is pushed in
  // 1,000 batches of 1,000 because Lua's unpack fails when a table has too many elements for its
  // stack. Only k1 gets an expiry.
  redis_cli({"EVAL",
             "for i = 1, 300 do redis.call('SET', ARGV[1] .. 'k' .. i, i) end "
             "redis.call('EXPIRE', ARGV[1] .. 'k1', 600) "
             "for i = 1, 1000000, 1000 do local t = {} for j = i, i + 999 do t[#t + 1] = j end "
             "redis.call('RPUSH', ARGV[1] .. 'big', unpack(t)) end "
             "for i = 1, 5000 do redis.call('HSET', ARGV[1] .. 'hash', 'f' .. i, i) end return 1",
             "0", prefix});
  ToolBench bench;
  bench.app.add_connection("redis-tools",
                           "redis://:" + env["KORVANEST_TEST_REDIS_PASSWORD"] + "@127.0.0.1:" +
                               env["KORVANEST_TEST_REDIS_PORT"] + "/11",
                           false, "redis");
  auto ctx = bench.context("redis-tools", "db11", DatabaseType::Redis);

  // A Redis scan may report a key more than once, so the set makes the final 300 a count of
  // distinct keys.
  std::set<std::string> names;
  std::optional<std::string> cursor;
  int pages = 0;
  bool ttl_seen = false;
  // The first call has no cursor and each later one passes on the nextCursor of the page before,
  // until that is null. The page bound ends the test if the cursor never does.
  do {
    json input = {{"pattern", prefix + "k*"}, {"limit", 100}};
    if (cursor) input["cursor"] = *cursor;
    auto out = bench.call(*ctx, "list_keys", input);
    ASSERT_FALSE(out.is_error) << out.content.text;
    for (const auto& k : out.content.value["keys"]) {
      names.insert(k["name"]);
      if (k["name"] == prefix + "k1") ttl_seen = k.contains("ttl_seconds");
    }
    const json& next = out.content.value["nextCursor"];
    cursor = next.is_null() ? std::nullopt : std::optional<std::string>(next.get<std::string>());
    ASSERT_LT(++pages, 1000);
  } while (cursor);
  EXPECT_EQ(names.size(), 300u);
  EXPECT_TRUE(ttl_seen);

  auto out = bench.call(*ctx, "get_key", {{"key", prefix + "big"}});
  ASSERT_FALSE(out.is_error) << out.content.text;
  EXPECT_EQ(out.content.value["key_type"], "list");
  EXPECT_EQ(out.content.value["total"], 1000000);
  EXPECT_EQ(out.content.value["truncated"], true);
  // The whole list would take nearly 6 MB for its digits alone, so staying under this bound shows
  // that the output was cut.
  EXPECT_LT(services::assistant::validators::json_byte_size(out.content.value), 40000u);

  // The port itself reads 1,000 elements, not the whole list.
  auto port = ctx->redis;
  auto read = pg::run(port->read_key("redis-tools", "db11", prefix + "big"));
  EXPECT_EQ(read.value.size(), 1000u);
  // The numbers were pushed in ascending order, so "1000" at index 999 shows that the read took
  // the first thousand from the head of the list.
  EXPECT_EQ(read.value[999], "1000");
  read = pg::run(port->read_key("redis-tools", "db11", prefix + "hash"));
  EXPECT_EQ(read.value.size(), 1000u);
  EXPECT_EQ(read.total, 5000u);
  read = pg::run(port->read_key("redis-tools", "db11", prefix + "k2"));
  EXPECT_EQ(read.value, "2");
  EXPECT_FALSE(read.truncated);
  read = pg::run(port->read_key("redis-tools", std::nullopt, prefix + "k2"));  // db0
  // The key exists only in database 11. Reading it from another database gives a null value, not
  // an error.
  EXPECT_TRUE(read.value.is_null());

  redis_cli({"EVAL", "for _, k in ipairs(redis.call('KEYS', ARGV[1] .. '*')) do redis.call('DEL', k) end return 1",
             "0", prefix});
}

TEST(RedisTools, ReadKeyOnPostgresIsRefused) {
  pg::TempDatabase db("assistant_redis_only");
  ToolBench bench;
  bench.app.add_pg_connection("pg-not-redis", db.name());
  // The adapter is built directly and given the id of a Postgres connection, so the refusal comes
  // from read_key itself and not from a tool registry.
  auto port = services::assistant::tools::make_redis_tool_adapter(bench.app.services()->database_service);
  auto error = pg::error_of([&]() -> Task<void> { co_await port->read_key("pg-not-redis", std::nullopt, "k"); });
  EXPECT_EQ(error.code(), "SCHEMA_011");
  EXPECT_EQ(error.message(), "read_key is only available for Redis connections");
}

}  // namespace
}  // namespace korvanest::testing::assistant
