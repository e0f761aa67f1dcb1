// The row and table builders and the schema-information queries, run on the
// real PostgreSQL, MariaDB and SQLite.
#include <gtest/gtest.h>

#include <functional>

#include "sql/export_query.hpp"
#include "sql/import_rows.hpp"
#include "sql/schema_introspection.hpp"
#include "sql/table_builders.hpp"
#include "sql_servers.hpp"

namespace korvanest::testing::sql {
namespace {

namespace s = korvanest::sql;
using s::ObjectName;
using s::SqlDialect;

// One server for the tests to loop over. Each call of connect opens a connection that the caller
// owns, so session settings and open transactions end with the test that made them.
struct Engine {
  std::string name;
  SqlDialect dialect;
  std::function<std::unique_ptr<Connection>()> connect;
  // Goes into the first field of ObjectName and, in table_exists, stands in as the schema. It is
  // empty for PostgreSQL and SQLite; on PostgreSQL table_exists then looks in public.
  std::string database;  // what the engine passes as database
};

// Built anew on each call, so the MariaDB database name is read from the environment every time.
// It has to be the database connect_mariadb lands in, because many tests create tables by bare
// name and then address them through it.
std::vector<Engine> engines() {
  return {{"postgresql", SqlDialect::Postgresql, connect_postgres, ""},
          {"mariadb", SqlDialect::Mysql, connect_mariadb, env_value("KORVANEST_TEST_MARIADB_DB")},
          {"sqlite", SqlDialect::Sqlite, connect_sqlite, ""}};
}

// Quotes one identifier as a whole. A name made of several parts goes through
// quote_table_reference instead, which receives the parts separately.
std::string q(SqlDialect d, const std::string& name) { return s::quote_identifier(d, name); }

// Drops the parameter names and keeps the order, since the values are bound by position. This
// holds only while the builder lists its parameters in the order of their placeholders.
std::vector<DbValue> json_params(const std::vector<s::NamedParameter>& params) {
  std::vector<DbValue> out;
  for (const auto& p : params) out.push_back(domain::json_to_db_value(p.value));
  return out;
}

std::uint64_t count_rows(Connection& db, SqlDialect d, const std::string& table) {
  // count(*) without GROUP BY gives exactly one non-null cell, so the first cell can be
  // dereferenced unchecked. A missing table throws from rows() before that.
  return std::stoull(*db.rows("SELECT count(*) FROM " + q(d, table))[0][0]);
}

// Whether a table exists, asked with the name bound as a parameter.
bool table_exists(Connection& db, SqlDialect d, const std::string& schema, const std::string& name) {
  // The name reaches the catalogue unquoted, as data. The answer therefore does not depend on the
  // quoting under test, and a builder that mangles a name cannot hide it here.
  switch (d) {
    case SqlDialect::Postgresql:
      return !db.rows("SELECT 1 FROM information_schema.tables WHERE table_schema = $1 AND table_name = $2",
                      texts({schema.empty() ? "public" : schema, name}))
                  .empty();
    case SqlDialect::Mysql:
      return !db.rows("SELECT 1 FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
                      texts({schema, name}))
                  .empty();
    // SQLite ignores the schema argument. sqlite_master also lists indexes and views, so an object
    // of another kind with this name would count as well.
    default: return !db.rows("SELECT 1 FROM sqlite_master WHERE name = ?", texts({name})).empty();
  }
}

// Takes every name through create, rename and drop, and asks the catalogue after each step whether
// exactly that name is there or gone.
TEST(BuildersOnServers, DropAndRenameNamesWithQuotesAndDots) {
  // The names hold the characters that close a quoted identifier (double quote, backtick, bracket)
  // and the dot that separates qualified parts. Each engine gets all of them, not just its own
  // quote character.
  const std::vector<std::string> names = {"we\"ird", "back`tick", "br]acket", "do.t", "all \"`]. of them"};
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.name);
    auto db = e.connect();
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::string renamed = name + " 2";
      const ObjectName table{e.database, "", name};
      // Clears both names, since a run that stopped halfway may have left either one, and a
      // leftover would make the CREATE or the rename fail. On a clean server neither exists, so
      // the built DROP must accept a missing table.
      for (const std::string& n : {name, renamed}) {
        db->exec(s::build_drop_sql(e.dialect, {e.database, "", n}, s::DropObjectKind::Table)[0]);
      }
      db->exec("CREATE TABLE " + s::quote_table_reference(e.dialect, table) + " (id INT)");
      // An assertion that stops the test: without the table under its exact name the rename and
      // drop checks below would say nothing.
      ASSERT_TRUE(table_exists(*db, e.dialect, e.database, name));

