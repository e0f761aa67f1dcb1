// MariaDB: imports read back with the mariadb client; the note before an
// import into a table that cannot roll back; the dump's database selection.
#include <gtest/gtest.h>

#include "../mysql/my_test_support.hpp"
#include "import_test_support.hpp"

namespace korvanest::testing::import_it {
namespace {

namespace fs = std::filesystem;

const char* kMariadbImportSchema = R"SQL(
SET NAMES utf8mb4;
CREATE TABLE `odd "name" t` (n INT, txt TEXT, amount DECIMAL(10,4), big DECIMAL(30,1), ts DATETIME(6), code TEXT,
  empty TEXT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE short (id INT PRIMARY KEY, code VARCHAR(5)) ENGINE=InnoDB;
INSERT INTO short VALUES (100, 'keep');
CREATE TABLE plain (id INT) ENGINE=MyISAM;
CREATE TABLE enc (id INT, txt TEXT) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE typed (id UUID PRIMARY KEY, doc JSON, amount DECIMAL(30,4)) ENGINE=InnoDB;
CREATE TABLE kinds_a (id INT PRIMARY KEY, big BIGINT UNSIGNED, amount DECIMAL(30,10), f FLOAT, d DOUBLE,
  b BIT(8), dt DATE, dtm DATETIME(6), ts TIMESTAMP(6) NULL, tm TIME(6), yr YEAR, ch CHAR(4), vc VARCHAR(20),
  tx TEXT, bn BINARY(4), bl BLOB, js JSON, en ENUM('a', 'b', 'c d'), st SET('x', 'y', 'z'), flag BOOLEAN)
  ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE kinds_b LIKE kinds_a;
)SQL";

// Every column of kinds_a/kinds_b as text that shows its value exactly.
const char* kKindsColumns =
    "id, big, amount, f, d, CAST(b AS UNSIGNED), dt, dtm, ts, tm, yr, HEX(ch), HEX(vc), HEX(tx), HEX(bn), "
    "HEX(bl), js, en, st, flag";

// One field of a row of the many-kinds file: each column cycles through
// its own values (an empty one is NULL), so neighbouring rows differ in kind.
std::string kinds_row(int i) {
  static const std::vector<std::vector<std::string>> values = {
      {"9223372036854775807", "0", "42", "", "18"},
      {"12345678901234567890.1234567890", "-0.0000000001", "1.5", "", "7"},
      {"0.1", "-3.4e38", "1e-3", "2", ""},
      {"0.1", "1.7976931348623157e308", "-0", "123456789.123456789", ""},
      {"1", "0", ""},
      {"2024-02-29", "1000-01-01", "9999-12-31", ""},
      {"2024-05-06 07:08:09.123456", "2024-05-06T07:08", "1970-01-01 00:00:00", ""},
      {"2038-01-19 03:14:07.999999", "1970-01-01 00:00:01.000001", "", "2024-05-06 07:08:09.5"},
      {"23:59:59.999999", "00:00:00.000001", "12:34:56.789", "00:00", ""},
      {"2024", "1901", "", "2155"},
      {"007", "\xF0\x9F\x98\x80", "ab", ""},
      {"na\xC3\xAFve \xF0\x9F\x98\x80", "\"\"", "\"a,b\"", ""},
      {"\"line\nnext \"\"quoted\"\"\"", "007", "\xF0\x9F\x8D\x95", "", "\"\""},
      // Binary columns take their bytes as Base64: "ab", "abcd"; "blob text", "é".
      {"YWI=", "YWJjZA==", ""},
      {"YmxvYiB0ZXh0", "w6k=", "", "\"\""},
      {"\"{\"\"a\"\": [1, 2.50, \"\"x\"\"]}\"", "[]", "null", ""},
      {"a", "\"c d\"", "", "b"},
      {"\"x,y\"", "\"\"", "z", ""},
      {"1", "0", ""},
  };
  std::string row = std::to_string(i);
  for (std::size_t c = 0; c < values.size(); ++c) {
    row += ',';
    row += values[c][static_cast<std::size_t>(i + static_cast<int>(c)) % values[c].size()];
  }
  return row + "\n";
}

const char* kKindsHeader = "id,big,amount,f,d,b,dt,dtm,ts,tm,yr,ch,vc,tx,bn,bl,js,en,st,flag\n";

std::string mariadb_hex_of(const std::string& text) {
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
    my::mariadb(db.name(), kMariadbImportSchema);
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
    EXPECT_EQ(sql("SELECT id, HEX(txt) FROM enc"), "1\t" + mariadb_hex_of(c.text));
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

// Values only MariaDB's unsigned and TIME columns take: integers up to
// 2^64 - 1, and durations past a day or below zero, from CSV and from JSON;
// one past either range names its line and leaves the table unchanged.
TEST_F(MariadbImport, UnsignedIntegersAndDurationsArriveExactly) {
  sql("CREATE TABLE wide (id INT PRIMARY KEY, big BIGINT UNSIGNED, tm TIME(6)) ENGINE=InnoDB");
  const std::string csv =
      "id,big,tm\n1,18446744073709551615,838:59:59\n2,9223372036854775808,-838:59:59.5\n"
      "3,0,100:00:00.000001\n4,,-00:00:01\n5,+42,7:05\n";
  json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "wide", file("w.csv", csv))}});
  EXPECT_EQ(summary["rowsImported"], 5) << summary.dump();
  json config = csv_config("my", "wide", file("w.json", R"([{"id": 6, "big": 18446744073709551615, "tm": "-24:00"}])"));
  config["format"] = "json";
  summary = q.ok("imports_from_json", {{"config", config}});
  EXPECT_EQ(summary["rowsImported"], 1) << summary.dump();
  const std::string stored = sql("SELECT id, big, tm FROM wide ORDER BY id");
  EXPECT_EQ(stored,
            "1\t18446744073709551615\t838:59:59.000000\n2\t9223372036854775808\t-838:59:59.500000\n"
            "3\t0\t100:00:00.000001\n4\tNULL\t-00:00:01.000000\n5\t42\t07:05:00.000000\n"
            "6\t18446744073709551615\t-24:00:00.000000");
  for (const std::string bad : {"7,18446744073709551616,00:00", "7,1,839:00:00", "7,1,-839:00", "7,-1,00:00"}) {
    SCOPED_TRACE(bad);
    const std::string path = file("b.csv", "id,big,tm\n8,1,00:00\n" + bad + "\n");
    summary = q.ok("imports_from_csv", {{"config", csv_config("my", "wide", path)}});
    EXPECT_EQ(summary["success"], false) << summary.dump();
    ASSERT_FALSE(summary["errors"].empty()) << summary.dump();
    const std::string error = summary["errors"][0]["error"];
    EXPECT_TRUE(error.rfind("line 3: ", 0) == 0 || error.rfind("line 3, column ", 0) == 0) << summary.dump();
    EXPECT_EQ(sql("SELECT id, big, tm FROM wide ORDER BY id"), stored);
  }
}

