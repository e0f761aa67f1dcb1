// PostgreSQL: one fixture exported in every format and read back by
// independent readers: Python's csv and json, psql's \copy, openpyxl, and
// psql replaying each SQL export into a fresh database.
#include <gtest/gtest.h>

#include "export_test_support.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;

// Row 1 fills each column and row 2 is NULL apart from id, amount and ok, so "empty" is '' in one
// row and NULL in the other. The array elements hold a space, an empty string, a single quote, a
// double quote and a backslash, each of which needs its own quoting in an array literal and again
// in SQL. The view keeps rows where ok is true, which is row 1 alone.
const char* kPgDumpFixture = R"SQL(
CREATE TABLE "odd ""name"" t" (
  id int PRIMARY KEY, txt text, empty text, amount numeric(12,4), ts timestamptz, ok boolean,
  big bigint, doc jsonb, uni text, "col""q" text);
INSERT INTO "odd ""name"" t" VALUES
  (1, E'comma, "quotes"\nand a line', '', 1234.5678, '2024-05-06 07:08:09.123456+02', true,
   9007199254740993, '{"a": [1, 2.5, "x"], "b": null}', 'Zürich 東京 🚀', 'q'),
  (2, NULL, NULL, -0.0001, NULL, false, NULL, NULL, NULL, NULL);
CREATE TABLE arrays (id int PRIMARY KEY, tags int[], names text[], flags boolean[]);
INSERT INTO arrays VALUES (1, '{1,2,3}', '{"a b","", "it''s", "q\"\\"}', '{t,f}'), (2, NULL, '{}', '{NULL}');
CREATE VIEW ok_rows AS SELECT id, txt FROM "odd ""name"" t" WHERE ok;
)SQL";

// The bare name, as a caller passes it to the command; quoting it is left to the export. The query
// below spells the same name as a quoted SQL identifier, with its inner quotes doubled.
const char* kTable = "odd \"name\" t";
const char* kPgOrder = "SELECT * FROM \"odd \"\"name\"\" t\" ORDER BY id";

class PgExport : public ::testing::Test {
 protected:
  // Declared before q so that it is destroyed after it: the application goes first, then its
  // database.
  pg::TempDatabase db{"export_pg"};
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-export-pg");