      db->exec(s::rename_table_sql(e.dialect, table, renamed));
      EXPECT_FALSE(table_exists(*db, e.dialect, e.database, name));
      EXPECT_TRUE(table_exists(*db, e.dialect, e.database, renamed));

      db->exec(s::build_drop_sql(e.dialect, {e.database, "", renamed}, s::DropObjectKind::Table)[0]);
      EXPECT_FALSE(table_exists(*db, e.dialect, e.database, renamed));
    }
  }
}

// Schema and name travel apart: a dot belongs to whichever part holds it.
TEST(BuildersOnServers, PostgresqlSchemaAndNameApart) {
  auto db = connect_postgres();
  const SqlDialect d = SqlDialect::Postgresql;
  // The schema holds both a dot and a double quote, and the view name below has a dot of its own.
  // Joined first and split later, the parts would come out wrong.
  const std::string schema = "sa.l\"es";
  db->exec("DROP SCHEMA IF EXISTS " + q(d, schema) + " CASCADE");
  db->exec("CREATE SCHEMA " + q(d, schema));
  const ObjectName view{"", schema, "or.ders"};
  db->exec("CREATE TABLE " + s::quote_table_reference(d, {"", schema, "base"}) + " (id serial PRIMARY KEY)");
  db->exec("CREATE VIEW " + s::quote_table_reference(d, view) + " AS SELECT * FROM " +
           s::quote_table_reference(d, {"", schema, "base"}));
  // Confirms that the server stored the two parts as given, before the drop is tested. Otherwise
  // the empty result after the drop could come from a view that was never there.
  ASSERT_EQ(db->rows("SELECT 1 FROM information_schema.views WHERE table_schema = $1 AND table_name = $2",
                     texts({schema, "or.ders"}))
                .size(),
            1u);
  db->exec(s::build_drop_sql(d, view, s::DropObjectKind::View)[0]);
  EXPECT_TRUE(db->rows("SELECT 1 FROM information_schema.views WHERE table_schema = $1", texts({schema})).empty());

  // This row uses up serial value 1. Without a restart of the sequence, the insert after the
  // truncation would return 2 instead of 1.
  db->exec("INSERT INTO " + s::quote_table_reference(d, {"", schema, "base"}) + " DEFAULT VALUES");
  s::TruncateOptions options;
  options.restart_identity = true;
  options.cascade = true;
  // The plan may hold more than one statement, so all of them run, in the order given.
  for (const std::string& sql : s::build_truncate_sql(d, {"", schema, "base"}, options).statements()) db->exec(sql);
  EXPECT_EQ(db->rows("INSERT INTO " + s::quote_table_reference(d, {"", schema, "base"}) +
                     " DEFAULT VALUES RETURNING id")[0][0],
            Cell("1"));
  db->exec("DROP SCHEMA " + q(d, schema) + " CASCADE");
}

