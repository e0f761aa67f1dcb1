// The remembered table filters through the real command table.
#include <gtest/gtest.h>

#include "repositories/store/storage.hpp"
#include "state/services.hpp"
#include "unit/app/test_app.hpp"

namespace korvanest::testing {
namespace {

using json = nlohmann::ordered_json;

// Gives each test its own TestApp holding two connections, c1 and c2, and sends commands through
// the shell by name, as call shows. The connection rows must exist before a save, since a save for
// an unknown connection is refused with SYS_003.
class TableFilters : public ::testing::Test {
 protected:
  TestApp t;
  void SetUp() override {
    for (const char* id : {"c1", "c2"}) {
      t.app->services()->store->with_connection([&](repositories::store::Database& db) {
        // Parameter ?1 stands for both the id and the name, so the single bound value fills both
        // columns.
        auto stmt = db.prepare(
            "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES "
            "(?1, ?1, 'postgresql', '{\"type\":\"postgresql\"}', '2025-01-01 00:00:00+00:00', "
            "'2025-01-01 00:00:00+00:00')");
        stmt.bind_all(std::string(id));
        stmt.run();
      });
    }
  }
  shell::InvokeResult call(const std::string& name, json args) {
    return t.shell.invoke_wait(name, std::move(args), std::chrono::seconds(20));
  }
  // The default table name holds a dot, a space, capitals and double quotes, so a key that was
  // split, unquoted or folded on its way to the store would miss its record.
  json key(const std::string& connection = "c1", const std::string& table = "public.\"Order Items\"") {
    return {{"connectionId", connection}, {"databaseName", "app db"}, {"tableName", table}};
  }
  // The command takes filters as JSON text. A string value therefore goes through unchanged, which
  // lets a test send malformed text, while a parsed value is dumped to text first. A null k
  // selects the default key.
  shell::InvokeResult save(json filters, bool show = true, json k = nullptr) {
    json args = k.is_null() ? key() : k;
    args["filters"] = filters.is_string() ? filters : json(filters.dump());
    args["showFilters"] = show;
    return call("table_filters_save", args);
  }
};

// The members extra and unknown test that unrecognised members are dropped, and f2 to f4 leave out
// logicOperator to show that it is optional.
const char* kOrFilters = R"({"filters":[
  {"id":"f1","column":"name","operator":"NOT LIKE","value":"test%","enabled":true,"logicOperator":null,"extra":1},
  {"id":"f2","column":"id","operator":"NOT IN","value":"1,2","enabled":false},
  {"id":"f3","column":"doc.tags","operator":"exists","value":"","enabled":true},
  {"id":"f4","column":"doc.old","operator":"not exists","value":"","enabled":true}],
  "filterLogic":"OR","unknown":true})";

TEST_F(TableFilters, SaveKeepsLogicAndEveryOfferedOperator) {
  // A table without saved filters is a successful call with a null value, not an error.
  EXPECT_TRUE(call("table_filters_get", key()).value.is_null());
  auto first = save(json::parse(kOrFilters));
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(first.value["filters"]["filterLogic"], "OR");
  // The dump compares member order too. The null logicOperator stays, while extra is gone.
  EXPECT_EQ(first.value["filters"]["filters"][0].dump(),
            R"({"id":"f1","column":"name","operator":"NOT LIKE","value":"test%","enabled":true,"logicOperator":null})");
  auto read = call("table_filters_get", key());
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value["filters"], first.value["filters"]) << "OR filters come back as OR";
  EXPECT_EQ(read.value["show_filters"], true);

  // A second save under the same key replaces the filters whole but keeps the record's id and
  // created_at. The earlier OR must not linger, so the text is exactly the empty list without
  // filterLogic.
  auto second = save(json::parse(R"({"filters":[]})"), false);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.value["id"], first.value["id"]);
  EXPECT_EQ(second.value["created_at"], first.value["created_at"]);
  EXPECT_EQ(second.value["filters"].dump(), R"({"filters":[]})");
  EXPECT_EQ(call("table_filters_get", key()).value["show_filters"], false);
}

// In order, the texts hold an operator in lower case, an unknown operator, a number as value, no
// value, an unknown logic, a repeated member and text after the end.
TEST_F(TableFilters, BadFiltersAreRefusedAndStoreNothing) {
  const char* bad[] = {
      R"({"filters":[{"id":"a","column":"c","operator":"like","value":"x","enabled":true}]})",
      R"({"filters":[{"id":"a","column":"c","operator":"REGEXP","value":"x","enabled":true}]})",
      R"({"filters":[{"id":"a","column":"c","operator":"=","value":5,"enabled":true}]})",
      R"({"filters":[{"id":"a","column":"c","operator":"=","enabled":true}]})",
      R"({"filters":[],"filterLogic":"XOR"})",
      R"({"filters":[],"filters":[]})",
      R"({"filters":[]} trailing)",
  };
  for (const char* text : bad) {
    // Wrapping the text as a JSON string, rather than parsing it, is what lets broken JSON reach
    // the command.
    auto r = save(json(std::string(text)));
    ASSERT_FALSE(r.ok) << text;
    EXPECT_EQ(r.value["code"], "VALID_011") << text;
    EXPECT_EQ(r.value["message"].get<std::string>().rfind("Failed to parse filters: ", 0), 0u) << r.value.dump();
  }
  EXPECT_TRUE(call("table_filters_get", key()).value.is_null());
  // Built by hand because save would turn the object into text. An object in place of the string
  // is refused.
  json as_object = key();
  as_object["filters"] = json::parse(R"({"filters":[]})");
  as_object["showFilters"] = true;
  EXPECT_FALSE(call("table_filters_save", as_object).ok);
  // The filters are valid here, so the refusal comes from the connection id.
  auto orphan = save(json::parse(R"({"filters":[]})"), true, key("no such connection"));
  ASSERT_FALSE(orphan.ok);
  EXPECT_EQ(orphan.value["code"], "SYS_003");
}

TEST_F(TableFilters, ClearOneTableOrAConnection) {
  ASSERT_TRUE(save(json::parse(R"({"filters":[]})")).ok);
  // This table name differs from the default in letter case alone and must get a record of its
  // own.
  ASSERT_TRUE(save(json::parse(R"({"filters":[]})"), true, key("c1", "public.\"order items\"")).ok);
  ASSERT_TRUE(save(json::parse(R"({"filters":[]})"), true, key("c2")).ok);
  EXPECT_FALSE(call("table_filters_get", key("c1", "public.\"order items\"")).value.is_null()) << "names are case-sensitive";
  // Clearing a table that has no record succeeds, and so does not show whether there was one.
  EXPECT_TRUE(call("table_filters_clear", key("c1", "missing")).ok);
  EXPECT_TRUE(call("table_filters_clear", key()).ok);
  EXPECT_TRUE(call("table_filters_get", key()).value.is_null());
  EXPECT_TRUE(call("table_filters_clear_by_connection", {{"connectionId", "c1"}}).ok);
  EXPECT_TRUE(call("table_filters_get", key("c1", "public.\"order items\"")).value.is_null());
  EXPECT_FALSE(call("table_filters_get", key("c2")).value.is_null());
}

}  // namespace
}  // namespace korvanest::testing
