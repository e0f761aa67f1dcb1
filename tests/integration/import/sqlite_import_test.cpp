// SQLite: imports into a real file, read back with the sqlite3 shell; the
// import writes on a second connection to the file inside one transaction.
#include <gtest/gtest.h>

#include "../redis/redis_test_support.hpp"
#include "domain/connection/connection_config.hpp"
#include "import_test_support.hpp"
#include "providers/database/connection_url/connection_url.hpp"

namespace korvanest::testing::import_it {
namespace {

namespace fs = std::filesystem;

// The quoted table name holds a space and a dot, so an import that splits or fails to quote it
// cannot find the table. SQLite does not enforce text lengths by itself, so the CHECK on code
// gives the tests a row the engine refuses. Row 100 is there before every import and shows whether
// a failed one left the table as it was.
const char* kSqliteImportSchema = R"SQL(
CREATE TABLE "my table.v1" (n INTEGER, txt TEXT, amount NUMERIC, big TEXT, ts TEXT, code TEXT, empty TEXT,
                            data BLOB);
CREATE TABLE short (id INTEGER PRIMARY KEY, code TEXT CHECK (length(code) <= 5));
INSERT INTO short VALUES (100, 'keep');
)SQL";

// googletest builds a new fixture for each test, so each has its own directory, database file and
// app. Imports go through q, while checks go through a separate sqlite3 process that sees only
// committed data.
class SqliteImport : public ::testing::Test {
 protected:
  // Must stay declared before db, whose initializer reads it; members are initialized in
  // declaration order.
  fs::path dir = make_temp_dir("korvanest-import-lite");
  std::string db = (dir / "t.db").string();
  QueryApp q;