// The foreign-key switch and TRUNCATE share one session, and the switch is
// restored on every path, to the value the session had before.
TEST(BuildersOnServers, MariadbTruncateRestoresTheSession) {
  auto db = connect_mariadb();
  const SqlDialect d = SqlDialect::Mysql;
  const std::string database = env_value("KORVANEST_TEST_MARIADB_DB");
  // The child goes first, because its foreign key would block dropping the parent.
  db->exec("DROP TABLE IF EXISTS trunc_child");
  db->exec("DROP TABLE IF EXISTS trunc_parent");
  db->exec("CREATE TABLE trunc_parent (id INT PRIMARY KEY) ENGINE=InnoDB");
  db->exec("CREATE TABLE trunc_child (id INT PRIMARY KEY, parent INT, FOREIGN KEY (parent) REFERENCES trunc_parent(id)) "
           "ENGINE=InnoDB");
  // Only the parent gets rows. The refusal below therefore comes from the foreign key's existence,
  // not from child rows that point at the parent.
  db->exec("INSERT INTO trunc_parent VALUES (1), (2)");
  // Reads the session value over the same connection that runs the plans. Another connection would
  // report its own setting.
  auto checks = [&] { return *db->rows("SELECT @@SESSION.foreign_key_checks")[0][0]; };
  // run_truncate_plan hands its statements to this callback. All of them go to one connection,
  // because the switch is session state and would not affect a TRUNCATE sent elsewhere.
  auto run_on_session = [&](const std::string& sql) { db->exec(sql); };

  const ObjectName parent{database, "", "trunc_parent"};
  // Without the switch the server refuses to truncate a referenced table.
  EXPECT_THROW(s::run_truncate_plan(s::build_truncate_sql(d, parent, {}), run_on_session), ServerError);

  s::TruncateOptions fk;
  fk.disable_fk_checks = true;
  s::run_truncate_plan(s::build_truncate_sql(d, parent, fk), run_on_session);
  EXPECT_EQ(count_rows(*db, d, "trunc_parent"), 0u);
  // The failed plan above never touched the switch, so 1 is the value this session began with, and
  // the plan has to put it back.
  EXPECT_EQ(checks(), "1");

  // The truncation fails (no such table): the switch is still restored.
  EXPECT_THROW(s::run_truncate_plan(s::build_truncate_sql(d, {database, "", "no_such_table"}, fk), run_on_session),
               ServerError);
  EXPECT_EQ(checks(), "1");

  // A session that had the checks off keeps them off.
  db->exec("SET FOREIGN_KEY_CHECKS=0");
  s::run_truncate_plan(s::build_truncate_sql(d, parent, fk), run_on_session);
  // A plan that simply wrote 1 at the end would pass both earlier checks and fail this one.
  EXPECT_EQ(checks(), "0");
}

// Every primary-key column identifies the row; a statement that would touch
// more than one row is rolled back.
TEST(BuildersOnServers, CellUpdateByTheWholeKey) {
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.name);
    auto db = e.connect();
    const SqlDialect d = e.dialect;
    db->exec("DROP TABLE IF EXISTS cell_rows");
    db->exec("CREATE TABLE cell_rows (tenant VARCHAR(10) NOT NULL, no INT NOT NULL, id INT, v VARCHAR(20), "
             "PRIMARY KEY (tenant, no))");
    // Two rows share tenant 'a' and two share no = 1, so neither column alone identifies a row;
    // only ('a', 1) together does. The id column repeats too and is not part of the key, so using
    // it as the key would also go wrong.
    db->exec("INSERT INTO cell_rows VALUES ('a', 1, 1, 'x'), ('b', 1, 1, 'x'), ('a', 2, 2, 'x')");
    const ObjectName table{e.database, "", "cell_rows"};
    const std::string begin = d == SqlDialect::Mysql ? "START TRANSACTION" : "BEGIN";

    // The new value contains a quote and a backslash followed by a quote. MariaDB treats a
    // backslash as an escape inside string literals by default, so text pasted into the SQL would
    // break there in its own way.
    const auto update = s::build_update_cell_query(d, table, "v", json("it's \\' y"),
                                                   {{"tenant", json("a")}, {"no", json(1)}});
    // The update runs inside an explicit transaction, so that the affected count can be checked
    // before anything becomes permanent.
    db->exec(begin);
    const Result changed = db->run(update.sql, json_params(update.params));
    EXPECT_NO_THROW(s::require_single_row_updated(changed.affected));
    db->exec("COMMIT");
    // Of the three 'x' rows only ('a', 1) may be gone. A WHERE on tenant alone would also have
    // changed ('a', 2), and one on no alone ('b', 1).
    EXPECT_EQ(db->rows("SELECT tenant, no FROM cell_rows WHERE v = 'x' ORDER BY tenant, no"),
              (std::vector<Row>{{Cell("a"), Cell("2")}, {Cell("b"), Cell("1")}}));
    // Looks the value up by equality, bound as text, to show that it was stored unchanged. Only
    // the SQL of the export query is used here; its own parameters are replaced by the explicit
    // one.
    EXPECT_EQ(db->rows(s::build_export_query(d, table, {{"v", "=", json("it's \\' y")}}, std::nullopt, nullptr).sql,
                       {text("it's \\' y")})
                  .size(),
              1u);

    // A caller passing only part of the key: two rows match, nothing is kept.
    const auto partial = s::build_update_cell_query(d, table, "v", json("z"), {{"no", json(1)}});
    db->exec(begin);
    const Result wide = db->run(partial.sql, json_params(partial.params));
    // ('a', 1) and ('b', 1) both match, and neither holds 'z' yet, so the count is 2 whether a
    // server reports matched or changed rows. The check throws only after the UPDATE has run,
    // which is why the ROLLBACK is still needed.
    EXPECT_THROW(s::require_single_row_updated(wide.affected), AppError);
    db->exec("ROLLBACK");
    EXPECT_TRUE(db->rows("SELECT 1 FROM cell_rows WHERE v = 'z'").empty());
  }
}

