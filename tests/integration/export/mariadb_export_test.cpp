// MariaDB: the SQL exports replayed with the mariadb client into a fresh
// database, the CSV and JSON read by Python, the XLSX by openpyxl.
#include <gtest/gtest.h>

#include "../mysql/my_test_support.hpp"
#include "export_test_support.hpp"

namespace korvanest::testing::export_it {
namespace {

namespace fs = std::filesystem;

// Within the raw string a backslash reaches the server as written: `\n` becomes a line break
// there, and the path ends in one backslash, which would swallow the closing quote of an SQL
// literal if left unescaped. `empty` is '' in row 1 and NULL in row 2, so a mix-up of the two
// shows. 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold.
const char* kMariadbDumpFixture = R"SQL(
SET NAMES utf8mb4;
CREATE TABLE `odd "name" t` (id INT PRIMARY KEY, txt TEXT, empty TEXT, amount DECIMAL(12,4),
  ts DATETIME(6), ok BOOLEAN, big BIGINT, doc JSON, uni TEXT, `col"q` TEXT, path TEXT) DEFAULT CHARSET=utf8mb4;
INSERT INTO `odd "name" t` VALUES
  (1, 'comma, "quotes"\nand a line', '', 1234.5678, '2024-05-06 07:08:09.123456', TRUE,
   9007199254740993, '{"a": [1, 2.5]}', 'Zürich 東京 🚀', 'q', 'C:\\temp\\'),
  (2, NULL, NULL, -0.0001, NULL, FALSE, NULL, NULL, NULL, NULL, NULL);
)SQL";
// The fixed order lets the tests compare the client's output as plain text.
const char* kMariadbOrder = "SELECT * FROM `odd \"name\" t` ORDER BY id";

// Each test starts with a database of its own holding the odd table, and `my` is the connection
// the export commands name.
class MariadbExport : public ::testing::Test {
 protected:
  my::TempDatabase db{"export_my"};
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-export-my");

