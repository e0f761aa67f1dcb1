// Tables and columns, database files, cell updates on the real key, explain,
// paging and the table-operation texts.
#include <filesystem>
#include <map>

#include "providers/database/sqlite/sqlite_values.hpp"
#include "sql/statement_helpers.hpp"
#include "sqlite_test_support.hpp"

namespace korvanest::testing {
namespace {

using domain::DbValue;
using domain::ports::DropObjectKind;
using json = nlohmann::ordered_json;

// Gives each test an empty database file in its own temporary folder, with a provider connected to
// it. Tests create objects through exec, ask the provider about them, and compare the answers
// directly or through cell and attached, which query the same connection. Several provider methods
// return SQL text instead of changing data, so the tests run that text themselves and then check
// the stored rows. The provider's initializer uses the folder, which therefore has to be declared
// first.
class SqliteSchema : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<sqlite::SqliteProvider> p = connected(dir.file("schema.db"));

  void exec(const std::string& sql) { run(p->execute_write(sql, {})); }
  std::string cell(const std::string& sql, std::vector<DbValue> params = {}) {
    auto r = run(p->execute_read(sql, std::move(params)));
    return r.rows.empty() ? "<none>" : korvanest::sql::json_value_to_text(r.rows[0][0]);
  }
  // Names the databases open on this connection, in SQLite's own order. Tests use it to show that
  // an operation left nothing attached beside main.
  std::vector<std::string> attached() {
    std::vector<std::string> names;
    for (const auto& row : run(p->execute_read("SELECT name FROM pragma_database_list ORDER BY seq", {})).rows) {
      names.push_back(row[0].get<std::string>());
    }
    return names;
  }
};

TEST_F(SqliteSchema, TableListing) {
  EXPECT_TRUE(run(p->fetch_tables(std::nullopt, false)).empty());
  EXPECT_TRUE(run(p->list_tables_with_columns("main")).empty());
  // AUTOINCREMENT makes SQLite create sqlite_sequence, the internal table that the listing with
  // system objects must show.
  exec("CREATE TABLE counters(id INTEGER PRIMARY KEY AUTOINCREMENT, n INT)");
  exec("INSERT INTO counters(n) VALUES (1)");
  // An underscore in a LIKE pattern matches any character, so an unescaped 'sqlite_%' would match
  // SQLITEX1 and sqlitex and hide both.
  exec("CREATE TABLE SQLITEX1(a)");
  exec("CREATE TABLE sqlitex(a)");
  exec("CREATE VIEW v AS SELECT n FROM counters");

  // Keys the entries by name, which drops the listing order; the order is checked separately on a
  // vector below.
  auto names = [](const std::vector<domain::SchemaObjectEntry>& list) {
    std::map<std::string, std::pair<std::string, bool>> out;
    for (const auto& e : list) out[e.name] = {e.object_type, e.is_system};
    return out;
  };
  using Entry = std::pair<std::string, bool>;
  const auto user = names(run(p->fetch_tables(std::nullopt, false)));
  // Tables that merely look like internal ones are the user's and are listed.
  EXPECT_EQ(user, (std::map<std::string, Entry>{{"SQLITEX1", {"TABLE", false}},
                                                {"counters", {"TABLE", false}},
                                                {"sqlitex", {"TABLE", false}},
                                                {"v", {"VIEW", false}}}));
  const auto all = names(run(p->fetch_tables(std::nullopt, true)));
  // Four user objects plus sqlite_sequence.
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.at("sqlite_sequence"), Entry("TABLE", true));

  const auto with_columns = run(p->list_tables_with_columns("main"));
  std::vector<std::string> order;
  for (const auto& t : with_columns) order.push_back(t.name + (t.is_view ? " (view)" : ""));
  // The order is by byte value, so the capital S of SQLITEX1 comes before the c of counters;
  // ignoring case would put counters first.
  EXPECT_EQ(order, (std::vector<std::string>{"SQLITEX1", "counters", "sqlitex", "v (view)"}));
  EXPECT_EQ(with_columns[1].columns.size(), 2u);

