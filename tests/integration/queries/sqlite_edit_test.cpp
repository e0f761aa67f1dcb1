// Grid edits of a SQLite file through the query command, sent as the table
// view builds them: bytes bound as bytes, texts with every line break, keys
// of BLOB columns, keyless tables edited by rowid. Each outcome is read back
// from the file with SQLite itself, not through the program.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "domain/connection/connection_config.hpp"
#include "providers/database/connection_url/connection_url.hpp"
#include "query_test_support.hpp"

namespace korvanest::testing::queries {
namespace {

namespace fs = std::filesystem;

// Reads the file directly: one text per row, the columns joined with "|"
// (typeof() and hex() in the query show what is stored).
std::vector<std::string> stored(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // Opened read-only without the create flag, so a missing file is a failure here and not a new
  // empty database that would answer with no rows.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    // SQLite can hand back a handle even when opening fails, so it is closed on this path as well;
    // closing a null handle does nothing.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // A failed prepare leaves stmt null: the failure is recorded above, the loop is skipped and the
  // caller gets an empty list.
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += '|';
      // The text is fetched before its length, because fetching may convert the value and
      // sqlite3_column_bytes then counts the converted form. Taking the length from SQLite keeps
      // zero bytes inside a value; a null pointer is written as "NULL".
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row += text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : "NULL";
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// A failed open returns from this helper only, so its caller goes on. sqlite3_exec runs the
// statements of the string in turn and stops at the first that fails.
void run_sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// "type" is added only for bytes. The same hex text sent without it is an ordinary string, a
// difference the BLOB key cases below depend on.
json param(const std::string& name, json value, bool bytes = false) {
  json p = {{"name", name}, {"value", std::move(value)}};
  if (bytes) p["type"] = "bytes";
  return p;
}

// Every test gets its own directory, database file and QueryApp, so edits carry over between the
// cases of one test but not from one test to the next.
class SqliteEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X in place, so it needs the string's own
    // writable buffer, and pattern holds the real directory afterwards.
    std::string pattern = (fs::temp_directory_path() / "korvanest-edits-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir = pattern;
    // A name with the characters a URL gives meaning to.
    path = (dir / "a#1 100%.db").string();
    // The rows are chosen for what can go wrong: file 1 holds a zero byte, CR and LF, file 2 an
    // empty BLOB; loose has two identical rows that only the rowid tells apart; shadow has a
    // column of its own called rowid, which hides the built-in one.
    run_sql(path,
            "CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT, data BLOB, note TEXT);"
            "INSERT INTO files VALUES (1, 'one', x'00ff0a0d', 'x'), (2, 'two', x'', NULL);"
            "CREATE TABLE blob_keyed(k BLOB PRIMARY KEY, v TEXT);"
            "INSERT INTO blob_keyed VALUES (x'0102', 'a'), (x'0103', 'b');"
            "CREATE TABLE loose(note TEXT, n INTEGER);"
            "INSERT INTO loose VALUES ('same', 1), ('same', 1), ('other', 2);"
            "CREATE TABLE shadow(rowid TEXT, note TEXT);"
            "CREATE TABLE keyed_without_rowid(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
            "CREATE VIEW loose_view AS SELECT * FROM loose;"
            "CREATE TABLE calc(id INTEGER PRIMARY KEY, a INT, twice INT GENERATED ALWAYS AS (a * 2) STORED, "
            "next INT GENERATED ALWAYS AS (a + 1) VIRTUAL);");
    // The URL the program builds for the saved path.
    domain::connection::ConnectionConfig config;
    config.type = domain::DatabaseType::Sqlite;
    config.file_path = path;
    q.add_connection("lite", providers::database::connection_url::build_connection_url(config), false, "sqlite");
  }
  // Runs while q still exists and may have the file open, which POSIX allows for a removed file.
  // The error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  json execute(const std::string& sql, json params = json::array()) {
    return q.ok("db_queries_execute",
                {{"connectionId", "lite"}, {"query", sql}, {"options", {{"params", std::move(params)}}}});
  }
  json structure(const std::string& table) {
    return q.ok("structures_get_table",
                {{"connectionId", "lite"}, {"databaseName", ""}, {"table", table}, {"queryId", nullptr}})["data"];
  }

