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
CREATE TABLE enc (id INT, txt TEXT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE typed (id UUID PRIMARY KEY, doc JSON, amount DECIMAL(30,4)) ENGINE=InnoDB;
)SQL";

std::string hex_of(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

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

TEST_F(MariadbImport, FilesInOtherEncodingsArriveAsTheirText) {
  for (const auto& c : encoded_csv_files()) {
    SCOPED_TRACE(c.what);
    sql("TRUNCATE enc");
    const json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "enc", file("e.csv", c.bytes),
                                                                         {{"encoding", c.label}})}});
    EXPECT_EQ(summary["rowsImported"], 1) << summary.dump();
    EXPECT_EQ(sql("SELECT id, HEX(txt) FROM enc"), "1\t" + hex_of(c.text));
  }
}

// uuid and json columns from a CSV file and from a JSON file: the uuid as
// written (any accepted form stored as the canonical text), the json column's
// document whole, numerics with their scale.
TEST_F(MariadbImport, UuidAndJsonValuesArriveExactly) {
  const std::string csv =
      "id,doc,amount\n"
      "6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01,\"{\"\"a\"\": [1, {\"\"b\"\": null}], \"\"c\"\": \"\"x\\ny\"\"}\","
      "12345678901234567890.5000\n"
      "0B8F3D4C-2E6A-4F1B-8C7D-9E0A1B2C3D4E,,1.5\n";
  json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "typed", file("t.csv", csv))}});
  EXPECT_EQ(summary["rowsImported"], 2) << summary.dump();
  const std::string items =
      R"([{"id": "3c2b1a09-8f7e-4d6c-9b5a-a1b2c3d4e5f6", "doc": {"k": "v\u00e9", "n": [true, false]}, "amount": "0.0001"},)"
      R"( {"amount": "-7", "id": "11111111-2222-4333-8444-555555555555"}])";
  json config = csv_config("my", "typed", file("t.json", items));
  config["format"] = "json";
  summary = q.ok("imports_from_json", {{"config", config}});
  EXPECT_EQ(summary["rowsImported"], 2) << summary.dump();
  EXPECT_EQ(sql("SELECT id, JSON_EXTRACT(doc, '$.a[1].b') IS NOT NULL, JSON_UNQUOTE(JSON_EXTRACT(doc, '$.c')) = "
                "'x\\ny', JSON_LENGTH(doc), HEX(JSON_UNQUOTE(JSON_EXTRACT(doc, '$.k'))), "
                "JSON_EXTRACT(doc, '$.n'), doc IS NULL, amount FROM typed ORDER BY amount"),
            "11111111-2222-4333-8444-555555555555\t0\tNULL\tNULL\tNULL\tNULL\t1\t-7.0000\n"
            "3c2b1a09-8f7e-4d6c-9b5a-a1b2c3d4e5f6\t0\tNULL\t2\t76C3A9\t[true, false]\t0\t0.0001\n"
            "0b8f3d4c-2e6a-4f1b-8c7d-9e0a1b2c3d4e\t0\tNULL\tNULL\tNULL\tNULL\t1\t1.5000\n"
            "6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01\t1\t1\t2\tNULL\tNULL\t0\t12345678901234567890.5000");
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