// Injection probes reach the servers only as bound values: exact row counts,
// or a clear refusal for an operator outside the list.
TEST(BuildersOnServers, FilterInjectionProbes) {
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.name);
    auto db = e.connect();
    const SqlDialect d = e.dialect;
    db->exec("DROP TABLE IF EXISTS probe_people");
    db->exec("CREATE TABLE probe_people (name VARCHAR(40), n INT)");
    const ObjectName table{e.database, "", "probe_people"};
    // The test data is hostile as well: the second name is itself an injection text and has to
    // arrive as an ordinary string. nullptr means no column types are given for this insert.
    const auto insert = s::build_insert_rows_sql(
        d, table,
        {json::object({{"name", "O'Brien"}, {"n", 1}}), json::object({{"name", "\\' OR 1=1 -- "}, {"n", 2}}),
         json::object({{"name", "Ann"}, {"n", 3}}), json::object({{"name", "Bob"}, {"n", 4}})},
        nullptr);
    db->run(insert.sql, insert.values);

    // Some probes give values for the integer column n as text, such as "2" or "1, 3,4".
    // PostgreSQL does not compare an integer with a text value, so the builder is told the column
    // types.
    const s::ColumnTypes types = {{"n", "integer"}, {"name", "text"}};
    // rows is the exact number expected from the four inserted. A filter that got out of its value
    // would usually return all four or fail to parse.
    struct Probe {
      s::FilterCondition filter;
      std::size_t rows;
    };
    // LIKE "Brien" finds O'Brien, so the builder matches a part of the value. NOT LIKE "o'" leaves
    // 3 rows because O'Brien is excluded whatever the case; a case-sensitive match would leave 4.
    // The text "1, 3,4" is split at commas and trimmed, giving the rows with n = 1, 3 and 4. An
    // empty list matches nothing, where a literal IN () would be a syntax error on some servers.
    // IS NOT NULL carries no value at all.
    const std::vector<Probe> probes = {
        {{"name", "=", json("O'Brien")}, 1},
        {{"name", "=", json("\\' OR 1=1 -- ")}, 1},
        {{"name", "=", json("' OR '1'='1")}, 0},
        {{"name", "LIKE", json("Brien")}, 1},
        {{"name", "LIKE", json("' OR 1=1 --")}, 1},
        {{"name", "NOT LIKE", json("o'")}, 3},
        {{"n", "IN", json("1, 3,4")}, 3},
        {{"name", "IN", json::array({"Ann", "O'Brien", "x') OR ('1'='1"})}, 2},
        {{"n", ">", json("2")}, 2},
        {{"n", "IN", json::array()}, 0},
        {{"name", "IS NOT NULL", std::nullopt}, 4},
    };
    for (const Probe& p : probes) {
      SCOPED_TRACE(p.filter.op + " " + (p.filter.value ? p.filter.value->dump() : "-"));
      const auto query = s::build_export_query(d, table, {p.filter}, std::vector<std::string>{"name"}, &types);
      EXPECT_EQ(db->rows(query.sql, query.params).size(), p.rows) << query.sql;
    }
    // An operator is part of the SQL text and cannot be bound as a parameter, so a text that is
    // not a known operator must throw while the query is being built. No statement is sent to the
    // server here.
    EXPECT_THROW(s::build_export_query(d, table, {{"n", "= 1 OR 1=1", json(1)}}, std::nullopt, &types), AppError);
  }
}