  QueryApp q;
  fs::path dir;
  std::string path;
};

TEST_F(SqliteEdits, TheFileWhoseNameHoldsHashAndPercentIsTheOneOpened) {
  // The two seeded rows show that the prepared file was opened: a path cut at "#" would have led
  // to some other file without this table.
  EXPECT_EQ(execute("SELECT count(*) FROM files")["rows"][0][0], 2);
  execute("INSERT INTO files(id, name) VALUES (3, 'three')");
  EXPECT_EQ(stored(path, "SELECT name FROM files WHERE id = 3"), std::vector<std::string>{"three"});
  // rfind with position 0 tests for a prefix, so SQLite's side files, which add a suffix such as
  // "-journal" to the database name, are accepted.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind("a#1 100%.db", 0), 0u) << "another file: " << entry.path();
  }
}

TEST_F(SqliteEdits, ValuesAndKeysAreStoredAsTyped) {
  // rows is the number of rows the edit must report; check is then run on the file itself, so a
  // right count with a wrong value, or the reverse, still fails.
  struct Case {
    std::string name, sql;
    json params;
    std::uint64_t rows;
    std::string check;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a BLOB edit is stored as a BLOB", R"(UPDATE "files" SET "data" = ? WHERE "id" = ?)",
       {param("data", "\\x00ff0d0a09", true), param("id", "1")}, 1,
       "SELECT typeof(data), hex(data) FROM files WHERE id = 1", {"blob|00FF0D0A09"}},
      {"an empty BLOB stays a BLOB", R"(UPDATE "files" SET "data" = ? WHERE "id" = ?)",
       {param("data", "\\x", true), param("id", "2")}, 1, "SELECT typeof(data), length(data) FROM files WHERE id = 2",
       {"blob|0"}},
      {"CR, LF and tabs are kept", R"(UPDATE "files" SET "note" = ? WHERE "id" = ?)",
       {param("note", "line 1\r\n\tline 2\rline 3\n"), param("id", "1")}, 1,
       "SELECT hex(note) FROM files WHERE id = 1", {"6C696E6520310D0A096C696E6520320D6C696E6520330A"}},
      {"a BLOB key names its row", R"(UPDATE "blob_keyed" SET "v" = ? WHERE "k" = ?)",
       {param("v", "changed"), param("k", "\\x0103", true)}, 1, "SELECT hex(k), v FROM blob_keyed ORDER BY k",
       {"0102|a", "0103|changed"}},
      {"a BLOB key sent as text matches nothing", R"(DELETE FROM "blob_keyed" WHERE "k" = ?)",
       json::array({param("k", "\\x0102")}), 0, "SELECT count(*) FROM blob_keyed", {"2"}},
      {"a keyless row is edited by its rowid alone", R"(UPDATE "loose" SET "note" = ? WHERE "rowid" = ?)",
       {param("note", "second"), param("rowid", "2")}, 1, "SELECT rowid, note FROM loose ORDER BY rowid",
       {"1|same", "2|second", "3|other"}},
      {"a keyless row is deleted by its rowid alone", R"(DELETE FROM "loose" WHERE "rowid" = ?)",
       json::array({param("rowid", "1")}), 1, "SELECT rowid FROM loose ORDER BY rowid", {"2", "3"}},
  };
  // The cases share one file and run in order: the last one deletes rowid 1 of loose after the
  // case before it has edited rowid 2, and so expects 2 and 3 to be left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json r = execute(c.sql, c.params);
    EXPECT_EQ(r["totalRows"], c.rows);
    EXPECT_EQ(stored(path, c.check), c.expected);
  }
}

