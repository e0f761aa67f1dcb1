/*
 * Checks the statements that ask a database about itself and about a table's columns, then the
 * step that turns the returned rows into column records. Statements are compared as text and rows
 * are handmade JSON arrays, so no test here opens a database. Rows are read by cell position,
 * which ties the column order of each query to the detection code: changing one means changing the
 * other.
 */
#include "sql/schema_introspection.hpp"

#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {


// Counts the statements a dialect offers: the two that are plain strings, version and table count,
// plus one for each optional that is set. The bools add as 0 or 1, so a full set gives 5.
std::size_t present(const DatabaseInfoQueries& q) {
  return 2 + q.size_sql.has_value() + q.current_database_sql.has_value() + q.encoding_sql.has_value();
}

TEST(DatabaseInfo, StatementsPerDialect) {
  EXPECT_EQ(present(database_info_sql(My)), 5u);
  EXPECT_EQ(present(database_info_sql(Pg)), 5u);
  EXPECT_EQ(present(database_info_sql(Ms)), 5u);
  EXPECT_EQ(present(database_info_sql(Lite)), 2u);
  // Without a known catalogue the two required statements select constants, so a caller can still
  // run them and read a count and a version.
  const DatabaseInfoQueries generic = database_info_sql(Gen);
  EXPECT_EQ(present(generic), 2u);
  EXPECT_EQ(generic.table_count_sql, "SELECT 0 as count");
  EXPECT_EQ(generic.version_sql, "SELECT 'unknown' as version");

  const DatabaseInfoQueries ms = database_info_sql(Ms);
  EXPECT_EQ(ms.table_count_sql, "SELECT COUNT(*) AS count FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE'");
  EXPECT_EQ(ms.version_sql, "SELECT @@VERSION");
  // SQL Server reports file sizes in pages of 8 KB, so the product is in bytes: 128 pages give
  // 1048576. Type 0 keeps data files and leaves out the log.
  EXPECT_EQ(*ms.size_sql, "SELECT CAST(SUM(size) * 8 * 1024 AS BIGINT) AS size FROM sys.database_files WHERE type = 0");
  EXPECT_EQ(*ms.current_database_sql, "SELECT DB_NAME()");
  // DATABASEPROPERTYEX returns sql_variant; the cast hands the client an ordinary string.
  EXPECT_EQ(*ms.encoding_sql, "SELECT CAST(DATABASEPROPERTYEX(DB_NAME(), 'Collation') AS NVARCHAR(128))");
}

TEST(DescribeTable, DescriptiveTexts) {
  // The line feed in the table name has to become a blank. Left in, whatever follows it would
  // stand on a line of its own, outside the info comment.
  const auto [statement, info] = build_describe_table_query("d`b", "t\n-- x");
  EXPECT_EQ(statement, "SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `d``b`.`t -- x`");
  EXPECT_EQ(info, "-- TABLE INFO: t -- x");
}

TEST(Introspection, NamesAreBoundOrQuoted) {
  // The database name "db" does not appear among the parameters; only schema and table are bound,
  // in the order of $1 and $2.
  const auto pg = build_introspection_query(Pg, {"db", "sales", "orders"});
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->params, (std::vector<std::string>{"sales", "orders"}));
  EXPECT_NE(pg->sql.find("WHERE c.table_schema = $1 AND c.table_name = $2 ORDER BY c.ordinal_position"),
            std::string::npos);
  // An empty schema falls back to the dialect's default: public here, dbo for SQL Server and main
  // for SQLite.
  EXPECT_EQ(build_introspection_query(Pg, {"", "", "o'rders"})->params,
            (std::vector<std::string>{"public", "o'rders"}));
  EXPECT_EQ(build_introspection_query(Ms, {"", "", "orders"})->params, (std::vector<std::string>{"dbo", "orders"}));
  // SQLite binds the table first and the schema second, the reverse of the other two.
  EXPECT_EQ(build_introspection_query(Lite, {"", "", "it's"})->params, (std::vector<std::string>{"it's", "main"}));
  // DESCRIBE takes no bound value for a table name, so MySQL gets quoted names in the text and an
  // empty parameter list.
  EXPECT_EQ(build_introspection_query(My, {"d`b", "", "t`x"})->sql, "DESCRIBE `d``b`.`t``x`");
  EXPECT_TRUE(build_introspection_query(My, {"d", "", "t"})->params.empty());
  EXPECT_FALSE(build_introspection_query(Gen, {"", "", "t"}).has_value());
  // Pasted into the SQL, this name would close a string literal and start a second statement, so
  // it may travel in the parameters only. MySQL is not in the list because its name is part of the
  // text by design.
  for (const SqlDialect d : {Pg, Ms, Lite}) {
    const auto q = build_introspection_query(d, {"", "", "x'); DROP TABLE t; --"});
    EXPECT_EQ(q->sql.find("DROP TABLE"), std::string::npos);
  }
}