TEST_F(MariadbImport, ATooLongValueNamesItsLineAndLeavesTheTableUnchanged) {
  json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "short", file("b.csv", "id,code\n1,a\n2,toolong\n"))}});
  EXPECT_EQ(summary["success"], false) << summary.dump();
  EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 3: ", 0), 0u) << summary.dump();
  EXPECT_EQ(sql("SELECT id, code FROM short"), "100\tkeep");
}

// The rows go through one prepared statement in requests of many rows; the
// batches, which the same file with a bad last row falls back to, store the
// same values in every kind of column (NULL beside the empty text, 19-digit
// integers, 30-digit decimals, fractions of seconds, emoji, binary, json,
// enum and set); a column's values change kind from row to row.
TEST_F(MariadbImport, RowsInRequestsOfManyStoreWhatTheBatchesStore) {
  std::string csv = kKindsHeader;
  for (int i = 1; i <= 1200; ++i) csv += kinds_row(i);
  json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "kinds_a", file("k.csv", csv))}});
  EXPECT_EQ(summary["success"], true) << summary.dump().substr(0, 2000);
  EXPECT_EQ(summary["rowsImported"], 1200);
  EXPECT_TRUE(summary["errors"].empty()) << summary.dump().substr(0, 2000);
  summary = q.ok("imports_from_csv", {{"config", csv_config("my", "kinds_b", file("kb.csv", csv + "x" + kinds_row(0)),
                                                            {{"skipErrors", true}})}});
  EXPECT_EQ(summary["rowsImported"], 1200) << summary.dump().substr(0, 2000);
  ASSERT_EQ(summary["errors"].size(), 1u) << summary.dump().substr(0, 2000);
  EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 1442, column 'id': ", 0), 0u) << summary.dump();

  const std::string stored = sql(std::string("SELECT ") + kKindsColumns + " FROM kinds_a ORDER BY id");
  EXPECT_EQ(stored, sql(std::string("SELECT ") + kKindsColumns + " FROM kinds_b ORDER BY id"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM kinds_a a JOIN kinds_b b USING (id) WHERE NOT (a.big <=> b.big AND "
                "a.amount <=> b.amount AND a.f <=> b.f AND a.d <=> b.d AND a.b <=> b.b AND a.dt <=> b.dt AND "
                "a.dtm <=> b.dtm AND a.ts <=> b.ts AND a.tm <=> b.tm AND a.yr <=> b.yr AND BINARY a.ch <=> BINARY b.ch "
                "AND BINARY a.vc <=> BINARY b.vc AND BINARY a.tx <=> BINARY b.tx AND a.bn <=> b.bn AND a.bl <=> b.bl "
                "AND a.js <=> b.js AND a.en <=> b.en AND a.st <=> b.st AND a.flag <=> b.flag)"),
            "0");
  // A few values as they must be, so that both roads cannot be wrong alike.
  EXPECT_EQ(sql("SELECT big, amount, tm, HEX(ch), HEX(vc), vc IS NULL, dtm FROM kinds_a WHERE id = 10"),
            "9223372036854775807\t-0.0000000001\t00:00:00.000000\t303037\t\t0\t2024-05-06 07:08:09.123456");
  EXPECT_EQ(sql("SELECT amount, tm, HEX(tx), bl IS NULL, st = '' FROM kinds_a WHERE id = 4"),
            "12345678901234567890.1234567890\t12:34:56.789000\t303037\t1\t1");
  EXPECT_EQ(sql("SELECT HEX(vc), HEX(tx), ts, js FROM kinds_a WHERE id = 13"),
            "6E61C3AF766520F09F9880\t6C696E650A6E657874202271756F74656422\t2038-01-19 03:14:07.999999\t"
            "{\"a\": [1, 2.50, \"x\"]}");
  EXPECT_EQ(sql("SELECT COUNT(*), COUNT(big), SUM(tx = ''), SUM(vc = '') FROM kinds_a"), "1200\t960\t240\t300");
}

