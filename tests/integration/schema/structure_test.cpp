/*
 * Checks the commands that read table structure, DDL, capabilities and listings against the shop
 * fixture. Large answers are compared with golden files after values that vary between machines or
 * runs are replaced; small ones are checked field by field. One database serves the whole suite
 * and each test opens its own program on it, so a test that adds objects has to drop them, or the
 * golden listing and the table count elsewhere would change. Execution-log events are read after a
 * wait, by position in the order of the calls.
 */
#include "providers/database/pool/connection_pool_manager.hpp"
#include "schema_test_support.hpp"

namespace korvanest::testing::schema {
namespace {

class Structure : public ::testing::Test {
 protected:
  // gtest calls the two static functions once around the suite, so the shop fixture is loaded a
  // single time for these tests.
  static inline pg::TempDatabase* db = nullptr;
  static void SetUpTestSuite() {
    db = new pg::TempDatabase("ks_structure");
    pg::psql(db->name(), kShopFixture);
  }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }

  QueryApp q;
  void SetUp() override { q.add_pg_connection("pg", db->name()); }

  // Leaves the schema out; a test that needs one adds it to the returned object.
  json table_args(const std::string& table) {
    return {{"connectionId", "pg"}, {"databaseName", db->name()}, {"table", table}};
  }
  // The owner, the server's size figures and the planner's estimates vary
  // between machines and runs.
  static json stable(json structure) {
    // The argument is a copy, and this reference lets the edits below land in that copy before it
    // is returned.
    auto& props = structure["data"]["tableProperties"];
    // Indexing a null value by key would turn it into an object in nlohmann::json, so the type is
    // checked first.
    if (props.is_object()) {
      if (props["owner"].is_string()) props["owner"] = "<owner>";
      // A null stays null, so the golden file still shows whether a figure was given at all.
      if (!props["dataSize"].is_null()) props["dataSize"] = "<size>";
      if (!props["rowCount"].is_null()) props["rowCount"] = "<planner estimate>";
    }
    for (auto& index : structure["data"]["indexes"]) {
      if (!index["cardinality"].is_null()) index["cardinality"] = "<planner estimate>";
    }
    return structure;
  }
};

TEST_F(Structure, TablesOfTheFixtureAsGoldenJson) {
  expect_golden("structure_orders.json", stable(q.ok("structures_get_table", table_args("orders"))).dump(1));
  expect_golden("structure_audit_log.json", stable(q.ok("structures_get_table", table_args("audit_log"))).dump(1));
  expect_golden("structure_dup_ids.json", stable(q.ok("structures_get_table", table_args("dup_ids"))).dump(1));
  // big_orders is a view, read through the same command as the three tables.
  expect_golden("structure_big_orders.json", stable(q.ok("structures_get_table", table_args("big_orders"))).dump(1));
}

// Schemas and tables whose names hold dots: a.b with x.y beside a with
// b.x.y. The schema sent apart names one table; a dotted text alone reads as
// the table commands read it.
TEST_F(Structure, NamesHoldingDotsShowTheirOwnTable) {
  // Joined with a dot, schema a.b with table x.y and schema a with table b.x.y give the same text,
  // a.b.x.y. The distinct column names show which table answered.
  pg::psql(db->name(), "CREATE SCHEMA \"a.b\"; CREATE SCHEMA a; CREATE TABLE \"a.b\".\"x.y\" (right_one int); "
                       "CREATE TABLE a.\"b.x.y\" (wrong_one text); CREATE TABLE public.\"a.q\" (dotted int); "
                       "CREATE TABLE a.q (plain int)");
  auto columns = [&](json args) {
    auto structure = q.ok("structures_get_table", args);
    std::vector<std::string> names;
    for (const auto& c : structure["data"]["columns"]) names.push_back(c["name"].get<std::string>());
    return names;
  };
  struct Case {
    const char* schema;  // nullptr: not sent
    const char* table;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"a.b", "x.y", {"right_one"}},
      {"a", "b.x.y", {"wrong_one"}},
      {"a", "q", {"plain"}},
      {"public", "a.q", {"dotted"}},
      {nullptr, "\"a.b\".\"x.y\"", {"right_one"}},
  };
  for (const Case& c : cases) {
    json args = table_args(c.table);
    // A null schema is left out of the call, not sent as null.
    if (c.schema) args["schema"] = c.schema;
    EXPECT_EQ(columns(args), c.columns) << args.dump();
  }
  // "a.q" could be either table: refused, naming both.
  auto both = q.rejected("structures_get_table", table_args("a.q"));
  EXPECT_EQ(queries::code_of(both), "VALID_001") << both.dump();
  // Back to the plain shop fixture, which the other tests of the suite expect.
  pg::psql(db->name(), "DROP SCHEMA \"a.b\" CASCADE; DROP SCHEMA a CASCADE; DROP TABLE public.\"a.q\"");
}

