// MariaDB: imports read back with the mariadb client; the note before an
// import into a table that cannot roll back; the dump's database selection.
#include <gtest/gtest.h>

#include "../mysql/my_test_support.hpp"
#include "import_test_support.hpp"

namespace korvanest::testing::import_it {
namespace {

namespace fs = std::filesystem;

const char* kSchema = R"SQL(
SET NAMES utf8mb4;
CREATE TABLE `odd "name" t` (n INT, txt TEXT, amount DECIMAL(10,4), big DECIMAL(30,1), ts DATETIME(6), code TEXT,
  empty TEXT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE short (id INT PRIMARY KEY, code VARCHAR(5)) ENGINE=InnoDB;
INSERT INTO short VALUES (100, 'keep');
CREATE TABLE plain (id INT) ENGINE=MyISAM;
)SQL";

class MariadbImport : public ::testing::Test {
 protected:
  my::TempDatabase db{"import_my"};
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-import-my");

  void SetUp() override {
    my::mariadb(db.name(), kSchema);
    q.add_connection("my", db.url(), false, "mariadb");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const std::string& content) {
    write_file(dir / name, content);
    return (dir / name).string();
  }
  std::string sql(const std::string& text) { return my::mariadb(db.name(), text); }
};

TEST_F(MariadbImport, CsvValuesArriveExactly) {
  const std::string csv = std::string("n,txt,amount,big,ts,code,empty\n") +
                          "1,\"comma, \"\"quoted\"\"\nnext line\",1.5000,12345678901234567890.5,"
                          "2024-05-06 07:08:09.123456,007,\"\"\n"
                          "2,,0,-1,,,\n";
  json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "odd \"name\" t", file("t.csv", csv))}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  EXPECT_EQ(sql("SELECT n, REPLACE(txt, '\\n', '|'), amount, big, ts, code, empty IS NULL, empty = '' FROM `odd \"name\" t` ORDER BY n"),
            "1\tcomma, \"quoted\"|next line\t1.5000\t12345678901234567890.5\t2024-05-06 07:08:09.123456\t007\t0\t1\n"
            "2\tNULL\t0.0000\t-1.0\tNULL\tNULL\t1\tNULL");
}

TEST_F(MariadbImport, ATooLongValueNamesItsLineAndLeavesTheTableUnchanged) {
  json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "short", file("b.csv", "id,code\n1,a\n2,toolong\n"))}});
  EXPECT_EQ(summary["success"], false) << summary.dump();
  EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 3: ", 0), 0u) << summary.dump();
  EXPECT_EQ(sql("SELECT id, code FROM short"), "100\tkeep");
}

TEST_F(MariadbImport, TablesThatCannotRollBackAreNamedBeforeImporting) {
  EXPECT_EQ(q.ok("imports_check_target", {{"connectionId", "my"}, {"tableName", "short"}})["warning"], nullptr);
  const json warning = q.ok("imports_check_target", {{"connectionId", "my"}, {"tableName", "plain"}})["warning"];
  ASSERT_TRUE(warning.is_string());
  EXPECT_NE(std::string(warning).find("MyISAM"), std::string::npos);
}

TEST_F(MariadbImport, SqlDumpSelectsTheDatabaseAndRefusesClientCommands) {
  json summary = q.ok("imports_from_sql", {{"connectionId", "my"}, {"database", db.name()},
                                           {"filePath", file("ok.sql", "INSERT INTO short VALUES (1, 'a');")}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  summary = q.ok("imports_from_sql", {{"connectionId", "my"}, {"database", "no_such_db_here"},
                                      {"filePath", file("ok2.sql", "INSERT INTO short VALUES (2, 'b');")}});
  EXPECT_EQ(summary["errors"][0]["row"], 0) << summary.dump();
  summary = q.ok("imports_from_sql", {{"connectionId", "my"},
                                      {"filePath", file("bad.sql", "INSERT INTO short VALUES (3, 'c');\nINSERT INTO nope VALUES (1);")}});
  EXPECT_NE(std::string(summary["errors"][0]["error"]).find("MySQL may have committed earlier DDL"), std::string::npos);
  for (const char* text : {"DELIMITER //\nSELECT 1//\n", "SET sql_mode = 'ANSI_QUOTES';\nSELECT 1;"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(queries::code_of(q.rejected("imports_from_sql", {{"connectionId", "my"}, {"filePath", file("r.sql", text)}})),
              "IMPORT_003");
  }
  EXPECT_EQ(sql("SELECT id FROM short ORDER BY id"), "1\n100");
}

}  // namespace
}  // namespace korvanest::testing::import_it