// Many requests of a few rows, so that each request's values take the
// places an earlier request's held: in each place a value follows values
// of every other length, a large one (longer than a place keeps) among
// short ones, and NULLs beside values, of text, integers and datetimes.
TEST_F(MariadbImport, EachRequestSendsItsOwnValuesWhereEarlierOnesLay) {
  sql("CREATE TABLE reused (id INT PRIMARY KEY, tx LONGTEXT, n BIGINT, dtm DATETIME(6)) ENGINE=InnoDB");
  const std::vector<std::size_t> lengths = {0, 3, 6000, 20, 1};
  const std::vector<std::string> times = {"2024-05-06 07:08:09.123456", "", "1970-01-01 00:00:01"};
  std::string csv = "id,tx,n,dtm\n";
  for (int id = 1; id <= 400; ++id) {
    const int shift = id + id / 50;
    const std::string tx(lengths[static_cast<std::size_t>(shift % 5)], static_cast<char>('a' + id % 26));
    csv += std::to_string(id) + "," + tx + "," + (shift % 3 == 0 ? std::string() : std::to_string(id * 1000000007LL)) +
           "," + times[static_cast<std::size_t>(shift % 3)] + "\n";
  }
  json summary =
      q.ok("imports_from_csv", {{"config", csv_config("my", "reused", file("r.csv", csv), {{"batchSize", 50}})}});
  EXPECT_EQ(summary["success"], true) << summary.dump().substr(0, 2000);
  EXPECT_EQ(summary["rowsImported"], 400);
  const std::string shift = "(id + id DIV 50)";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM reused WHERE tx <=> NULLIF(REPEAT(CHAR(97 + id % 26), ELT(" + shift +
                " % 5 + 1, 0, 3, 6000, 20, 1)), '') AND n <=> IF(" + shift + " % 3 = 0, NULL, id * 1000000007) AND "
                "dtm <=> ELT(" + shift + " % 3 + 1, '2024-05-06 07:08:09.123456', NULL, '1970-01-01 00:00:01')"),
            "400");
}

// Refusals deep in a later run (by the server, by the reader, before
// binding) give what batches give, in both modes.
TEST_F(MariadbImport, RefusalsInALaterRunOfBatches) {
  std::string csv = "id,code\n";
  for (int i = 1; i <= 450; ++i) {
    if (i == 250) {
      csv += "1250,waytoolong\n";
    } else if (i == 300) {
      csv += "1300\n";
    } else if (i == 420) {
      csv += "x,c\n";
    } else {
      csv += std::to_string(1000 + i) + ",c" + std::to_string(i) + "\n";
    }
  }
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip errors" : "stop on error");
    const json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "short", file("runs.csv", csv),
                                                                         {{"skipErrors", skip}, {"batchSize", 2}})}});
    ASSERT_FALSE(summary["errors"].empty()) << summary.dump();
    EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 251: ", 0), 0u) << summary.dump();
    EXPECT_NE(std::string(summary["errors"][0]["error"]).find("Data too long for column 'code'"), std::string::npos)
        << summary.dump();
    if (skip) {
      EXPECT_EQ(summary["success"], true);
      EXPECT_EQ(summary["rowsImported"], 447);
      ASSERT_EQ(summary["errors"].size(), 3u) << summary.dump();
      EXPECT_EQ(std::string(summary["errors"][1]["error"]).rfind("Parse error: line 301: ", 0), 0u);
      EXPECT_EQ(std::string(summary["errors"][2]["error"]).rfind("line 421, column 'id': ", 0), 0u);
      EXPECT_EQ(sql("SELECT COUNT(*), MIN(id), MAX(id), SUM(id) FROM short WHERE id > 1000"),
                "447\t1001\t1450\t" + std::to_string(1000 * 447 + 450 * 451 / 2 - 250 - 300 - 420));
      EXPECT_EQ(sql("SELECT code FROM short WHERE id = 1421"), "c421");
    } else {
      EXPECT_EQ(summary["success"], false);
      EXPECT_EQ(summary["rowsImported"], 0);
      EXPECT_EQ(sql("SELECT id, code FROM short"), "100\tkeep");
    }
    sql("DELETE FROM short WHERE id <> 100");
  }
}