// Imports of the PostgreSQL types that need conversion, read back as text.
TEST(BuildersOnServers, PostgresqlTypedInserts) {
  auto db = connect_postgres();
  const SqlDialect d = SqlDialect::Postgresql;
  db->exec("DROP TABLE IF EXISTS typed_rows");
  db->exec("CREATE TABLE typed_rows (doc jsonb, ids integer[], tags text[], uid uuid, flag boolean, "
           "amount numeric(12,4), span interval, big bigint, ratio double precision, note text)");
  // Types are given as the catalogue would spell them, including array brackets and precision, so
  // the builder has to cope with "integer[]" and "numeric(12,4)" as they are.
  const s::ColumnTypes types = {{"doc", "jsonb"},        {"ids", "integer[]"},     {"tags", "text[]"},
                                {"uid", "uuid"},         {"flag", "boolean"},      {"amount", "numeric(12,4)"},
                                {"span", "interval"},    {"big", "bigint"},        {"ratio", "double precision"},
                                {"note", "text"}};
  // The first row fills every column with a form that needs care: a null inside an array, a UUID
  // in braces and capitals, a padded number, the lowest bigint. The second has only three keys, so
  // one INSERT has to serve rows of different shapes.
  const std::vector<json> rows = {
      json::object({{"doc", json::object({{"a", json::array({1, "x;'\""})}})},
                    {"ids", json::array({1, nullptr, 3})},
                    {"tags", json::array({"a b", "c\"d", "e\\f", nullptr})},
                    {"uid", "{00112233-4455-6677-8899-AABBCCDDEEFF}"},
                    {"flag", "yes"},
                    {"amount", " 12.5 "},
                    {"span", "1 day 02:00:00"},
                    {"big", "-9223372036854775808"},
                    {"ratio", 0.25},
                    {"note", "O'Brien \\' ; --"}}),
      json::object({{"doc", nullptr}, {"flag", false}, {"amount", 3}}),
  };
  const auto insert = s::build_insert_rows_sql(d, {"", "public", "typed_rows"}, rows, &types);
  EXPECT_EQ(db->run(insert.sql, insert.values).affected, 2u);
  // The sort column is qualified on purpose. PostgreSQL names the output of amount::text "amount"
  // too, and a bare ORDER BY amount would sort that text: "3.0000" comes after "12.5000", so
  // descending order would swap the two rows.
  const auto got = db->rows(
      "SELECT doc::text, ids::text, tags::text, uid::text, flag::text, amount::text, span::text, big::text, "
      "ratio::text, note FROM typed_rows ORDER BY typed_rows.amount DESC");
  ASSERT_EQ(got.size(), 2u);
  // These are the server's own spellings: jsonb prints a space after colons and commas, the UUID
  // loses its braces and becomes lower case, and numeric(12,4) pads 12.5 to 12.5000.
  EXPECT_EQ(got[0], (Row{Cell("{\"a\": [1, \"x;'\\\"\"]}"), Cell("{1,NULL,3}"), Cell("{\"a b\",\"c\\\"d\",\"e\\\\f\",NULL}"),
                         Cell("00112233-4455-6677-8899-aabbccddeeff"), Cell("true"), Cell("12.5000"),
                         Cell("1 day 02:00:00"), Cell("-9223372036854775808"), Cell("0.25"),
                         Cell("O'Brien \\' ; --")}));
  // A row's null is SQL NULL in a jsonb column too (the JSON null is the
  // text "null"); absent columns are SQL NULL.
  EXPECT_EQ(got[1], (Row{Cell(), Cell(), Cell(), Cell(), Cell("false"), Cell("3.0000"), Cell(), Cell(), Cell(),
                         Cell()}));
}