  void SetUp() override {
    pg::psql(db.name(), kPgDumpFixture);
    q.add_pg_connection("pg", db.name());
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  // The databaseName sent here is "public", the schema that holds the fixture's tables. The real
  // database is fixed by the connection "pg".
  json export_table(const std::string& table, const std::string& format, json options) {
    return q.ok("exports_table", {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", table},
                                  {"format", format}, {"options", std::move(options)}});
  }

  // Replays a script as an independent client. ON_ERROR_STOP makes psql stop at the first failing
  // statement with a non-zero status; by default it would carry on and still exit with 0. -X skips
  // the user's psqlrc, whose settings could change the run.
  std::string psql_file(const std::string& database, const std::string& file) {
    const auto& s = pg::server();
    return sh("PGPASSWORD=" + shell_quote(s.password) + " psql -X -q -v ON_ERROR_STOP=1 -h " + s.host + " -p " +
              s.port + " -U " + shell_quote(s.user) + " -d " + shell_quote(database) + " -f " + shell_quote(file));
  }
};

// The filter values are bound, on the text road's table as on the value
// road: the file holds exactly the filtered rows; none gives the header.
TEST_F(PgExport, FiltersAreBoundAndAnEmptyResultKeepsItsHeader) {
  struct Case {
    json filters;
    json ids;
  };
  // The second case finds row 1 although its text has "quotes" in lower case and in the middle, so
  // this LIKE ignores case and matches a part of the text without any % given. The third passes
  // "false" and "0" as strings against a boolean and a numeric column, and both conditions hold
  // for row 2. No id is above 100, so the last case expects an empty list.
  const std::vector<Case> cases = {
      {json::array({{{"column", "id"}, {"operator", "="}, {"value", 2}}}), json::array({2})},
      {json::array({{{"column", "txt"}, {"operator", "LIKE"}, {"value", "QUOTES"}}}), json::array({1})},
      {json::array({{{"column", "ok"}, {"operator", "="}, {"value", "false"}},
                    {{"column", "amount"}, {"operator", "<"}, {"value", "0"}}}),
       json::array({2})},
      {json::array({{{"column", "id"}, {"operator", ">"}, {"value", 100}}}), json::array()},
  };
  for (const std::string format : {"csv", "json"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(format + " " + c.filters.dump());
      // Each case of a format writes to the same file, so an export also has to replace the file
      // of the case before it.
      export_table(kTable, format, {{"filePath", path("f." + format)}, {"filters", c.filters}});
      json ids = json::array();
      if (format == "csv") {
        const json rows = read_csv_rows(dir / "f.csv");
        ASSERT_GE(rows.size(), 1u);
        // Starts at 1 to skip the header. CSV cells are text, so the id is converted before it is
        // compared with the expected numbers; the JSON branch gets numbers already.
        for (std::size_t i = 1; i < rows.size(); ++i) ids.push_back(std::stoi(rows[i][0].get<std::string>()));
      } else {
        for (const json& row : read_json_exact(dir / "f.json")) ids.push_back(row["id"]);
      }
      EXPECT_EQ(ids, c.ids);
    }
  }
  export_table(kTable, "csv", {{"filePath", path("e.csv")},
                               {"filters", json::array({{{"column", "id"}, {"operator", ">"}, {"value", 100}}})}});
  // The whole file is one line ending in CRLF. Of the names only col"q is quoted, with its inner
  // quote doubled, because it alone holds a quote character.
  EXPECT_EQ(read_file(path("e.csv")), "id,txt,empty,amount,ts,ok,big,doc,uni,\"col\"\"q\"\r\n");
}

TEST_F(PgExport, CsvReadsBackExactly) {
  export_table(kTable, "csv", {{"filePath", path("t.csv")}});
  const json rows = read_csv_rows(dir / "t.csv");
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0], json::parse(R"(["id","txt","empty","amount","ts","ok","big","doc","uni","col\"q"])"));
  EXPECT_EQ(rows[1][1], kOddText);
  EXPECT_EQ(rows[1][3], "1234.5678");
  // This is 2^53 + 1. A detour through a double would turn it into 9007199254740992.
  EXPECT_EQ(rows[1][6], "9007199254740993");
  EXPECT_EQ(rows[1][8], kUnicode);
  EXPECT_EQ(rows[2][3], "-0.0001");

  // psql's own CSV reader loads it back into an identical table: '' and
  // NULL apart, the timestamp to the microsecond, jsonb equal.
  pg::psql(db.name(), "CREATE TABLE copied (LIKE \"odd \"\"name\"\" t\")");
  const auto& s = pg::server();
  // \copy reads the file on the client side, so the server needs no access to the directory. The
  // header option skips the first line, and each text is parsed by the column types that LIKE took
  // over from the source table.
  sh("PGPASSWORD=" + shell_quote(s.password) + " psql -X -q -v ON_ERROR_STOP=1 -h " + s.host + " -p " + s.port +
     " -U " + shell_quote(s.user) + " -d " + shell_quote(db.name()) + " -c " +
     shell_quote("\\copy copied from '" + path("t.csv") + "' csv header"));
  // EXCEPT treats two NULLs as equal, so rows with NULLs can match. It only finds source rows that
  // are absent from the copy; the row count of 2 below rules out extra ones.
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM (SELECT * FROM \"odd \"\"name\"\" t\" EXCEPT "
                                "SELECT * FROM copied) d"), "0");
  // Row 1 counts through its '' and row 2 through its NULL. Had '' been loaded as NULL, row 1
  // would drop out and the count would be 1.
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM copied WHERE empty = '' OR (id = 2 AND empty IS NULL)"), "2");
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM copied"), "2");
  EXPECT_TRUE(stray_files(dir).empty());
}

TEST_F(PgExport, JsonKeepsExactNumbers) {
  q.ok("exports_query", {{"connectionId", "pg"}, {"query", kPgOrder}, {"databaseName", "public"},
                         {"format", "json"}, {"options", {{"filePath", path("q.json")}}}});
  const json rows = read_json_exact(dir / "q.json");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["txt"], kOddText);
  EXPECT_EQ(rows[0]["empty"], "");
  // JSON has a null of its own, so the NULL here stays apart from the "" of the row before.
  EXPECT_EQ(rows[1]["empty"], nullptr);
  EXPECT_EQ(rows[0]["big"], 9007199254740993ull);
  EXPECT_EQ(rows[0]["ok"], true);
  EXPECT_EQ(rows[0]["col\"q"], "q");
  EXPECT_EQ(rows[0]["uni"], kUnicode);
  // The reader hands back a number with a fraction as an object holding its digits, so the
  // comparison is made on the written text and not on a rounded double.
  EXPECT_EQ(rows[0]["amount"], json({{"decimal", "1234.5678"}}));  // a JSON number, exact
  EXPECT_EQ(rows[1]["amount"], json({{"decimal", "-0.0001"}}));
  // Indexing into the value works only if the jsonb column was written as a nested document and
  // not as a string of JSON.
  EXPECT_EQ(rows[0]["doc"]["a"][0], 1);
}

