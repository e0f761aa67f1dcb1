/*
 * Checks the SQL of an export: how JSON values become literals in each dialect, how a table's DDL
 * is placed ahead of its rows, and how rows are grouped into INSERT statements. The literal tests
 * call sql_literal directly, while the file tests send pages through export_pages and compare the
 * finished text. The cancel test leaves the writer out and drives an InsertBatcher over an
 * OutputFile, closing the batcher and then committing the file itself.
 */
#include "export_test_support.hpp"
#include "services/export/cell_text.hpp"
#include "services/export/export_service.hpp"
#include "services/export/sql_writer.hpp"

namespace korvanest::testing::export_ {
namespace {

using D = ex::SqlDialect;

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so that case fails if integers pass
// through one. The text with a NUL byte is built with its length of 7, since the literal would
// otherwise end at the NUL.
TEST(SqlLiterals, PerDialect) {
  struct Case {
    json value;
    D dialect;
    std::string literal;
    // Tells an array column from a json one, as the value alone cannot: [1,2] is written '[1,2]'
    // without it and in braces with it. MySQL keeps the JSON form either way.
    bool is_array = false;
  } cases[] = {
      {nullptr, D::Postgresql, "NULL"},
      {true, D::Postgresql, "TRUE"},
      {false, D::Sqlite, "FALSE"},
      {true, D::Generic, "TRUE"},
      {true, D::Mysql, "1"},
      {false, D::Mssql, "0"},
      {12, D::Mysql, "12"},
      {9007199254740993ull, D::Postgresql, "9007199254740993"},
      {1.5, D::Postgresql, "1.5"},
      {"O'Brien", D::Postgresql, "'O''Brien'"},
      {"C:\\temp\\", D::Mysql, "'C:\\\\temp\\\\'"},
      {"C:\\temp\\", D::Postgresql, "'C:\\temp\\'"},
      {std::string("a\r\nb\0c\x1A", 7), D::Mysql, "'a\\r\\nb\\0c\\Z'"},
      {"a\r\nb", D::Postgresql, "'a\r\nb'"},
      {"Grüße", D::Mssql, "N'Grüße'"},
      {json::object({{"a", "it's"}}), D::Postgresql, "'{\"a\":\"it''s\"}'"},
      {json::array({1, 2}), D::Postgresql, "'[1,2]'"},  // a json column
      {json::array({1, nullptr, 3}), D::Postgresql, "'{1,NULL,3}'", true},
      {json::array({"a b", "", "NULL", "q\"\\", "it's"}), D::Postgresql,
       "'{\"a b\",\"\",\"NULL\",\"q\\\"\\\\\",\"it''s\"}'", true},
      {json::array({json::array({1, 2}), json::array({3, 4})}), D::Postgresql, "'{{1,2},{3,4}}'", true},
      {json::array({1, 2}), D::Mysql, "'[1,2]'", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ex::sql_literal(c.value, c.dialect, {c.is_array}), c.literal) << c.value.dump();
  }
}

TEST(SqlDialectNames, Mapping) {
  EXPECT_EQ(ex::sql_dialect_from_type_name("MariaDB"), D::Mysql);
  EXPECT_EQ(ex::sql_dialect_from_type_name("CockroachDB"), D::Postgresql);
  EXPECT_EQ(ex::sql_dialect_from_type_name("SQLite"), D::Sqlite);
  EXPECT_EQ(ex::sql_dialect_from_type_name("MSSQL"), D::Mssql);
  // The lookup minds case: "mysql" is not a known name and gets the generic dialect.
  for (const char* other : {"Redis", "MongoDB", "mysql"}) EXPECT_EQ(ex::sql_dialect_from_type_name(other), D::Generic);
}

using SqlWriter = ScratchDir;

TEST_F(SqlWriter, FixtureWithDdlMatchesGolden) {
  ex::WriterSettings s{ex::ExportFormat::Sql, "t.sql"};
  s.table_name = "my \"table\"";
  s.dialect = D::Postgresql;
  s.ddl = "CREATE TABLE t (id int, name text, ok boolean, tags int[]);;";
  auto cols = columns({"id", "name", "ok", "tags"});
  cols[3].type = "INT4[]";
  Page p{cols, rows(json::parse(R"([[1, "x", true, [1, 2]], [2, null, false, null]])"))};
  EXPECT_EQ(export_pages(s, {p}), golden("fixture_pg.sql"));
  s.dialect = D::Mssql;
  s.ddl.reset();
  // "]" ends a bracketed name in SQL Server, as the double quote in the first name ends a
  // PostgreSQL one, so both must be escaped. The settings can be used again because export_pages
  // changes the path in its own copy.
  s.table_name = "a]b";
  EXPECT_EQ(export_pages(s, {p}), golden("fixture_mssql.sql"));
}

TEST_F(SqlWriter, DdlEndingKeepsOneSemicolon) {
  ex::WriterSettings s{ex::ExportFormat::Sql, "d.sql"};
  s.table_name = "t";
  s.dialect = D::Mysql;
  s.ddl = "CREATE TABLE t (a int);\n";
  EXPECT_EQ(export_pages(s, {}), "DROP TABLE IF EXISTS `t`;\nCREATE TABLE t (a int);\n\n");
  s.ddl = "CREATE TABLE t (a int);;\n\n";
  EXPECT_EQ(export_pages(s, {}), "DROP TABLE IF EXISTS `t`;\nCREATE TABLE t (a int);\n\n");
  // A text ending in a comment keeps its line end before the ";".
  s.ddl = "CREATE TABLE t (a int) -- note\n";
  // On the comment's line the semicolon would be part of the comment, and the statement would run
  // on into whatever follows.
  EXPECT_EQ(export_pages(s, {}), "DROP TABLE IF EXISTS `t`;\nCREATE TABLE t (a int) -- note\n;\n\n");
  s.ddl.reset();
  // The DROP belongs to the DDL: with neither DDL nor rows the file is empty.
  EXPECT_EQ(export_pages(s, {}), "");
}

// Statement sizes in a file: the number of rows of each INSERT.
std::vector<int> batch_sizes(const std::string& text) {
  std::vector<int> out;
  std::size_t pos = 0;
  while ((pos = text.find("INSERT INTO", pos)) != std::string::npos) {
    const std::size_t end = text.find(";\n", pos);
    int rows = 0;
    // A row is a "(" at the start of a line. The one before the column list follows a blank and is
    // not counted. This holds as long as no value has a line beginning with "(", and the tests use
    // plain numbers.
    for (std::size_t i = pos; i < end; ++i) rows += text[i] == '(' && (i == 0 || text[i - 1] == '\n');
    out.push_back(rows);
    pos = end;
  }
  return out;
}

TEST_F(SqlWriter, BatchesOfAThousandAcrossPages) {
  ex::WriterSettings s{ex::ExportFormat::Sql, "b.sql"};
  s.table_name = "t";
  s.dialect = D::Sqlite;
  auto page_of = [](int n, int from) {
    Page p{columns({"id"}), {}};
    for (int i = 0; i < n; ++i) p.rows.push_back({json(from + i)});
    return p;
  };
  EXPECT_EQ(batch_sizes(export_pages(s, {page_of(2500, 0)})), (std::vector<int>{1000, 1000, 500}));
  // Pages of a stream start small; the statements still hold 1000 rows.
  const std::string text = export_pages(s, {page_of(25, 0), page_of(100, 25), page_of(1000, 125), page_of(1375, 1125)});
  // The pages end after 25, 125, 1125 and 2500 rows, so no full batch ends with a page: the first
  // statement takes 875 rows of the third page, and the rest carry over.
  EXPECT_EQ(batch_sizes(text), (std::vector<int>{1000, 1000, 500}));
  EXPECT_EQ(text.substr(0, 38), "INSERT INTO \"t\" (\"id\") VALUES\n(0),\n(1)");
  EXPECT_EQ(text.substr(text.size() - 8), "(2499);\n");
}

TEST_F(SqlWriter, CancelStopsAtTheNextRow) {
  // The flag is read before every row, not every batch.
  std::atomic<bool> cancelled{false};
  const auto path = dir / "c.sql";
  ex::OutputFile file(path);
  ex::InsertBatcher batcher(file, "\"t\"", D::Postgresql);
  std::vector<domain::ResultRow> many(10, domain::ResultRow{json(1)});
  cancelled = true;
  // The flag is up before the first row, so add_page reports the stop with false and not even the
  // head of an INSERT reaches the file.
  EXPECT_FALSE(batcher.add_page(columns({"a"}), many, cancelled));
  batcher.close();
  file.commit();
  EXPECT_EQ(read_file(path), "");
}

}  // namespace
}  // namespace korvanest::testing::export_