TEST_F(MariadbImport, CancelDuringABigImportLeavesTheTableUnchanged) {
  const std::string big = (dir / "big.csv").string();
  write_numbered_csv(big, 2'000'000);
  sql("CREATE TABLE big (id INT, txt TEXT) ENGINE=InnoDB");
  auto running = start(q, "imports_from_csv", {{"config", csv_config("my", "big", big)}});
  ASSERT_TRUE(wait_for_progress(q));
  q.ok("imports_cancel", json::object());
  const json summary = running.get();
  EXPECT_EQ(summary["wasCancelled"], true) << summary.dump();
  EXPECT_EQ(summary["success"], false);
  EXPECT_EQ(summary["rowsImported"], 0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM big"), "0");
}

// Rows near the server's packet limit: alone in a statement each fits and
// arrives whole; two to a statement would not, and the import stops there
// with the table unchanged, as the batches always did.
TEST_F(MariadbImport, RowsNearThePacketLimit) {
  sql("CREATE TABLE wide (id INT, body LONGTEXT) ENGINE=InnoDB");
  const std::string body(9u << 20, 'w');
  const std::string path = file("wide.csv", "id,body\n1," + body + "\n2," + body + "x\n");
  json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "wide", path, {{"batchSize", 1}})}});
  EXPECT_EQ(summary["success"], true) << summary.dump().substr(0, 2000);
  EXPECT_EQ(sql("SELECT id, LENGTH(body), MD5(body) = MD5(REPEAT('w', " + std::to_string(body.size()) +
                ")) FROM wide ORDER BY id"),
            "1\t" + std::to_string(body.size()) + "\t1\n2\t" + std::to_string(body.size() + 1) + "\t0");
  sql("TRUNCATE wide");
  summary = q.ok("imports_from_csv", {{"config", csv_config("my", "wide", path, {{"batchSize", 2}})}});
  EXPECT_EQ(summary["success"], false) << summary.dump().substr(0, 2000);
  EXPECT_EQ(summary["rowsImported"], 0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM wide"), "0");
}