  void SetUp() override {
    sqlite(kSqliteImportSchema);
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = db;
    q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  }
  void TearDown() override { fs::remove_all(dir); }
  // Passes the SQL through a file, so only the paths need shell quoting and a script may hold
  // quotes and newlines. Each call overwrites the same script.sql. With -bail the shell stops at
  // the first failing statement.
  std::string sqlite(const std::string& script) {
    write_file(dir / "script.sql", script);
    return sh("sqlite3 -bail " + shell_quote(db) + " < " + shell_quote((dir / "script.sql").string()));
  }
  std::string file(const std::string& name, const std::string& content) {
    write_file(dir / name, content);
    return (dir / name).string();
  }
  // List mode joins columns with a bar, so the untouched table reads "100|keep\n".
  std::string short_rows() { return sqlite(".mode list\nSELECT id, code FROM short ORDER BY id;"); }
};

TEST_F(SqliteImport, CsvValuesArriveAsTheEngineStoresTheirText) {
  // The first record spans two lines because of the newline inside its quoted field, and its
  // doubled quotes stand for single ones. It ends in a quoted empty field, expected as an empty
  // string, while the bare empty fields of the second record are expected as NULL. The data column
  // is not in the header and stays NULL.
  const std::string csv = std::string("n,txt,amount,big,ts,code,empty\n") +
                          "1,\"comma, \"\"quoted\"\"\nnext line\",1.5000,12345678901234567890.5,"
                          "2024-05-06 07:08:09.123456+02:00,007,\"\"\n"
                          "2,,0,-1,,,\n";
  json summary = q.ok("imports_from_csv", {{"config", csv_config("lite", "my table.v1", file("t.csv", csv))}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  EXPECT_EQ(summary["rowsImported"], 2);
  // The same texts inserted by sqlite3 itself: numeric affinity is SQLite's own.
  sqlite("CREATE TABLE expected AS SELECT * FROM \"my table.v1\" WHERE 0;\n"
         "INSERT INTO expected VALUES (1, 'comma, \"quoted\"' || char(10) || 'next line', '1.5000', "
         "'12345678901234567890.5', '2024-05-06 07:08:09.123456+02:00', '007', '', NULL),"
         "(2, NULL, '0', '-1', NULL, NULL, NULL, NULL);");
  // Quote mode prints NULL, an empty string, text and numbers differently, so a wrong type shows
  // up as well as a wrong value. typeof(amount) also catches a number kept as text.
  const char* q1 = ".mode quote\nSELECT n, txt, amount, typeof(amount), big, ts, code, empty, typeof(empty) FROM ";
  EXPECT_EQ(sqlite(std::string(q1) + "\"my table.v1\" ORDER BY n;"), sqlite(std::string(q1) + "expected ORDER BY n;"));
}

// Rows go in runs of many batches through one prepared statement: refusals
// deep in a later run (by the engine, by the reader, before binding) give
// what batches give.
TEST_F(SqliteImport, RefusalsInALaterRunOfBatches) {
  std::string csv = "id,code\n";
  for (int i = 1; i <= 450; ++i) {
    if (i == 250) {
      // Ten characters break the CHECK limit of five, so this one fails in the engine.
      csv += "1250,waytoolong\n";
    } else if (i == 300) {
      // One field where the header has two, so the reader refuses it.
      csv += "1300\n";
    } else if (i == 420) {
      // The id is not an integer, so it is refused before binding, with the column named.
      csv += "x,c\n";
    } else {
      csv += std::to_string(1000 + i) + ",c" + std::to_string(i) + "\n";
    }
  }
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip errors" : "stop on error");
    const json summary = q.ok("imports_from_csv", {{"config", csv_config("lite", "short", file("runs.csv", csv),
                                                                         {{"skipErrors", skip}, {"batchSize", 2}})}});
    ASSERT_FALSE(summary["errors"].empty()) << summary.dump();
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text.
    EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 251: ", 0), 0u) << summary.dump();
    if (skip) {
      EXPECT_EQ(summary["success"], true);
      EXPECT_EQ(summary["rowsImported"], 447);
      ASSERT_EQ(summary["errors"].size(), 3u) << summary.dump();
      EXPECT_EQ(std::string(summary["errors"][1]["error"]).rfind("Parse error: line 301: ", 0), 0u);
      EXPECT_EQ(std::string(summary["errors"][2]["error"]).rfind("line 421, column 'id': ", 0), 0u);
      // The sum proves that exactly the three bad records are missing: 447 * 1000 + 101475 - 970 =
      // 547505.
      EXPECT_EQ(sqlite(".mode list\nSELECT count(*), min(id), max(id), sum(id) FROM short WHERE id > 1000;"),
                "447|1001|1450|" + std::to_string(1000 * 447 + 450 * 451 / 2 - 250 - 300 - 420) + "\n");
      // Record 421 directly follows one refused before binding; its code must be its own and still
      // text.
      EXPECT_EQ(sqlite(".mode list\nSELECT code, typeof(code) FROM short WHERE id = 1421;"), "c421|text\n");
    } else {
      EXPECT_EQ(summary["success"], false);
      EXPECT_EQ(summary["rowsImported"], 0);
      EXPECT_EQ(short_rows(), "100|keep\n");
    }
    sqlite("DELETE FROM short WHERE id <> 100;");
  }
}

TEST_F(SqliteImport, CancelDuringABigImportLeavesTheTableUnchanged) {
  const std::string big = (dir / "big.csv").string();
  // Large enough that the import should still be running when the cancel arrives.
  write_numbered_csv(big, 2'000'000);
  sqlite("CREATE TABLE big (id INTEGER, txt TEXT);");
  auto running = start(q, "imports_from_csv", {{"config", csv_config("lite", "big", big)}});
  // Cancelling waits for progress, so that it hits an import under way and not one yet to begin.
  ASSERT_TRUE(wait_for_progress(q));
  q.ok("imports_cancel", json::object());
  const json summary = running.get();
  EXPECT_EQ(summary["wasCancelled"], true) << summary.dump();
  EXPECT_EQ(summary["success"], false);
  EXPECT_EQ(summary["rowsImported"], 0);
  EXPECT_EQ(sqlite(".mode list\nSELECT count(*) FROM big;"), "0\n");
}

TEST_F(SqliteImport, BadRecordsNameTheirLineAndLeaveTheTableUnchanged) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id,code\n1,a\n2\n", "Parse error: line 3: "},
      {"id,code\n1,a\n2,\xFF\n", "Parse error: line 3, field 2: invalid UTF-8"},
      {"id,code\n1,a\n2,toolong\n3,c\n", "line 3: "},
  };
  for (const auto& [csv, start] : cases) {
    SCOPED_TRACE(start);
    json summary = q.ok("imports_from_csv", {{"config", csv_config("lite", "short", file("b.csv", csv))}});
    EXPECT_EQ(summary["success"], false) << summary.dump();
    EXPECT_EQ(summary["rowsImported"], 0);
    EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind(start, 0), 0u) << summary.dump();
    EXPECT_EQ(short_rows(), "100|keep\n");
  }
  json summary = q.ok("imports_from_csv", {{"config", csv_config("lite", "short", file("s.csv", "id,code\n1,a\n2,toolong\n3\n4,d\n"),
                                                                  {{"skipErrors", true}})}});
  EXPECT_EQ(summary["rowsImported"], 2) << summary.dump();
  EXPECT_EQ(summary["rowsSkipped"], 2);
  // Records 2 and 3 are dropped for different reasons, yet record 4 after them still arrives.
  EXPECT_EQ(short_rows(), "1|a\n4|d\n100|keep\n");
}