  void SetUp() override {
    my::mariadb(db.name(), kMariadbDumpFixture);
    q.add_connection("my", db.url(), false, "mariadb");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Feeds the file to the client as a script; without --force it stops at the first error, and sh
  // then fails the test. The password goes through the environment, not the command line.
  // --no-defaults has to come first among the options, and the character set must match the file,
  // or the Unicode texts would change on the way in.
  void replay(const std::string& database, const std::string& file) {
    const auto& s = my::server();
    sh("MYSQL_PWD=" + shell_quote(s.password) + " mariadb --no-defaults --skip-ssl --default-character-set=utf8mb4 -h " + s.host + " -P " + s.port +
       " -u " + shell_quote(s.user) + " -D " + shell_quote(database) + " < " + shell_quote(file));
  }
};

TEST_F(MariadbExport, SqlAndDumpReplay) {
  // Taken before any export, as the measure for both replays.
  const std::string expected = my::mariadb(db.name(), kMariadbOrder);
  // The fresh database is empty, so the file has to create the table as well as fill it;
  // includeSchema asks for that.
  q.ok("exports_table", {{"connectionId", "my"}, {"databaseName", db.name()}, {"table", "odd \"name\" t"},
                         {"format", "sql"}, {"options", {{"filePath", path("t.sql")}, {"includeSchema", true}}}});
  my::TempDatabase fresh{"export_my_replay"};
  replay(fresh.name(), path("t.sql"));
  EXPECT_EQ(my::mariadb(fresh.name(), kMariadbOrder), expected);

  q.ok("exports_database", {{"connectionId", "my"}, {"databaseName", db.name()},
                            {"options", {{"filePath", path("dump.sql")}}}});
  // With the rows deleted, an equal result can come only from the dump. The table itself still
  // exists, so the dump must also replay over it.
  my::mariadb(db.name(), "DELETE FROM `odd \"name\" t`");
  replay(db.name(), path("dump.sql"));
  EXPECT_EQ(my::mariadb(db.name(), kMariadbOrder), expected);
}

// Keys to a later table and to the table itself (a row pointing at a later
// row), and a view over a view listed after it.
TEST_F(MariadbExport, DumpWithKeysReplays) {
  // By name, a_child comes before the table it refers to and a_view before the view it reads, so a
  // dump in plain name order would refer to things not yet there. In c_tree row 1 points at row 2
  // and row 2 at row 1; the UPDATE is needed because row 1 cannot name row 2 before it exists.
  my::mariadb(db.name(), R"SQL(
CREATE TABLE `b.parent "q"` (id INT PRIMARY KEY, label VARCHAR(20));
CREATE TABLE a_child (id INT PRIMARY KEY, parent INT,
  CONSTRAINT `to parent` FOREIGN KEY (parent) REFERENCES `b.parent "q"` (id) ON DELETE CASCADE);
CREATE TABLE c_tree (id INT PRIMARY KEY, up INT, FOREIGN KEY (up) REFERENCES c_tree (id));
INSERT INTO `b.parent "q"` VALUES (1, 'one');
INSERT INTO a_child VALUES (10, 1);
INSERT INTO c_tree VALUES (1, NULL), (2, 1);
UPDATE c_tree SET up = 2 WHERE id = 1;
CREATE VIEW z_view AS SELECT id, parent FROM a_child;
CREATE VIEW a_view AS SELECT id FROM z_view;
)SQL");
  const std::string rows = "SELECT * FROM a_child; SELECT * FROM `b.parent \"q\"`; "
                           "SELECT * FROM c_tree ORDER BY id; SELECT * FROM a_view";
  const std::string expected = my::mariadb(db.name(), rows);
  // The rows alone would not show a lost key, so names, targets and delete rules are compared too.
  const std::string keys = "SELECT TABLE_NAME, CONSTRAINT_NAME, REFERENCED_TABLE_NAME, DELETE_RULE FROM "
                           "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = DATABASE() "
                           "ORDER BY 1, 2";
  const std::string expected_keys = my::mariadb(db.name(), keys);
  q.ok("exports_database", {{"connectionId", "my"}, {"databaseName", db.name()},
                            {"options", {{"filePath", path("dump.sql")}}}});

  // Replayed into the same database, emptied.
  my::mariadb(db.name(), "SET FOREIGN_KEY_CHECKS=0; DROP VIEW a_view, z_view; "
                         "DROP TABLE a_child, `b.parent \"q\"`, c_tree, `odd \"name\" t`");
  // The key checks were switched off in another client session. This one starts with the server's
  // defaults, so the dump itself has to get past the keys.
  replay(db.name(), path("dump.sql"));
  EXPECT_EQ(my::mariadb(db.name(), rows), expected);
  EXPECT_EQ(my::mariadb(db.name(), keys), expected_keys);
}

// A dump restored into another database, by the program's own import and
// by the mariadb client, leaves the database it was read from as it was.
TEST_F(MariadbExport, DumpRestoresIntoAnotherDatabaseAndLeavesTheSource) {
  // The view joins two tables, so a copy that still reads the source would show in its rows.
  my::mariadb(db.name(), R"SQL(
CREATE TABLE customers (id INT PRIMARY KEY, name VARCHAR(20));
CREATE TABLE orders (id INT PRIMARY KEY, customer INT, FOREIGN KEY (customer) REFERENCES customers (id));
INSERT INTO customers VALUES (1, 'Ann'), (2, 'Bo');
INSERT INTO orders VALUES (10, 1), (11, 2);
CREATE VIEW order_names AS SELECT o.id, c.name FROM orders o JOIN customers c ON c.id = o.customer;
)SQL");
  const std::string rows = "SELECT * FROM customers ORDER BY id; SELECT * FROM orders ORDER BY id; "
                           "SELECT * FROM order_names ORDER BY id; " + std::string(kMariadbOrder);
  const std::string expected = my::mariadb(db.name(), rows);
  q.ok("exports_database", {{"connectionId", "my"}, {"databaseName", db.name()},
                            {"options", {{"filePath", path("dump.sql")}}}});
  // A statement that names the source database would act on it wherever the dump is replayed, so
  // the quoted name must not appear in the file.
  EXPECT_EQ(read_file(path("dump.sql")).find("`" + db.name() + "`"), std::string::npos);

  my::TempDatabase copy{"export_my_copy"};
  // The first way back, through the program's own import; the client's replay into a third
  // database follows below.
  const json summary = q.ok("imports_from_sql", {{"connectionId", "my"}, {"database", copy.name()},
                                                 {"filePath", path("dump.sql")}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  EXPECT_EQ(my::mariadb(copy.name(), rows), expected);
  // The source is compared after each restore, so a change can be traced to the one that made it.
  EXPECT_EQ(my::mariadb(db.name(), rows), expected);

  my::TempDatabase replayed{"export_my_client"};
  replay(replayed.name(), path("dump.sql"));
  EXPECT_EQ(my::mariadb(replayed.name(), rows), expected);
  EXPECT_EQ(my::mariadb(db.name(), rows), expected);
  // The copy's view reads the copy's tables.
  my::mariadb(db.name(), "DELETE FROM orders");
  // The source has no orders left by now. A view still bound to it would count 0 instead of the
  // copy's 2.
  EXPECT_EQ(my::mariadb(copy.name(), "SELECT count(*) FROM order_names"), "2");
}

// The filter values are bound: the file holds exactly the filtered rows,
// and no rows at all still give the header line.
TEST_F(MariadbExport, FiltersAreBoundAndAnEmptyResultKeepsItsHeader) {
  // `ids` holds the expected first column as texts, because the CSV reader returns no numbers.
  struct Case {
    json filters;
    json ids;
  };
  // The LIKE value has no wildcards, yet has to match inside row 1's text. IN takes a comma list:
  // it lets both rows through, and the second filter then leaves row 2, whose `big` is NULL.
  // Pasted into the statement, the last value would turn the condition into one that holds for
  // both rows; bound, it is plain text that equals no `uni`.
  const std::vector<Case> cases = {
      {json::array({{{"column", "id"}, {"operator", "="}, {"value", 2}}}), json::array({"2"})},
      {json::array({{{"column", "txt"}, {"operator", "LIKE"}, {"value", "quotes"}}}), json::array({"1"})},
      {json::array({{{"column", "id"}, {"operator", "IN"}, {"value", "1, 2"}},
                    {{"column", "big"}, {"operator", "IS NULL"}}}),
       json::array({"2"})},
      {json::array({{{"column", "uni"}, {"operator", "="}, {"value", "x' OR '1'='1"}}}), json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters.dump());
    q.ok("exports_table", {{"connectionId", "my"}, {"databaseName", db.name()}, {"table", "odd \"name\" t"},
                           {"format", "csv"}, {"options", {{"filePath", path("f.csv")}, {"filters", c.filters}}}});
    const json rows = read_csv_rows(dir / "f.csv");
    // The header must be there even with no matches; rows[0] is read next.
    ASSERT_GE(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "id");
    json ids = json::array();
    for (std::size_t i = 1; i < rows.size(); ++i) ids.push_back(rows[i][0]);
    EXPECT_EQ(ids, c.ids);
  }
  // The file still holds the last case, which matched nothing. Just the column with a quote in its
  // name is quoted, with the inner quote doubled.
  EXPECT_EQ(read_file(path("f.csv")), "id,txt,empty,amount,ts,ok,big,doc,uni,\"col\"\"q\",path\r\n");
  // A table with no rows from the start, next to the one filtered down to none. A space in a name
  // needs no quoting in CSV.
  my::mariadb(db.name(), "CREATE TABLE nothing (a INT, `b c` TEXT)");
  q.ok("exports_table", {{"connectionId", "my"}, {"databaseName", db.name()}, {"table", "nothing"},
                         {"format", "csv"}, {"options", {{"filePath", path("n.csv")}}}});
  EXPECT_EQ(read_file(path("n.csv")), "a,b c\r\n");
}

TEST_F(MariadbExport, CsvReadsBack) {
  q.ok("exports_table", {{"connectionId", "my"}, {"databaseName", db.name()}, {"table", "odd \"name\" t"},
                         {"format", "csv"}, {"options", {{"filePath", path("t.csv")}}}});
  const json rows = read_csv_rows(dir / "t.csv");
  // The header and two rows. The indexes below follow the table's columns: 1 is txt, 3 amount, 6
  // big and 10 path.
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[1][1], kOddText);
  EXPECT_EQ(rows[1][3], "1234.5678");
  EXPECT_EQ(rows[1][6], "9007199254740993");
  EXPECT_EQ(rows[1][10], "C:\\temp\\");
}

TEST_F(MariadbExport, JsonReadsBackExactly) {
  q.ok("exports_query", {{"connectionId", "my"}, {"query", kMariadbOrder}, {"databaseName", db.name()},
                         {"format", "json"}, {"options", {{"filePath", path("q.json")}}}});
  const json rows = read_json_exact(dir / "q.json");
  // No header here, so rows[0] is the row with id 1, unlike in the CSV test.
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  const json& r = rows[0];
  EXPECT_EQ(r["id"], 1) << r.dump();
  EXPECT_EQ(r["txt"], kOddText);
  EXPECT_EQ(r["empty"], "");
  // NULL has to stay apart from the empty text checked on the line above.
  EXPECT_EQ(rows[1]["empty"], nullptr);
  EXPECT_EQ(r["amount"], json({{"decimal", "1234.5678"}})) << r.dump();  // a JSON number, exact
  EXPECT_EQ(rows[1]["amount"], json({{"decimal", "-0.0001"}}));
  // Passed through a double, this would come out as 9007199254740992.
  EXPECT_EQ(r["big"], 9007199254740993ull);
  EXPECT_EQ(r["uni"], kUnicode);
  EXPECT_EQ(r["col\"q"], "q");
  EXPECT_EQ(r["path"], "C:\\temp\\");
  // BOOLEAN is TINYINT(1) and JSON is LONGTEXT in MariaDB: they stay what the server holds.
  EXPECT_EQ(r["ok"], 1);
  EXPECT_EQ(r["doc"], "{\"a\": [1, 2.5]}");
  EXPECT_EQ(r["ts"], "2024-05-06 07:08:09.123456");
}

TEST_F(MariadbExport, XlsxCellsAndTypes) {
  q.ok("exports_table", {{"connectionId", "my"}, {"databaseName", db.name()}, {"table", "odd \"name\" t"},
                         {"format", "excel"}, {"options", {{"filePath", path("t.xlsx")}}}});
  const json rows = read_xlsx_cells(dir / "t.xlsx");
  // Each cell is [value, type, format], where "s" is a text and "n" a number. Row 0 is the header.
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0][9], json::parse(R"(["col\"q", "s", "General"])"));
  const json& r = rows[1];
  EXPECT_EQ(r[0], json::parse(R"([1, "n", "General"])"));
  EXPECT_EQ(r[1][0], kOddText);
  EXPECT_EQ(r[2][0], nullptr);  // the empty text: no cell
  // The four decimals of DECIMAL(12,4) become the number format, so the cell stays a number and
  // shows its full scale.
  EXPECT_EQ(r[3], json::parse(R"([1234.5678, "n", "0.0000"])"));
  // A number cell holds a double, which cannot keep this value, so it is written as text.
  EXPECT_EQ(r[6], json::parse(R"(["9007199254740993", "s", "General"])"));
  EXPECT_EQ(r[8][0], kUnicode);
  EXPECT_EQ(r[10][0], "C:\\temp\\");
  EXPECT_EQ(rows[2][3], json::parse(R"([-0.0001, "n", "0.0000"])"));
  // Kept as text with all six digits of the fraction, not turned into a date cell.
  EXPECT_EQ(r[4], json::parse(R"(["2024-05-06 07:08:09.123456", "s", "General"])"));
}

}  // namespace
}  // namespace korvanest::testing::export_it