TEST_F(PgExport, SqlExportsReplayIntoAFreshDatabase) {
  // psql's own output for the source database is the reference. The order by id keeps it
  // comparable with the output from the replayed copy.
  const std::string expected_t = pg::psql(db.name(), kPgOrder);
  const std::string expected_arrays = pg::psql(db.name(), "SELECT * FROM arrays ORDER BY id");

  // includeSchema puts the table definition into the script. The fresh database starts without
  // these tables, so the inserts would fail without it.
  export_table(kTable, "sql", {{"filePath", path("t.sql")}, {"includeSchema", true}});
  export_table("arrays", "sql", {{"filePath", path("arrays.sql")}, {"includeSchema", true}});
  pg::TempDatabase fresh{"export_pg_replay"};
  psql_file(fresh.name(), path("t.sql"));
  psql_file(fresh.name(), path("arrays.sql"));
  EXPECT_EQ(pg::psql(fresh.name(), kPgOrder), expected_t);
  EXPECT_EQ(pg::psql(fresh.name(), "SELECT * FROM arrays ORDER BY id"), expected_arrays);

  // A query export into a table whose name holds a double quote.
  pg::TempDatabase target{"export_pg_query"};
  pg::psql(target.name(), kPgDumpFixture);
  // The script from the query export is asked for without a schema, so its target table has to
  // exist. Loading the fixture, renaming the table and emptying it gives the right columns and no
  // rows. Since the old name is gone, inserts that ignored sqlTableName would fail instead of
  // landing unnoticed in the source table's name.
  pg::psql(target.name(), "ALTER TABLE \"odd \"\"name\"\" t\" RENAME TO \"the \"\"copy\"\"\"; "
                          "DELETE FROM \"the \"\"copy\"\"\"");
  q.ok("exports_query", {{"connectionId", "pg"}, {"query", kPgOrder}, {"databaseName", "public"}, {"format", "sql"},
                         {"options", {{"filePath", path("q.sql")}, {"sqlTableName", "the \"copy\""}}}});
  psql_file(target.name(), path("q.sql"));
  EXPECT_EQ(pg::psql(target.name(), "SELECT * FROM \"the \"\"copy\"\"\" ORDER BY id"), expected_t);
}

TEST_F(PgExport, DatabaseDumpReplays) {
  q.ok("exports_database", {{"connectionId", "pg"}, {"databaseName", "public"},
                            {"options", {{"filePath", path("dump.sql")}}}});
  const std::string dump = read_file(dir / "dump.sql");
  // rfind with position 0 can match only at the start, so this tests a prefix. The comparison
  // stops before the generation time, which differs from run to run.
  EXPECT_EQ(dump.rfind("-- Database dump for: public\n-- Generated at: ", 0), 0u);
  // The view comes after the tables, as a definition without rows.
  const auto view_at = dump.find("-- View: ok_rows");
  ASSERT_NE(view_at, std::string::npos) << dump;
  // If the table's heading were absent, find would return npos, the largest possible value, and
  // this check would fail as well.
  EXPECT_GT(view_at, dump.find("-- Table: odd \"name\" t"));
  EXPECT_EQ(dump.find("INSERT INTO \"public\".\"ok_rows\""), std::string::npos);

  pg::TempDatabase fresh{"export_pg_dump"};
  // The order of the dump is tested here too: a view created before its table would stop psql.
  psql_file(fresh.name(), path("dump.sql"));
  EXPECT_EQ(pg::psql(fresh.name(), kPgOrder), pg::psql(db.name(), kPgOrder));
  EXPECT_EQ(pg::psql(fresh.name(), "SELECT * FROM arrays ORDER BY id"),
            pg::psql(db.name(), "SELECT * FROM arrays ORDER BY id"));
  EXPECT_EQ(pg::psql(fresh.name(), "SELECT * FROM ok_rows"), pg::psql(db.name(), "SELECT * FROM ok_rows"));
}