  const auto schema = run(p->list_schema_objects("main"));
  EXPECT_EQ(schema.database_name, "main");
  EXPECT_EQ(schema.tables.size(), 4u);
  EXPECT_FALSE(schema.last_updated.empty());
}

// The schema tree carries each table's foreign keys (a diagram draws its lines from them): composite,
// implicit (to the parent's primary key) and to a name with a dot; views have none.
TEST_F(SqliteSchema, SchemaTreeCarriesForeignKeys) {
  // This is one table with a dot in its name, not table b in a database a. The reference to it
  // below names no column, so the provider has to fill in id from the primary key.
  exec("CREATE TABLE \"a.b\"(id INTEGER PRIMARY KEY)");
  exec("CREATE TABLE parent(x INT, y INT, PRIMARY KEY (x, y))");
  exec("CREATE TABLE child(id INTEGER PRIMARY KEY, px INT, py INT, ab INT REFERENCES \"a.b\","
       " note TEXT, FOREIGN KEY (px, py) REFERENCES parent(x, y))");
  exec("CREATE VIEW child_view AS SELECT id FROM child");
  const auto schema = run(p->list_schema_objects("main"));
  // The pointers refer to elements of schema.tables, so schema must stay alive and unchanged while
  // the map is used.
  std::map<std::string, const domain::SchemaTable*> by_name;
  for (const auto& t : schema.tables) by_name[t.name] = &t;
  // Indexing the map with a missing name would insert a null pointer, which the next line would
  // dereference.
  ASSERT_TRUE(by_name.count("child") && by_name.count("child_view"));
  const auto& keys = by_name["child"]->foreign_keys;
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> seen;
  for (const auto& fk : keys) {
    // The two column lists pair up by position: px goes with x and py with y.
    seen[fk.referenced_table] = {fk.columns, fk.referenced_columns};
    EXPECT_FALSE(fk.referenced_schema);
  }
  using Cols = std::vector<std::string>;
  EXPECT_EQ(seen["parent"], std::make_pair(Cols{"px", "py"}, Cols{"x", "y"}));
  EXPECT_EQ(seen["a.b"], std::make_pair(Cols{"ab"}, Cols{"id"}));
  // The map keeps one entry per parent table, so the count is what shows a composite key split up:
  // px and py reported apart would make three keys.
  EXPECT_EQ(keys.size(), 2u);
  std::map<std::string, bool> foreign;
  for (const auto& c : by_name["child"]->columns) foreign[c.name] = c.is_foreign_key.value_or(false);
  EXPECT_EQ(foreign, (std::map<std::string, bool>{{"id", false}, {"px", true}, {"py", true}, {"ab", true}, {"note", false}}));
  EXPECT_TRUE(by_name["child_view"]->foreign_keys.empty());
  // The match is on exact text, so it also fixes the field names, their order and the lack of
  // spaces in the JSON.
  EXPECT_NE(domain::to_json_text(schema).find("\"referencedTable\":\"a.b\",\"referencedColumns\":[\"id\"]"),
            std::string::npos);
}

