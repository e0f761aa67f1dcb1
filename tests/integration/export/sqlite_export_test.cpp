// SQLite: a real file exported and read back with the sqlite3 shell (its
// CSV import and replaying the SQL exports into fresh files) and Python.
#include <gtest/gtest.h>

#include "domain/connection/connection_config.hpp"
#include "export_test_support.hpp"
#include "providers/database/connection_url/connection_url.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;

// Runs the app's export commands against a SQLite file and checks the output by loading it
// elsewhere. The fixture builds source.db with the sqlite3 shell and registers it as connection
// "lite"; each test exports into the same temporary directory, then replays or parses the result
// and compares it with the source or with known values. The schema stands apart from the rows so
// that the CSV test can create an empty table of the same shape. The table name and one column
// name contain double quotes, which SQL writes doubled and the export commands take as they are.
const char* kSqliteDumpSchema = R"SQL(
CREATE TABLE "odd ""name"" t" (id INTEGER PRIMARY KEY, txt TEXT, empty TEXT, amount NUMERIC, ts TEXT,
                                ok BOOLEAN, big INTEGER, doc TEXT, uni TEXT, "col""q" TEXT, data BLOB);
)SQL";
// Row 2 is NULL except for id, amount and ok, so the column named empty holds '' in row 1 and NULL
// in row 2. The view filters on ok and therefore holds row 1 alone.
const char* kRows = R"SQL(
INSERT INTO "odd ""name"" t" VALUES
  (1, 'comma, "quotes"' || char(10) || 'and a line', '', 1234.5678, '2024-05-06T07:08:09.123456+02:00', 1,
   9007199254740993, '{"a":[1,2.5]}', 'Zürich 東京 🚀', 'q', NULL),
  (2, NULL, NULL, -0.0001, NULL, 0, NULL, NULL, NULL, NULL, NULL);
CREATE VIEW ok_rows AS SELECT id, txt FROM "odd ""name"" t" WHERE ok;
)SQL";
// Quote mode prints values as SQL literals, so NULL and '' differ in the output; the shell's
// default mode shows both as nothing.
const char* kQuoted = ".mode quote\nSELECT * FROM \"odd \"\"name\"\" t\" ORDER BY id;";

class SqliteExport : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: file is built from dir, so dir must stay above
  // it.
  fs::path dir = make_temp_dir("korvanest-export-lite");
  std::string file = (dir / "source.db").string();
  QueryApp q;

  void SetUp() override {
    sqlite(file, std::string(kSqliteDumpSchema) + kRows);
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = file;
    q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string sqlite(const std::string& db, const std::string& script) {
    const auto script_file = dir / "script.sql";
    write_file(script_file, script);
    return sh("sqlite3 -bail " + shell_quote(db) + " < " + shell_quote(script_file.string()));
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  json table_args(const std::string& format, json options) {
    return {{"connectionId", "lite"}, {"databaseName", "main"}, {"table", "odd \"name\" t"},
            {"format", format}, {"options", std::move(options)}};
  }
};

TEST_F(SqliteExport, CsvLoadsBackWithTheSqliteShell) {
  q.ok("exports_table", table_args("csv", {{"filePath", path("t.csv")}}));
  const json rows = read_csv_rows(dir / "t.csv");
  // The header and two records: the line feed inside row 1's txt must not end a record.
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[1][1], kOddText);
  // This is 2^53 + 1, which a double cannot hold; passed through one it would come back as
  // 9007199254740992.
  EXPECT_EQ(rows[1][6], "9007199254740993");
  EXPECT_EQ(rows[1][8], kUnicode);

  const std::string copy = path("copy.db");
  sqlite(copy, kSqliteDumpSchema);
  // The table already exists, so the shell would take the header for data without --skip 1. The
  // declared column types turn the numeric text back into numbers.
  sqlite(copy, ".import --csv --skip 1 " + path("t.csv") + " 'odd \"name\" t'");
  // The shell's CSV import has no NULL: it reads every empty field as ''.
  const char* normalised = "SELECT id, coalesce(txt, ''), coalesce(empty, ''), amount, coalesce(ts, ''), ok, coalesce(big, ''), "
                           "coalesce(doc, ''), coalesce(uni, ''), coalesce(\"col\"\"q\", '') "
                           "FROM \"odd \"\"name\"\" t\" ORDER BY id;";
  EXPECT_EQ(sqlite(copy, std::string(".mode quote\n") + normalised),
            sqlite(file, std::string(".mode quote\n") + normalised));
}

