// The catalogue of a fixture database: listings, structure and DDL as
// golden text, and the DDL replayed into a fresh database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "my_test_support.hpp"

namespace korvanest::testing::my {
namespace {

using domain::json;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares with the golden file; KORVANEST_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(KORVANEST_MY_FIXTURES) + "/" + name;
  if (std::getenv("KORVANEST_UPDATE_GOLDEN")) {
    std::ofstream(path) << actual;
    return;
  }
  EXPECT_EQ(actual, read_file(path)) << name;
}

// The structure without what depends on the data (row estimates, sizes).
json structure_json(MysqlProvider& p, const std::string& db, const std::string& table) {
  auto s = run(p.get_table_structure(db, table));
  auto& relational = std::get<domain::RelationalStructure>(s);
  relational.table_properties.reset();
  for (auto& index : relational.indexes) index.cardinality.reset();
  return domain::to_json_value(s);
}

class MyCatalog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = std::make_unique<TempDatabase>("my_cat");
    mariadb(source_->name(), read_file(std::string(KORVANEST_MY_FIXTURES) + "/catalog.sql"));
  }
  static void TearDownTestSuite() { source_.reset(); }
  static std::unique_ptr<TempDatabase> source_;
};
std::unique_ptr<TempDatabase> MyCatalog::source_;

TEST_F(MyCatalog, ListingsNameTablesViewsAndRoutines) {
  auto p = connect(source_->name());
  auto entries = run(p->fetch_tables(source_->name(), false));
  std::vector<std::string> listed;
  for (const auto& e : entries) listed.push_back(e.name + ":" + e.object_type);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"doubled:FUNCTION", "odd`name:TABLE", "order_lines:TABLE",
                                              "order_totals:VIEW", "orders:TABLE", "touch_order:PROCEDURE"}));
  auto tables = run(p->list_tables_with_columns(source_->name()));
  ASSERT_EQ(tables.size(), 4u);
  const auto lines = std::find_if(tables.begin(), tables.end(), [](auto& t) { return t.name == "order_lines"; });
  ASSERT_NE(lines, tables.end());
  ASSERT_EQ(lines->foreign_keys.size(), 1u);
  EXPECT_EQ(lines->foreign_keys[0].columns, (std::vector<std::string>{"region", "number"}));
  EXPECT_EQ(lines->foreign_keys[0].referenced_columns, (std::vector<std::string>{"region", "number"}));
  EXPECT_EQ(lines->columns[0].is_foreign_key, true);
  EXPECT_EQ(lines->columns[0].is_primary_key, true);
  const auto view = std::find_if(tables.begin(), tables.end(), [](auto& t) { return t.name == "order_totals"; });
  EXPECT_TRUE(view->is_view);
  EXPECT_EQ(view->columns.size(), 2u);
  auto columns = run(p->get_columns(source_->name(), "odd`name"));
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_TRUE(columns[0].auto_increment);
  EXPECT_TRUE(columns[0].primary_key);
  auto schema = run(p->list_schema_objects(source_->name()));
  EXPECT_EQ(schema.tables.size(), 4u);
  EXPECT_FALSE(schema.last_updated.empty());
  auto size = run(p->get_table_size(std::nullopt, "orders"));
  EXPECT_EQ(size.schema, source_->name());
  EXPECT_TRUE(size.size);
  EXPECT_FALSE(run(p->get_table_size(source_->name(), "missing")).size);
  run(p->disconnect());
}

TEST_F(MyCatalog, StructureAndDdlAsGoldenText) {
  auto p = connect(source_->name());
  for (const std::string table : {"odd`name", "orders", "order_lines"}) {
    std::string file = table == "odd`name" ? "odd_name" : table;
    expect_golden(file + ".structure.json", structure_json(*p, source_->name(), table).dump(2) + "\n");
    expect_golden(file + ".ddl.sql", run(p->get_table_ddl(source_->name(), table)) + "\n");
  }
  expect_golden("order_totals.ddl.sql", run(p->get_table_ddl(source_->name(), "order_totals")) + "\n");
  expect_golden("touch_order.ddl.sql", run(p->get_routine_ddl(source_->name(), "touch_order", "procedure", {})) + "\n");
  expect_golden("doubled.ddl.sql", run(p->get_routine_ddl(source_->name(), "doubled", "Function", {})) + "\n");
  auto missing = error_of([&]() -> Task<void> { co_await p->get_table_ddl(source_->name(), "missing"); });
  EXPECT_EQ(missing.message().rfind("Failed to get DDL for table " + source_->name() + ".missing: ", 0), 0u);
  run(p->disconnect());
}

