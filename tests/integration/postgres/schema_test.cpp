// Catalogue, structure, DDL text, administration and the statement
// builders, over the fixture schema.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pg_test_support.hpp"

namespace korvanest::testing::pg {
namespace {

using domain::json;
using domain::RelationalStructure;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) { return std::string(KORVANEST_PG_FIXTURES) + "/" + name; }

// Compares with the golden file; KORVANEST_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = fixture("golden/" + name);
  if (std::getenv("KORVANEST_UPDATE_GOLDEN")) {
    std::ofstream(path) << text;
    return;
  }
  EXPECT_EQ(text, read_file(path)) << "golden file " << path;
}

class PgSchema : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TempDatabase("kv_schema");
    psql(db_->name(), read_file(fixture("schema.sql")));
    provider_ = connect(db_->name());
  }
  static void TearDownTestSuite() {
    run(provider_->disconnect());
    provider_.reset();
    delete db_;
  }
  static RelationalStructure structure_of(PostgresProvider& p, const std::string& table) {
    return std::get<RelationalStructure>(run(p.get_table_structure("", table)));
  }
  static TempDatabase* db_;
  static std::shared_ptr<PostgresProvider> provider_;
};
TempDatabase* PgSchema::db_ = nullptr;
std::shared_ptr<PostgresProvider> PgSchema::provider_;

const char* const kTables[] = {"customers", "sales.orders", "sales.order_lines", "measurements", "customer_emails",
                               "order_totals"};

std::string golden_name(std::string table) {
  for (auto& c : table) {
    if (c == '.') c = '_';
  }
  return table + ".sql";
}

TEST_F(PgSchema, TableDdlMatchesGolden) {
  for (const char* table : kTables) {
    SCOPED_TRACE(table);
    expect_golden(golden_name(table), run(provider_->get_table_ddl("", table)));
  }
  expect_golden("routine_sales_calc.sql", run(provider_->get_routine_ddl("", "sales.calc", "function", std::nullopt)));
}

TEST_F(PgSchema, DdlRoundTripsIntoAFreshDatabase) {
  TempDatabase fresh("kv_schema_copy");
  // What table scripts do not carry: schema, types, collation, the routines
  // (through their own DDL text) and the sequence of a serial column.
  std::string prelude =
      "CREATE SCHEMA sales;"
      "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');"
      "CREATE DOMAIN positive_int AS integer CHECK (VALUE > 0);"
      "CREATE COLLATION german_ci (provider = icu, locale = 'de-u-ks-level2', deterministic = false);"
      "CREATE SEQUENCE sales.orders_id_seq;\n";
  const std::pair<const char*, std::optional<std::string>> routines[] = {
      {"touch_updated", std::nullopt}, {"sales.calc", "a integer"}, {"sales.calc", "a numeric"},
      {"sales.close_day", std::nullopt}};
  for (const auto& [routine, signature] : routines) {
    prelude += run(provider_->get_routine_ddl("", routine, "function", signature)) + ";\n";
  }
  psql(fresh.name(), prelude);
  std::vector<std::string> scripts;
  for (const char* table : kTables) scripts.push_back(run(provider_->get_table_ddl("", table)));
  for (const auto& script : scripts) psql(fresh.name(), script);

  auto copy = connect(fresh.name());
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    SCOPED_TRACE(kTables[i]);
    EXPECT_EQ(run(copy->get_table_ddl("", kTables[i])), scripts[i]);
    auto a = structure_of(*provider_, kTables[i]);
    auto b = structure_of(*copy, kTables[i]);
    // Rows, sizes and triggers are not part of a table script.
    for (auto* s : {&a, &b}) {
      s->triggers.clear();
      for (auto& ix : s->indexes) ix.cardinality.reset();
      if (s->table_properties) s->table_properties->data_size.reset(), s->table_properties->row_count.reset();
    }
    EXPECT_EQ(domain::to_json_value(domain::TableStructure(a)).dump(),
              domain::to_json_value(domain::TableStructure(b)).dump());
  }
  run(copy->disconnect());
}