// SQL Server is not installable here: its statement is checked as text.
TEST(Introspection, SqlServerGolden) {
  // The select order matters to the rows in the DetectColumns tests: the default is cell 3,
  // identity cell 7 and primary key cell 8. QUOTENAME is needed because OBJECT_ID parses its
  // argument, and a dot or bracket in a raw name would be read as syntax.
  EXPECT_EQ(build_introspection_query(Ms, {"", "sales", "orders"})->sql,
            "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, c.CHARACTER_MAXIMUM_LENGTH, "
            "c.NUMERIC_PRECISION, c.NUMERIC_SCALE, "
            "CASE WHEN COLUMNPROPERTY(OBJECT_ID(QUOTENAME(c.TABLE_SCHEMA) + '.' + QUOTENAME(c.TABLE_NAME)), "
            "c.COLUMN_NAME, 'IsIdentity') = 1 THEN 'YES' ELSE 'NO' END AS IS_IDENTITY, "
            "CASE WHEN EXISTS (SELECT 1 FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc "
            "JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE k ON k.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA "
            "AND k.CONSTRAINT_NAME = tc.CONSTRAINT_NAME AND k.TABLE_SCHEMA = tc.TABLE_SCHEMA "
            "AND k.TABLE_NAME = tc.TABLE_NAME "
            "WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY' AND tc.TABLE_SCHEMA = c.TABLE_SCHEMA "
            "AND tc.TABLE_NAME = c.TABLE_NAME AND k.COLUMN_NAME = c.COLUMN_NAME) THEN 'YES' ELSE 'NO' END "
            "AS IS_PRIMARY_KEY FROM INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_SCHEMA = @P1 AND c.TABLE_NAME = @P2 "
            "ORDER BY c.ORDINAL_POSITION");
}

struct ColumnCase {
  json row;
  std::string name;
  std::string type;
  bool nullable;
  bool primary_key;
  bool auto_increment;
};

// Sends all rows in one call and compares by index, so the result must keep the row order and hold
// a record even for an empty row. The size check comes first because the loop indexes both
// vectors; when it fails, only this helper returns and the calling test goes on.
void check_rows(SqlDialect dialect, const std::vector<ColumnCase>& cases) {
  json rows = json::array();
  for (const ColumnCase& c : cases) rows.push_back(c.row);
  const auto columns = detect_auto_increment_columns(dialect, rows);
  ASSERT_EQ(columns.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].row.dump());
    EXPECT_EQ(columns[k].name, cases[k].name);
    EXPECT_EQ(columns[k].data_type, cases[k].type);
    EXPECT_EQ(columns[k].nullable, cases[k].nullable);
    EXPECT_EQ(columns[k].primary_key, cases[k].primary_key);
    EXPECT_EQ(columns[k].auto_increment, cases[k].auto_increment);
    // Expected to stay false even for primary key rows.
    EXPECT_FALSE(columns[k].unique);
  }
}

TEST(DetectColumns, Mysql) {
  // Cells follow DESCRIBE: name, type, nullability, key, default, extra. MUL marks an index and
  // not a primary key. A null or missing nullability cell counts as nullable, and other missing
  // cells give empty text or false.
  check_rows(My, {
                     {json::array({"id", "int(11)", "NO", "PRI", nullptr, "auto_increment"}), "id", "int(11)", false,
                      true, true},
                     {json::array({"k", "int", "YES", "MUL", nullptr, ""}), "k", "int", true, false, false},
                     {json::array({"n", "text", nullptr}), "n", "text", true, false, false},
                     {json::array(), "", "", true, false, false},
                 });
}