TEST_F(MyCatalog, DdlReplaysIntoAFreshDatabaseWithTheSameStructure) {
  auto from = connect(source_->name());
  TempDatabase copy("my_copy");
  auto to = connect(copy.name());
  for (const std::string table : {"odd`name", "orders", "order_lines", "order_totals"}) {
    run(to->execute_write(run(from->get_table_ddl(source_->name(), table)), {}));
  }
  run(to->execute_write(run(from->get_routine_ddl(source_->name(), "touch_order", "PROCEDURE", {})), {}));
  run(to->execute_write(run(from->get_routine_ddl(source_->name(), "doubled", "FUNCTION", {})), {}));
  const auto structure = run(from->get_table_structure(source_->name(), "order_lines"));
  const auto trigger = std::get<domain::RelationalStructure>(structure).triggers.at(0);
  run(to->execute_write("CREATE TRIGGER `" + trigger.name + "` " + trigger.timing + " " + trigger.event +
                            " ON `order_lines` FOR EACH ROW " + trigger.definition,
                        {}));
  for (const std::string table : {"odd`name", "orders", "order_lines"}) {
    EXPECT_EQ(structure_json(*to, copy.name(), table), structure_json(*from, source_->name(), table)) << table;
  }
  EXPECT_EQ(run(to->execute_read("SELECT doubled(21) AS d", {})).rows[0][0], 42);
  run(from->disconnect());
  run(to->disconnect());
}

TEST_F(MyCatalog, ExplainWalksMariaDbPlans) {
  auto p = connect(source_->name());
  auto plain = run(p->explain("EXPLAIN SELECT * FROM orders o JOIN order_lines l ON l.region = o.region WHERE o.total > 1"));
  EXPECT_EQ(plain.query, "EXPLAIN SELECT * FROM orders o JOIN order_lines l ON l.region = o.region WHERE o.total > 1");
  ASSERT_TRUE(plain.tree);
  EXPECT_EQ(plain.tree->label, "query_block");
  std::vector<std::string> tables;
  std::function<void(const domain::PlanNode&)> collect = [&](const domain::PlanNode& n) {
    if (n.detail) tables.push_back(*n.detail);
    for (const auto& c : n.children) collect(c);
  };
  collect(*plain.tree);
  std::sort(tables.begin(), tables.end());
  ASSERT_EQ(tables.size(), 2u) << plain.raw;
  EXPECT_EQ(tables[0].rfind("l", 0), 0u);
  EXPECT_EQ(tables[1].rfind("o", 0), 0u);
  // MariaDB's analysing form runs the statement and reports measured rows.
  auto analyzed = run(p->explain_analyze("SELECT * FROM orders WHERE total > 1"));
  EXPECT_EQ(analyzed.format, domain::ExplainFormat::Json);
  ASSERT_TRUE(analyzed.tree) << analyzed.raw;
  EXPECT_NE(analyzed.raw.find("r_rows"), std::string::npos);
  run(p->disconnect());
}

// The column descriptions the grid and the binder work from, as the
// catalogue gives them, for a table whose name has a dot, a quote and a space.
TEST(MyColumnMetadata, ReadsTypesFiguresAndCollations) {
  TempDatabase db("my_colmeta");
  mariadb(db.name(),
          "CREATE TABLE `od\"d t.x` ("
          " id INT(11) UNSIGNED NOT NULL PRIMARY KEY,"
          " big BIGINT NULL,"
          " code VARCHAR(255) CHARACTER SET latin1 COLLATE latin1_swedish_ci NOT NULL,"
          " price DECIMAL(10,2),"
          " note TEXT,"
          " uid BINARY(16),"
          " stamp DATETIME(3),"
          " mood ENUM('a','b'))");
  auto p = connect(db.name());
  auto resolver = p->column_type_resolver();
  ASSERT_TRUE(resolver);
  auto columns = run(resolver->fetch_table_columns(db.name(), "od\"d t.x"));
  ASSERT_EQ(columns.size(), 8u);
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.column);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "big", "code", "price", "note", "uid", "stamp", "mood"}));

  const auto& id = columns[0];
  EXPECT_EQ(id.data_type, "int");
  EXPECT_EQ(id.native_type_name, "int(11) unsigned");
  EXPECT_TRUE(id.is_unsigned);
  EXPECT_EQ(id.display_width, 11u);
  EXPECT_FALSE(id.length);
  EXPECT_EQ(id.nullable, false);
  EXPECT_EQ(id.precision, 10u);
  EXPECT_EQ(id.scale, 0u);
  EXPECT_FALSE(id.character_set);

  // A BIGINT's precision (19/20) still fits one byte; it is signed.
  EXPECT_FALSE(columns[1].is_unsigned);
  EXPECT_EQ(columns[1].nullable, true);
  EXPECT_TRUE(columns[1].precision);

  const auto& code = columns[2];
  EXPECT_EQ(code.data_type, "varchar");
  EXPECT_EQ(code.length, 255u);
  EXPECT_FALSE(code.display_width);
  EXPECT_FALSE(code.precision);
  EXPECT_EQ(code.character_set, "latin1");
  EXPECT_EQ(code.collation, "latin1_swedish_ci");

  const auto& price = columns[3];
  EXPECT_EQ(price.data_type, "decimal");
  EXPECT_EQ(price.precision, 10u);
  EXPECT_EQ(price.scale, 2u);
  EXPECT_EQ(price.length, 10u);

  EXPECT_EQ(columns[4].character_set, "utf8mb4");
  EXPECT_FALSE(columns[4].length);
  EXPECT_EQ(columns[5].length, 16u);
  EXPECT_FALSE(columns[5].character_set);
  EXPECT_EQ(columns[6].data_type, "datetime");
  EXPECT_EQ(columns[6].length, 3u);
  EXPECT_EQ(columns[7].data_type, "enum");
  EXPECT_FALSE(columns[7].length);

  // A table that is not there has no columns; a closed pool is an error
  // that names the table.
  EXPECT_TRUE(run(resolver->fetch_table_columns(db.name(), "missing")).empty());
  run(p->disconnect());
  try {
    run(resolver->fetch_table_columns(db.name(), "od\"d t.x"));
    ADD_FAILURE() << "a closed pool answered";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_EQ(e.message().rfind("information_schema.columns lookup failed for " + db.name() + ".od\"d t.x: ", 0), 0u)
        << e.message();
  }
}

