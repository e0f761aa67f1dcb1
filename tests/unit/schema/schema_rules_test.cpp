#include <gtest/gtest.h>

#include "services/schema/schema_ops.hpp"
#include "services/schema/structure_ops.hpp"
#include "services/schema/table_ops.hpp"

namespace korvanest::testing {
namespace {

namespace schema = services::schema;
using json = nlohmann::ordered_json;

TEST(SchemaRules, RunnableStatements) {
  struct Case {
    const char* text;
    bool runnable;
  };
  const Case cases[] = {
      {"", false},
      {"   \t ", false},
      {"-- only a comment", false},
      {"-- one\r\n  -- two\n\n", false},
      {"\xC2\xA0-- behind a no-break space\xE3\x80\x80", false},
      {"-", true},  // one byte: sent, the engine answers
      {"-- add a column\nALTER TABLE t ADD c int", true},
      {"ALTER TABLE t ADD c int -- trailing", true},
      {"\n\n  SELECT 1", true},
      {"--x\n-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(schema::is_runnable_statement(c.text), c.runnable) << c.text;
}

TEST(SchemaRules, ObjectTypesAreNormalised) {
  EXPECT_EQ(schema::normalize_object_type("TABLE"), "table");
  EXPECT_EQ(schema::normalize_object_type("MATERIALIZED VIEW"), "materialized_view");
  EXPECT_EQ(schema::normalize_object_type("BASE TABLE"), "base_table");
  EXPECT_EQ(schema::normalize_object_type("table"), "table");
  EXPECT_EQ(schema::normalize_object_type("FOREIGN TABLE"), "foreign_table");
}

TEST(SchemaRules, DropObjectTypes) {
  using Kind = domain::ports::DropObjectKind;
  EXPECT_EQ(schema::parse_drop_object_type(std::nullopt), Kind::Table);
  EXPECT_EQ(schema::parse_drop_object_type(std::string("VIEW")), Kind::View);
  EXPECT_EQ(schema::parse_drop_object_type(std::string("Materialized_View")), Kind::MaterializedView);
  EXPECT_EQ(schema::parse_drop_object_type(std::string("function")), Kind::Function);
  for (const char* refused : {" table", "tables", "materialized view", ""}) {
    try {
      schema::parse_drop_object_type(std::string(refused));
      ADD_FAILURE() << refused;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001");
      EXPECT_EQ(e.message(), std::string("Unsupported drop object type '") + refused + "'");
    }
  }
}

TEST(SchemaRules, CapabilitiesByDatabaseType) {
  using domain::DatabaseType;
  auto flags = [](std::optional<DatabaseType> t) { return schema::to_json_value(schema::capabilities_for_type(t)); };
  auto trues = [&](std::optional<DatabaseType> t) {
    std::vector<std::string> out;
    const json all = flags(t);
    for (const auto& [k, v] : all.items()) {
      if (v.get<bool>()) out.push_back(k);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(flags(DatabaseType::Postgresql), flags(DatabaseType::Mysql));
  EXPECT_EQ(flags(DatabaseType::Postgresql), flags(DatabaseType::Mssql));
  EXPECT_EQ(trues(DatabaseType::Postgresql).size(), 12u);
  auto cockroach = flags(DatabaseType::Cockroachdb);
  auto postgres = flags(DatabaseType::Postgresql);
  postgres["hasTriggers"] = false;
  postgres["canEditTriggers"] = false;
  EXPECT_EQ(cockroach, postgres);
  EXPECT_EQ(trues(DatabaseType::Sqlite), (Names{"hasStructure", "hasColumns", "hasIndexes", "hasForeignKeys",
                                                "hasTriggers", "hasCheckConstraints", "canEditColumns",
                                                "canEditIndexes", "canEditTriggers"}));
  EXPECT_EQ(trues(DatabaseType::Redis), Names{"hasStructure"});
  EXPECT_EQ(trues(DatabaseType::Mongodb), (Names{"hasStructure", "hasIndexes", "hasInferredFields", "canEditIndexes"}));
  EXPECT_TRUE(trues(DatabaseType::Oracle).empty());
  EXPECT_TRUE(trues(std::nullopt).empty());
  EXPECT_EQ(flags(DatabaseType::Postgresql).dump(),
            R"({"hasStructure":true,"hasColumns":true,"hasIndexes":true,"hasForeignKeys":true,"hasTriggers":true,)"
            R"("hasCheckConstraints":true,"hasTableProperties":true,"hasInferredFields":false,"canEditColumns":true,)"
            R"("canEditIndexes":true,"canEditForeignKeys":true,"canEditTriggers":true,"canEditChecks":true})");
}

TEST(SchemaRules, ApplyChangesResultJson) {
  schema::ApplyChangesResult r;
  r.statements_total = 3;
  r.statements_executed = 1;
  r.failed_statement_index = 1;
  r.error = "[QUERY_001] \"bad\"";
  EXPECT_EQ(schema::serialize_apply_changes_result(r),
            R"({"success":false,"statementsExecuted":1,"statementsTotal":3,"failedStatementIndex":1,)"
            R"("error":"[QUERY_001] \"bad\"","rolledBack":false})");
  EXPECT_EQ(schema::kTransactionAlreadyOpen.size(), 106u);
  EXPECT_EQ(schema::kNoRunnableStatements.size(), 31u);
}

}  // namespace
}  // namespace korvanest::testing