// Keys to a table listed later (in a schema whose name holds a dot), to the
// table itself with a row pointing at a later row, and a view over a view
// listed after it; every name with dots, quotes or spaces.
TEST_F(PgExport, DumpWithKeysAndDottedNamesReplays) {
  // The final UPDATE makes the two rows of "c tree" point at each other, 1 to 2 and 2 to 1. No
  // order of single-row inserts satisfies such a key, so the dump has to add it after the rows.
  // a_child has the same need for another reason: it refers to a parent that is listed after it.
  pg::psql(db.name(), R"SQL(
CREATE SCHEMA "sch.one";
CREATE TABLE "sch.one"."par.ent ""q""" (id int PRIMARY KEY, label text UNIQUE);
CREATE TABLE a_child (id int PRIMARY KEY, parent int REFERENCES "sch.one"."par.ent ""q""" (id),
  label text REFERENCES "sch.one"."par.ent ""q""" (label) ON DELETE CASCADE);
CREATE TABLE "c tree" (id int PRIMARY KEY, up int REFERENCES "c tree" (id));
INSERT INTO "sch.one"."par.ent ""q""" VALUES (1, 'one');
INSERT INTO a_child VALUES (10, 1, 'one');
INSERT INTO "c tree" VALUES (1, NULL), (2, 1);
UPDATE "c tree" SET up = 2 WHERE id = 1;
CREATE VIEW z_view AS SELECT id, parent FROM a_child;
CREATE VIEW "a.view" AS SELECT id FROM z_view;
)SQL");
  // Only "c tree" needs an order, as the other results hold a single row.
  const std::string rows = "SELECT * FROM a_child; SELECT * FROM \"sch.one\".\"par.ent \"\"q\"\"\"; "
                           "SELECT * FROM \"c tree\" ORDER BY id; SELECT * FROM \"a.view\"";
  const std::string expected = pg::psql(db.name(), rows);
  // Foreign keys are compared by the definition the server prints, which includes the referenced
  // table, the columns and ON DELETE CASCADE. Sorting by both columns makes the list independent
  // of the order in which the keys were created.
  const std::string keys = "SELECT conrelid::regclass::text, pg_get_constraintdef(oid) FROM pg_constraint "
                           "WHERE contype = 'f' ORDER BY 1, 2";

  // Here databaseName is the name of the database and not of a schema, and the dump covers both
  // public and "sch.one".
  q.ok("exports_database", {{"connectionId", "pg"}, {"databaseName", db.name()},
                            {"options", {{"filePath", path("dump.sql")}}}});
  const std::string dump = read_file(dir / "dump.sql");
  EXPECT_NE(dump.find("CREATE TABLE \"sch.one\".\"par.ent \"\"q\"\"\""), std::string::npos) << dump;
  // Rows first, key second: with the key already in place, the insert of a row pointing at a later
  // one could be refused.
  EXPECT_LT(dump.find("INSERT INTO \"public\".\"c tree\""), dump.find("ALTER TABLE \"public\".\"c tree\" ADD"));

  pg::TempDatabase fresh{"export_pg_keys"};
  psql_file(fresh.name(), path("dump.sql"));
  EXPECT_EQ(pg::psql(fresh.name(), rows), expected);
  // Equal rows alone would not show a lost key, so the constraints are compared separately.
  EXPECT_EQ(pg::psql(fresh.name(), keys), pg::psql(db.name(), keys));
}

TEST_F(PgExport, XlsxCellsAndTypes) {
  export_table(kTable, "excel", {{"filePath", path("t.xlsx")}});
  const json rows = read_xlsx_cells(dir / "t.xlsx");
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  // The data row after the header. Each cell is a list of its value, its type ("n" number, "s"
  // text, "b" boolean) and its number format.
  const json& r = rows[1];
  EXPECT_EQ(r[0], json::parse(R"([1, "n", "General"])"));
  EXPECT_EQ(r[1][0], kOddText);
  // The value in this row is '', yet the cell reads back as null: unlike the CSV and JSON exports,
  // the sheet does not keep '' and NULL apart.
  EXPECT_EQ(r[2][0], nullptr);
  // The format has four decimals, like the column's numeric(12,4).
  EXPECT_EQ(r[3], json::parse(R"([1234.5678, "n", "0.0000"])"));
  EXPECT_EQ(r[5], json::parse(R"([true, "b", "General"])"));
  // Spreadsheet numbers are doubles, which cannot hold 2^53 + 1, so the value is stored as text to
  // keep its last digit.
  EXPECT_EQ(r[6], json::parse(R"(["9007199254740993", "s", "General"])"));
  EXPECT_EQ(r[8][0], kUnicode);
}