TEST_F(SqliteImport, Latin1AndUtf16Files) {
  // Byte E9 is é in Latin-1 but not valid UTF-8 here, so the row arrives only if the encoding
  // option is applied.
  json config = csv_config("lite", "short", file("l.csv", "id,code\n1,caf\xE9\n"), {{"encoding", "latin1"}});
  EXPECT_EQ(q.ok("imports_from_csv", {{"config", config}})["rowsImported"], 1);
  // The explicit length of 24 bytes keeps the embedded zeros, which would otherwise end the string
  // after "i". The literal is split before "2" because "\02" would be read as one octal escape.
  // The text starts with the little-endian byte order mark FF FE, and its last record has no
  // newline.
  config = csv_config("lite", "short", file("u.csv", std::string("\xFF\xFE" "i\0d\0,\0c\0o\0d\0e\0\n\0" "2\0,\0x\0", 24)));
  EXPECT_EQ(q.ok("imports_from_csv", {{"config", config}})["rowsImported"], 1);
  EXPECT_EQ(short_rows(), "1|café\n2|x\n100|keep\n");
}

TEST_F(SqliteImport, SqlDumpFailureAtTheSecondStatementRollsBack) {
  json summary = q.ok("imports_from_sql",
                      {{"connectionId", "lite"},
                       {"filePath", file("d.sql", "INSERT INTO short VALUES (1, 'a');\nINSERT INTO nowhere VALUES (1);\n"
                                                  "INSERT INTO short VALUES (2, 'b');\n")}});
  EXPECT_EQ(summary["success"], false);
  EXPECT_EQ(summary["rowsSkipped"], 1);
  // For a dump, row is the number of the failing statement, counted from 1.
  EXPECT_EQ(summary["errors"][0]["row"], 2);
  EXPECT_EQ(short_rows(), "100|keep\n");

  // DDL runs inside the transaction here: it goes with the rollback.
  summary = q.ok("imports_from_sql",
                 {{"connectionId", "lite"},
                  {"filePath", file("ddl.sql", "INSERT INTO short VALUES (1, 'a');\nCREATE TABLE made (x INTEGER);\n"
                                               "INSERT INTO nowhere VALUES (1);\n")}});
  EXPECT_EQ(summary["success"], false);
  EXPECT_EQ(summary["rowsImported"], 0);
  EXPECT_NE(std::string(summary["errors"][0]["error"]).find("nothing imported (rolled back)"), std::string::npos)
      << summary.dump();
  EXPECT_EQ(short_rows(), "100|keep\n");
  // sqlite_master lists the tables of the file, so 0 means the CREATE TABLE was undone along with
  // the insert.
  EXPECT_EQ(sqlite("SELECT count(*) FROM sqlite_master WHERE name = 'made';"), "0\n");
}

TEST_F(SqliteImport, RedisTargetIsRefusedBeforeTheFileIsRead) {
  q.add_connection("redis", redis::url(), false, "redis");
  // The path does not exist, so reading the file first would give a file error instead of the
  // refusal code expected below.
  const json rejected = q.rejected("imports_from_sql", {{"connectionId", "redis"}, {"filePath", "/nonexistent.sql"}});
  EXPECT_EQ(queries::code_of(rejected), "RES_003") << rejected.dump();
}

}  // namespace
}  // namespace korvanest::testing::import_it