TEST_F(PgSchema, StructureDetails) {
  auto customers = structure_of(*provider_, "customers");
  ASSERT_GE(customers.columns.size(), 9u);
  const auto& id = customers.columns[0];
  EXPECT_TRUE(id.is_identity);
  EXPECT_EQ(id.identity_generation, "ALWAYS");
  EXPECT_EQ(id.identity_options, "( START WITH 100 INCREMENT BY 5 )");
  EXPECT_TRUE(id.is_primary_key);
  EXPECT_FALSE(id.is_unique);
  EXPECT_EQ(customers.columns[2].collation, "C");
  EXPECT_EQ(customers.columns[6].name, "Quoted \"Name\"");
  ASSERT_EQ(customers.triggers.size(), 1u);
  EXPECT_EQ(customers.triggers[0].event, "INSERT OR UPDATE");
  EXPECT_EQ(customers.triggers[0].timing, "BEFORE");
  ASSERT_TRUE(customers.table_properties);
  EXPECT_EQ(customers.table_properties->comment, "People who buy; it's the main table");
  EXPECT_TRUE(customers.is_editable);

  auto orders = structure_of(*provider_, "sales.orders");
  const auto& tax = orders.columns[3];
  EXPECT_TRUE(tax.is_generated);
  EXPECT_EQ(tax.generated_kind, "STORED");
  EXPECT_FALSE(tax.default_value);
  EXPECT_EQ(orders.columns[0].default_value, "nextval('sales.orders_id_seq'::regclass)");
  EXPECT_FALSE(orders.columns[0].is_identity);
  EXPECT_EQ(orders.columns[5].identity_options, "( MAXVALUE 100 )");
  EXPECT_EQ(orders.columns[6].identity_options, "( INCREMENT BY -1 )");
  EXPECT_EQ(orders.columns[7].identity_options, "( CYCLE )");
  ASSERT_EQ(orders.foreign_keys.size(), 1u);
  EXPECT_EQ(orders.foreign_keys[0].on_delete, "CASCADE");
  EXPECT_EQ(orders.foreign_keys[0].on_update, "NO ACTION");
  EXPECT_EQ(orders.foreign_keys[0].referenced_table, "customers");

  EXPECT_FALSE(structure_of(*provider_, "customer_emails").is_editable);
  EXPECT_TRUE(structure_of(*provider_, "measurements").is_editable);
  auto missing = structure_of(*provider_, "no_such_table");
  EXPECT_TRUE(missing.columns.empty());
  EXPECT_FALSE(missing.table_properties);
}

TEST_F(PgSchema, DdlOfMissingRelationIsNotFound) {
  auto e = error_of([&]() -> Task<void> { co_await provider_->get_table_ddl("", "sales.nothing_here"); });
  EXPECT_EQ(e.code(), "RES_001");
}

TEST_F(PgSchema, RoutineDdl) {
  auto both = run(provider_->get_routine_ddl("", "sales.calc(integer)", "function", std::nullopt));
  EXPECT_NE(both.find("\n\nCREATE OR REPLACE FUNCTION sales.calc(a numeric)"), std::string::npos);
  auto one = run(provider_->get_routine_ddl("", "sales.calc", "function", std::string("a numeric")));
  EXPECT_EQ(one.find("integer"), std::string::npos);
  auto missing = error_of([&]() -> Task<void> { co_await provider_->get_routine_ddl("", "nope", "function", std::nullopt); });
  EXPECT_EQ(missing.message(), "Routine 'nope' not found in schema 'public'");
}

TEST_F(PgSchema, Listings) {
  auto databases = run(provider_->fetch_databases());
  EXPECT_NE(std::find(databases.begin(), databases.end(), db_->name()), databases.end());
  EXPECT_EQ(std::find(databases.begin(), databases.end(), "template1"), databases.end());

  auto tables = run(provider_->fetch_tables(std::nullopt, false));
  auto find = [&](const std::string& schema, const std::string& name, const std::string& type) {
    return std::count_if(tables.begin(), tables.end(), [&](const auto& t) {
      return t.schema == schema && t.name == name && t.object_type == type;
    });
  };
  EXPECT_EQ(find("public", "customers", "TABLE"), 1);
  EXPECT_EQ(find("public", "customer_emails", "VIEW"), 1);
  EXPECT_EQ(find("public", "order_totals", "MATERIALIZED VIEW"), 1);
  EXPECT_EQ(find("sales", "calc", "FUNCTION"), 2);
  EXPECT_EQ(find("sales", "close_day", "PROCEDURE"), 1);
  for (const auto& t : tables) EXPECT_FALSE(t.is_system);
  auto with_system = run(provider_->fetch_tables(std::nullopt, true));
  EXPECT_GT(with_system.size(), tables.size());
  for (const auto& t : with_system) EXPECT_NE(t.schema, "pg_toast");

  auto info = run(provider_->get_database_info(db_->name()));
  EXPECT_EQ(info.charset, "UTF8");
  EXPECT_EQ(info.size.substr(info.size.size() - 6), " bytes");
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await provider_->get_database_info("no_such_db"); }).code(), "SCHEMA_002");

  auto size = run(provider_->get_table_size(std::string("sales"), "orders"));
  EXPECT_TRUE(size.size && *size.size > 0);
  EXPECT_FALSE(run(provider_->get_table_size(std::nullopt, "Customers")).size);
  psql(db_->name(), "ANALYZE customers");
  EXPECT_EQ(run(provider_->get_estimated_count(std::nullopt, "Customers")), 2);
  EXPECT_EQ(run(provider_->get_estimated_count(std::nullopt, "absent")), std::nullopt);
  EXPECT_EQ(run(provider_->estimate_result_count("SELECT * FROM customers WHERE id > 1")), 2u);
  EXPECT_EQ(run(provider_->estimate_result_count("SELECT * FROM customers c JOIN sales.orders o ON true")), std::nullopt);
  EXPECT_EQ(run(provider_->estimate_result_count("UPDATE customers SET name = 'x'")), std::nullopt);
}

