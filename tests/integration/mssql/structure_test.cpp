// Table structure, DDL, routine definitions, sizes and database creation
// against the stand-in, which answers the catalogue statements for one
// fixture table whose name holds a quote, a bracket, a dot and a space.
#include <gtest/gtest.h>

#include <map>

#include "ms_test_support.hpp"
#include "providers/database/mssql/ms_catalog_sql.hpp"

namespace korvanest::testing::ms {
namespace {

using tds::Cell;
using tds::ColType;
using tds::Column;
namespace sql = providers::database::mssql::catalog_sql;

const std::string kSchema = "sales";
const std::string kTable = "O'Brien ]orders.v1";

Column nv(const char* name) { return Column{name, ColType::NVarchar}; }
Column nvmax(const char* name) { return Column{name, ColType::NVarcharMax}; }
Column integer(const char* name) { return Column{name, ColType::Int}; }
Column bit(const char* name) { return Column{name, ColType::Bit}; }
Column bigint(const char* name) { return Column{name, ColType::BigInt}; }

tds::ResultSet columns_set() {
  tds::ResultSet s;
  s.columns = {nv("COLUMN_NAME"),  nv("DATA_TYPE"),   nv("IS_NULLABLE"),     nvmax("COLUMN_DEFAULT"),
               integer("ORDINAL_POSITION"), integer("CHARACTER_MAXIMUM_LENGTH"), Column{"NUMERIC_PRECISION", ColType::TinyInt},
               integer("NUMERIC_SCALE"), Column{"DATETIME_PRECISION", ColType::SmallInt}, nv("COLLATION_NAME"),
               bit("is_identity"), nv("seed"), nv("increment"), nvmax("definition")};
  const Cell n;
  s.rows = {
      {Cell("id"), Cell("int"), Cell("NO"), n, Cell("1"), n, Cell("10"), Cell("0"), n, n, Cell("1"), Cell("1000"), Cell("5"), n},
      {Cell("line"), Cell("smallint"), Cell("NO"), n, Cell("2"), n, Cell("5"), Cell("0"), n, n, Cell("0"), n, n, n},
      {Cell("note"), Cell("nvarchar"), Cell("YES"), Cell("(N'')"), Cell("3"), Cell("-1"), n, n, n,
       Cell("Latin1_General_CI_AS"), Cell("0"), n, n, n},
      {Cell("price"), Cell("decimal"), Cell("NO"), Cell("((0))"), Cell("4"), n, Cell("10"), Cell("2"), n, n, Cell("0"), n, n, n},
      {Cell("at"), Cell("datetime2"), Cell("YES"), n, Cell("5"), n, n, n, Cell("3"), n, Cell("0"), n, n, n},
      {Cell("code"), Cell("varchar"), Cell("YES"), n, Cell("6"), Cell("50"), n, n, n, Cell("Latin1_General_CI_AS"),
       Cell("0"), n, n, n},
      {Cell("total"), Cell("decimal"), Cell("YES"), n, Cell("7"), n, Cell("11"), Cell("2"), n, n, Cell("0"), n, n,
       Cell("([price]*(2))")},
  };
  return s;
}

tds::ResultSet keys_set() {
  tds::ResultSet s;
  s.columns = {nv("CONSTRAINT_TYPE"), nv("CONSTRAINT_NAME"), nv("COLUMN_NAME"), integer("ORDINAL_POSITION")};
  // The key's second column comes first: only the ordinal orders it.
  s.rows = {{Cell("FOREIGN KEY"), Cell("fk_item"), Cell("id"), Cell("1")},
            {Cell("FOREIGN KEY"), Cell("fk_item"), Cell("line"), Cell("2")},
            {Cell("FOREIGN KEY"), Cell("fk_note"), Cell("note"), Cell("1")},
            {Cell("PRIMARY KEY"), Cell("pk_orders"), Cell("line"), Cell("2")},
            {Cell("PRIMARY KEY"), Cell("pk_orders"), Cell("id"), Cell("1")},
            {Cell("UNIQUE"), Cell("uq_code"), Cell("code"), Cell("1")}};
  return s;
}

tds::ResultSet indexes_set() {
  tds::ResultSet s;
  s.columns = {nv("name"), bit("is_unique"), bit("is_primary_key"), nv("type_desc"), nv("column"),
               Column{"key_ordinal", ColType::TinyInt}, bit("is_included_column")};
  s.rows = {{Cell("ix_at"), Cell("0"), Cell("0"), Cell("NONCLUSTERED"), Cell("at"), Cell("1"), Cell("0")},
            {Cell("ix_at"), Cell("0"), Cell("0"), Cell("NONCLUSTERED"), Cell("note"), Cell("0"), Cell("1")},
            {Cell("pk_orders"), Cell("1"), Cell("1"), Cell("CLUSTERED"), Cell("id"), Cell("1"), Cell("0")},
            {Cell("pk_orders"), Cell("1"), Cell("1"), Cell("CLUSTERED"), Cell("line"), Cell("2"), Cell("0")}};
  return s;
}

tds::ResultSet foreign_keys_set() {
  tds::ResultSet s;
  s.columns = {nv("name"), nv("src_col"), nv("ref_table"), nv("ref_col"), nv("on_delete"), nv("on_update"),
               integer("constraint_column_id"), nv("ref_schema")};
  s.rows = {{Cell("fk_item"), Cell("id"), Cell("item's ]list"), Cell("order_id"), Cell("SET_NULL"), Cell("NO_ACTION"),
             Cell("1"), Cell("stock")},
            {Cell("fk_item"), Cell("line"), Cell("item's ]list"), Cell("line_no"), Cell("SET_NULL"), Cell("NO_ACTION"),
             Cell("2"), Cell("stock")},
            {Cell("fk_note"), Cell("note"), Cell("notes"), Cell("text"), Cell(""), Cell("CASCADE"), Cell("1"), Cell("dbo")}};
  return s;
}

tds::ResultSet triggers_set() {
  tds::ResultSet s;
  s.columns = {nv("name"), bit("is_disabled"), nvmax("definition")};
  s.rows = {{Cell("trg_audit"), Cell("1"), Cell("CREATE TRIGGER trg_audit ON sales.x AFTER INSERT AS SELECT 1")},
            {Cell("trg_live"), Cell("0"), Cell()}};
  return s;
}

tds::ResultSet checks_set() {
  tds::ResultSet s;
  s.columns = {nv("name"), nvmax("definition")};
  s.rows = {{Cell("ck_price"), Cell("([price]>=(0))")}};
  return s;
}

tds::ResultSet size_set(Cell rows, Cell bytes) {
  tds::ResultSet s;
  s.columns = {bigint(""), bigint("")};
  s.rows = {{std::move(rows), std::move(bytes)}};
  return s;
}

tds::ResultSet object_set(const char* type, Cell definition) {
  tds::ResultSet s;
  s.columns = {nv(""), nvmax("")};
  s.rows = {{Cell(type), std::move(definition)}};
  return s;
}

tds::Reply sets(tds::ResultSet set) { return tds::Reply{{std::move(set)}, {}, {}, {}, false}; }

// The catalogue of one database: objects by (schema, name), each with the
// replies of the statements it answers. An unknown object gets the
// statement's columns and no rows, as the server gives.
class Catalogue {
 public:
  explicit Catalogue(Peer& peer) {
    peer.handle([this](const tds::Request& r) -> std::optional<tds::Reply> {
      if (r.kind != tds::Request::Kind::Rpc || r.params.size() < 4) return std::nullopt;
      std::lock_guard lock(mutex_);
      auto statement = statements_.find(r.sql);
      if (statement == statements_.end()) return std::nullopt;
      auto it = objects_.find({r.params[2].text, r.params[3].text});
      if (it != objects_.end()) {
        auto reply = it->second.find(r.sql);
        if (reply != it->second.end()) return reply->second;
      }
      auto empty = statement->second;
      empty.rows.clear();
      return sets(std::move(empty));
    });
  }