TEST_F(Structure, DdlOfTablesViewsAndRoutinesAsGoldenText) {
  expect_golden("ddl_orders.sql", q.ok("structures_get_ddl", table_args("orders")).get<std::string>());
  expect_golden("ddl_dup_ids.sql", q.ok("structures_get_ddl", table_args("dup_ids")).get<std::string>());
  expect_golden("ddl_big_orders.sql", q.ok("structures_get_ddl", table_args("big_orders")).get<std::string>());

  json routine = {{"connectionId", "pg"}, {"databaseName", db->name()}, {"routineName", "order_total"},
                  {"routineType", "function"}};
  // Without a signature both overloads, with one only that overload.
  expect_golden("ddl_order_total_all.sql", q.ok("structures_get_routine_ddl", routine).get<std::string>());
  routine["signature"] = "a integer, b integer";
  expect_golden("ddl_order_total_two.sql", q.ok("structures_get_routine_ddl", routine).get<std::string>());
  routine["signature"] = nullptr;
  // A null signature has to give the same text as a call without the key, which the lambda builds
  // by erasing it from a copy.
  EXPECT_EQ(q.ok("structures_get_routine_ddl", routine), q.ok("structures_get_routine_ddl", [&] {
    auto r = routine;
    r.erase("signature");
    return r;
  }()));

  // A relation that does not exist has no DDL.
  auto missing = q.rejected("structures_get_ddl", table_args("no_such_table"));
  EXPECT_EQ(code_of(missing), "RES_001");
}

TEST_F(Structure, CapabilitiesAsGoldenJsonWithoutALiveConnection) {
  // These three are only registered. Their capabilities have to come without contacting a server,
  // and the check on cockroach below confirms that no provider was opened for it.
  q.add_connection("cockroach", "postgresql://127.0.0.1:1/x", false, "cockroachdb");
  q.add_connection("mongo", "mongodb://127.0.0.1:1/x", false, "mongodb");
  q.add_connection("sqlite", "sqlite:///nowhere/x.db", false, "sqlite");
  json all = json::object();
  for (const char* id : {"pg", "cockroach", "mongo", "sqlite"}) {
    all[id] = q.ok("structures_get_capabilities", {{"connectionId", id}});
  }
  expect_golden("capabilities.json", all.dump(1));
  EXPECT_EQ(q.services()->pool_manager->find_provider("cockroach"), std::nullopt);
  auto unknown = q.rejected("structures_get_capabilities", {{"connectionId", "nobody"}});
  EXPECT_EQ(code_of(unknown), "CONN_002");
  EXPECT_EQ(error_message(unknown), "Connection not found");
}