// The key and identity facts come from the catalogue, not from "nextval" alone.
TEST(DetectColumns, PostgresqlAndSqlServer) {
  // The id row is auto increment through its default although its identity cell says NO; gid is so
  // through identity with no default at all. The three-cell row shows that missing cells mean
  // neither key nor auto increment.
  const std::vector<ColumnCase> cases = {
      {json::array({"id", "integer", "NO", "nextval('t_id_seq'::regclass)", nullptr, 32, 0, "NO", "YES"}), "id",
       "integer", false, true, true},
      {json::array({"gid", "bigint", "NO", nullptr, nullptr, 64, 0, "YES", "NO"}), "gid", "bigint", false, false, true},
      {json::array({"name", "text", "YES", nullptr, nullptr, nullptr, nullptr, "NO", "NO"}), "name", "text", true,
       false, false},
      {json::array({"k", "text", "NO"}), "k", "text", false, false, false},
  };
  check_rows(Pg, cases);
  check_rows(Ms, cases);
  // NEXT VALUE FOR is how a SQL Server default draws from a sequence, so it counts as auto
  // increment without the identity flag.
  check_rows(Ms, {{json::array({"s", "int", "NO", "(NEXT VALUE FOR [dbo].[seq])", nullptr, 10, 0, "NO", "NO"}), "s",
                   "int", false, false, true}});
}

TEST(DetectColumns, Sqlite) {
  // Cell 3 is the not-null flag and may arrive as a number or as text: "1" makes the column not
  // nullable, while "abc" is no number and leaves it nullable. Cell 5 is the position within the
  // primary key, so 2, the second column of a composite key, counts as much as 1.
  check_rows(Lite, {
                       {json::array({0, "id", "INTEGER", 0, nullptr, 1, 1}), "id", "INTEGER", true, true, true},
                       {json::array({1, "a", "TEXT", "1", nullptr, 0, 0}), "a", "TEXT", false, false, false},
                       {json::array({2, "b", "TEXT", 1, nullptr, nullptr}), "b", "TEXT", false, false, false},
                       {json::array({3, "c", "TEXT", "abc", nullptr, 2}), "c", "TEXT", true, true, false},
                       {json::array({4, "d", "integer autoincrement", 0, nullptr, 0}), "d", "integer autoincrement",
                        true, false, true},
                       {json::array(), "", "", true, false, false},
                   });
  EXPECT_TRUE(detect_auto_increment_columns(Lite, json::array()).empty());
  // The generic dialect has no introspection query, so its rows have no known layout and yield no
  // columns.
  EXPECT_TRUE(detect_auto_increment_columns(Gen, json::array({json::array({"x"})})).empty());
}

TEST(ParseIntegerText, Table) {
  struct Case {
    json cell;
    std::optional<std::int64_t> expected;
  };
  // Only integers that fit in 64 signed bits pass: 9223372036854775807 does, and one more gives
  // nullopt instead of wrapping. Text may have one sign but no blanks or trailing letters. 1.0 is
  // refused because its JSON type is floating point, and true is not read as 1. The lowest value
  // is written with min() because its digits without the sign exceed the positive range of the
  // type.
  const std::vector<Case> cases = {
      {json(5), 5},
      {json(-5), -5},
      {json(9223372036854775807LL), 9223372036854775807LL},
      {json(9223372036854775808ULL), std::nullopt},
      {json(1.0), std::nullopt},
      {json("12"), 12},
      {json("+12"), 12},
      {json("-12"), -12},
      {json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {json("9223372036854775808"), std::nullopt},
      {json(""), std::nullopt},
      {json("-"), std::nullopt},
      {json("+-1"), std::nullopt},
      {json(" 1"), std::nullopt},
      {json("1a"), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cell.dump());
    EXPECT_EQ(parse_integer_text(c.cell), c.expected);
  }
}

}  // namespace
}  // namespace korvanest::sql