  void add(const std::string& schema, const std::string& name, std::string_view statement, tds::ResultSet set) {
    std::lock_guard lock(mutex_);
    auto shape = set;
    shape.rows.clear();
    statements_[std::string(statement)] = std::move(shape);
    objects_[{schema, name}][std::string(statement)] = sets(std::move(set));
  }

  void add_fixture_table() {
    add(kSchema, kTable, sql::kObject, object_set("U", Cell()));
    add(kSchema, kTable, sql::kColumns, columns_set());
    add(kSchema, kTable, sql::kKeyColumns, keys_set());
    add(kSchema, kTable, sql::kIndexes, indexes_set());
    add(kSchema, kTable, sql::kForeignKeys, foreign_keys_set());
    add(kSchema, kTable, sql::kTriggers, triggers_set());
    add(kSchema, kTable, sql::kChecks, checks_set());
    add(kSchema, kTable, sql::kSize, size_set(Cell("42"), Cell("16384")));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, tds::ResultSet> statements_;
  std::map<std::pair<std::string, std::string>, std::map<std::string, tds::Reply>> objects_;
};

const char* kTableDdl =
    "CREATE TABLE [sales].[O'Brien ]]orders.v1] (\n"
    "    [id] INT IDENTITY(1000,5) NOT NULL,\n"
    "    [line] SMALLINT NOT NULL,\n"
    "    [note] NVARCHAR(MAX) DEFAULT (N'') NULL,\n"
    "    [price] DECIMAL(10,2) DEFAULT ((0)) NOT NULL,\n"
    "    [at] DATETIME2(3) NULL,\n"
    "    [code] VARCHAR(50) NULL,\n"
    "    [total] AS ([price]*(2)),\n"
    "    PRIMARY KEY ([id], [line])";

const char* kItemKey =
    "CONSTRAINT [fk_item] FOREIGN KEY ([id], [line]) REFERENCES [stock].[item's ]]list] ([order_id], [line_no]) "
    "ON DELETE SET NULL ON UPDATE NO ACTION";
const char* kNoteKey =
    "CONSTRAINT [fk_note] FOREIGN KEY ([note]) REFERENCES [dbo].[notes] ([text]) ON DELETE NO ACTION ON UPDATE CASCADE";

TEST(MssqlStructure, FixtureTableReadsWhole) {
  Peer peer;
  Catalogue catalogue(peer);
  catalogue.add_fixture_table();
  auto provider = connect(peer);

  // The first dot separates the schema; the name keeps its own dot.
  auto structure = std::get<domain::RelationalStructure>(run(provider->get_table_structure("shop", kSchema + "." + kTable)));
  // Bracket-quoted parts give the same table.
  EXPECT_EQ(std::get<domain::RelationalStructure>(run(provider->get_table_structure("shop", "[sales].[O'Brien ]]orders.v1]"))),
            structure);

  std::vector<std::string> columns;
  for (const auto& c : structure.columns) {
    std::string flags = (c.is_primary_key ? "P" : "") + std::string(c.is_unique ? "U" : "") + (c.is_indexed ? "I" : "") +
                        (c.is_foreign_key ? "F" : "") + (c.nullable ? "n" : "") + (c.is_identity ? "+" : "") +
                        (c.is_generated ? "=" : "");
    columns.push_back(std::to_string(c.ordinal_position) + " " + c.name + " " + c.data_type + " " + flags + " " +
                      c.default_value.value_or("-") + " " + c.collation.value_or("-"));
  }
  EXPECT_EQ(columns, (std::vector<std::string>{
                         "1 id INT PIF+ - -",
                         "2 line SMALLINT PIF - -",
                         "3 note NVARCHAR(MAX) IFn (N'') Latin1_General_CI_AS",
                         "4 price DECIMAL(10,2)  ((0)) -",
                         "5 at DATETIME2(3) In - -",
                         "6 code VARCHAR(50) Un - Latin1_General_CI_AS",
                         "7 total DECIMAL(11,2) n= - -",
                     }));
  EXPECT_EQ(structure.columns[0].extra, "IDENTITY(1000,5)");
  EXPECT_EQ(structure.columns[6].generation_expression, "([price]*(2))");

  ASSERT_EQ(structure.indexes.size(), 2u);
  EXPECT_EQ(structure.indexes[0].name, "ix_at");
  EXPECT_EQ(structure.indexes[0].columns, (std::vector<std::string>{"at", "note"}));
  EXPECT_EQ(structure.indexes[0].index_type, "NONCLUSTERED");
  EXPECT_FALSE(structure.indexes[0].is_unique);
  EXPECT_TRUE(structure.indexes[1].is_primary && structure.indexes[1].is_unique);

  ASSERT_EQ(structure.foreign_keys.size(), 2u);
  const auto& item = structure.foreign_keys[0];
  EXPECT_EQ(item.columns, (std::vector<std::string>{"id", "line"}));
  EXPECT_EQ(item.referenced_table, "item's ]list");
  EXPECT_EQ(item.referenced_columns, (std::vector<std::string>{"order_id", "line_no"}));
  EXPECT_EQ(item.on_delete + "/" + item.on_update, "SET NULL/NO ACTION");
  EXPECT_EQ(structure.foreign_keys[1].on_delete + "/" + structure.foreign_keys[1].on_update, "NO ACTION/CASCADE");

  ASSERT_EQ(structure.triggers.size(), 2u);
  EXPECT_FALSE(structure.triggers[0].enabled);
  EXPECT_EQ(structure.triggers[0].event, "");
  EXPECT_TRUE(structure.triggers[1].enabled);
  EXPECT_EQ(structure.triggers[1].definition, "");
  ASSERT_EQ(structure.check_constraints.size(), 1u);
  EXPECT_EQ(structure.check_constraints[0].expression, "([price]>=(0))");

  ASSERT_TRUE(structure.table_properties);
  EXPECT_EQ(structure.table_properties->owner, "sales");
  EXPECT_EQ(structure.table_properties->row_count, 42);
  EXPECT_EQ(structure.table_properties->data_size, 16384);

  // Every statement carried the names as parameters, not in its text.
  for (const auto& r : peer.standin().received()) {
    EXPECT_EQ(r.sql.find("O'Brien"), std::string::npos) << r.sql;
  }
}

TEST(MssqlStructure, TableDdlKeepsKeyOrderIdentityAndForeignKeys) {
  Peer peer;
  Catalogue catalogue(peer);
  catalogue.add_fixture_table();
  catalogue.add(kSchema, "recent", sql::kObject,
                object_set("V", Cell("CREATE VIEW sales.recent AS\nSELECT id FROM sales.[O'Brien ]]orders.v1]")));
  auto provider = connect(peer);

  EXPECT_EQ(run(provider->get_table_ddl("shop", kSchema + "." + kTable)),
            std::string(kTableDdl) + ",\n    " + kItemKey + ",\n    " + kNoteKey + "\n);");

  // A script of many tables: the keys come apart, to be added after all
  // tables exist; the schema and name arrive apart, dots and all.
  auto parts = run(provider->get_table_ddl_parts("shop", kSchema, kTable));
  EXPECT_EQ(parts.create, std::string(kTableDdl) + "\n);");
  EXPECT_EQ(parts.foreign_keys, (std::vector<std::string>{kItemKey, kNoteKey}));

  // A view is its own definition, not a table built from its columns.
  EXPECT_EQ(run(provider->get_table_ddl("shop", "sales.recent")),
            "CREATE VIEW sales.recent AS\nSELECT id FROM sales.[O'Brien ]]orders.v1]");

  auto e = error_of([&]() -> Task<void> { co_await provider->get_table_ddl(std::string("shop"), std::string("x")); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "Table dbo.x has no columns or does not exist");
}

TEST(MssqlStructure, RoutineDefinitions) {
  Peer peer;
  peer.answer("SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES "
              "ORDER BY ROUTINE_SCHEMA, ROUTINE_NAME",
              sets(tds::ResultSet{{nv("ROUTINE_SCHEMA"), nv("ROUTINE_NAME"), nv("ROUTINE_TYPE")},
                                  {{Cell("dbo"), Cell("add item"), Cell("PROCEDURE")},
                                   {Cell("sales"), Cell("total of"), Cell("Function")}},
                                  0, {}}));
  peer.answer("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES ORDER BY TABLE_SCHEMA, TABLE_NAME",
              sets(tds::ResultSet{{nv("TABLE_SCHEMA"), nv("TABLE_NAME"), nv("TABLE_TYPE")},
                                  {{Cell("dbo"), Cell("orders"), Cell("BASE TABLE")}, {Cell("dbo"), Cell("recent"), Cell("VIEW")}},
                                  0, {}}));
  Catalogue catalogue(peer);
  catalogue.add("dbo", "add item", sql::kObject, object_set("P", Cell("CREATE PROCEDURE [add item] AS SELECT N'ü'")));
  catalogue.add("dbo", "sealed", sql::kObject, object_set("P", Cell()));
  auto provider = connect(peer);
  EXPECT_EQ(run(provider->get_routine_ddl("shop", "add item", "PROCEDURE", std::nullopt)),
            "CREATE PROCEDURE [add item] AS SELECT N'ü'");
  EXPECT_EQ(run(provider->get_routine_ddl("shop", "[dbo].[add item]", "PROCEDURE", std::nullopt)),
            "CREATE PROCEDURE [add item] AS SELECT N'ü'");
  // The listing: tables and views, then the routines with their schema.
  std::vector<std::string> listed;
  for (const auto& e : run(provider->fetch_tables(std::string("other"), false))) {
    listed.push_back(e.schema.value_or("-") + "." + e.name + " " + e.object_type);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"dbo.orders TABLE", "dbo.recent VIEW", "dbo.add item PROCEDURE",
                                              "sales.total of FUNCTION"}));
  for (const char* name : {"sealed", "dbo.missing"}) {
    auto e = error_of([&]() -> Task<void> {
      co_await provider->get_routine_ddl(std::string("shop"), std::string(name), std::string("PROCEDURE"), std::nullopt);
    });
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_EQ(e.message(), std::string("No definition found for routine ") + name);
  }
}

TEST(MssqlStructure, TableSizesAreTheServersOrAbsent) {
  Peer peer;
  Catalogue catalogue(peer);
  catalogue.add_fixture_table();
  catalogue.add("dbo", "gone", sql::kSize, size_set(Cell(), Cell()));
  auto provider = connect(peer);

  auto info = run(provider->get_table_size(kSchema, kTable));
  EXPECT_EQ(info.name, kTable);
  EXPECT_EQ(info.schema, "sales");
  EXPECT_EQ(info.row_count, 42);
  EXPECT_EQ(info.size, 16384);
  EXPECT_EQ(run(provider->get_estimated_count(std::nullopt, kSchema + "." + kTable)), 42);

  auto gone = run(provider->get_table_size(std::nullopt, "gone"));
  EXPECT_EQ(gone.schema, "dbo");
  EXPECT_FALSE(gone.row_count);
  EXPECT_FALSE(gone.size);
  EXPECT_EQ(run(provider->get_estimated_count(std::string(), "gone")), std::nullopt);
}

TEST(MssqlStructure, DatabasesAreCreatedAndDroppedByQuotedName) {
  Peer peer;
  peer.handle([](const tds::Request& r) -> std::optional<tds::Reply> {
    if (r.sql == "CREATE DATABASE [taken]") {
      return tds::Reply{{}, {}, tds::ServerError{1801, 3, 16, "Database 'taken' already exists."}, {}, false};
    }
    if (r.sql == "DROP DATABASE [busy]") {
      return tds::Reply{{}, {}, tds::ServerError{3702, 4, 16, "Cannot drop database \"busy\" because it is currently in use."}, {}, false};
    }
    if (r.sql.rfind("CREATE DATABASE ", 0) == 0 || r.sql.rfind("DROP DATABASE ", 0) == 0) return tds::Reply{};
    return std::nullopt;
  });
  auto provider = connect(peer);
  peer.standin().clear_received();
  run(provider->create_database("O'Brien ]; DROP DATABASE x --", std::nullopt));
  run(provider->drop_database("a.b c"));
  EXPECT_EQ(peer.standin().statements(),
            (std::vector<std::string>{"CREATE DATABASE [O'Brien ]]; DROP DATABASE x --]", "DROP DATABASE [a.b c]"}));

  auto created = error_of([&]() -> Task<void> { co_await provider->create_database(std::string("taken"), std::nullopt); });
  EXPECT_EQ(created.code(), "SCHEMA_005");
  EXPECT_EQ(created.message(), "Create database failed: Database 'taken' already exists.");
  auto dropped = error_of([&]() -> Task<void> { co_await provider->drop_database(std::string("busy")); });
  EXPECT_EQ(dropped.code(), "QUERY_001");
  EXPECT_EQ(dropped.message(), "Drop database failed: Cannot drop database \"busy\" because it is currently in use.");
  auto empty = error_of([&]() -> Task<void> { co_await provider->create_database(std::string(), std::nullopt); });
  EXPECT_EQ(empty.code(), "VALID_004");
}

}  // namespace
}  // namespace korvanest::testing::ms
