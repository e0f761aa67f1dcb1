/*
 * Checks the previews shown before an import: preview_sql_file gives the head of a script, and
 * preview_file gives columns, sample rows and a total for CSV or JSON. The sample limit bounds the
 * rows that are returned, but the total covers the whole file, so reading goes on past the sample.
 * Tests write a small file into the scratch folder, call a preview and look at the returned JSON.
 * Failures are compared as one string of error code and message.
 */
#include <gtest/gtest.h>

#include "services/import/preview.hpp"
#include "support/app_error.hpp"
#include "test_files.hpp"

namespace korvanest::services::import {
namespace {

class Preview : public testing::ScratchDir {
 protected:
  // Joins code and message so that one comparison checks both. Exceptions of other types pass
  // through and fail the test.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return "no error";
  }
};

TEST_F(Preview, SqlHeadIsCutAtTheLastLineFeedOnlyWhenTruncated) {
  const std::string two = write("two.sql", "SELECT 1;\nSELECT 2;");
  // Ten bytes take in "SELECT 1;" and its line feed. The cut falls before that line feed, which
  // leaves nine bytes and one statement, while totalBytes still gives the whole file: 9 + 1 + 9.
  json p = preview_sql_file(two, 10);
  EXPECT_EQ(p["content"], "SELECT 1;");
  EXPECT_EQ(p["truncated"], true);
  EXPECT_EQ(p["statementCount"], 1);
  EXPECT_EQ(p["totalBytes"], 19);

  p = preview_sql_file(two, std::nullopt);
  EXPECT_EQ(p["content"], "SELECT 1;\nSELECT 2;");
  EXPECT_EQ(p["truncated"], false);
  EXPECT_EQ(p["statementCount"], 2);

  // A limit of zero is a real limit, unlike a missing one: nothing is shown and the result counts
  // as truncated.
  p = preview_sql_file(two, 0);
  EXPECT_EQ(p["content"], "");
  EXPECT_EQ(p["truncated"], true);
  EXPECT_EQ(p["statementCount"], 0);

  p = preview_sql_file(two, 5);  // before the first line feed: the prefix stays
  EXPECT_EQ(p["content"], "SELEC");
}

TEST_F(Preview, SqlLimitInsideACharacterCutsBackToItsStart) {
  // "é" is two bytes, "🚀" four: limits inside them drop the partial character.
  const std::string path = write("u.sql", "-- é🚀;\nSELECT 1;");
  // The first three bytes are "-- ", then "é" takes bytes 4 and 5 and the rocket 6 to 9. A limit
  // of 7 falls inside the rocket and goes back to 5. The first line feed is byte 11, so the cut at
  // a line feed plays no part here.
  EXPECT_EQ(preview_sql_file(path, 4)["content"], "-- ");
  EXPECT_EQ(preview_sql_file(path, 5)["content"], "-- é");
  EXPECT_EQ(preview_sql_file(path, 7)["content"], "-- é");
  EXPECT_EQ(preview_sql_file(path, 9)["content"], "-- é🚀");
  // FF is no character cut short by the limit but an invalid byte in the text, so the preview
  // fails instead of trimming.
  const std::string bad = write("bad.sql", "SELECT '\xFF';");
  EXPECT_EQ(error_of([&] { preview_sql_file(bad, std::nullopt); }),
            "IMPORT_002 Failed to read SQL file: stream did not contain valid UTF-8");
}

TEST_F(Preview, CsvSampleCountAndBadRecords) {
  const std::string path = write("p.csv", "id,name\n1,a\n2\n3,\"c\nd\"\n4,e\n");
  json p = preview_file(path, {}, ImportFormat::Csv, 2);
  EXPECT_EQ(p["columns"], json::parse(R"(["id","name"])"));
  // The bad record uses a place of the sample and is left out.
  EXPECT_EQ(p["rows"], json::parse(R"([{"id":"1","name":"a"}])"));
  // The total counts the bad record but not the header.
  EXPECT_EQ(p["totalRows"], 4);
  EXPECT_EQ(p["format"], "csv");

  // Without any sample rows the columns and the total are still found.
  p = preview_file(path, {}, ImportFormat::Csv, 0);
  EXPECT_EQ(p["rows"], json::array());
  EXPECT_EQ(p["columns"].size(), 2u);
  EXPECT_EQ(p["totalRows"], 4);

  p = preview_file(path, {}, ImportFormat::Csv, 100);
  // Three of the four records are good. The one with a line break inside quotes counts as a single
  // row.
  EXPECT_EQ(p["rows"].size(), 3u);
  EXPECT_EQ(p["rows"][1]["name"], "c\nd");
}

TEST_F(Preview, CsvEncodingsAndOptions) {
  const std::string latin = write("l.csv", "name\ncaf\xE9\n");
  CsvPreviewOptions o;
  o.encoding = "latin1";
  EXPECT_EQ(preview_file(latin, o, ImportFormat::Csv, 10)["rows"][0]["name"], "café");
  // As UTF-8 the same byte makes its record fail.
  EXPECT_EQ(preview_file(latin, {}, ImportFormat::Csv, 10)["rows"], json::array());
  // A bad record is just left out, but a bad header fails the whole preview, as there would be no
  // column names for the rows.
  const std::string bad_header = write("h.csv", "caf\xE9\nx\n");
  EXPECT_EQ(error_of([&] { preview_file(bad_header, {}, ImportFormat::Csv, 10); }).rfind(
                "IMPORT_003 Failed to read CSV headers: ", 0),
            0u);

  const std::string bom = write("bom.csv", "\xEF\xBB\xBFid,v\n1,2\n");
  // If the mark stayed, the first column would be named with three extra bytes before "id".
  EXPECT_EQ(preview_file(bom, {}, ImportFormat::Csv, 10)["columns"][0], "id");

  const std::string tabs = write("t.csv", "a\tb\n1\t2\n");
  // Clears the encoding set above, so that the delimiter is the one option in play.
  o = {};
  o.delimiter = "\\t";
  EXPECT_EQ(preview_file(tabs, o, ImportFormat::Csv, 10)["rows"][0]["b"], "2");

  const std::string dup = write("d.csv", "a,a\n1,2\n");
  // Rows are objects keyed by column name, so with a repeated name the later value replaces the
  // earlier one.
  EXPECT_EQ(preview_file(dup, {}, ImportFormat::Csv, 10)["rows"][0], json::parse(R"({"a":"2"})"));

  o = {};
  o.encoding = "x-nope";
  EXPECT_EQ(error_of([&] { preview_file(tabs, o, ImportFormat::Csv, 10); }),
            "IMPORT_002 Unsupported encoding: x-nope");
}

TEST_F(Preview, CsvAnswersTheEncodingItReadAndHonoursTheChosenOne) {
  const std::string le = write("le.csv", std::string("\xFF\xFE" "i\0d\0\n\0" "7\0", 10));
  // The literal is split before the 7 because \07 would be read as a single octal escape and lose
  // the zero byte.
  const std::string be = write("be.csv", std::string("\xFE\xFF\0i\0d\0\n\0" "7", 10));
  const std::string u8 = write("u8.csv", "\xEF\xBB\xBFid\n7\n");
  const std::string plain = write("p.csv", "id\n7\n");
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> label;
    std::string encoding;  // answered
    std::string column;    // the header as read
  };
  // The last case reads UTF-16 bytes as windows-1252: the mark becomes two letters of two UTF-8
  // bytes each, and the zero bytes stay, which makes eight bytes.
  const std::vector<Case> cases = {
      {"no label: FF FE is UTF-16LE", le, std::nullopt, "utf-16le", "id"},
      {"no label: FE FF is UTF-16BE", be, std::nullopt, "utf-16be", "id"},
      {"no label: EF BB BF is UTF-8", u8, std::nullopt, "utf-8", "id"},
      {"no label, no mark", plain, std::nullopt, "utf-8", "id"},
      {"the chosen label, its mark removed", le, "utf-16le", "utf-16le", "id"},
      {"the chosen label over another's mark", le, "windows-1252", "windows-1252", std::string("ÿþi\0d\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CsvPreviewOptions o;
    o.encoding = c.label;
    const json answer = preview_file(c.path, o, ImportFormat::Csv, 10);
    EXPECT_EQ(answer["encoding"], c.encoding);
    // Stops here if there are no columns, as the next line reads the first one.
    ASSERT_FALSE(answer["columns"].empty());
    EXPECT_EQ(answer["columns"][0], c.column);
  }
}

TEST_F(Preview, JsonShapes) {
  const std::string three = write("a.json", R"([{"a":1,"b":{"x":[1]}},{"c":"t"},5])");
  json p = preview_file(three, {}, ImportFormat::Json, 10);
  // The columns are the keys of the first item. The key "c" of the second adds none, though its
  // row is returned whole.
  EXPECT_EQ(p["columns"], json::parse(R"(["a","b"])"));
  EXPECT_EQ(p["rows"], json::parse(R"([{"a":1,"b":{"x":[1]}},{"c":"t"}])"));
  // The number 5 is no object and is missing from the rows, but it counts as an item.
  EXPECT_EQ(p["totalRows"], 3);
  p = preview_file(three, {}, ImportFormat::Json, 0);
  EXPECT_EQ(p["rows"], json::array());
  EXPECT_EQ(p["columns"], json::parse(R"(["a","b"])"));
  EXPECT_EQ(p["totalRows"], 3);

  // A single object at the top is treated as one row.
  EXPECT_EQ(preview_file(write("o.json", R"( {"k": "v"} )"), {}, ImportFormat::Json, 5)["totalRows"], 1);
  p = preview_file(write("e.json", "[]"), {}, ImportFormat::Json, 5);
  EXPECT_EQ(p["columns"], json::array());
  EXPECT_EQ(p["totalRows"], 0);

  const std::string shape = "IMPORT_003 JSON must be an array of objects or a single object";
  // Valid JSON of the wrong shape has its own message, apart from the parse errors below.
  EXPECT_EQ(error_of([&] { preview_file(write("s.json", R"("text")"), {}, ImportFormat::Json, 5); }), shape);
  EXPECT_EQ(error_of([&] { preview_file(write("n.json", "42"), {}, ImportFormat::Json, 5); }), shape);
  // The sample of one is filled before the fault in the second item, yet the preview fails,
  // because counting the total reads the file to its end.
  EXPECT_EQ(error_of([&] { preview_file(write("bad.json", "[{\"a\":1},{\"a\":]"), {}, ImportFormat::Json, 1); })
                .rfind("IMPORT_003 Failed to parse JSON: ", 0),
            0u);
  // Text after the closing bracket is a parse error as well.
  EXPECT_EQ(error_of([&] { preview_file(write("trail.json", "[1] x"), {}, ImportFormat::Json, 1); })
                .rfind("IMPORT_003 Failed to parse JSON: ", 0),
            0u);
}

TEST_F(Preview, SqlAndExcelFilesAreRefused) {
  const std::string path = write("x.sql", "SELECT 1;");
  // The refusal depends on the format passed in: the same readable file gives a different message
  // for each of the two.
  EXPECT_EQ(error_of([&] { preview_file(path, {}, ImportFormat::Sql, 5); }), "RES_003 SQL file preview not supported");
  EXPECT_EQ(error_of([&] { preview_file(path, {}, ImportFormat::Excel, 5); }),
            "RES_003 Excel file preview not supported");
}

}  // namespace
}  // namespace korvanest::services::import