TEST_F(SqliteSchema, TableInfoNamesViewsAsViews) {
  exec("CREATE TABLE t(a)");
  exec("CREATE VIEW v AS SELECT a FROM t");
  // The quote would end a string literal that was not escaped, and the dot must not split the name
  // into database and view.
  exec(R"(CREATE VIEW "it's a.v" AS SELECT a FROM t)");
  exec("CREATE INDEX t_a ON t(a)");  // an index is not the table it names
  // Names are matched as SQLite matches them: ASCII letters in any case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t", "TABLE"}, {"v", "VIEW"}, {"it's a.v", "VIEW"}, {"V", "VIEW"}, {"t_a", "TABLE"}, {"missing", "TABLE"}};
  for (const auto& [name, type] : cases) {
    auto info = run(p->get_table_size(std::nullopt, name));
    // The name comes back as the caller wrote it: asking for "V" finds the view v but still
    // reports "V".
    EXPECT_EQ(info.name, name);
    // TABLE is also the answer for a name that is neither table nor view, such as the index t_a or
    // "missing".
    EXPECT_EQ(info.type, type) << name;
  }
}

TEST_F(SqliteSchema, Columns) {
  exec("CREATE TABLE \"O'Brien\"(id integer, name varchar(20) NOT NULL DEFAULT 'abc', note)");
  const auto columns = run(p->list_tables_with_columns("main")).at(0).columns;
  ASSERT_EQ(columns.size(), 3u);
  // Declared types are reported in upper case, whatever the case in the CREATE statement; a column
  // declared without a type gives an empty string.
  EXPECT_EQ(columns[0].type, "INTEGER");
  EXPECT_EQ(columns[0].position, 0);
  // A column outside the primary key leaves this flag unset instead of setting it to false.
  EXPECT_EQ(columns[0].is_primary_key, std::nullopt);
  EXPECT_EQ(columns[1].type, "VARCHAR(20)");
  EXPECT_FALSE(columns[1].nullable);
  // The default is kept as SQL text, quotes included, not as the value abc.
  EXPECT_EQ(columns[1].default_value, std::optional<std::string>("'abc'"));
  EXPECT_EQ(columns[2].type, "");
  EXPECT_TRUE(run(p->get_columns("main", "missing")).empty());

  exec("CREATE TABLE pair(a, b, c, PRIMARY KEY (b, a))");
  const auto info = run(p->get_columns("main", "pair"));
  ASSERT_EQ(info.size(), 3u);
  EXPECT_TRUE(info[0].primary_key);
  EXPECT_TRUE(info[1].primary_key);
  EXPECT_FALSE(info[2].primary_key);
  // The names follow the order of the key, b then a, while get_columns above lists the columns in
  // table order, a then b.
  EXPECT_EQ(run(p->primary_key_columns("pair")), (std::vector<std::string>{"b", "a"}));
}

TEST_F(SqliteSchema, EstimatedCount) {
  exec("CREATE TABLE \"we\"\"ird\"(x)");
  exec("INSERT INTO \"we\"\"ird\" VALUES (1), (2)");
  // The caller passes the plain name with its single quote mark; doubling it for SQL is left to
  // the provider.
  EXPECT_EQ(run(p->get_estimated_count(std::nullopt, "we\"ird")), std::optional<std::int64_t>(2));
  const AppError e = error_of([&] { run(p->get_estimated_count(std::nullopt, "nope")); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "Failed to get estimated count: no such table: main.nope");
}

TEST_F(SqliteSchema, CreateDatabaseBesideTheOpenFile) {
  // Not the process's working folder: the folder of the open file.
  run(p->create_database("sales", std::nullopt));
  EXPECT_TRUE(std::filesystem::exists(dir.file("sales.db")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "sales.db"));
  // The new file is created but does not stay attached to the connection.
  EXPECT_EQ(attached(), (std::vector<std::string>{"main"}));

  // The folder must exist first, since the relative path below is resolved against the folder of
  // the open file.
  std::filesystem::create_directory(dir.path() / "sub");
  run(p->create_database("archive", std::map<std::string, std::string>{{"path", "sub/archive.db"}}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("sub/archive.db")));
  run(p->create_database("abs", std::map<std::string, std::string>{{"path", dir.file("absolute.db")}}));
  EXPECT_TRUE(std::filesystem::exists(dir.file("absolute.db")));
  // The path is bound, so quotes in names are only names.
  run(p->create_database("it's", std::nullopt));
  EXPECT_TRUE(std::filesystem::exists(dir.file("it's.db")));

  struct Refused {
    std::string name;
    std::optional<std::map<std::string, std::string>> options;
    std::string message_part;
  };
  // The "sales" case relies on the file created above. The "main" case is refused for its name,
  // although its path is free.
  const std::vector<Refused> refused = {
      {"../escape", std::nullopt, "may not be empty, '.', '..' or contain '/'"},
      {"a/b", std::nullopt, "contain '/'"},
      {"..", std::nullopt, "'..'"},
      {"", std::nullopt, "may not be empty"},
      {"x", std::map<std::string, std::string>{{"path", "../up.db"}}, "may not contain '..'"},
      {"x", std::map<std::string, std::string>{{"path", "sub/../../up.db"}}, "may not contain '..'"},
      {"sales", std::nullopt, "a file already exists"},
      {"main", std::map<std::string, std::string>{{"path", "main-file.db"}}, "database main is already in use"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const AppError e = error_of([&] { run(p->create_database(r.name, r.options)); });
    EXPECT_EQ(e.code(), "SCHEMA_005");
    EXPECT_TRUE(starts_with(e.message(), "Failed to create database: ")) << e.message();
    EXPECT_TRUE(contains(e.message(), r.message_part)) << e.message();
  }
  // Both paths with '..' would lead to up.db in the parent of the temporary folder, as "../escape"
  // would to escape.db, so a refusal must leave neither file there.
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "up.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.db"));

  // A database in memory has no file, and so no folder in which to place a new one.
  auto memory = connected(":memory:");
  const AppError e = error_of([&] { run(memory->create_database("x", std::nullopt)); });
  EXPECT_TRUE(contains(e.message(), "no folder")) << e.message();
}

TEST_F(SqliteSchema, SwitchDatabaseIsRefusedRatherThanIgnored) {
  run(p->switch_database("main"));  // the one database it lists
  // The path of the open file is accepted as well as the name main.
  run(p->switch_database(dir.file("schema.db")));
  const AppError e = error_of([&] { run(p->switch_database(dir.file("other.db"))); });
  EXPECT_EQ(e.code(), "RES_003");
  EXPECT_TRUE(contains(e.message(), "a connection is one database file")) << e.message();
  EXPECT_EQ(attached(), (std::vector<std::string>{"main"}));
  // Opening a missing file can create it in SQLite, so a refused switch must not get as far as
  // opening the path.
  EXPECT_FALSE(std::filesystem::exists(dir.file("other.db")));
  EXPECT_EQ(run(p->current_database()), dir.file("schema.db"));

  EXPECT_EQ(error_of([&] { run(p->drop_database("main")); }).message(),
            "SQLite does not support dropping databases. Delete the database file directly.");
  EXPECT_EQ(error_of([&] { run(p->rename_database("a", "b")); }).code(), "RES_003");
  EXPECT_EQ(error_of([&] { run(p->get_routine_ddl("main", "f", "FUNCTION", std::nullopt)); }).message(),
            "SQLite: routine DDL generation not supported");
}

// The update names the row by the table's real key; exactly one row changes.
TEST_F(SqliteSchema, CellUpdateOnTheRealPrimaryKey) {
  exec("CREATE TABLE people(pid INTEGER PRIMARY KEY, id TEXT, name TEXT)");  // "id" is not the key here
  // Both rows share the same id, so an update that took "id" for the key would change two rows.
  exec("INSERT INTO people VALUES (1, 'same', 'Ann'), (2, 'same', 'Bob')");
  exec("CREATE TABLE codes(code TEXT PRIMARY KEY, label TEXT) WITHOUT ROWID");
  // '007' and '7' are equal as numbers. A key turned into the number 7 would reach the second row
  // and give "agent,spy".
  exec("INSERT INTO codes VALUES ('007', 'agent'), ('7', 'number')");
  exec("CREATE TABLE lines(order_id INTEGER, line INTEGER, qty INTEGER, PRIMARY KEY (order_id, line)) WITHOUT ROWID");
  exec("INSERT INTO lines VALUES (1, 1, 5), (1, 2, 6), (2, 1, 7)");

  // The check query joins the column over the whole table in key order, so a change to the wrong
  // row shows as well as a missing one.
  struct Case {
    std::string table;
    std::string column;
    json new_value;
    std::string check_sql;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"people", "name", "Cyd", "SELECT group_concat(name, ',') FROM (SELECT name FROM people ORDER BY pid)",
       "Ann,Cyd"},
      {"codes", "label", "spy", "SELECT group_concat(label, ',') FROM (SELECT label FROM codes ORDER BY code)",
       "spy,number"},
      {"lines", "qty", 60, "SELECT group_concat(qty, ',') FROM (SELECT qty FROM lines ORDER BY order_id, line)",
       "5,60,7"},
  };
  // Key values as a read returns them (integers as text).
  const std::vector<json> keys = {json{{"pid", "2"}}, json{{"code", "007"}}, json{{"order_id", "1"}, {"line", "2"}}};
  // Cases and keys are matched by index, so a new case needs its key at the same position.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.table);
    // The key the caller uses comes from the catalogue.
    std::vector<std::string> key_columns;
    for (const auto& col : run(p->get_columns("main", c.table))) {
      if (col.primary_key) key_columns.push_back(col.name);
    }
    std::vector<std::string> given;
    // ordered_json keeps insertion order, giving order_id before line as the catalogue does; a
    // sorted object would put line first and fail the comparison.
    for (const auto& [k, v] : keys[i].items()) given.push_back(k);
    EXPECT_EQ(key_columns, given);

    const auto built = p->build_update_cell_sql(c.table, keys[i], c.column, c.new_value);
    std::vector<DbValue> params;
    // The parameters are bound in the order the builder returned them, which has to match the
    // placeholders in its SQL.
    for (const auto& param : built.params) params.push_back(domain::json_to_db_value(param.value));
    run(p->begin_transaction());
    EXPECT_EQ(run(p->execute_write(built.sql, params)).rows_affected, 1u) << built.sql;
    run(p->commit_transaction());
    EXPECT_EQ(cell(c.check_sql), c.expected);
  }
  // A bare value names no key column, so it is refused while the SQL is being built, before
  // anything runs.
  EXPECT_EQ(error_of([&] { p->build_update_cell_sql("people", json("2"), "name", "x"); }).code(), "VALID_001");
}