// Where a savepoint cannot take back what was written (MyISAM, a trigger's
// writes into a table that keeps them), a refusal leaves what the batches
// left before it, each row once.
TEST_F(MariadbImport, ARefusalInATableThatCannotRollBackLeavesEachEarlierRowOnce) {
  sql("CREATE TABLE audit (id INT) ENGINE=MyISAM; CREATE TABLE logged (id INT) ENGINE=InnoDB; "
      "CREATE TRIGGER logged_audit AFTER INSERT ON logged FOR EACH ROW INSERT INTO audit VALUES (NEW.id)");
  std::string csv = "id\n";
  for (int i = 1; i <= 10; ++i) csv += i == 7 ? "x\n" : std::to_string(i) + "\n";
  const std::string path = file("late.csv", csv);
  for (const char* table : {"plain", "logged"}) {
    SCOPED_TRACE(table);
    const json summary = q.ok("imports_from_csv", {{"config", csv_config("my", table, path, {{"batchSize", 2}})}});
    EXPECT_EQ(summary["success"], false) << summary.dump();
    EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 8, column 'id': ", 0), 0u) << summary.dump();
    // The MyISAM table keeps what was written before the stop; the InnoDB one rolls back.
    EXPECT_EQ(summary["rowsImported"], std::string(table) == "plain" ? 6 : 0) << summary.dump();
  }
  EXPECT_EQ(sql("SELECT COUNT(*), COUNT(DISTINCT id), SUM(id) FROM plain"), "6\t6\t21");
  EXPECT_EQ(sql("SELECT COUNT(*), COUNT(DISTINCT id), SUM(id) FROM audit"), "6\t6\t21");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM logged"), "0");
}

// A value the server refuses in the middle of a batch into a MyISAM table:
// the rows are written one a statement, so the refused row alone is left
// out (never cut to fit), none is written twice, and the summary counts what
// the table holds.
TEST_F(MariadbImport, ARefusedValueInATableThatCannotRollBackLeavesOnlyThatRowOut) {
  sql("CREATE TABLE short_m (id INT, code VARCHAR(5)) ENGINE=MyISAM");
  const std::string path = file("m.csv", "id,code\n1,a\n2,b\n3,toolong\n4,d\n");
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip errors" : "stop on error");
    sql("TRUNCATE short_m");
    const json summary = q.ok("imports_from_csv", {{"config", csv_config("my", "short_m", path, {{"skipErrors", skip}})}});
    EXPECT_EQ(summary["success"], skip) << summary.dump();
    ASSERT_EQ(summary["errors"].size(), 1u) << summary.dump();
    EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 4: ", 0), 0u) << summary.dump();
    EXPECT_EQ(summary["rowsImported"], skip ? 3 : 2) << summary.dump();
    EXPECT_EQ(sql("SELECT id, code FROM short_m ORDER BY id"), skip ? "1\ta\n2\tb\n4\td" : "1\ta\n2\tb");
  }
}

