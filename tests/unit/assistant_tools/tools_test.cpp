// The tool framework and the tools' argument rules, over recording fakes of
// the ports (the ports themselves are tested against real servers).
#include <gtest/gtest.h>

#include "services/assistant/tools/tool_catalogue.hpp"
#include "services/assistant/validators/output.hpp"
#include "tool_test_support.hpp"

namespace korvanest::services::assistant::tools {
namespace {

using domain::DatabaseType;
using namespace testing;

// Names come out in the order tool_definitions gives them. Nothing is sorted here, so comparing
// with a literal list checks the order as well as the membership.
std::vector<std::string> names_of(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& d : tool_definitions(registry)) out.push_back(d.name);
  return out;
}

TEST(ToolRegistry, ToolsByDatabaseTypeInNameOrder) {
  const std::vector<std::string> sql{"execute_statement", "explain_statement", "get_current_database",
                                     "get_sample_values", "get_table_schema",  "list_databases",
                                     "list_tables",       "search_columns"};
  // All six SQL types must give the same eight names, so a tool added for just one of them fails
  // this loop.
  for (auto type : {DatabaseType::Postgresql, DatabaseType::Cockroachdb, DatabaseType::Mysql, DatabaseType::Mariadb,
                    DatabaseType::Sqlite, DatabaseType::Mssql}) {
    EXPECT_EQ(names_of(build_tool_registry(type)), sql);
  }
  EXPECT_EQ(names_of(build_tool_registry(DatabaseType::Redis)),
            (std::vector<std::string>{"get_current_database", "get_key", "list_keys"}));
  EXPECT_EQ(names_of(build_tool_registry(DatabaseType::Mongodb)),
            (std::vector<std::string>{"find_documents", "get_current_database", "list_collections",
                                      "sample_documents"}));
  // A type without tools gets an empty registry, not an error. DispatchUnknownNames relies on this
  // for its empty "Available" list.
  EXPECT_TRUE(build_tool_registry(DatabaseType::Oracle).empty());
  EXPECT_TRUE(build_tool_registry(DatabaseType::Clickhouse).empty());
}

TEST(ToolRegistry, DispatchUnknownNames) {
  Fixture f;
  // list_tables exists for SQL types, but dispatch looks only at the tools of the context's own
  // type. The miss comes back as an error result that lists the names the model may use instead.
  EXPECT_EQ(error_text(call(f.context(DatabaseType::Redis), "list_tables", json::object())),
            "Unknown tool 'list_tables'. Available: get_current_database, get_key, list_keys.");
  // rfind with position 0 returns 0 only if the text starts with the given prefix, so the rest of
  // the SQL list is not pinned here. Tool names are matched with their case: "List_Tables" is not
  // list_tables.
  EXPECT_EQ(error_text(call(f.context(DatabaseType::Postgresql), "List_Tables", json::object())).rfind(
                "Unknown tool 'List_Tables'. Available: execute_statement, ", 0),
            0u);
  EXPECT_EQ(error_text(call(f.context(DatabaseType::Oracle), "list_tables", json::object())),
            "Unknown tool 'list_tables'. Available: .");
}

TEST(ToolCatalogue, SchemasKeepTheirKeyOrder) {
  // Comparing dumped text checks key order, which comparing parsed values might not. A json type
  // that sorted its keys would put "additionalProperties" first and fail.
  EXPECT_EQ(catalogue_definition("get_current_database").input_schema.dump(),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(catalogue_definition("find_documents").input_schema["required"], json({"collection", "filter"}));
  EXPECT_EQ(catalogue_definition("get_table_schema").input_schema["properties"]["tables"].dump(),
            R"({"type":"array","items":{"type":"string"},"minItems":1,"maxItems":20,)"
            R"("description":"Table names to inspect. Case-insensitive match."})");
  EXPECT_EQ(catalogue_definition("execute_statement").input_schema["properties"]["limit"].dump(),
            R"({"type":"integer","minimum":1,"maximum":1000,"description":"Max rows to return. Defaults to 100."})");
  for (const auto& name : {"list_databases", "list_tables", "get_current_database", "get_table_schema",
                           "search_columns", "get_sample_values", "explain_statement", "execute_statement",
                           "list_collections", "sample_documents", "find_documents", "list_keys", "get_key"}) {
    const auto d = catalogue_definition(name);
    EXPECT_EQ(d.name, name);
    // Only the length is tested, so the wording may change, but a description of 100 bytes or
    // fewer fails.
    EXPECT_GT(d.description.size(), 100u) << name;
  }
  // The expected text stops inside a word because substr cuts it at exactly 40 bytes.
  EXPECT_EQ(catalogue_definition("get_sample_values").description.substr(0, 40),
            "Fetch up to N DISTINCT values from a sin");
}

// The limit each call reaches its port with.
TEST(ToolArguments, IntegerLimitsClampOrDefault) {
  struct Case {
    DatabaseType type;
    std::string tool;
    json input;
    std::uint32_t expected;
  };
  const json base_find = {{"collection", "c"}, {"filter", json::object()}};
  // The input is taken by value, so each row gets its own changed copy and base_find stays as it
  // was for the next one.
  auto with = [](json input, const char* key, json value) {
    input[key] = std::move(value);
    return input;
  };
  // An integer outside the range is moved to the nearest bound: for find_documents 5000 becomes
  // 100 and 0 becomes 1. A negative number, a fraction, a float such as 10.0 or a string counts as
  // no limit at all, so the default of 20 is used. The lower bound differs by tool:
  // execute_statement hands 0 on as 0, while get_sample_values and list_keys raise it to 1.
  const std::vector<Case> cases = {
      {DatabaseType::Mongodb, "find_documents", with(base_find, "limit", 5000), 100},
      {DatabaseType::Mongodb, "find_documents", with(base_find, "limit", 0), 1},
      {DatabaseType::Mongodb, "find_documents", with(base_find, "limit", -3), 20},
      {DatabaseType::Mongodb, "find_documents", with(base_find, "limit", 2.5), 20},
      {DatabaseType::Mongodb, "find_documents", with(base_find, "limit", 10.0), 20},
      {DatabaseType::Mongodb, "find_documents", with(base_find, "limit", "7"), 20},
      {DatabaseType::Mongodb, "sample_documents", {{"collection", "c"}, {"sample_size", 50}}, 20},
      {DatabaseType::Mongodb, "sample_documents", {{"collection", "c"}}, 5},
      {DatabaseType::Postgresql, "execute_statement", {{"statement", "SELECT 1"}, {"limit", 0}}, 0},
      {DatabaseType::Postgresql, "execute_statement", {{"statement", "SELECT 1"}, {"limit", 5000}}, 1000},
      {DatabaseType::Postgresql, "execute_statement", {{"statement", "SELECT 1"}}, 100},
      {DatabaseType::Postgresql, "get_sample_values", {{"table", "t"}, {"column", "c"}, {"limit", 0}}, 1},
      {DatabaseType::Postgresql, "get_sample_values", {{"table", "t"}, {"column", "c"}, {"limit", 99}}, 50},
      {DatabaseType::Redis, "list_keys", {{"limit", 10000}}, 500},
      {DatabaseType::Redis, "list_keys", {{"limit", 0}}, 1},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the recorded calls of one case out of the next.
    Fixture f;
    const auto out = call(f.context(c.type), c.tool, c.input);
    // This has to stop the test on an error result: a refused call records nothing, and last would
    // still be null when back() is called on it below.
    ASSERT_FALSE(out.is_error) << c.tool << " " << c.input.dump() << ": " << out.content.text;
    json last;
    // get_sample_values asks the schema for its statement, then runs it.
    if (!f.schema->calls.empty()) last = f.schema->calls.back().arguments;
    // The runner is looked at after the schema so that its arguments replace the schema's. For
    // get_sample_values both have calls, and the one that runs the statement is the one that
    // counts.
    if (!f.runner->calls.empty()) last = f.runner->calls.back().arguments;
    if (!f.mongo->calls.empty()) last = f.mongo->calls.back().arguments;
    if (!f.redis->calls.empty()) last = f.redis->calls.back().arguments;
    // The limit is the last argument recorded by each port used here, as in ["conn-1", "SELECT 1",
    // 100], so one check serves every tool in the table.
    EXPECT_EQ(last.back(), c.expected) << c.tool << " " << c.input.dump();
  }
}

// Refusals: the text the model gets, and no port call.
TEST(ToolArguments, RefusalsReachNoPort) {
  // The message is compared whole, so a changed word in a refusal needs a change here too. The
  // input need not be an object: search_columns given the array ["email"] is refused as if its
  // pattern were missing.
  struct Case {
    DatabaseType type;
    std::string tool;
    json input;
    std::string message;
  };
  // Some rows fix which check answers first. "system.a b" breaks both the namespace rule and the
  // character rule, and gets the namespace text. A missing filter and a null filter have different
  // messages. Banned operators are found at depth, such as $where inside an $or array. Positions
  // count from zero, so the null in ["a", null] is tables[1], and 21 tables is the first count
  // refused. Rejected names are quoted with escapes, so a"b is shown as "a\"b".
  const std::vector<Case> cases = {
      {DatabaseType::Postgresql, "execute_statement", {{"statement", 42}},
       "Missing or non-string 'statement' field. Expected: { statement: string, limit?: integer }"},
      {DatabaseType::Postgresql, "explain_statement", {{"statement", 42}},
       "Missing or non-string 'statement' field. Expected: { statement: string }"},
      {DatabaseType::Postgresql, "execute_statement", {{"statement", " \n\n "}}, "'statement' is empty."},
      {DatabaseType::Postgresql, "explain_statement", {{"statement", " \n\n "}}, "'statement' is empty."},
      {DatabaseType::Postgresql, "execute_statement", {{"statement", "DELETE FROM t"}},
       "Statement requires user confirmation and cannot be auto-executed: Write statement (DML). Propose as text — "
       "user will confirm and run via UI.\nPropose the statement as text in your reply; the user will run it via the "
       "UI."},
      {DatabaseType::Postgresql, "explain_statement", {{"statement", "DELETE FROM t"}},
       "Cannot EXPLAIN write statement (DML): Write statement (DML). Propose as text — user will confirm and run via "
       "UI.\nOnly read-shaped statements (SELECT) are explainable."},
      {DatabaseType::Postgresql, "execute_statement", {{"statement", "users; DROP TABLE x"}},
       "Statement rejected by safety classifier: Multi-statement input not allowed. Send one statement per tool call."},
      {DatabaseType::Postgresql, "explain_statement", {{"statement", "DROP TABLE x"}},
       "Statement rejected: DDL statement. Blocked."},
      {DatabaseType::Postgresql, "search_columns", json::array({"email"}), "search_columns requires `pattern` (string)."},
      {DatabaseType::Postgresql, "search_columns", {{"pattern", " \t"}}, "search_columns `pattern` must not be empty."},
      {DatabaseType::Postgresql, "get_table_schema", {{"tables", json::array()}},
       "Missing or empty 'tables' array. Expected: { tables: [string], database?: string }"},
      {DatabaseType::Postgresql, "get_table_schema", {{"tables", {"a", nullptr}}},
       "All 'tables' entries must be strings. tables[1] is null — pass an array of table-name strings."},
      {DatabaseType::Postgresql, "get_table_schema", {{"tables", std::vector<std::string>(21, "t")}},
       "Too many tables in one call (21). Max 20 per call — split into multiple calls."},
      {DatabaseType::Postgresql, "get_sample_values", {{"column", "c"}}, "get_sample_values requires `table` (string)."},
      {DatabaseType::Postgresql, "get_sample_values", {{"table", ""}, {"column", "c"}}, "table must not be empty"},
      {DatabaseType::Postgresql, "get_sample_values", {{"table", "users; DROP"}, {"column", "c"}},
       "table must match ^[A-Za-z0-9_.]+$ (got \"users; DROP\")"},
      {DatabaseType::Postgresql, "get_sample_values", {{"table", "t"}, {"column", "a\"b"}},
       "column must match ^[A-Za-z0-9_.]+$ (got \"a\\\"b\")"},
      {DatabaseType::Mongodb, "find_documents", {{"collection", "c"}},
       "find_documents requires `filter` (object). Use {} for no filter."},
      {DatabaseType::Mongodb, "find_documents", {{"collection", "c"}, {"filter", nullptr}},
       "find_documents `filter` must be an object."},
      {DatabaseType::Mongodb, "find_documents", {{"collection", "c"}, {"filter", json::array()}},
       "find_documents `filter` must be an object."},
      {DatabaseType::Mongodb, "find_documents", {{"collection", "c"}, {"filter", json::object()}, {"projection", nullptr}},
       "find_documents `projection` must be an object."},
      {DatabaseType::Mongodb, "find_documents",
       json::parse(R"~({"collection":"c","filter":{"$or":[{"$where":"sleep(100)"}]}})~"),
       "find_documents `filter` must not use $where: server-side JavaScript is not allowed."},
      {DatabaseType::Mongodb, "find_documents",
       json::parse(R"({"collection":"c","filter":{},"projection":{"x":{"$function":{}}}})"),
       "find_documents `projection` must not use $function: server-side JavaScript is not allowed."},
      {DatabaseType::Mongodb, "find_documents",
       json::parse(R"({"collection":"c","filter":{"$expr":{"$accumulator":{}}}})"),
       "find_documents `filter` must not use $accumulator: server-side JavaScript is not allowed."},
      {DatabaseType::Mongodb, "sample_documents", {{"collection", "system.users"}},
       "collection must not target a system.* namespace"},
      {DatabaseType::Mongodb, "sample_documents", {{"collection", "system.a b"}},
       "collection must not target a system.* namespace"},
      {DatabaseType::Mongodb, "sample_documents", {{"collection", ""}}, "collection must not be empty"},
      {DatabaseType::Mongodb, "find_documents", {{"collection", ""}, {"filter", json::object()}},
       "collection must not be empty"},
      {DatabaseType::Mongodb, "sample_documents", {{"collection", "a$b"}},
       "collection must match ^[A-Za-z0-9_.\\-]+$ (got \"a$b\")"},
      {DatabaseType::Mongodb, "sample_documents", {{"collection", "x\"); db.dropDatabase(); ("}},
       "collection must match ^[A-Za-z0-9_.\\-]+$ (got \"x\\\"); db.dropDatabase(); (\")"},
      {DatabaseType::Redis, "get_key", json::object(), "get_key requires `key` (string)."},
      {DatabaseType::Redis, "get_key", {{"key", ""}}, "key must not be empty"},
      {DatabaseType::Redis, "get_key", {{"key", "a\tb"}},
       "key must not contain whitespace or control characters (got \"a\\tb\")"},
      {DatabaseType::Redis, "list_keys", {{"pattern", "user *"}},
       "pattern must not contain whitespace or control characters (got \"user *\")"},
      {DatabaseType::Redis, "list_keys", {{"pattern", ""}}, "pattern must not be empty"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(error_text(call(f.context(c.type), c.tool, c.input)), c.message) << c.tool << " " << c.input.dump();
    // All four fakes are checked, not just the one the tool would use, so a refusal that comes
    // after any port call fails.
    EXPECT_TRUE(f.schema->calls.empty() && f.runner->calls.empty() && f.mongo->calls.empty() && f.redis->calls.empty())
        << c.tool;
  }
}

TEST(ToolArguments, PortsMissingFromContext) {
  Fixture f;
  // A Postgresql context carries neither the MongoDB nor the Redis port. The tools are built and
  // run directly below, because dispatch would answer "Unknown tool" before either of them
  // started.
  const auto sql = f.context(DatabaseType::Postgresql);
  auto find = make_find_documents_tool();
  // The empty input would also be refused for its missing collection and filter. Getting the port
  // message instead shows that the port is checked before the arguments.
  EXPECT_EQ(error_text(run_sync(find->run(json::object(), sql))),
            "find_documents is not available — MongoDB tool port missing from context.");
  auto keys = make_list_keys_tool();
  EXPECT_EQ(error_text(run_sync(keys->run(json::object(), sql))),
            "list_keys is not available — Redis tool port missing from context.");
}

TEST(SqlTools, ResultsAndScopes) {
  Fixture f;
  // The second table has no schema. Its JSON must leave the key out, not write it as null.
  f.schema->tables = {{"users", "public", "table"}, {"v", std::nullopt, "view"}};
  // list_tables has no required field, so even an array as input is accepted and treated as if no
  // database had been named.
  auto out = call(f.context(DatabaseType::Postgresql), "list_tables", json::array());
  EXPECT_EQ(out.content.value.dump(),
            R"({"tables":[{"name":"users","schema":"public","kind":"table"},{"name":"v","kind":"view"}],"count":2})");
  // With no database in the input, the context's own "app" is used. An empty string counts as a
  // given value and goes to the port unchanged, as the next call shows.
  EXPECT_EQ(f.schema->calls.back().arguments, json({"conn-1", "app"}));
  call(f.context(DatabaseType::Postgresql), "list_tables", {{"database", ""}});
  EXPECT_EQ(f.schema->calls.back().arguments, json({"conn-1", ""}));

  // A context without a database still lists databases. Here "default" is written as null, unlike
  // the table schema above, which is dropped when absent.
  out = call(f.context(DatabaseType::Postgresql, std::nullopt), "list_databases", json::object());
  EXPECT_EQ(out.content.value.dump(), R"({"databases":["app","other"],"count":2,"default":null})");
  out = call(f.context(DatabaseType::Redis, std::nullopt), "get_current_database", json::object());
  EXPECT_EQ(out.content.value.dump(), R"({"database":null})");

  // The primary key is filled but the last list is empty, and the expected JSON has no key for
  // that empty list. Column names keep their case, as "Name" does.
  f.schema->described = {{"users", "public", {{"id", "uuid", false}, {"Name", "text", true}}, {"id"}, {}}};
  // "USERS" and "users" mean the same table. The result holds it once, so found is 1, while
  // requested counts the entries as sent and is 2.
  out = call(f.context(DatabaseType::Postgresql), "get_table_schema", {{"tables", {"USERS", "users"}}});
  EXPECT_EQ(out.content.value.dump(),
            R"({"tables":[{"name":"users","schema":"public","columns":[{"name":"id","data_type":"uuid","nullable":false},)"
            R"({"name":"Name","data_type":"text","nullable":true}],"primary_key":["id"]}],"found":1,"requested":2})");

  // A port failure becomes an error result with the tool's name, the code in brackets and the
  // port's message. It does not escape the call as an exception.
  f.schema->failure = AppError(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
  EXPECT_EQ(error_text(call(f.context(DatabaseType::Postgresql), "list_databases", json::object())),
            "list_databases failed [CONN_011]: Connection lost - the database server is unreachable");
}

TEST(SqlTools, SearchColumnsKeepsFiftyMatches) {
  // The two counts sit on either side of the rule. Exactly 50 matches are all returned and
  // truncated is false; with 120, 50 are kept and truncated is true.
  for (std::size_t n : {50u, 120u}) {
    Fixture f;
    for (std::size_t i = 0; i < n; ++i) f.schema->matches.push_back({"t" + std::to_string(i), std::nullopt, "id", "int"});
    auto out = call(f.context(DatabaseType::Postgresql), "search_columns", {{"pattern", " ID "}});
    EXPECT_EQ(out.content.value["returned"], 50);
    EXPECT_EQ(out.content.value["truncated"], n > 50);
    EXPECT_EQ(f.schema->calls.back().arguments[2], " ID ");  // untrimmed
  }
}

TEST(SqlTools, ExecuteStatementBuildsItsResult) {
  Fixture f;
  // The third field is the effective limit. When the runner reports none, the result still has the
  // key, with null as its value.
  f.runner->output = {{"a"}, {{json(1)}}, std::nullopt, 1};
  auto out = call(f.context(DatabaseType::Sqlite), "execute_statement", {{"statement", "  SELECT 1 AS a  "}});
  EXPECT_EQ(out.content.value.dump(), R"({"columns":["a"],"rows":[[1]],"row_count":1,"effective_limit":null})");
  // The statement reaches the runner with its outer spaces, although one made only of whitespace
  // is refused as empty. The 100 is the default, since no limit was given.
  EXPECT_EQ(f.runner->calls.back().arguments, json({"conn-1", "  SELECT 1 AS a  ", 100}));
  // Failures of the runner start with "Execution failed", not with the tool's name as the
  // list_databases failure does.
  f.runner->failure = AppError(ErrorCode::QUERY_001, "no such table: nope");
  EXPECT_EQ(error_text(call(f.context(DatabaseType::Sqlite), "execute_statement", {{"statement", "SELECT * FROM nope"}})),
            "Execution failed [QUERY_001]: no such table: nope");
}

TEST(NoSqlTools, ResultsAndPortArguments) {
  Fixture f;
  f.mongo->documents = {json{{"_id", 1}}};
  auto out = call(f.context(DatabaseType::Mongodb), "find_documents",
                  {{"collection", "my-coll.v2_x"}, {"filter", json::object()}, {"limit", 1}});
  EXPECT_EQ(out.content.value.dump(), R"({"collection":"my-coll.v2_x","limit":1,"returned":1,"documents":[{"_id":1}]})");
  EXPECT_EQ(f.mongo->calls.back().arguments[3], "none");
  // The system.* refusal looks at case: "System.users" passes, while "system.users" is refused in
  // RefusalsReachNoPort.
  out = call(f.context(DatabaseType::Mongodb), "sample_documents", {{"collection", "System.users"}});
  EXPECT_FALSE(out.is_error);

  // One key has no expiry and one has 30 seconds. ttl_seconds must appear only for the second.
  f.redis->page.keys = {{"user:1", "string", std::nullopt}, {"user:2", "hash", 30}};
  f.redis->page.next_cursor = "1234";
  // Unusable optional values are replaced, not refused: the pattern 5 becomes "*" and the empty
  // cursor becomes null. An empty string as pattern is different and is refused. The database is
  // null because the context has none.
  out = call(f.context(DatabaseType::Redis, std::nullopt), "list_keys", {{"pattern", 5}, {"cursor", ""}});
  EXPECT_EQ(out.content.value.dump(),
            R"({"pattern":"*","limit":50,"returned":2,"keys":[{"name":"user:1","key_type":"string"},)"
            R"({"name":"user:2","key_type":"hash","ttl_seconds":30}],"nextCursor":"1234"})");
  EXPECT_EQ(f.redis->calls.back().arguments, json({"conn-1", nullptr, "*", nullptr, 50}));

  // The total and the truncated flag come from the read itself. Two elements are far below the
  // byte cap, so the cap plays no part in this result.
  f.redis->read = {"", "list", json::array({"a", "b"}), 1000000, true};
  out = call(f.context(DatabaseType::Redis), "get_key", {{"key", "big"}});
  EXPECT_EQ(out.content.value.dump(), R"({"key":"big","key_type":"list","value":["a","b"],"total":1000000,"truncated":true})");
}

// The cap: counts tried, which array is cut, the preview on a character
// boundary, and the cap on every tool's result.
TEST(OutputCap, TrimsTheLargestArray) {
  // Ten rows of 1,900 characters come to a little over 19,000 bytes, below the cap of 32,768. Such
  // a result must come back equal to the input, with no size_truncation key added.
  json small = {{"columns", {"a"}}, {"rows", json::array()}, {"row_count", 10}};
  for (int i = 0; i < 10; ++i) small["rows"].push_back({std::string(1900, 'x')});
  ASSERT_LT(validators::json_byte_size(small), 32768u);
  EXPECT_EQ(validators::cap_output_size(small), small);

  // Each row is an array with one 90-character cell and takes 95 bytes with its comma. 351 rows
  // need about 33,300 bytes and are too many; 316 need about 30,000 and fit.
  json big = {{"columns", {"n"}}, {"rows", json::array()}, {"row_count", 1000}, {"effective_limit", nullptr}};
  for (int i = 0; i < 1000; ++i) big["rows"].push_back({std::string(90, 'y')});
  const auto original = validators::json_byte_size(big);
  json capped = validators::cap_output_size(big);
  // 1000, 900, 810, 729, 657, 592, 533, 480, 432, 389, 351, 316 ...: the first that fits.
  std::size_t expected = 1000;
  // The expected count is worked out here separately from the capping code. Each try cuts a fresh
  // copy of the full result, keeping rows from the front.
  while (true) {
    json copy = big;
    copy["rows"].erase(copy["rows"].begin() + static_cast<long>(expected), copy["rows"].end());
    if (validators::json_byte_size(copy) <= 32768) break;
    // A tenth is dropped at each step, rounded down: 351 loses 35 and leaves 316. The minimum of 1
    // matters below ten rows, where the division gives 0 and the loop would never end.
    expected -= std::max<std::size_t>(expected / 10, 1);
  }
  EXPECT_EQ(capped["rows"].size(), expected);
  EXPECT_EQ(expected, 316u);
  // row_count still tells how many rows the statement gave. The number kept is found only under
  // size_truncation.
  EXPECT_EQ(capped["row_count"], 1000);
  const json& info = capped["size_truncation"];
  EXPECT_EQ(info["original_bytes"], original);
  // returned_bytes is measured before size_truncation is added, so that key has to be removed
  // again for the sizes to agree.
  json without = capped;
  without.erase("size_truncation");
  EXPECT_EQ(info["returned_bytes"], validators::json_byte_size(without));
  EXPECT_EQ(info["trimmed_array"].dump(), R"({"key":"rows","kept":316,"original_len":1000})");
  // Key order is kept, the cap key comes last.
  std::vector<std::string> keys;
  for (auto it = capped.begin(); it != capped.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"columns", "rows", "row_count", "effective_limit", "size_truncation"}));
}

TEST(OutputCap, PreviewEndsOnACharacterBoundary) {
  // One row with a 50,000-byte text of three-byte characters: k = 1 is too large.
  std::string text;
  while (text.size() < 50000) text += "€";
  // The text ends at 50,001 bytes, because 16,666 characters make only 49,998. Cutting the rows
  // cannot help when a single one is over the cap, so the result is replaced by a preview.
  json one = {{"columns", {"t"}}, {"rows", {{text}}}, {"row_count", 1}, {"effective_limit", nullptr}};
  json capped = validators::cap_output_size(one);
  EXPECT_EQ(capped["truncated"], true);
  EXPECT_EQ(capped["reason"], "result exceeded byte cap and had no array field to trim");
  const std::string preview = capped["preview"];
  EXPECT_LE(preview.size(), 32512u);
  // Stepping back to a character boundary costs at most two bytes with three-byte characters, so
  // the preview has to be 32,510 to 32,512 bytes long.
  EXPECT_GT(preview.size(), 32512u - 3);
  // dump() throws on invalid UTF-8 by default, so a character cut in half would show up here.
  EXPECT_NO_THROW((void)json(preview).dump());  // valid UTF-8
  EXPECT_TRUE(capped["size_truncation"]["trimmed_array"].is_null());
}

TEST(OutputCap, AppliesToEveryTool) {
  Fixture f;
  // Forty matches stay under the limit of fifty, so only the byte cap can shorten the list. With
  // over 1,000 bytes each, 33 of them would already pass 32,768, hence the bound of 32.
  for (int i = 0; i < 40; ++i) f.schema->matches.push_back({std::string(1000, 't'), std::nullopt, "c", "int"});
  auto out = call(f.context(DatabaseType::Postgresql), "search_columns", {{"pattern", "c"}});
  EXPECT_LE(out.content.value["matches"].size(), 32u);
  EXPECT_TRUE(out.content.value.contains("size_truncation"));

  // The read says truncated is false and its value is one long string with no array to trim. The
  // true expected below can therefore only come from the cap.
  f.redis->read = {"", "string", std::string(100000, 'v'), std::nullopt, false};
  out = call(f.context(DatabaseType::Redis), "get_key", {{"key", "k"}});
  EXPECT_EQ(out.content.value["truncated"], true);
  // The bound is looser than the cap to leave room for the keys that stand around the preview.
  EXPECT_LT(validators::json_byte_size(out.content.value), 34000u);
}

}  // namespace
}  // namespace korvanest::services::assistant::tools