TEST(BuildersOnServers, MariadbAndSqliteTypedInserts) {
  for (const Engine& e : engines()) {
    if (e.dialect == SqlDialect::Postgresql) continue;
    SCOPED_TRACE(e.name);
    auto db = e.connect();
    const bool my = e.dialect == SqlDialect::Mysql;
    db->exec("DROP TABLE IF EXISTS typed_rows2");
    db->exec(std::string("CREATE TABLE typed_rows2 (doc ") + (my ? "JSON" : "TEXT") + ", uid " +
             (my ? "UUID" : "TEXT") + ", flag BOOLEAN, amount DECIMAL(12,4), note TEXT)");
    // The note column has no entry, so this insert also covers a column whose type the builder
    // does not know.
    const s::ColumnTypes types = {{"doc", "json"}, {"uid", "uuid"}, {"flag", "boolean"}, {"amount", "decimal(12,4)"}};
    const auto insert = s::build_insert_rows_sql(
        e.dialect, {e.database, "", "typed_rows2"},
        {json::object({{"doc", json::object({{"k", "v;'"}})},
                       {"uid", "00112233445566778899aabbccddeeff"},
                       {"flag", "t"},
                       {"amount", "7.25"},
                       {"note", "\\' OR 1=1 -- "}})},
        &types);
    db->run(insert.sql, insert.values);
    const auto got = db->rows("SELECT doc, uid, flag, amount, note FROM typed_rows2");
    ASSERT_EQ(got.size(), 1u);
    // Both engines keep the document as text, MariaDB's JSON being an alias for LONGTEXT. It comes
    // back without the spaces that jsonb adds.
    EXPECT_EQ(got[0][0], Cell("{\"k\":\"v;'\"}"));
    // On SQLite the column is plain TEXT and reformats nothing, so the hyphens must already be in
    // the value the builder produced.
    EXPECT_EQ(got[0][1], Cell("00112233-4455-6677-8899-aabbccddeeff"));
    // SQLite would store the text "t" unchanged in a BOOLEAN column, so the 1 shows that the
    // builder converted it.
    EXPECT_EQ(got[0][2], Cell("1"));
    // MariaDB pads to the declared scale of four digits. SQLite gives DECIMAL numeric affinity and
    // ignores the scale, so 7.25 stays as it is.
    EXPECT_EQ(got[0][3], Cell(my ? "7.2500" : "7.25"));
    EXPECT_EQ(got[0][4], Cell("\\' OR 1=1 -- "));
  }
}

TEST(SchemaQueriesOnServers, DatabaseInfoStatementsRun) {
  for (const Engine& e : engines()) {
    SCOPED_TRACE(e.name);
    auto db = e.connect();
    const s::DatabaseInfoQueries queries = s::database_info_sql(e.dialect);
    for (const auto* sql : {&queries.table_count_sql, &queries.version_sql}) EXPECT_EQ(db->rows(*sql).size(), 1u);
    // These three are optional and are left out where a dialect has no such query. The first star
    // dereferences the loop pointer, the second the optional.
    for (const auto* sql : {&queries.size_sql, &queries.current_database_sql, &queries.encoding_sql}) {
      if (*sql) {
        EXPECT_EQ(db->rows(**sql).size(), 1u) << **sql;
      }
    }
  }
  // The statements for the Generic dialect have to run on a real engine too, and they answer with
  // fixed expectations: 0 tables and the version "unknown".
  auto lite = connect_sqlite();
  const auto generic = s::database_info_sql(SqlDialect::Generic);
  EXPECT_EQ(lite->rows(generic.table_count_sql)[0][0], Cell("0"));
  EXPECT_EQ(lite->rows(generic.version_sql)[0][0], Cell("unknown"));
}

// The field order matters: the tests fill this by position, as in {"id", false, true, true} for a
// column that is not nullable, is in the primary key and numbers itself.
struct Expected {
  std::string name;
  bool nullable;
  bool primary_key;
  bool auto_increment;
};

// Compares by position, so the introspection has to return columns in declaration order. The size
// assertion guards the indexing below; it leaves this helper only, and the calling test goes on.
void expect_columns(const std::vector<s::IntrospectedColumn>& got, const std::vector<Expected>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].nullable, expected[i].nullable);
    EXPECT_EQ(got[i].primary_key, expected[i].primary_key);
    EXPECT_EQ(got[i].auto_increment, expected[i].auto_increment);
  }
}

// Turns driver rows into the array of arrays that detect_auto_increment_columns reads. SQL NULL
// becomes JSON null and everything else stays a string, so flags and numbers arrive there as text.
json as_json_rows(const std::vector<Row>& rows) {
  json out = json::array();
  for (const Row& r : rows) {
    json row = json::array();
    for (const Cell& c : r) row.push_back(c ? json(*c) : json(nullptr));
    out.push_back(std::move(row));
  }
  return out;
}

