// Rename, drop and truncate of objects whose names hold dots, quotes and
// spaces: the schema travels apart, and a dotted text without it never
// reaches another object than the one it names.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "schema_test_support.hpp"

namespace korvanest::testing::schema {
namespace {

// Two tables that one dotted text could name ("a.b" in public, b in a), a
// table to rename, and a schema whose own name holds a dot, a quote and a space.
constexpr const char* kDottedFixture =
    "CREATE SCHEMA a; CREATE TABLE a.b (v int); INSERT INTO a.b VALUES (1);"
    "CREATE TABLE public.\"a.b\" (v int); INSERT INTO public.\"a.b\" VALUES (2);"
    "CREATE SCHEMA sales; CREATE TABLE sales.orders (id int); INSERT INTO sales.orders VALUES (3);"
    "CREATE SCHEMA \"odd.sch \"\"x\"\"\"; CREATE TABLE \"odd.sch \"\"x\"\"\".\"t.1\" (v int);"
    "INSERT INTO \"odd.sch \"\"x\"\"\".\"t.1\" VALUES (4);";

class DottedNames : public ::testing::Test {
 protected:
  pg::TempDatabase db{"ks_dotted"};
  QueryApp q;
  void SetUp() override {
    pg::psql(db.name(), kDottedFixture);
    q.add_pg_connection("pg", db.name());
  }
  json args(json schema, const std::string& key, const std::string& name) {
    json out = {{"connectionId", "pg"}, {"databaseName", db.name()}, {key, name}};
    if (!schema.is_null()) out["schema"] = schema;
    return out;
  }
  // schema.name of every user table, as psql sees them.
  std::string tables() {
    return pg::psql(db.name(), "SELECT string_agg(schemaname || '|' || tablename, ',' ORDER BY schemaname || '|' || tablename "
                               "COLLATE \"C\") FROM pg_tables "
                               "WHERE schemaname NOT IN ('pg_catalog', 'information_schema')");
  }
  std::string rows_of(const std::string& reference) {
    return pg::psql(db.name(), "SELECT count(*) FROM " + reference);
  }
};

TEST_F(DottedNames, ASchemaApartReachesExactlyTheNamedObject) {
  const std::string all = "a|b,odd.sch \"x\"|t.1,public|a.b,sales|orders";
  ASSERT_EQ(tables(), all);

  // Truncate empties the table named, not its namesake.
  q.ok("tables_truncate", args("a", "table", "b"));
  EXPECT_EQ(rows_of("a.b"), "0");
  EXPECT_EQ(rows_of("public.\"a.b\""), "1");
  q.ok("tables_truncate", args("odd.sch \"x\"", "table", "t.1"));
  EXPECT_EQ(rows_of("\"odd.sch \"\"x\"\"\".\"t.1\""), "0");

  // Rename keeps the schema; the new name is one name, dots and all.
  json rename = args("sales", "oldName", "orders");
  rename["newName"] = "orders.2024";
  q.ok("tables_rename", rename);
  rename = args("public", "oldName", "a.b");
  rename["newName"] = "a b";
  q.ok("tables_rename", rename);
  EXPECT_EQ(tables(), "a|b,odd.sch \"x\"|t.1,public|a b,sales|orders.2024");

  // Drop: the public "a b" goes, b in a stays; then the odd schema's table.
  q.ok("tables_drop", args("public", "table", "a b"));
  q.ok("tables_drop", args("odd.sch \"x\"", "table", "t.1"));
  EXPECT_EQ(tables(), "a|b,sales|orders.2024");
}

TEST_F(DottedNames, WithoutASchemaADottedTextNamingTwoObjectsIsRefused) {
  for (const auto& [command, key] : std::vector<std::pair<std::string, std::string>>{
           {"tables_drop", "table"}, {"tables_truncate", "table"}, {"tables_rename", "oldName"}}) {
    SCOPED_TRACE(command);
    json call = args(nullptr, key, "a.b");
    if (command == "tables_rename") call["newName"] = "c";
    const json r = q.rejected(command, call);
    EXPECT_EQ(code_of(r), "VALID_001") << r.dump();
    EXPECT_EQ(error_message(r), "'a.b' names two objects: \"public\".\"a.b\" and \"a\".\"b\"; give the schema apart");
  }
  EXPECT_EQ(rows_of("a.b") + rows_of("public.\"a.b\""), "11");

  // A dotted text that names one object still reaches it, either way round.
  json rename = args(nullptr, "oldName", "sales.orders");
  rename["newName"] = "orders_old";
  q.ok("tables_rename", rename);
  pg::psql(db.name(), "DROP TABLE a.b");
  q.ok("tables_truncate", args(nullptr, "table", "a.b"));
  EXPECT_EQ(rows_of("public.\"a.b\""), "0");
  q.ok("tables_drop", args(nullptr, "table", "a.b"));
  EXPECT_EQ(tables(), "odd.sch \"x\"|t.1,sales|orders_old");
}

TEST_F(DottedNames, TheObjectListKeepsSchemaAndNameApart) {
  const json list = q.ok("tables_list", {{"connectionId", "pg"}, {"database", db.name()}});
  std::vector<std::string> seen;
  for (const auto& t : list) seen.push_back(t["schema"].get<std::string>() + "|" + t["name"].get<std::string>());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a|b", "odd.sch \"x\"|t.1", "public|a.b", "sales|orders"}));
}

// SQLite has no schemas of this kind: "a.b" is one name, whatever else exists.
TEST(SqliteDottedNames, ADottedNameIsOneName) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvanest-dotted-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "dots.db").string();
  QueryApp q;
  q.add_connection("lite", "sqlite://" + file, false, "sqlite");
  auto sql = [&](const std::string& statement) {
    return q.ok("db_queries_execute", {{"connectionId", "lite"}, {"query", statement}});
  };
  sql("CREATE TABLE \"a.b\" (v INTEGER)");
  sql("CREATE TABLE b (v INTEGER)");
  sql("INSERT INTO \"a.b\" VALUES (1)");
  sql("INSERT INTO b VALUES (2)");
  sql("CREATE VIEW \"v.w\" AS SELECT v FROM b");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& t : q.ok("tables_list", {{"connectionId", "lite"}})) {
      out.push_back(t["name"].get<std::string>() + ":" + t["type"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"a.b:table", "b:table", "v.w:view"}));

  const json base = {{"connectionId", "lite"}, {"databaseName", "main"}, {"schema", nullptr}};
  json call = base;
  call["table"] = "a.b";
  q.ok("tables_truncate", call);
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM \"a.b\") || '/' || (SELECT count(*) FROM b)")["rows"][0][0], "0/1");
  call = base;
  call["oldName"] = "a.b";
  call["newName"] = "c.d";
  q.ok("tables_rename", call);
  // The attached schema may be given apart as well.
  call = base;
  call["schema"] = "main";
  call["table"] = "c.d";
  q.ok("tables_drop", call);
  call["table"] = "v.w";
  call["tableType"] = "view";
  q.ok("tables_drop", call);
  EXPECT_EQ(names(), (std::vector<std::string>{"b:table"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvanest::testing::schema