TEST_F(Structure, ReadsAreLoggedUnderTheirLabels) {
  q.app.shell.clear_events();
  q.ok("structures_get_table", table_args("orders"));
  q.ok("structures_get_ddl", table_args("orders"));
  q.ok("structures_get_routine_ddl", {{"connectionId", "pg"}, {"databaseName", db->name()},
                                      {"routineName", "touch_orders"}, {"routineType", "procedure"}});
  ASSERT_TRUE(eventually([&] { return execution_logs(q).size() >= 3; }));
  auto logs = execution_logs(q);
  const std::string d = db->name();
  // The logged statement is a label, not the SQL sent: backticks do not quote names in PostgreSQL.
  EXPECT_EQ(logs[0]["statement"], "SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `" + d + "`.`orders`");
  EXPECT_EQ(logs[1]["statement"], "SHOW CREATE TABLE `" + d + "`.`orders`");
  EXPECT_EQ(logs[2]["statement"], "-- Get DDL for PROCEDURE `" + d + "`.`touch_orders`");
  for (const auto& log : logs) {
    EXPECT_EQ(log["database"], d);
    EXPECT_EQ(log["isError"], false);
  }
  // A failed read is logged with the provider's own text.
  q.app.shell.clear_events();
  q.rejected("structures_get_ddl", table_args("no_such_table"));
  ASSERT_TRUE(eventually([&] { return !execution_logs(q).empty(); }));
  auto failed = execution_logs(q)[0];
  EXPECT_EQ(failed["isError"], true);
  // rfind at position 0 tests the prefix: the text starts with the code in brackets and a space.
  EXPECT_EQ(failed["errorMessage"].get<std::string>().rfind("[RES_001] ", 0), 0u) << failed.dump();
}

TEST_F(Structure, ListingsAndTableInformation) {
  auto tables = q.ok("tables_list", {{"connectionId", "pg"}, {"database", db->name()}});
  json brief = json::array();
  for (const auto& t : tables) {
    EXPECT_TRUE(t["rowCount"].is_null() && t["size"].is_null() && t["comment"].is_null()) << t.dump();
    brief.push_back({t["schema"], t["name"], t["type"], t["signature"], t["isSystem"]});
  }
  expect_golden("tables_list.json", brief.dump());
  // The exact number of system objects depends on the server, so the test asks only for a longer
  // list.
  auto with_system = q.ok("tables_list", {{"connectionId", "pg"}, {"includeSystemSchemas", true}});
  EXPECT_GT(with_system.size(), tables.size());

  auto databases = q.ok("databases_list", {{"connectionId", "pg"}});
  EXPECT_NE(std::find(databases.begin(), databases.end(), json(db->name())), databases.end());

  auto info = q.ok("tables_get_info", {{"connectionId", "pg"}, {"table", "orders"}});
  EXPECT_EQ(info["name"], "orders");
  EXPECT_EQ(info["schema"], "public");
  EXPECT_EQ(info["type"], "TABLE");
  EXPECT_GT(info["size"].get<std::int64_t>(), 0);

  expect_golden("table_schema_orders.json",
                q.ok("tables_get_schema", table_args("orders")).dump(1));
  // The estimate rests on planner statistics, which ANALYZE refreshes; the fixture holds two
  // orders, so the answer is 2. stable hides the planner figures in the golden files, so it does
  // not matter to them whether this ran first.
  pg::psql(db->name(), "ANALYZE orders");
  EXPECT_EQ(q.ok("tables_get_estimated_count", {{"connectionId", "pg"}, {"table", "orders"}}), json(2));

  // The command exists but answers with a rejection, and the test pins its code and text.
  auto stats = q.rejected("tables_get_statistics", table_args("orders"));
  EXPECT_EQ(code_of(stats), "RES_002");
  EXPECT_EQ(error_message(stats), "get_table_statistics not yet implemented");

  auto database_info = q.ok("databases_get_info", {{"connectionId", "pg"}, {"databaseName", db->name()}});
  EXPECT_EQ(database_info["name"], db->name());
  EXPECT_EQ(database_info["charset"], "UTF8");
  auto overview = q.ok("databases_get_overview", {{"connectionId", "pg"}});
  EXPECT_EQ(overview["database_name"], db->name());
  EXPECT_EQ(overview["table_count"], json(5));  // the four tables and the view of the public schema
  EXPECT_EQ(overview["encoding"], "UTF8");
  EXPECT_TRUE(overview["version"].get<std::string>().rfind("PostgreSQL", 0) == 0);
}

}  // namespace
}  // namespace korvanest::testing::schema