// Texts as long as a cell may hold (32,767 characters, one or two bytes
// each), line breaks, dates and times beyond the everyday ones: openpyxl
// reads every cell back as the server's own text or the exact number. One
// character more fails the export, and the older file stays.
TEST_F(PgExport, XlsxLongTextsLineBreaksAndDates) {
  // The rows collect values that a spreadsheet's date cells cannot express: a year BC, the
  // infinities, 24:00 as a time, and microseconds. The two long texts have the same number of
  // characters but not of bytes: each é takes two bytes in UTF-8, so row 2 holds 65,534 bytes and
  // must still fit.
  pg::psql(db.name(), R"SQL(
CREATE TABLE sheet (id int PRIMARY KEY, t text, d date, ts timestamp, tz timestamptz, tm time, n numeric(20,6),
  f float8);
INSERT INTO sheet VALUES
  (1, repeat('x', 32767), '2024-02-29', '2024-02-29 23:59:59.999999', '2024-02-29 23:59:59.999999+05:30', '24:00',
   123456789.123456, 1.25e-300),
  (2, repeat('é', 32767), '0044-03-15 BC', '1900-01-01 00:00:00', '1969-12-31 23:59:59.5+00', '00:00:00.000001',
   -0.000001, -2.5),
  (3, E'line one\nline two\n\n  indented\tend\n', 'infinity', '-infinity', 'infinity', '12:34:56', 0, 'NaN');
)SQL");
  const std::string query = "SELECT * FROM sheet ORDER BY id";
  q.ok("exports_query", {{"connectionId", "pg"}, {"query", query}, {"databaseName", "public"}, {"format", "excel"},
                         {"options", {{"filePath", path("s.xlsx")}}}});
  const json rows = read_xlsx_cells(dir / "s.xlsx");
  ASSERT_EQ(rows.size(), 4u);
  // What the server writes for each cell, in the export's own session.
  const json server = q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query",
      "SELECT d::text, ts::text, tz::text, tm::text FROM sheet ORDER BY id"}});
  const json& texts = server["rows"];
  ASSERT_EQ(texts.size(), 3u) << server.dump();
  EXPECT_EQ(rows[1][1][0], std::string(32767, 'x'));
  std::string accents;
  for (int i = 0; i < 32767; ++i) accents += "é";
  EXPECT_EQ(rows[2][1][0], accents);
  EXPECT_EQ(rows[3][1][0], "line one\nline two\n\n  indented\tend\n");
  for (std::size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    for (std::size_t c = 0; c < 4; ++c) {
      // The server's four columns start at the sheet's third, after id and t, and the sheet has a
      // header row, hence the offsets. For r = 0 and c = 3 this compares rows[1][5], the time
      // 24:00, with the server's text for it. All of these cells are expected as plain text and
      // not as date numbers.
      EXPECT_EQ(rows[r + 1][c + 2], json::array({texts[r][c], "s", "General"}));
    }
  }
  // The six decimals of the format follow numeric(20,6). The float8 values further down have no
  // declared scale and stay on General.
  EXPECT_EQ(rows[1][6], json::parse(R"([123456789.123456, "n", "0.000000"])"));
  EXPECT_EQ(rows[2][6], json::parse(R"([-0.000001, "n", "0.000000"])"));
  EXPECT_EQ(rows[3][6][0], 0);
  EXPECT_EQ(rows[1][7], json::parse(R"([1.25e-300, "n", "General"])"));
  EXPECT_EQ(rows[2][7], json::parse(R"([-2.5, "n", "General"])"));

  write_file(dir / "s.xlsx", "older");
  // The text that is one character too long sits in the second row, so the export meets it after a
  // row that fits.
  pg::psql(db.name(), "UPDATE sheet SET t = repeat('x', 32768) WHERE id = 2");
  const json refused = q.rejected("exports_query", {{"connectionId", "pg"}, {"query", query},
                                                    {"databaseName", "public"}, {"format", "excel"},
                                                    {"options", {{"filePath", path("s.xlsx")}}}});
  EXPECT_EQ(refused["code"], "EXPORT_001") << refused.dump();
  EXPECT_NE(refused["message"].get<std::string>().find("32,767"), std::string::npos) << refused.dump();
  // The target must keep its old content until an export has succeeded; writing straight into it
  // would have destroyed "older" by now.
  EXPECT_EQ(read_file(dir / "s.xlsx"), "older");
  EXPECT_TRUE(stray_files(dir).empty());
}

}  // namespace
}  // namespace korvanest::testing::export_it
