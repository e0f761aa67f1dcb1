// PostgreSQL: CSV, JSON and SQL dump imports read back with psql; every
// failing import leaves the table exactly as it was.
#include <gtest/gtest.h>

#include "import_test_support.hpp"

namespace korvanest::testing::import_it {
namespace {

namespace fs = std::filesystem;

// PgImport::SetUp runs this in each test's own database. The row 100|keep in short is what a
// failed import must leave behind, and varchar(5) lets a six-character code be refused by the
// server. In the first table id has a default, so a file without an id column still gets keys.
const char* kPgImportSchema = R"SQL(
CREATE TABLE "odd ""name"" t" (id uuid PRIMARY KEY DEFAULT gen_random_uuid(), n int, txt text, amount numeric,
  big numeric, ts timestamptz, code text, empty text, doc jsonb);
CREATE TABLE short (id int PRIMARY KEY, code varchar(5));
INSERT INTO short VALUES (100, 'keep');
CREATE TABLE enc (id int, txt text);
CREATE TABLE nums (k int, n numeric, t text, i int, f float8, d jsonb);
)SQL";
// The first table's name with its quotes undoubled, as the import and export commands take it. SQL
// text in the tests writes the same name as "odd ""name"" t".
const char* kTable = "odd \"name\" t";

// Turns the bytes of a text into upper-case hex, two digits per byte with the high half first, so
// the bytes C3 A9 give "C3A9". This matches the shape of upper(encode(..., 'hex')) on the server.
std::string pg_hex_of(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative, and shifting it unconverted would
    // index in front of the table.
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Members are built in the order db, q, dir and destroyed in reverse, so the app holding the
// connection goes away before the database it is connected to. Keep db declared first.
class PgImport : public ::testing::Test {
 protected:
  pg::TempDatabase db{"import_pg"};
  QueryApp q;
  fs::path dir = make_temp_dir("korvanest-import-pg");

  // The tables are created before the connection is added, so the app never sees the database
  // without them.
  void SetUp() override {
    pg::psql(db.name(), kPgImportSchema);
    q.add_pg_connection("pg", db.name());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // Returns the path it has just written, so a call can stand directly inside a config. Loops
  // write several contents under one name and count on the later one replacing the earlier.
  std::string file(const std::string& name, const std::string& content) {
    write_file(dir / name, content);
    return path(name);
  }
  std::string psql(const std::string& sql) { return pg::psql(db.name(), sql); }
  // Sorted by id, so the text can be compared whole: columns are joined by '|', rows by a line
  // break, and an untouched table reads "100|keep".
  std::string short_rows() { return psql("SELECT id, code FROM short ORDER BY id"); }
};

TEST_F(PgImport, CsvValuesArriveExactly) {
  // The first row has a quoted field holding a comma, doubled quotes and a line break, and a
  // quoted empty field for the column empty. The second leaves that field and others with nothing
  // between the commas. The first kind must arrive as an empty string, the second as null.
  const std::string csv = std::string("n,txt,amount,big,ts,code,empty,doc\n") +
                          "1,\"comma, \"\"quoted\"\"\nnext line\",1.5000,12345678901234567890.5,"
                          "2024-05-06 07:08:09.123456+02:00,007,\"\",\"{\"\"a\"\": [1, 2.5]}\"\n"
                          "2,,0,-1,,,,\n";
  json summary = q.ok("imports_from_csv", {{"config", csv_config("pg", kTable, file("t.csv", csv), json::object(),
                                                                  db.name())}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  EXPECT_EQ(summary["rowsImported"], 2);
  // Converting ts to UTC makes the result independent of the session's time zone: 07:08:09 at
  // +02:00 reads 05:08:09. For the column empty, an empty string shows as f|t, while a null shows
  // as t followed by nothing, since comparing null with '' gives null.
  EXPECT_EQ(psql("SELECT n, txt, amount::text, big::text, (ts AT TIME ZONE 'UTC')::text, code, "
                 "empty IS NULL, empty = '', doc::text FROM \"odd \"\"name\"\" t\" ORDER BY n"),
            "1|comma, \"quoted\"\nnext line|1.5000|12345678901234567890.5|2024-05-06 05:08:09.123456|007|f|t|"
            "{\"a\": [1, 2.5]}\n"
            "2||0|-1|||t||");
  // A null and an empty string print alike above, so the nulls of the second row are counted
  // separately.
  EXPECT_EQ(psql("SELECT count(*) FROM \"odd \"\"name\"\" t\" WHERE txt IS NULL AND ts IS NULL AND code IS NULL "
                 "AND empty IS NULL AND doc IS NULL"),
            "1");
}

TEST_F(PgImport, ABadRecordNamesItsLineAndLeavesTheTableUnchanged) {
  struct Case {
    const char* what;
    std::string csv;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"ragged row", "id,code\n1,a\n2,b\n3\n4,d\n", "Parse error: line 4: found a record with 1 fields"},
      {"bad UTF-8 byte", "id,code\n1,a\n2,\"b\nc\"\n3,\xE9t\xE9\n", "Parse error: line 5, field 2: invalid UTF-8"},
      {"value too long for varchar(5)", "id,code\n1,a\n2,\"much\ntoo long\"\n3,c\n",
       "line 3, column 'code': [QUERY_"},
      // A constraint's refusal: the server's message names what refused.
      {"a key already there", "id,code\n1,a\n100,b\n", "line 3: [QUERY_"},
      {"text for an integer column", "id,code\n1,a\nx,b\n", "line 3, column 'id': [IMPORT_001]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json summary = q.ok("imports_from_csv", {{"config", csv_config("pg", "short", file("bad.csv", c.csv))}});
    EXPECT_EQ(summary["success"], false) << summary.dump();
    EXPECT_EQ(summary["rowsImported"], 0);
    EXPECT_EQ(summary["wasCancelled"], false);
    ASSERT_GE(summary["errors"].size(), 1u) << summary.dump();
    const std::string message = summary["errors"][0]["error"];
    // With a start position of 0, rfind can match at the very beginning and nowhere else, so this
    // is a prefix test. The text after the prefix, such as the server's own wording, stays free.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    // Each case has the good record 1,a ahead of the bad one, so finding just the old row shows
    // that accepted records are taken back too.
    EXPECT_EQ(short_rows(), "100|keep");
  }
}

TEST_F(PgImport, SkipErrorsLeavesOutExactlyTheRefusedRows) {
  // Records 2 and 6 have codes longer than five characters and record 4 lacks a field, which
  // leaves 1, 3 and 5. With batches of three, a refused record shares its batch with good ones
  // that must still be written.
  const std::string csv = "id,code\n1,a\n2,waytoolong\n3,c\n4\n5,e\n6,toolong\n";
  json summary = q.ok("imports_from_csv",
                      {{"config", csv_config("pg", "short", file("s.csv", csv), {{"skipErrors", true}, {"batchSize", 3}})}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  EXPECT_EQ(summary["rowsImported"], 3);
  EXPECT_EQ(summary["rowsSkipped"], 3);
  ASSERT_EQ(summary["errors"].size(), 3u);
  EXPECT_EQ(summary["errors"][0]["row"], 2);
  EXPECT_EQ(summary["errors"][1]["row"], 4);
  EXPECT_EQ(summary["errors"][2]["row"], 6);
  EXPECT_EQ(std::string(summary["errors"][2]["error"]).rfind("line 7, column 'code': ", 0), 0u) << summary.dump();
  EXPECT_EQ(short_rows(), "1|a\n3|c\n5|e\n100|keep");
}

// A value refused before its batch is sent ("x" for an integer) comes after
// a batch that went through: skipping it keeps that batch, stopping on it
// takes everything back.
TEST_F(PgImport, AValueRefusedBeforeItsBatchIsSentKeepsTheEarlierBatches) {
  const std::string csv = "id,code\n1,a\n2,b\nx,c\n3,d\n4,e\n";
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip errors" : "stop on error");
    const json summary = q.ok("imports_from_csv", {{"config", csv_config("pg", "short", file("x.csv", csv),
                                                                         {{"skipErrors", skip}, {"batchSize", 2}})}});
    ASSERT_FALSE(summary["errors"].empty()) << summary.dump();
    EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 4, column 'id': ", 0), 0u) << summary.dump();
    EXPECT_EQ(summary["rowsImported"], skip ? 4 : 0) << summary.dump();
    EXPECT_EQ(short_rows(), skip ? "1|a\n2|b\n3|d\n4|e\n100|keep" : "100|keep");
    // Puts the table back to its starting row. Without this the second pass would meet the ids 1
    // to 4 left by the first and fail on duplicate keys instead of on the bad value.
    psql("DELETE FROM short WHERE id <> 100");
  }
}

// Rows go to the server in runs of many batches: refusals deep in a later
// run (by the server, by the reader, before sending) give what batches give.
TEST_F(PgImport, RefusalsInALaterRunOfBatches) {
  std::string csv = "id,code\n";
  // Record i stands on line i + 1 and has the id 1000 + i, so the three refusals can be told apart
  // by line: 251 for the server (code too long), 301 for the reader (missing field) and 421 for
  // the value check (no integer). The longest good code, c450, still fits varchar(5).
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
    const json summary = q.ok("imports_from_csv", {{"config", csv_config("pg", "short", file("runs.csv", csv),
                                                                         {{"skipErrors", skip}, {"batchSize", 2}})}});
    ASSERT_FALSE(summary["errors"].empty()) << summary.dump();
    EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("line 251, column 'code': [QUERY_", 0), 0u) << summary.dump();
    if (skip) {
      EXPECT_EQ(summary["success"], true);
      EXPECT_EQ(summary["rowsImported"], 447);
      ASSERT_EQ(summary["errors"].size(), 3u) << summary.dump();
      EXPECT_EQ(std::string(summary["errors"][1]["error"]).rfind("Parse error: line 301: ", 0), 0u);
      EXPECT_EQ(std::string(summary["errors"][2]["error"]).rfind("line 421, column 'id': ", 0), 0u);
      // 447 of the 450 records remain. The expected sum is 1000 * 447 plus 1 to 450 (101475) less
      // 250, 300 and 420, which is 547505. Together with the count it would show a row that was
      // lost and another put in its place.
      EXPECT_EQ(psql("SELECT count(*), min(id), max(id), sum(id) FROM short WHERE id > 1000"),
                "447|1001|1450|" + std::to_string(1000 * 447 + 450 * 451 / 2 - 250 - 300 - 420));
      // This record directly follows the last refused one, so it shows that reading went on at the
      // right place with the right code.
      EXPECT_EQ(psql("SELECT code FROM short WHERE id = 1421"), "c421");
    } else {
      EXPECT_EQ(summary["success"], false);
      EXPECT_EQ(summary["rowsImported"], 0);
      EXPECT_EQ(short_rows(), "100|keep");
    }
    psql("DELETE FROM short WHERE id <> 100");
  }
}

// The streamed road hands the server the file's fields in CSV form, most of
// them as they stand: each value must arrive as the batches (one INSERT per
// batch, every field converted and bound) store it. The same file goes into
// two tables of the same columns; a float column mapped in the second alone
// sends that import by batches.
TEST_F(PgImport, FieldsPassedOnAsTheyStandArriveAsTheBatchesStoreThem) {
  const char* columns =
      "(t text, v varchar(20), n numeric, i int8, b boolean, u uuid, j jsonb, k json, raw bytea, ts timestamptz, "
      "d date, f float8)";
  psql(std::string("CREATE TABLE streamed ") + columns + "; CREATE TABLE batched " + columns + ";");
  // Each line tries other spellings of the same types: padded or signed numbers, several forms of
  // boolean and uuid, JSON with repeated keys or odd spacing, and quoted against unquoted empty
  // fields. The first column differs on each line, which gives the comparison below a fixed order.
  const std::vector<std::string> lines = {
      "plain,007,1.5000,007,TRUE,A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11,\"{\"\"a\"\": [1, 2.5], \"\"b\"\": \"\"x\\ty\"\"}\","
      "\"{\"\"a\"\": 1,  \"\"a\"\": 2}\",AP8KDVwn,2024-05-06 07:08:09.123456+02:00,2024-02-29,1.5",
      "\"multi\r\nline, \"\"quoted\"\"\",\" 42 \",12345678901234567890.5,+5,yes,{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11},"
      "null,\"\"\"s\"\"\",\\x00ff,2024-01-01 00:00:00+00,1999-12-31,2",
      "mid\"quote,\"\",1e3,-0,F, a0eebc999c0b4ef8bb6d6bb9bd380a11 ,[],[],,,,3",
      "\\.,\\N, 2 ,\" 42 \",\" t \",urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,\"[]\",,\"\",,,4",
      "back\\slash\ttab,NaN,.5,+-5,0,a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11,\"[\"\"é €\"\"]\",{},AA==,,,5",
  };
  std::string csv = "t,v,n,i,b,u,j,k,raw,ts,d,f\n";
  for (const auto& line : lines) csv += line + "\n";
  const std::string path = file("fields.csv", csv);
  json streamed = csv_config("pg", "streamed", path, json::object(), db.name());
  // Skipping f in this import leaves out the float column. The batched config has no mapping, so
  // its columns are matched by name and f is written, which sends it down the other road.
  streamed["columnMapping"] = {{"t", "t"}, {"v", "v"},     {"n", "n"},   {"i", "i"},   {"b", "b"},  {"u", "u"},
                               {"j", "j"}, {"k", "k"},     {"raw", "raw"}, {"ts", "ts"}, {"d", "d"}, {"f", "__skip__"}};
  json batched = csv_config("pg", "batched", path, json::object(), db.name());
  for (json* config : {&streamed, &batched}) {
    json summary = q.ok("imports_from_csv", {{"config", *config}});
    EXPECT_EQ(summary["success"], true) << summary.dump();
    // The second entry has a line break inside quotes, so the file has more lines than records;
    // the count to expect is that of the entries.
    EXPECT_EQ(summary["rowsImported"], lines.size()) << summary.dump();
  }
  // Nulls in the text and bytea columns print as <null>, so an empty value in one table cannot
  // pass for a null in the other. The column f is left out because just one of the two imports
  // fills it.
  const std::string shown =
      "SELECT coalesce(t, '<null>'), coalesce(v, '<null>'), n, i, b, u, j::text, k::text, "
      "coalesce(encode(raw, 'hex'), '<null>'), ts, d FROM ";
  const std::string in_streamed = psql(shown + "streamed ORDER BY 1");
  EXPECT_EQ(in_streamed, psql(shown + "batched ORDER BY 1"));
  // Spot checks of what both hold.
  EXPECT_NE(in_streamed.find("multi\r\nline, \"quoted\"| 42 |"), std::string::npos) << in_streamed;
  // Both "\." and "\N" have a special meaning to COPY in some formats but are plain text here. The
  // quoted empty raw field prints as nothing and not as <null>, so it was stored as zero bytes,
  // not as null.
  EXPECT_NE(in_streamed.find("\\.|\\N|2|42|t|a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|[]||||"), std::string::npos)
      << in_streamed;
  // A quote in the middle of an unquoted field is an ordinary character. The quoted empty v stays
  // an empty string, 1e3 becomes 1000, -0 becomes 0 and F becomes false.
  EXPECT_NE(in_streamed.find("mid\"quote||1000|0|f"), std::string::npos) << in_streamed;
  EXPECT_NE(in_streamed.find("|00ff0a0d5c27|"), std::string::npos) << in_streamed;
  // The field "+-5" is accepted and stored as -5, on the streamed road just as by batches.
  EXPECT_NE(in_streamed.find("|-5|f|a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11|[\"é €\"]|{}|00|"), std::string::npos)
      << in_streamed;

  // A text column alone, a line of only "\." among its values, and a null string.
  psql("CREATE TABLE one (t text)");
  // With a null string set, NULL becomes null with or without quotes, while a quoted empty field
  // stays an empty string.
  json config = csv_config("pg", "one", file("one.csv", "t\na\n\\.\nNULL\n\"NULL\"\n\"\"\nb\n"), {{"nullString", "NULL"}},
                           db.name());
  json summary = q.ok("imports_from_csv", {{"config", config}});
  EXPECT_EQ(summary["rowsImported"], 6) << summary.dump();
  // The table has no key to sort by. ctid is the row's physical place, which in a newly filled
  // table follows the order of insertion.
  EXPECT_EQ(psql("SELECT string_agg(coalesce(t, '<null>'), '|' ORDER BY ctid) FROM one"), "a|\\.|<null>|<null>||b");
}

TEST_F(PgImport, MappingSkipAndUnquotedNulls) {
  const std::string csv = "a,b,c\n7,zz,ignored\n8,NULL,x\n";
  json config = csv_config("pg", "short", file("m.csv", csv), {{"nullString", "NULL"}});
  // The header names a and b differ from the table's columns, so the values can arrive only
  // through this mapping, and c, which has no counterpart in the table, has to be skipped.
  config["columnMapping"] = {{"a", "id"}, {"b", "code"}, {"c", "__skip__"}};
  json summary = q.ok("imports_from_csv", {{"config", config}});
  EXPECT_EQ(summary["rowsImported"], 2) << summary.dump();
  EXPECT_EQ(psql("SELECT id, code IS NULL FROM short WHERE id < 100 ORDER BY id"), "7|f\n8|t");
}

TEST_F(PgImport, CancelDuringABigImportLeavesTheTableUnchanged) {
  // The file is large so that the import is still running when the cancel arrives; a small one
  // could finish first and make the test depend on timing.
  write_numbered_csv(path("big.csv"), 2'000'000);
  psql("CREATE TABLE big (id int, txt text)");
  auto running = start(q, "imports_from_csv", {{"config", csv_config("pg", "big", path("big.csv"))}});
  // The cancel is sent only after progress was reported, so it hits an import that is under way
  // and not one that has yet to begin.
  ASSERT_TRUE(wait_for_progress(q));
  q.ok("imports_cancel", json::object());
  const json summary = running.get();
  EXPECT_EQ(summary["wasCancelled"], true) << summary.dump();
  EXPECT_EQ(summary["success"], false);
  EXPECT_EQ(summary["rowsImported"], 0);
  EXPECT_EQ(psql("SELECT count(*) FROM big"), "0");
}

// A cancel reaches the statement that writes a batch, not only the gap
// between two: the first batch would take ten minutes here.
TEST_F(PgImport, CancelReachesTheRunningBatch) {
  write_numbered_csv(path("slow.csv"), 3'000);
  psql("CREATE TABLE slow (id int, txt text);"
       "CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN IF NEW.id = 1 THEN PERFORM pg_sleep(600); END IF; RETURN NEW; END $$;"
       "CREATE TRIGGER slow_row BEFORE INSERT ON slow FOR EACH ROW EXECUTE FUNCTION slow_row()");
  auto running = start(q, "imports_from_csv", {{"config", csv_config("pg", "slow", path("slow.csv"))}});
  // The first row's trigger sleeps inside the batch's statement.
  const std::string sleeping =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND datname = current_database()";
  // Rows of an open transaction are invisible to other sessions, so the test watches the server's
  // activity view instead of the table. The filter on the current database keeps sleeping sessions
  // of other databases out of the count.
  ASSERT_TRUE(queries::eventually([&] { return psql(sleeping) == "1"; }, std::chrono::seconds(60)));
  q.ok("imports_cancel", json::object());
  const json summary = running.get();
  EXPECT_EQ(summary["wasCancelled"], true) << summary.dump();
  EXPECT_EQ(summary["rowsImported"], 0);
  EXPECT_EQ(psql("SELECT count(*) FROM slow"), "0");
}

// Values the COPY text form must carry unchanged: backslashes, tabs and
// carriage returns inside a field, and a JSON text with a backslash escape.
TEST_F(PgImport, BackslashesTabsAndCarriageReturnsArriveExactly) {
  // Row 1: a\b<TAB>c<CR><LF>d \N and the JSON {"k": "x\\ny"}; row 2: \. alone.
  const std::string csv = "n,txt,doc\n"
                          "1,\"a\\b\tc\r\nd \\N\",\"{\"\"k\"\": \"\"x\\\\ny\"\"}\"\n"
                          "2,\\.,\n";
  json summary = q.ok("imports_from_csv", {{"config", csv_config("pg", kTable, file("b.csv", csv), json::object(),
                                                                  db.name())}});
  EXPECT_EQ(summary["rowsImported"], 2) << summary.dump();
  // encode(..., 'escape') doubles each backslash.
  EXPECT_EQ(psql("SELECT n, encode(convert_to(txt, 'UTF8'), 'escape'), doc->>'k', doc IS NULL "
                 "FROM \"odd \"\"name\"\" t\" ORDER BY n"),
            "1|a\\\\b\tc\r\nd \\\\N|x\\ny|f\n2|\\\\.||t");
}

TEST_F(PgImport, FilesInOtherEncodingsArriveAsTheirText) {
  for (const auto& c : encoded_csv_files()) {
    SCOPED_TRACE(c.what);
    // Each pass imports one row, and emptying the table first makes the row read back the one of
    // this encoding.
    psql("TRUNCATE enc");
    const json summary = q.ok("imports_from_csv", {{"config", csv_config("pg", "enc", file("e.csv", c.bytes),
                                                                         {{"encoding", c.label}})}});
    EXPECT_EQ(summary["rowsImported"], 1) << summary.dump();
    // Comparing the UTF-8 bytes as hex keeps the client's output encoding out of the result.
    EXPECT_EQ(psql("SELECT id, upper(encode(convert_to(txt, 'UTF8'), 'hex')) FROM enc"), "1|" + pg_hex_of(c.text));
  }
}

// JSON numbers a double cannot hold as written land as written where the
// column keeps them exactly; integer, float and jsonb columns take the number.
TEST_F(PgImport, JsonNumbersKeepTheirDigitsInExactColumns) {
  // A double would round 12345678901234567890.5 and drop the zeros of 1.5000, so the numeric and
  // text columns show whether the digits were passed on as written. The third item leaves out i, f
  // and d, which must become null.
  const std::string items =
      R"([{"k": 1, "n": 12345678901234567890.5, "t": 1.5000, "i": 1.0, "f": 0.1, "d": 1.50},)"
      R"( {"k": 2, "n": 1e3, "t": 123456789012345678901234, "i": 7, "f": 1e3, "d": {"x": 2.5}},)"
      R"( {"k": 3, "n": 1.5000, "t": 0.25}])";
  json config = csv_config("pg", "nums", file("n.json", items));
  config["format"] = "json";
  const json summary = q.ok("imports_from_json", {{"config", config}});
  EXPECT_EQ(summary["rowsImported"], 3) << summary.dump();
  // jsonb would itself keep 1.50 with its last zero, so the 1.5 in column d shows that the parsed
  // number was sent there and not the text of the file.
  EXPECT_EQ(psql("SELECT k, n::text, t, i, f, d::text FROM nums ORDER BY k"),
            "1|12345678901234567890.5|1.5000|1|0.1|1.5\n"
            "2|1000|123456789012345678901234|7|1000|{\"x\": 2.5}\n"
            "3|1.5000|0.25|||");
}

TEST_F(PgImport, JsonItemsWithNestedValues) {
  const std::string text = R"([{"id": 1, "code": "x"}, {"id": 2, "code": null}])";
  json config = csv_config("pg", "short", file("a.json", text));
  config["format"] = "json";
  json summary = q.ok("imports_from_json", {{"config", config}});
  EXPECT_EQ(summary["rowsImported"], 2) << summary.dump();

  psql("CREATE TABLE docs (id int, doc jsonb)");
  // The second element is a number and not an object. Items are counted from 1, so the message
  // names item 2, and without skipErrors the good first item is taken back with it.
  config = csv_config("pg", "docs", file("d.json", R"([{"id": 1, "doc": {"a": [1, {"b": null}]}}, 5])"));
  summary = q.ok("imports_from_json", {{"config", config}});
  EXPECT_EQ(summary["success"], false);
  EXPECT_EQ(summary["errors"][0]["error"], "item 2: Expected object");
  EXPECT_EQ(psql("SELECT count(*) FROM docs"), "0");
  config["options"] = {{"skipErrors", true}};
  summary = q.ok("imports_from_json", {{"config", config}});
  EXPECT_EQ(summary["rowsImported"], 1);
  EXPECT_EQ(psql("SELECT doc::text FROM docs"), "{\"a\": [1, {\"b\": null}]}");
}

TEST_F(PgImport, ExportedFixtureImportsBackIdentically) {
  psql("INSERT INTO \"odd \"\"name\"\" t\" (n, txt, amount, big, ts, code, empty, doc) VALUES "
       "(1, E'comma, \"q\"\\nline', 1234.5678, 99999999999999999999.25, '2024-05-06 07:08:09.123456+02', '007', '',"
       " '{\"a\": [1, 2.5, \"x\"], \"b\": null}'), (2, NULL, -0.0001, NULL, NULL, NULL, NULL, NULL)");
  q.ok("exports_table", {{"connectionId", "pg"}, {"databaseName", "public"}, {"table", kTable}, {"format", "csv"},
                         {"options", {{"filePath", path("out.csv")}}}});
  // LIKE copies the columns and their NOT NULL but not the default or the key. The ids must
  // therefore come from the file: an import that dropped them would fail instead of getting new
  // ones.
  psql("CREATE TABLE copy (LIKE \"odd \"\"name\"\" t\")");
  json summary = q.ok("imports_from_csv", {{"config", csv_config("pg", "copy", path("out.csv"))}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  const char* cols = "id, n, txt, amount, big, ts, code, empty, doc";
  // Taking EXCEPT in both directions finds rows present in just one of the tables, and it treats
  // two nulls as equal. It also ignores duplicates, which is why the rows are counted afterwards.
  EXPECT_EQ(psql(std::string("SELECT count(*) FROM ((SELECT ") + cols + " FROM copy EXCEPT SELECT " + cols +
                 " FROM \"odd \"\"name\"\" t\") UNION ALL (SELECT " + cols + " FROM \"odd \"\"name\"\" t\" EXCEPT SELECT " +
                 cols + " FROM copy)) d"),
            "0")
      << read_file(dir / "out.csv") << psql("SELECT * FROM copy") << "\n" << psql("SELECT * FROM \"odd \"\"name\"\" t\"");
  EXPECT_EQ(psql("SELECT count(*) FROM copy"), "2");
}

TEST_F(PgImport, SqlDumpIsAtomic) {
  json summary = q.ok("imports_from_sql",
                      {{"connectionId", "pg"},
                       {"filePath", file("d.sql", "CREATE TABLE made (x int);\nINSERT INTO nowhere VALUES (1);\n")}});
  EXPECT_EQ(summary["success"], false);
  ASSERT_EQ(summary["errors"].size(), 1u);
  EXPECT_EQ(summary["errors"][0]["row"], 2);
  EXPECT_EQ(std::string(summary["errors"][0]["error"]).rfind("Atomic import failed at statement 2 (line 2) - nothing imported (rolled back): ", 0), 0u)
      << summary.dump();
  EXPECT_EQ(psql("SELECT count(*) FROM pg_tables WHERE tablename = 'made'"), "0");

  // The file starts with a UTF-8 byte order mark, which must not reach the server as part of the
  // first statement. rowsImported counts rows and not statements: 1 + 2 = 3.
  summary = q.ok("imports_from_sql", {{"connectionId", "pg"},
                                      {"filePath", file("ok.sql", "\xEF\xBB\xBFINSERT INTO short VALUES (1, 'a');\n"
                                                                  "INSERT INTO short VALUES (2, 'b'), (3, 'c');")}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  EXPECT_EQ(summary["rowsImported"], 3);
}

TEST_F(PgImport, SqlDumpRefusalsBeforeAnythingRuns) {
  struct Case {
    const char* what;
    std::string text;
    std::string code;
  };
  // A dump refused in advance is answered with an error code and not with a summary. A COMMIT of
  // its own would end the transaction that makes the import atomic, and a file of comments has no
  // statement to run.
  for (const Case& c : std::vector<Case>{{"BEGIN", "BEGIN;\nINSERT INTO short VALUES (1, 'a');\nCOMMIT;", "IMPORT_003"},
                                         {"comments only", "-- nothing\n/* at all */\n", "IMPORT_003"}}) {
    SCOPED_TRACE(c.what);
    const json rejected = q.rejected("imports_from_sql", {{"connectionId", "pg"}, {"filePath", file("r.sql", c.text)}});
    EXPECT_EQ(queries::code_of(rejected), c.code) << rejected.dump();
  }
  const json skip = q.rejected("imports_from_sql", {{"connectionId", "pg"}, {"filePath", file("x.sql", "SELECT 1;")},
                                                    {"options", {{"skipErrors", true}}}});
  EXPECT_EQ(skip["message"], "Skip-errors is not supported for SQL Dump import - it runs atomically");
  EXPECT_EQ(short_rows(), "100|keep");
}

// Fills the script with rows and a comment so that the statement written
// next is cut `offset` bytes into it by the end of the file's read piece
// ending at `boundary`.
const std::string kFill(400, 'f');

// On return the script ends exactly at boundary - offset, so the next statement starts there. On
// entry it must be at least 3 bytes short of that point, or the unsigned subtraction wraps around.
void pad_to_cut(std::string& script, std::size_t boundary, std::size_t offset, int& next_id) {
  // A row takes about 440 bytes, less than the 600 kept in reserve, so the loop stops with more
  // than 100 bytes left for the comment line.
  while (script.size() + 600 < boundary - offset) {
    script += "INSERT INTO dump_t VALUES (" + std::to_string(next_id++) + ", '" + kFill + "');\n";
  }
  // The two dashes in front and the line break at the end are the 3 bytes subtracted.
  script += "--" + std::string(boundary - offset - script.size() - 3, '-') + "\n";
}

TEST_F(PgImport, SqlDumpLargerThanAReadPieceSplitsAcrossItsCuts) {
  constexpr std::size_t kPiece = 1 << 16;
  int id = 1;
  std::string script = "CREATE TABLE dump_t (id int PRIMARY KEY, body text);\n";
  // Cut between the two quotes of a doubled quote inside a string.
  const std::string quoted = "INSERT INTO dump_t VALUES (-1, 'it''s; not the end');\n";
  // The doubled quote starts at byte 34 of the statement, so the offset is 35. The statement then
  // begins at byte 65501, and its second quote is the first byte of the next piece.
  pad_to_cut(script, kPiece, quoted.find("''") + 1, id);
  script += quoted;
  // Cut right before a ';' inside a dollar-quoted body.
  const std::string body =
      "CREATE FUNCTION dump_f() RETURNS text LANGUAGE plpgsql AS $body$ BEGIN RETURN 'x;y'; END $body$;\n";
  pad_to_cut(script, 2 * kPiece, body.find("; END"), id);
  script += body;
  // Cut inside the closing tag of a dollar-quoted string.
  const std::string tag = "INSERT INTO dump_t VALUES (-2, $q$a;b$q$);\n";
  // rfind picks the closing tag; find would stop at the opening one. Adding 1 leaves the first '$'
  // in one piece and "q$" in the next.
  pad_to_cut(script, 3 * kPiece, tag.rfind("$q$") + 1, id);
  script += tag;
  // Cut inside a two-byte character.
  const std::string accent = "INSERT INTO dump_t VALUES (-3, 'caf\xC3\xA9;');\n";
  pad_to_cut(script, 4 * kPiece, accent.find('\xC3') + 1, id);
  script += accent;
  // The last statement has neither a semicolon nor a line break, so the end of the file has to
  // complete it.
  script += "INSERT INTO dump_t VALUES (" + std::to_string(id++) + ", 'last')";
  ASSERT_GT(script.size(), 4 * kPiece);

  const json summary = q.ok("imports_from_sql", {{"connectionId", "pg"}, {"filePath", file("big.sql", script)}});
  EXPECT_EQ(summary["success"], true) << summary.dump();
  // id is one past the last number used, so id - 1 rows have positive ids, and the three with
  // negative ids come on top. Of the positive ones all but 'last' carry the fill text, hence id -
  // 2 further down.
  EXPECT_EQ(summary["rowsImported"], id - 1 + 3);
  EXPECT_EQ(psql("SELECT body FROM dump_t WHERE id < 0 ORDER BY id DESC"), "it's; not the end\na;b\ncaf\xC3\xA9;");
  EXPECT_EQ(psql("SELECT dump_f()"), "x;y");
  EXPECT_EQ(psql("SELECT count(*) FROM dump_t WHERE body = '" + kFill + "'"), std::to_string(id - 2));
}

TEST_F(PgImport, SqlDumpFaultDeepInTheFileRunsNothing) {
  std::string rows = "INSERT INTO short VALUES (1, 'a');\n";
  for (int i = 2; i < 6000; ++i) rows += "INSERT INTO short VALUES (" + std::to_string(i) + ", 'b');\n";
  // Makes sure the fault lies beyond three 64 KiB pieces, so a check of the start of the file
  // alone could not find it.
  ASSERT_GT(rows.size(), std::size_t{3} << 16);
  struct Case {
    const char* what;
    std::string tail;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"psql command", "\\d short\n", "IMPORT_003"},
                                         {"transaction control", "COMMIT;\n", "IMPORT_003"},
                                         {"bad UTF-8", "SELECT '\xC3(';\n", "IMPORT_002"}}) {
    SCOPED_TRACE(c.what);
    const json rejected =
        q.rejected("imports_from_sql", {{"connectionId", "pg"}, {"filePath", file("deep.sql", rows + c.tail)}});
    EXPECT_EQ(queries::code_of(rejected), c.code) << rejected.dump();
    // The good rows include id 100, which the table already holds. Had they been run, the import
    // would have met a duplicate key before it reached the fault at the end.
    EXPECT_EQ(short_rows(), "100|keep");
  }
}

// A dump's progress reaches the page in steps, not once per statement:
// from the first statement, never more than 256 statements apart, always
// forward, and ending where the import ended (the last statement on
// success, the one before the failure otherwise).
TEST_F(PgImport, SqlDumpProgressComesInSteps) {
  psql("CREATE TABLE steps (id int PRIMARY KEY)");
  constexpr int kRows = 3000;
  std::string script;
  for (int i = 1; i <= kRows; ++i) script += "INSERT INTO steps VALUES (" + std::to_string(i) + ");\n";
  struct Case {
    const char* what;
    std::string text;
    bool success;
    std::uint64_t last;
  };
  // The extra statement repeats id 7 and fails as number 3001, so the last progress in both cases
  // is 3000.
  for (const Case& c : std::vector<Case>{{"all run", script, true, kRows},
                                         {"failure after all of them", script + "INSERT INTO steps VALUES (7);\n", false, kRows}}) {
    SCOPED_TRACE(c.what);
    psql("TRUNCATE steps");
    // Drops the events of the previous pass; otherwise its steps would be counted with these, and
    // the sequence would appear to run backwards.
    q.app.shell.clear_events();
    const auto began = std::chrono::steady_clock::now();
    const json summary = q.ok("imports_from_sql", {{"connectionId", "pg"}, {"filePath", file("p.sql", c.text)}});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(summary["success"], c.success) << summary.dump();
    std::vector<std::uint64_t> steps;
    for (const auto& e : q.app.shell.events()) {
      if (e.name == "import://progress") steps.push_back(e.payload["statementsExecuted"].get<std::uint64_t>());
    }
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), 1u);
    EXPECT_EQ(steps.back(), c.last);
    for (std::size_t i = 1; i < steps.size(); ++i) {
      // Equal neighbours are allowed, so the closing report may repeat the number of the last
      // step.
      EXPECT_LE(steps[i - 1], steps[i]) << i;
      EXPECT_LE(steps[i] - steps[i - 1], 256u) << i;
    }
    // One per 256 statements, one per 100 ms the import took, the first and the last.
    const auto intervals = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
    // 3000 / 256 gives 11 steps. An import of 250 ms adds 2 for time, and with the 3 spare ones up
    // to 16 are accepted.
    EXPECT_LE(steps.size(), static_cast<std::size_t>(kRows / 256 + intervals + 3)) << steps.size();
    EXPECT_EQ(psql("SELECT count(*) FROM steps"), c.success ? std::to_string(kRows) : "0");
  }
}

TEST_F(PgImport, CancelDuringAStatementOfADump) {
  auto running = start(q, "imports_from_sql",
                       {{"connectionId", "pg"},
                        {"filePath", file("s.sql", "INSERT INTO short VALUES (1, 'a');\nSELECT pg_sleep(60);\n")}});
  ASSERT_TRUE(queries::eventually([&] {
    // The polling query contains the text pg_sleep(60) itself, so without the pid condition it
    // would find its own session and the wait would end at once.
    return psql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' AND pid <> pg_backend_pid() AND datname = current_database()") == "1";
  }));
  q.ok("imports_cancel", json::object());
  const json summary = running.get();
  EXPECT_EQ(summary["wasCancelled"], true) << summary.dump();
  EXPECT_EQ(summary["rowsImported"], 0);
  // The INSERT had already run when the sleep was cancelled, so its row must be rolled back.
  EXPECT_EQ(short_rows(), "100|keep");
}

TEST_F(PgImport, SchemaAndTableAreQuotedApart) {
  psql("CREATE SCHEMA \"my sch\"; CREATE TABLE \"my sch\".\"x; y\" (id int, \"col.q\" text)");
  json summary = q.ok("imports_from_csv",
                      {{"config", csv_config("pg", "my sch.x; y", file("q.csv", "id,col.q\n1,a\n"))}});
  EXPECT_EQ(summary["rowsImported"], 1) << summary.dump();
  EXPECT_EQ(psql("SELECT id, \"col.q\" FROM \"my sch\".\"x; y\""), "1|a");
}

// A connection reaches one database: an import naming another one is
// refused, and nothing lands in the connection's own database.
TEST_F(PgImport, AnotherDatabaseIsRefusedNotWrittenHere) {
  // The other database gets the same table, so a missing table cannot be the reason for the
  // refusal.
  pg::TempDatabase other{"import_pg_other"};
  pg::psql(other.name(), "CREATE TABLE short (id int PRIMARY KEY, code varchar(5))");
  const std::string csv = file("o.csv", "id,code\n1,a\n");
  json config = csv_config("pg", "short", csv, json::object(), other.name());
  json json_config = csv_config("pg", "short", file("o.json", R"([{"id": 1, "code": "a"}])"), json::object(), other.name());
  json_config["format"] = "json";
  const std::vector<std::pair<std::string, json>> calls = {
      {"imports_from_csv", {{"config", config}}},
      {"imports_from_json", {{"config", json_config}}},
      {"imports_from_sql", {{"connectionId", "pg"}, {"database", other.name()},
                            {"filePath", file("o.sql", "INSERT INTO short VALUES (1, 'a');")}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    const json rejected = q.rejected(command, args);
    EXPECT_EQ(queries::code_of(rejected), "IMPORT_004") << rejected.dump();
    // A missing table is refused with the same code, so the message must also name the other
    // database to show which refusal this was.
    EXPECT_NE(rejected.dump().find(other.name()), std::string::npos) << rejected.dump();
  }
  EXPECT_EQ(short_rows(), "100|keep");
  EXPECT_EQ(pg::psql(other.name(), "SELECT count(*) FROM short"), "0");
}

TEST_F(PgImport, AMissingTableFailsBeforeAnyRowIsRead) {
  // The command itself is rejected with a code, unlike a bad record, which gives a summary with
  // success false.
  const json rejected = q.rejected("imports_from_csv", {{"config", csv_config("pg", "nope", file("n.csv", "a\n1\n"))}});
  EXPECT_EQ(queries::code_of(rejected), "IMPORT_004") << rejected.dump();
}

}  // namespace
}  // namespace korvanest::testing::import_it