TEST_F(SqliteEdits, DuplicateRowOfABlobRowCopiesTheBytes) {
  // The grid reads the row (bytes arrive as Base64), shows them as hex and
  // inserts the hex back as bytes.
  const json row = execute(R"(SELECT * FROM "files" WHERE "id" = ?)", json::array({param("id", "1")}))["rows"][0];
  // Base64 of the four seeded bytes 00 ff 0a 0d.
  EXPECT_EQ(row[2], "AP8KDQ==");
  // No id is given, so SQLite assigns 3, one above the highest, and the copy comes last in the
  // check ordered by id.
  execute(R"(INSERT INTO "files" ("name", "data", "note") VALUES (?, ?, ?))",
          {param("name", row[1]), param("data", "\\x00ff0a0d", true), param("note", row[3])});
  // hex() of the empty BLOB in row 2 is an empty string, hence nothing between the two bars.
  EXPECT_EQ(stored(path, "SELECT typeof(data), hex(data), note FROM files ORDER BY id"),
            (std::vector<std::string>{"blob|00FF0A0D|x", "blob||NULL", "blob|00FF0A0D|x"}));
  // The digits are upper case here and lower case in the insert; both must give the same bytes, so
  // the filter finds the original and its copy.
  const json filtered = execute(R"(SELECT "id" FROM "files" WHERE "data" = ?)", json::array({param("data", "\\x00FF0A0D", true)}));
  EXPECT_EQ(filtered["rows"], json::parse(R"([[1],[3]])"));
}

TEST_F(SqliteEdits, BytesThatAreNotHexAreRefusedAndNothingChanges) {
  // In turn: an odd number of digits, letters that are not hex digits, and a text without the \x
  // prefix.
  for (const std::string bad : {"\\x0", "\\xzz", "00ff!"}) {
    SCOPED_TRACE(bad);
    const json r = q.rejected("db_queries_execute", {{"connectionId", "lite"},
                                                     {"query", R"(UPDATE "files" SET "data" = ? WHERE "id" = 1)"},
                                                     {"options", {{"params", {param("data", bad, true)}}}}});
    EXPECT_NE(r.dump().find("expected bytes written as hex text"), std::string::npos) << r.dump();
  }
  // Read once after the three attempts: row 1 must still hold its seeded bytes.
  EXPECT_EQ(stored(path, "SELECT hex(data) FROM files WHERE id = 1"), std::vector<std::string>{"00FF0A0D"});
}

TEST_F(SqliteEdits, StructureNamesTheRowidOfKeylessTablesAndTheGeneratedColumns) {
  struct Case {
    std::string table;
    json row_id;  // null: none
  };
  // In shadow the name rowid would reach the table's own column, so _rowid_ is expected. A table
  // with a key needs no rowid column, and the table made WITHOUT ROWID and the view have none to
  // offer.
  const std::vector<Case> cases = {
      {"loose", "rowid"}, {"shadow", "_rowid_"}, {"files", nullptr}, {"keyed_without_rowid", nullptr},
      {"loose_view", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const json s = structure(c.table);
    // A missing field and an explicit null both count as "no rowid column".
    EXPECT_EQ(s.contains("rowIdColumn") ? s["rowIdColumn"] : json(nullptr), c.row_id);
  }
  // The page of a keyless table as the grid reads it: the rowid first.
  const json page = execute(R"(SELECT "_rowid_" AS "_rowid_", * FROM "shadow")");
  // shadow holds no rows, so the column names must arrive with an empty answer too.
  EXPECT_EQ(page["columns"][0]["name"], "_rowid_");

  // One generated column is STORED and the other VIRTUAL; both must be marked, in table order, and
  // id and a must not be.
  std::vector<std::string> generated;
  const json calc = structure("calc");
  for (const auto& column : calc["columns"]) {
    if (column["isGenerated"] == true) generated.push_back(column["name"]);
  }
  EXPECT_EQ(generated, (std::vector<std::string>{"twice", "next"}));
}

}  // namespace
}  // namespace korvanest::testing::queries