TEST_F(PgSchema, ColumnsAndSchemaObjects) {
  auto columns = run(provider_->get_columns(db_->name(), "sales.order_lines"));
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_TRUE(columns[0].primary_key);
  EXPECT_TRUE(columns[0].unique);  // a key column counts as unique here
  EXPECT_TRUE(run(provider_->get_columns("other_database", "sales.order_lines")).empty());

  auto tables = run(provider_->list_tables_with_columns(db_->name()));
  auto lines = std::find_if(tables.begin(), tables.end(), [](const auto& t) { return t.name == "order_lines"; });
  ASSERT_NE(lines, tables.end());
  EXPECT_EQ(lines->schema, "sales");
  ASSERT_EQ(lines->foreign_keys.size(), 1u);
  EXPECT_EQ(lines->foreign_keys[0].referenced_table, "orders");
  EXPECT_EQ(lines->columns[0].is_primary_key, true);
  EXPECT_EQ(lines->columns[0].is_foreign_key, true);
  auto view = std::find_if(tables.begin(), tables.end(), [](const auto& t) { return t.name == "customer_emails"; });
  ASSERT_NE(view, tables.end());
  EXPECT_TRUE(view->is_view);
  EXPECT_EQ(view->columns.size(), 2u);

  auto schema = run(provider_->list_schema_objects(db_->name()));
  EXPECT_EQ(schema.database_name, db_->name());
  ASSERT_TRUE(schema.views && schema.functions && schema.procedures);
  EXPECT_EQ(schema.views->size(), 1u);
  EXPECT_EQ(std::count_if(schema.functions->begin(), schema.functions->end(), [](const auto& f) { return f.name == "calc"; }), 2);
  EXPECT_EQ(schema.procedures->size(), 1u);

  auto props = run(provider_->get_table_properties("", "sales.orders"));
  ASSERT_TRUE(props);
  EXPECT_TRUE(props->owner);
  EXPECT_EQ(props->row_count, 0);  // never analysed
  EXPECT_FALSE(run(provider_->get_table_properties("", "absent")));
}

TEST_F(PgSchema, DropObject) {
  using Kind = domain::ports::DropObjectKind;
  auto overloads = error_of([&]() -> Task<void> { co_await provider_->drop_object("", "sales.calc", Kind::Function, std::nullopt); });
  EXPECT_EQ(overloads.message(),
            "Routine 'calc' has 2 overloads: calc(a integer), calc(a numeric). Drop the specific overload using the query editor.");
  EXPECT_EQ(run(provider_->drop_object("", "sales.calc", Kind::Function, std::string("a numeric"))),
            std::vector<std::string>{"DROP FUNCTION IF EXISTS \"sales\".\"calc\"(a numeric)"});
  EXPECT_EQ(run(provider_->drop_object("", "sales.close_day(date)", Kind::Procedure, std::nullopt)),
            std::vector<std::string>{"DROP PROCEDURE IF EXISTS \"sales\".\"close_day\"(IN d date)"});
  // The names are bound, so a quote in them cannot change the lookup.
  auto quoted = error_of([&]() -> Task<void> {
    co_await provider_->drop_object("", "x' OR '1'='1", Kind::Function, std::nullopt);
  });
  EXPECT_EQ(quoted.message(), "Routine 'x' OR '1'='1' not found in schema 'public'");
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await provider_->drop_object("", "c", Kind::Collection, std::nullopt); }).message(),
            "PostgreSQL cannot drop object of type 'collection'");
}