TEST_F(SqliteSchema, Explain) {
  auto plan = run(p->explain("SELECT 1"));
  EXPECT_EQ(plan.query, "SELECT 1");
  EXPECT_EQ(plan.format, domain::ExplainFormat::PlanRows);
  EXPECT_FALSE(plan.raw.empty());
  EXPECT_EQ(plan.raw.find('\n'), std::string::npos);
  ASSERT_TRUE(plan.tree);
  EXPECT_EQ(plan.tree->label, "QUERY PLAN");
  // The root is a heading added above the plan, and the single step of this query hangs below it.
  EXPECT_EQ(plan.tree->children.size(), 1u);

  exec("CREATE TABLE a(x INTEGER PRIMARY KEY, y)");
  exec("CREATE TABLE b(x, z)");
  // Already written with explain: not planned twice.
  plan = run(p->explain("explain SELECT * FROM a WHERE y IN (SELECT z FROM b WHERE z > 1)"));
  ASSERT_TRUE(plan.tree);
  bool nested = false;
  // The subquery on b should appear beneath a step of the outer query, so one child with children
  // of its own proves the tree is not flat.
  for (const auto& child : plan.tree->children) nested = nested || !child.children.empty();
  EXPECT_TRUE(nested) << plan.raw;
  plan = run(p->explain("EXPLAIN QUERY PLAN SELECT * FROM a"));
  EXPECT_TRUE(contains(plan.raw, "SCAN a")) << plan.raw;

  const AppError e = error_of([&] { run(p->explain("SELECT * FROM nowhere")); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_TRUE(starts_with(e.message(), "Failed to prepare query: ")) << e.message();
  EXPECT_EQ(error_of([&] { run(p->explain_analyze("SELECT 1")); }).code(), "RES_003");
}

TEST_F(SqliteSchema, PagingAndStatementClasses) {
  exec("CREATE TABLE n(i INTEGER PRIMARY KEY)");
  // Fills the table with 1 to 120.
  exec("INSERT INTO n WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 120) SELECT k FROM c");
  // With limit 50 and offset 100, the 120 rows leave 101 to 120. The trailing semicolon and
  // comment matter: a LIMIT simply appended to this text would become part of the comment.
  auto page = run(p->execute_read_with_pagination("SELECT i FROM n ORDER BY i; -- all of them", {}, 50, 100));
  ASSERT_EQ(page.rows.size(), 20u);
  EXPECT_EQ(page.rows.front()[0], 101);
  // The total counts the rows returned, not the 120 in the table. The page size is likewise 20
  // instead of the 50 asked for, and the page number stays 0 despite the offset.
  EXPECT_EQ(page.total_rows, 20u);
  EXPECT_EQ(page.page_size, 20u);
  EXPECT_EQ(page.page, 0u);

  EXPECT_EQ(p->sql_dialect(), domain::ports::ParserDialect::Sqlite);
  EXPECT_TRUE(p->classify_statement("SELECT 1").read_only);
  EXPECT_FALSE(p->classify_statement("DELETE FROM n").read_only);
  EXPECT_TRUE(p->has_limit_clause("SELECT * FROM n LIMIT 3"));
  EXPECT_EQ(p->classify_for_auto_limit("SELECT * FROM n"), domain::ports::AutoLimitDecision::MayLimit);
  // A write must be told apart from a query without a limit, so that no automatic LIMIT is
  // considered for it.
  EXPECT_EQ(p->classify_for_auto_limit("UPDATE n SET i = i"), domain::ports::AutoLimitDecision::NotAQuery);
}

TEST_F(SqliteSchema, TableOperationTextsRun) {
  exec("CREATE TABLE \"my \"\"t\"(id INTEGER PRIMARY KEY, v TEXT)");
  exec("INSERT INTO \"my \"\"t\" VALUES (1, 'a'), (2, 'b')");
  // The provider returns statements and leaves running them to the caller; SQLite has no TRUNCATE,
  // hence the DELETE.
  for (const auto& sql : run(p->truncate_table("main", "my \"t", {}))) {
    EXPECT_TRUE(starts_with(sql, "DELETE FROM ")) << sql;
    exec(sql);
  }
  EXPECT_EQ(cell("SELECT count(*) FROM \"my \"\"t\""), "0");

  // The name goes from one holding a double quote to one holding a single quote, so the steps
  // below test the other kind of quoting.
  exec(p->build_rename_table_sql("main", "my \"t", "renamed'"));
  EXPECT_EQ(run(p->fetch_tables(std::nullopt, false)).at(0).name, "renamed'");

  const auto insert = run(p->import_rows("main", "renamed'", {json{{"id", 5}, {"v", "O'Brien"}}}, std::nullopt));
  std::vector<DbValue> params;
  for (const auto& param : insert.params) params.push_back(domain::json_to_db_value(param.value));
  run(p->execute_write(insert.sql, params));
  EXPECT_EQ(cell("SELECT v FROM \"renamed'\" WHERE id = 5"), "O'Brien");

  // The filter value is written into the SQL, which runs below without parameters, so the quote in
  // O'Brien has to be escaped in the text.
  const auto export_sql = run(p->export_rows("main", "renamed'", {domain::FilterCondition{"v", "=", json("O'Brien")}},
                                             std::nullopt, std::nullopt));
  EXPECT_EQ(run(p->execute_read(export_sql, {})).rows.size(), 1u) << export_sql;

  exec("CREATE VIEW vv AS SELECT 1");
  for (const auto& sql : run(p->drop_object("main", "vv", DropObjectKind::View, std::nullopt))) {
    EXPECT_TRUE(starts_with(sql, "DROP VIEW IF EXISTS ")) << sql;
    exec(sql);
  }
  const AppError e = error_of([&] { run(p->drop_object("main", "f", DropObjectKind::Function, std::nullopt)); });
  EXPECT_EQ(e.code(), "VALID_001");
  EXPECT_EQ(e.message(), "SQLite can only drop tables and views, not 'function'");

  const auto info = p->database_info_queries();
  EXPECT_EQ(cell(info.version_sql), cell("SELECT sqlite_version()"));
  const auto introspection = p->introspection_query("main", "renamed'");
  ASSERT_TRUE(introspection);
  const auto described = run(p->execute_read(*introspection, {}));
  // One row for each column of the table, id and v.
  EXPECT_EQ(described.rows.size(), 2u);
  // Takes the introspection result as it was read and answers in the same column order, so the
  // first entry is id.
  const auto detected = p->detect_auto_increment(described);
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_TRUE(detected[0].primary_key);
}

}  // namespace
}  // namespace korvanest::testing