// Runs the two halves together: the builder gives a catalogue query with its parameters, and the
// rows it returns are interpreted into columns.
std::vector<s::IntrospectedColumn> introspect(Connection& db, SqlDialect d, const ObjectName& table) {
  const auto query = s::build_introspection_query(d, table);
  EXPECT_TRUE(query.has_value());
  return s::detect_auto_increment_columns(d, as_json_rows(db.rows(query->sql, texts(query->params))));
}

// Keys and identity come from the catalogue; names with quotes are bound.
TEST(SchemaQueriesOnServers, IntrospectionFindsKeysAndIdentity) {
  {
    auto db = connect_postgres();
    const SqlDialect d = SqlDialect::Postgresql;
    db->exec("DROP SCHEMA IF EXISTS \"sa'les\" CASCADE");
    db->exec("CREATE SCHEMA \"sa'les\"");
    // The two ways PostgreSQL numbers a column: serial is a default drawn from a sequence, while
    // an identity column has no such default. Both must be reported as auto increment, and gid
    // shows that this does not depend on being the key.
    db->exec("CREATE TABLE \"sa'les\".\"o'rders\" (id serial PRIMARY KEY, "
             "gid bigint GENERATED ALWAYS AS IDENTITY, name text, code text NOT NULL)");
    db->exec("CREATE TABLE \"sa'les\".pairs (a int, b int, c int, PRIMARY KEY (a, b))");
    expect_columns(introspect(*db, d, {"", "sa'les", "o'rders"}), {{"id", false, true, true},
                                                                   {"gid", false, false, true},
                                                                   {"name", true, false, false},
                                                                   {"code", false, false, false}});
    // Both columns of a composite key are reported as key columns, and as not nullable because
    // PRIMARY KEY implies NOT NULL.
    expect_columns(introspect(*db, d, {"", "sa'les", "pairs"}),
                   {{"a", false, true, false}, {"b", false, true, false}, {"c", true, false, false}});
    db->exec("DROP SCHEMA \"sa'les\" CASCADE");
  }
  {
    auto db = connect_mariadb();
    const SqlDialect d = SqlDialect::Mysql;
    db->exec("DROP TABLE IF EXISTS `it``s`");
    // The backtick is doubled only in this hand-written SQL; the introspection receives the plain
    // name with one. Column k has an ordinary index, which must not be reported as a primary key.
    db->exec("CREATE TABLE `it``s` (id INT AUTO_INCREMENT PRIMARY KEY, k INT, v TEXT NOT NULL, KEY (k))");
    expect_columns(introspect(*db, d, {env_value("KORVANEST_TEST_MARIADB_DB"), "", "it`s"}),
                   {{"id", false, true, true}, {"k", true, false, false}, {"v", false, false, false}});
  }
  {
    auto db = connect_sqlite();
    const SqlDialect d = SqlDialect::Sqlite;
    // There is no DROP here, unlike for the two servers, so the SQLite connection has to start
    // without these tables.
    db->exec("CREATE TABLE \"it's\" (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT)");
    db->exec("CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT)");
    db->exec("CREATE TABLE pair (a INTEGER, b INTEGER, PRIMARY KEY (a, b))");
    db->exec("CREATE TABLE norowid (id INTEGER PRIMARY KEY, v TEXT) WITHOUT ROWID");
    // In SQLite a sole INTEGER PRIMARY KEY is an alias for the rowid and is filled in even without
    // the AUTOINCREMENT keyword. It counts as nullable because the column was not declared NOT
    // NULL.
    expect_columns(introspect(*db, d, {"", "", "it's"}),
                   {{"id", true, true, true}, {"name", false, false, false}, {"note", true, false, false}});
    expect_columns(introspect(*db, d, {"", "main", "seq"}), {{"id", true, true, true}, {"v", true, false, false}});
    // A composite key is not a rowid alias, so neither column numbers itself. SQLite also lets
    // such key columns hold NULL, hence nullable.
    expect_columns(introspect(*db, d, {"", "", "pair"}), {{"a", true, true, false}, {"b", true, true, false}});
    // Without a rowid there is nothing to alias, so the same declaration no longer numbers itself,
    // and SQLite enforces NOT NULL on the key of such a table.
    expect_columns(introspect(*db, d, {"", "", "norowid"}), {{"id", false, true, false}, {"v", true, false, false}});
  }
}

}  // namespace
}  // namespace korvanest::testing::sql