// Keys to a later table, to the table itself (rows pointing forward) and a
// view over a later view, replayed with key checks on.
TEST_F(SqliteExport, DumpWithKeysReplaysWithChecksOn) {
  // Checks are on here, so the parent row goes in before the child, and c_tree's row 1 gets its
  // key to row 2 only by the later UPDATE. The result is a cycle, 1 to 2 to 1, that no order of
  // single-row inserts satisfies.
  sqlite(file, R"SQL(
PRAGMA foreign_keys=ON;
CREATE TABLE a_child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES "b.parent ""q""" (id));
CREATE TABLE "b.parent ""q""" (id INTEGER PRIMARY KEY, label TEXT);
CREATE TABLE c_tree (id INTEGER PRIMARY KEY, up INTEGER REFERENCES c_tree (id));
INSERT INTO "b.parent ""q""" VALUES (1, 'one');
INSERT INTO a_child VALUES (10, 1);
INSERT INTO c_tree VALUES (1, NULL), (2, 1);
UPDATE c_tree SET up = 2 WHERE id = 1;
CREATE VIEW a_view AS SELECT id FROM z_view;
CREATE VIEW z_view AS SELECT id FROM a_child;
)SQL");
  const std::string rows = ".mode quote\nSELECT * FROM a_child; SELECT * FROM \"b.parent \"\"q\"\"\"; "
                           "SELECT * FROM c_tree ORDER BY id; SELECT * FROM a_view;";
  const std::string expected = sqlite(file, rows);

  // Without the cycle: the parent is written before the child, no pragma.
  q.ok("exports_database", {{"connectionId", "lite"}, {"databaseName", "main"},
                            {"options", {{"filePath", path("pair.sql")},
                                         {"includeTables", {"a_child", "b.parent \"q\""}}}}});
  const std::string pair = read_file(dir / "pair.sql");
  EXPECT_EQ(pair.find("PRAGMA"), std::string::npos) << pair;
  EXPECT_LT(pair.find("-- Table: b.parent"), pair.find("-- Table: a_child")) << pair;
  const std::string pair_db = path("pair.db");
  // Checks are on before the file is read, so a_child (10, 1) would be refused if parent 1 were
  // not in place yet.
  sqlite(pair_db, "PRAGMA foreign_keys=ON;\n.read " + path("pair.sql"));

  // The whole database: the self reference turns checks off at the top.
  q.ok("exports_database", {{"connectionId", "lite"}, {"databaseName", "main"},
                            {"options", {{"filePath", path("all.sql")}}}});
  const std::string all = read_file(dir / "all.sql");
  EXPECT_NE(all.find("PRAGMA foreign_keys=OFF;"), std::string::npos) << all;
  EXPECT_LT(all.find("-- View: z_view"), all.find("-- View: a_view")) << all;
  const std::string restored = path("all.db");
  sqlite(restored, "PRAGMA foreign_keys=ON;\n.read " + path("all.sql"));
  EXPECT_EQ(sqlite(restored, rows), expected);
  EXPECT_EQ(sqlite(restored, "PRAGMA foreign_key_check;"), "");
}

TEST_F(SqliteExport, SqlExportAndDumpReplay) {
  const std::string expected = sqlite(file, kQuoted);
  // replay.db starts empty, so the exported file has to create the table as well as fill it.
  q.ok("exports_table", table_args("sql", {{"filePath", path("t.sql")}, {"includeSchema", true}}));
  const std::string replay = path("replay.db");
  sqlite(replay, ".read " + path("t.sql"));
  EXPECT_EQ(sqlite(replay, kQuoted), expected);

  q.ok("exports_database", {{"connectionId", "lite"}, {"databaseName", "main"},
                            {"options", {{"filePath", path("dump.sql")}}}});
  const std::string restored = path("restored.db");
  sqlite(restored, ".read " + path("dump.sql"));
  EXPECT_EQ(sqlite(restored, kQuoted), expected);
  EXPECT_EQ(sqlite(restored, "SELECT * FROM ok_rows;"), sqlite(file, "SELECT * FROM ok_rows;"));
}

TEST_F(SqliteExport, JsonAndXlsx) {
  q.ok("exports_query", {{"connectionId", "lite"}, {"query", "SELECT * FROM \"odd \"\"name\"\" t\" ORDER BY id"},
                         {"databaseName", "main"}, {"format", "json"}, {"options", {{"filePath", path("q.json")}}}});
  const json rows = read_json_exact(dir / "q.json");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["empty"], "");
  EXPECT_EQ(rows[1]["empty"], nullptr);
  EXPECT_EQ(rows[0]["big"], 9007199254740993ull);
  EXPECT_EQ(rows[0]["col\"q"], "q");
  q.ok("exports_table", table_args("excel", {{"filePath", path("t.xlsx")}}));
  const json cells = read_xlsx_cells(dir / "t.xlsx");
  ASSERT_EQ(cells.size(), 3u) << cells.dump();
  EXPECT_EQ(cells[1][1][0], kOddText);
  // Excel keeps numbers as doubles, so this integer must arrive as text to keep its last digit.
  EXPECT_EQ(cells[1][6], json::parse(R"(["9007199254740993", "s", "General"])"));
}

}  // namespace
}  // namespace korvanest::testing::export_it