// Which columns the grid may edit: those whose typed text the server reads
// as the value; BIT and the spatial types would refuse it or store its bytes.
TEST(MyColumnMetadata, EditabilityFollowsWhatTheServerReadsFromText) {
  TempDatabase db("my_coledit");
  mariadb(db.name(),
          "CREATE TABLE shapes (id INT PRIMARY KEY, name VARCHAR(10), flags BIT(8), place POINT, area GEOMETRY,"
          " mood ENUM('a','b'), tags SET('x','y'), doc JSON, born YEAR, at DATE, ok BOOLEAN, n INT UNSIGNED)");
  auto p = connect(db.name());
  auto resolver = p->column_type_resolver();
  ASSERT_TRUE(resolver);
  std::string readonly;
  for (const auto& c : run(resolver->fetch_table_columns(db.name(), "shapes"))) {
    if (c.editability != domain::ColumnEditability::Native) readonly += (readonly.empty() ? "" : ",") + c.column;
  }
  EXPECT_EQ(readonly, "flags,place,area");
  run(p->disconnect());
}

// The test server runs with skip-show-database: an account without the
// privilege is refused SHOW DATABASES and the listing comes from the
// catalogue instead, sorted by it and with the server's own schemas.
TEST(MyDatabases, ListingFallsBackToTheCatalogue) {
  TempDatabase b("my_fallback_b");
  TempDatabase a("my_fallback_a");
  const auto& s = server();
  for (const auto* d : {&a, &b}) {
    mariadb(s.database, "GRANT SELECT ON `" + d->name() + "`.* TO '" + s.limited_user + "'@'%', '" +
                            s.limited_user + "'@'localhost'");
  }
  MysqlProvider limited(domain::default_connection_config(), true);
  run(limited.connect(url_for(s.limited_user, s.limited_password, "", "ssl-mode=DISABLED")));
  ::testing::internal::CaptureStderr();
  std::vector<std::string> names;
  try {
    names = run(limited.fetch_databases());
  } catch (...) {
  }
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("SHOW DATABASES failed: "), std::string::npos) << warning;
  EXPECT_NE(warning.find(", trying information_schema\n"), std::string::npos) << warning;
  EXPECT_EQ(warning.find(s.limited_password), std::string::npos);
  auto ia = std::find(names.begin(), names.end(), a.name());
  auto ib = std::find(names.begin(), names.end(), b.name());
  ASSERT_NE(ia, names.end());
  ASSERT_NE(ib, names.end());
  EXPECT_LT(ia, ib);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "information_schema"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mysql"), names.end());
  run(limited.disconnect());
  for (const auto* d : {&a, &b}) {
    mariadb(s.database, "REVOKE SELECT ON `" + d->name() + "`.* FROM '" + s.limited_user + "'@'%', '" +
                            s.limited_user + "'@'localhost'");
  }

  // The account with the privilege lists through SHOW DATABASES, silently.
  auto p = connect(s.database);
  ::testing::internal::CaptureStderr();
  auto all = run(p->fetch_databases());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(std::find(all.begin(), all.end(), a.name()), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "mysql"), all.end());
  run(p->disconnect());
}

}  // namespace
}  // namespace korvanest::testing::my