// The same check is asked before a grid commit into the table.
TEST_F(MariadbImport, TablesThatCannotRollBackAreNamedBeforeImporting) {
  sql("CREATE TABLE mem (id INT) ENGINE=MEMORY; CREATE TABLE aria (id INT) ENGINE=Aria;"
      "CREATE TABLE `odd.name x` (id INT) ENGINE=MyISAM");
  const struct {
    const char* table;
    const char* engine;  // named in the warning; none: no warning
  } cases[] = {
      {"short", nullptr}, {"plain", "MyISAM"}, {"mem", "MEMORY"}, {"aria", "Aria"}, {"odd.name x", "MyISAM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const json warning = q.ok("imports_check_target", {{"connectionId", "my"}, {"tableName", c.table}})["warning"];
    if (!c.engine) {
      EXPECT_EQ(warning, nullptr);
      continue;
    }
    ASSERT_TRUE(warning.is_string()) << warning.dump();
    EXPECT_NE(std::string(warning).find(c.engine), std::string::npos) << warning.dump();
  }
}

// Two file columns filling one table column, and conflict modes that are
// not built, are refused before any row is written.
TEST_F(MariadbImport, SharedTargetsAndUnbuiltConflictModesAreRefused) {
  struct Case {
    const char* what;
    json config;
    const char* message;
  };
  json mapped = csv_config("my", "short", file("m.csv", "id,x,code\n1,a,b\n"));
  mapped["columnMapping"] = {{"id", "id"}, {"x", "code"}, {"code", "code"}};
  json json_mapped = csv_config("my", "short", file("m.json", R"([{"id": 1, "x": "a", "code": "b"}])"));
  json_mapped["format"] = "json";
  json_mapped["columnMapping"] = {{"id", "id"}, {"x", "code"}, {"code", "code"}};
  const std::vector<Case> cases = {
      {"a header naming a column twice", csv_config("my", "short", file("d.csv", "id,code,code\n1,a,b\n")),
       "The file has two columns named 'code'"},
      {"two columns mapped to one", mapped, "File columns 'x' and 'code' both go to table column 'code'"},
      {"two JSON members mapped to one", json_mapped, "both go to table column 'code'"},
      {"onConflict update", csv_config("my", "short", file("u.csv", "id,code\n100,new\n"), {{"onConflict", "update"}}),
       "onConflict 'update' is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json rejected =
        q.rejected(c.config["format"] == "json" ? "imports_from_json" : "imports_from_csv", {{"config", c.config}});
    EXPECT_EQ(queries::code_of(rejected), "IMPORT_003") << rejected.dump();
    EXPECT_NE(rejected.dump().find(c.message), std::string::npos) << rejected.dump();
  }
  EXPECT_EQ(sql("SELECT id, code FROM short ORDER BY id"), "100\tkeep");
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
  EXPECT_NE(std::string(summary["errors"][0]["error"]).find("nothing imported (rolled back)"), std::string::npos)
      << summary.dump();
  // The client's DELIMITER is read (as the client reads it); one that names
  // no delimiter is refused, as is a mode that changes how the text splits.
  for (const char* text : {"DELIMITER\nSELECT 1;\n", "SET sql_mode = 'ANSI_QUOTES';\nSELECT 1;"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(queries::code_of(q.rejected("imports_from_sql", {{"connectionId", "my"}, {"filePath", file("r.sql", text)}})),
              "IMPORT_003");
  }
  EXPECT_EQ(sql("SELECT id FROM short ORDER BY id"), "1\n100");
}

// MariaDB commits the open transaction before DDL: a dump that fails after
// one reports the statements and rows the server kept, read back with the
// mariadb client.
TEST_F(MariadbImport, SqlDumpFailureAfterDdlReportsWhatTheServerKept) {
  const struct {
    const char* what;
    std::string text;
    int rows_imported;
    const char* note;  // in the error
    const char* held;  // ids in short, then whether table made exists
  } cases[] = {
      {"failure after DDL",
       "INSERT INTO short VALUES (1, 'a');\nINSERT INTO short VALUES (2, 'b');\nCREATE TABLE made (x INT);\n"
       "INSERT INTO short VALUES (3, 'c');\nINSERT INTO nowhere VALUES (1);\n",
       2, "the server kept statements 1-3 (2 rows), committed implicitly by statement 3; the statements after it were rolled back",
       "1,2,100|1"},
      {"DDL in an executable comment",
       "INSERT INTO short VALUES (4, 'd');\n/*!40101 CREATE TABLE made (x INT) */;\nINSERT INTO nowhere VALUES (1);\n",
       1, "the server kept statements 1-2 (1 row)", "4,100|1"},
      {"temporary tables commit nothing",
       "INSERT INTO short VALUES (5, 'e');\nCREATE TEMPORARY TABLE tmp (x INT);\nINSERT INTO nowhere VALUES (1);\n",
       0, "nothing imported (rolled back)", "100|0"},
      {"a failing DDL statement after rows",
       "INSERT INTO short VALUES (6, 'f');\nCREATE TABLE short (x INT);\n",
       0, "statement 2 commits implicitly, so unless the server refused its text outright statements 1-1 (1 row) were "
          "committed as well", "6,100|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM short WHERE id <> 100; DROP TABLE IF EXISTS made");
    const json summary = q.ok("imports_from_sql", {{"connectionId", "my"}, {"filePath", file("d.sql", c.text)}});
    EXPECT_EQ(summary["success"], false) << summary.dump();
    EXPECT_EQ(summary["rowsImported"], c.rows_imported) << summary.dump();
    ASSERT_EQ(summary["errors"].size(), 1u) << summary.dump();
    EXPECT_NE(std::string(summary["errors"][0]["error"]).find(c.note), std::string::npos) << summary.dump();
    EXPECT_EQ(sql("SELECT CONCAT(GROUP_CONCAT(id ORDER BY id), '|', "
                  "(SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'made')) "
                  "FROM short"),
              c.held);
  }
}

}  // namespace
}  // namespace korvanest::testing::import_it