TEST_F(PgSchema, TruncateQuotesEachPart) {
  domain::TruncateOptions options;
  options.cascade = true;
  options.restart_identity = true;
  auto statements = run(provider_->truncate_table("", "sales.orders", options));
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0], "TRUNCATE TABLE \"sales\".\"orders\" RESTART IDENTITY CASCADE");
  // A text that would name two tables, or add options, is one name or none.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await provider_->truncate_table("", "public.a, public.b", {}); }).code(),
            "VALID_004");
  EXPECT_EQ(run(provider_->truncate_table("", "t CASCADE", {})),
            std::vector<std::string>{"TRUNCATE TABLE \"t CASCADE\""});
  auto cockroach = std::make_shared<PostgresProvider>(domain::default_connection_config(), true);
  EXPECT_EQ(run(cockroach->truncate_table("", "sales.orders", options)),
            std::vector<std::string>{"TRUNCATE TABLE \"sales\".\"orders\" CASCADE"});
}

TEST_F(PgSchema, Explain) {
  auto plan = run(provider_->explain("explain select * from customers where name = 'x'"));
  EXPECT_EQ(plan.query, "explain select * from customers where name = 'x'");
  EXPECT_EQ(plan.format, domain::ExplainFormat::Json);
  ASSERT_TRUE(plan.tree);
  EXPECT_EQ(plan.tree->label, "Seq Scan");
  EXPECT_EQ(plan.tree->detail, "on customers \u00b7 filter: (name = 'x'::text)");
  ASSERT_GE(plan.tree->metrics.size(), 2u);
  EXPECT_EQ(plan.tree->metrics[0].key, "rows");
  auto analyzed = run(provider_->explain_analyze("SELECT count(*) FROM customers"));
  ASSERT_TRUE(analyzed.tree);
  EXPECT_EQ(analyzed.tree->metrics.size(), 4u);
}

TEST_F(PgSchema, DatabaseAdministration) {
  const std::string name = "kv_admin_" + std::to_string(::getpid());
  std::map<std::string, std::string> options{{"encoding", "utf8"}, {"template", "template0"}, {"connection_limit", " 5 "}};
  run(provider_->create_database(name, options));
  EXPECT_EQ(psql("postgres", "SELECT datconnlimit FROM pg_database WHERE datname = '" + name + "'"), "5");
  run(provider_->rename_database(name, name + "_b"));
  run(provider_->drop_database(name + "_b"));
  run(provider_->drop_database(name + "_b"));  // dropping a missing database succeeds
  std::map<std::string, std::string> bad{{"lc_collate", "en_US'; DROP"}};
  auto e = error_of([&]() -> Task<void> { co_await provider_->create_database("x", bad); });
  EXPECT_EQ(e.message(), "Invalid locale value: 'en_US'; DROP'");
  auto connected = error_of([&]() -> Task<void> { co_await provider_->drop_database(db_->name()); });
  EXPECT_EQ(connected.code(), "QUERY_001");
  EXPECT_EQ(connected.message().rfind("Failed to drop database: ", 0), 0u);
}

}  // namespace
}  // namespace korvanest::testing::pg

namespace korvanest::testing::pg {
namespace {

// The CockroachDB branches, run against PostgreSQL where their SQL is the
// same; the texts that differ are checked as text by the unit tests.
TEST_F(PgSchema, CockroachSwitchOnPostgres) {
  auto crdb = connect(db_->name(), true);
  auto tables = run(crdb->fetch_tables(std::nullopt, false));
  EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [](const auto& t) { return t.name == "customers"; }));
  EXPECT_FALSE(run(crdb->get_table_size(std::nullopt, "customers")).size);
  auto props = run(crdb->get_table_properties("", "customers"));
  ASSERT_TRUE(props);
  EXPECT_FALSE(props->data_size);
  auto structure = structure_of(*crdb, "customers");
  EXPECT_TRUE(structure.triggers.empty());
  EXPECT_FALSE(structure.columns.empty());
  auto plan = run(crdb->explain("SELECT * FROM customers"));
  EXPECT_EQ(plan.format, domain::ExplainFormat::Text);
  EXPECT_FALSE(plan.tree);
  EXPECT_EQ(plan.raw.rfind("Seq Scan on customers", 0), 0u) << plan.raw;
  run(crdb->disconnect());
}

}  // namespace
}  // namespace korvanest::testing::pg
