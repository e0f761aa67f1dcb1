/*
 * Checks the CSV and JSON writers from a single cell up to the finished file, and the file
 * handling beneath them. The cell tests build one record in memory through csv_of, while the
 * fixture tests run pages through export_pages and compare the text. The later tests watch the
 * folder: rows go to a temporary file that takes the target path on finish, so a refused,
 * cancelled or dropped export must leave the old file as it was and no dot files behind.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "export_test_support.hpp"
#include "services/export/cell_text.hpp"
#include "services/export/output_file.hpp"
#include "support/app_error.hpp"

namespace korvanest::testing::export_ {
namespace {

std::string csv_of(const json& value, const ex::CsvDialect& d = {}) {
  std::string out;
  // The null second field makes the separator visible, so an empty first field still shows as ","
  // before the line end.
  ex::append_csv_record(out, d, {&value, nullptr});
  return out;
}

// A delimiter, quote or line break inside a field calls for quotes, and inner quotes are doubled.
// Arrays and objects become compact JSON first and then follow the same rule.
TEST(CsvCells, EachValueKindBecomesItsField) {
  struct Case {
    json value;
    std::string record;  // the field, then ",\r\n" for the second (null) field
  } cases[] = {
      {nullptr, ",\r\n"},
      {"", "\"\",\r\n"},  // apart from NULL
      {true, "true,\r\n"},
      {12, "12,\r\n"},
      {1.0, "1.0,\r\n"},
      {9007199254740993ull, "9007199254740993,\r\n"},
      {"a,b", "\"a,b\",\r\n"},
      {"say \"hi\"", "\"say \"\"hi\"\"\",\r\n"},
      {"line\nbreak", "\"line\nbreak\",\r\n"},
      {json::array({"x", 1}), "\"[\"\"x\"\",1]\",\r\n"},
      {json::object({{"k", nullptr}}), "\"{\"\"k\"\":null}\",\r\n"},
      {"Zürich", "Zürich,\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_of(c.value), c.record) << c.value.dump();
}

// A PostgreSQL array column's field is the array's own text, which the
// column reads back: texts quoted (the word NULL, blanks, commas, braces,
// quotes and backslashes kept), NULL bare, nested arrays in braces.
TEST(CsvCells, PostgresqlArraysInTheirOwnText) {
  ex::CsvDialect d;
  d.pg_arrays = {true};
  const json texts = json::array({"a b", "NULL", nullptr, "q\"x", "back\\slash", "c,d", "", "{}"});
  EXPECT_EQ(ex::pg_array_text(texts), R"({"a b","NULL",NULL,"q\"x","back\\slash","c,d","","{}"})");
  // Two quotings stack up here. The array text turns q"x into "q\"x", and CSV then doubles each
  // quote but leaves the backslash, which gives ""q\""x"".
  EXPECT_EQ(csv_of(texts, d), "\"" + std::string(R"({""a b"",""NULL"",NULL,""q\""x"",""back\\slash"",""c,d"",)") +
                                  R"("""",""{}""})" + "\",\r\n");
  EXPECT_EQ(csv_of(json::array({json::array({1, 2}), json::array({3, nullptr})}), d), "\"{{1,2},{3,NULL}}\",\r\n");
  // Braces alone need no CSV quotes; the nested array above has them for its commas.
  EXPECT_EQ(csv_of(json::array(), d), "{},\r\n");
  // Other columns keep JSON's form.
  EXPECT_EQ(csv_of(json::array({1})), "[1],\r\n");
}

TEST(CsvCells, FormulaGuardIsOptInAndOnlyForText) {
  ex::CsvExportOptions options;
  options.escape_formulas = true;
  const auto guarded = ex::csv_dialect_from(options);
  EXPECT_EQ(csv_of("=SUM(A1)", guarded), "'=SUM(A1),\r\n");
  EXPECT_EQ(csv_of("@x", guarded), "'@x,\r\n");
  EXPECT_EQ(csv_of("\tx", guarded), "'\tx,\r\n");
  // The apostrophe is added before the quoting, so it ends up inside the quotes that the comma
  // requires.
  EXPECT_EQ(csv_of("-1,5", guarded), "\"'-1,5\",\r\n");
  EXPECT_EQ(csv_of(-3, guarded), "-3,\r\n");  // numbers are not text
  EXPECT_EQ(csv_of("=SUM(A1)"), "=SUM(A1),\r\n");
}

// One character of a delimiter or quote option counts: ";," gives ";", and an empty text keeps the
// comma. A tab may come as itself or as backslash and t. A line break is taken in its escaped
// spelling alone, so a real line feed falls back to CR LF.
TEST(CsvDialect, OptionsAreReadAsWritten) {
  struct Case {
    json options;
    char delimiter;
    char quote;
    std::string terminator;
    bool header;
  } cases[] = {
      {json::object(), ',', '"', "\r\n", true},
      {{{"delimiter", ";,"}}, ';', '"', "\r\n", true},
      {{{"delimiter", ""}}, ',', '"', "\r\n", true},
      {{{"delimiter", "\\t"}}, '\t', '"', "\r\n", true},
      {{{"delimiter", "\t"}, {"quoteChar", "'x"}}, '\t', '\'', "\r\n", true},
      {{{"lineBreak", "\\n"}}, ',', '"', "\n", true},
      {{{"lineBreak", "\\r"}}, ',', '"', "\r", true},
      {{{"lineBreak", "\n"}}, ',', '"', "\r\n", true},
      {{{"lineBreak", "\\r\\n"}, {"includeHeaders", false}}, ',', '"', "\r\n", false},
      // one member of the wrong type: the whole object is unreadable
      {{{"delimiter", ";"}, {"includeHeaders", "no"}}, ',', '"', "\r\n", true},
  };
  for (const auto& c : cases) {
    const auto d = ex::csv_dialect_from(ex::read_csv_options(&c.options));
    EXPECT_EQ(d.delimiter, c.delimiter) << c.options.dump();
    EXPECT_EQ(d.quote, c.quote) << c.options.dump();
    EXPECT_EQ(d.terminator, c.terminator) << c.options.dump();
    EXPECT_EQ(d.header, c.header) << c.options.dump();
  }
  ex::CsvDialect cr;
  cr.terminator = "\r";
  EXPECT_EQ(csv_of("a\nb", cr), "\"a\nb\",\r");  // quoted whatever the terminator
}

using TextWriters = ScratchDir;

TEST_F(TextWriters, CsvFixtureMatchesGolden) {
  Page p{columns({"id", "note", "amount", "flag", "tags"}),
         rows(json::parse(R"([[1, "plain", "12.3400", true, ["a", "b"]],
                               [2, "", null, false, null],
                               [3, "comma, \"quote\"\nand line", "-0.5000", null, {"k": 1}]])"))};
  ex::WriterSettings s{ex::ExportFormat::Csv, "fixture.csv"};
  EXPECT_EQ(export_pages(s, {p}), golden("fixture.csv"));
  ex::CsvExportOptions options;
  options.delimiter = ";";
  // This is a backslash and an n, the spelling the option expects, not a line feed.
  options.line_break = "\\n";
  options.include_headers = false;
  s.csv_options = options;
  EXPECT_EQ(export_pages(s, {p}), golden("fixture_semicolon_lf.csv"));
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(TextWriters, CsvEdgeRecords) {
  ex::WriterSettings s{ex::ExportFormat::Csv, "e.csv"};
  // A one-column NULL is an empty line (read back as NULL by psql's \copy),
  // the empty string is "".
  EXPECT_EQ(export_pages(s, {{columns({"v"}), rows(json::parse(R"([[null], [""]])"))}}), "v\r\n\r\n\"\"\r\n");
  EXPECT_EQ(export_pages(s, {}), "\"\"\r\n");  // no columns at all, header on
  ex::CsvExportOptions no_header;
  no_header.include_headers = false;
  s.csv_options = no_header;
  EXPECT_EQ(export_pages(s, {}), "");
}

TEST_F(TextWriters, DuplicateColumnNamesKeepBothValues) {
  Page p{columns({"a", "a", "a_2"}), rows(json::parse("[[1, 2, 3]]"))};
  // The same page twice: from the second page on, columns are matched by name, and two columns
  // called "a" must not both receive the first value.
  EXPECT_EQ(export_pages({ex::ExportFormat::Csv, "d.csv"}, {p, p}), "a,a,a_2\r\n1,2,3\r\n1,2,3\r\n");
  // The keys must differ or one value would be lost. The second "a" cannot become a_2, which a
  // real column already holds, so it takes a_3.
  EXPECT_EQ(export_pages({ex::ExportFormat::Json, "d.json"}, {p}),
            "[\n{\n  \"a\": 1,\n  \"a_3\": 2,\n  \"a_2\": 3\n}\n]");
}

TEST_F(TextWriters, LaterPagesAreMatchedByName) {
  Page first{columns({"a", "b"}), rows(json::parse("[[1, 2]]"))};
  Page reordered{columns({"b", "a"}), rows(json::parse("[[4, 3]]"))};
  Page missing{columns({"a"}), rows(json::parse("[[5]]"))};
  // The first page fixes the header. The row [4, 3] under b, a is turned round to 3,4, and the
  // page without b leaves that field empty, as a NULL would.
  EXPECT_EQ(export_pages({ex::ExportFormat::Csv, "m.csv"}, {first, reordered, missing}),
            "a,b\r\n1,2\r\n3,4\r\n5,\r\n");
  // A column the header lacks is refused, never dropped; the old file stays.
  write_file(dir / "x.csv", "old");
  Page extra{columns({"a", "b", "c"}), rows(json::parse("[[1, 2, 3]]"))};
  try {
    // The first page is already written when c turns up. The exception skips finish(), so
    // destroying the writer has to clear away the temporary file.
    export_pages({ex::ExportFormat::Csv, "x.csv"}, {first, extra});
    FAIL() << "a new column was accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "EXPORT_001");
    EXPECT_NE(e.message().find("'c'"), std::string::npos) << e.message();
  }
  EXPECT_EQ(read_file(dir / "x.csv"), "old");
  EXPECT_TRUE(stray_files().empty());
}

TEST_F(TextWriters, JsonFixtureMatchesGolden) {
  Page p{columns({"id", "name", "doc"}),
         rows(json::parse(R"([[1, "a", {"k": [1, 2.5, {}], "e": []}], [2, null, "tab\there \u0001 \"q\" é"]])"))};
  EXPECT_EQ(export_pages({ex::ExportFormat::Json, "f.json"}, {p}), golden("fixture.json"));
  EXPECT_EQ(export_pages({ex::ExportFormat::Json, "e.json"}, {}), "[\n]");
  // Columns without rows give the same empty array as no pages at all.
  EXPECT_EQ(export_pages({ex::ExportFormat::Json, "e.json"}, {{columns({"a"}), {}}}), "[\n]");
}

TEST_F(TextWriters, JsonWritesNumericTextsAsExactNumbers) {
  auto cols = columns({"big", "amount", "code"});
  // The column's kind decides, not the look of the text: "12" stays a string in the String column.
  // Writing the digits as they are keeps 9007199254740993 and the zeros of 0.5000, which a double
  // would lose. NaN has no JSON number form and stays quoted even in a Decimal column.
  cols[0].kind = domain::ColumnValueKind::Int64;
  cols[1].kind = domain::ColumnValueKind::Decimal;
  cols[2].kind = domain::ColumnValueKind::String;
  Page p{cols, rows(json::parse(R"([["9007199254740993", "0.5000", "12"], ["-1", "NaN", "x"]])"))};
  EXPECT_EQ(export_pages({ex::ExportFormat::Json, "n.json"}, {p}),
            "[\n{\n  \"big\": 9007199254740993,\n  \"amount\": 0.5000,\n  \"code\": \"12\"\n},\n"
            "{\n  \"big\": -1,\n  \"amount\": \"NaN\",\n  \"code\": \"x\"\n}\n]");
  // Most of these break JSON's number grammar. 1e5 would be valid JSON but is refused as well, so
  // texts with an exponent stay strings.
  for (const char* bad : {"", "-", "01", "1.", ".5", "1e5", "1 "}) EXPECT_FALSE(ex::is_json_number_text(bad)) << bad;
}

TEST_F(TextWriters, CancelledOrDroppedWriterLeavesTheOldFile) {
  for (auto format : {ex::ExportFormat::Csv, ex::ExportFormat::Json, ex::ExportFormat::Sql}) {
    const auto path = dir / "out.txt";
    write_file(path, "old contents");
    std::atomic<bool> cancelled{false};
    ex::WriterSettings s{format, path.string()};
    s.table_name = "t";
    {
      auto w = ex::open_export_writer(s, columns({"a"}));
      w->write_page(columns({"a"}), rows(json::parse("[[1], [2]]")), cancelled);
      // Raised between two pages, so the writer already has rows in hand when it is told to stop.
      cancelled = true;
      w->write_page(columns({"a"}), rows(json::parse("[[3]]")), cancelled);
    }  // dropped without finish, as a failed or cancelled job does
    EXPECT_EQ(read_file(path), "old contents");
    EXPECT_TRUE(stray_files().empty());
  }
}

TEST_F(TextWriters, LinkAtThePathIsReplacedNotFollowed) {
  const auto target = dir / "elsewhere.txt";
  write_file(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "out.csv").c_str()), 0);
  export_pages({ex::ExportFormat::Csv, "out.csv"}, {{columns({"a"}), rows(json::parse("[[1]]"))}});
  EXPECT_EQ(read_file(target), "precious");
  // is_symlink looks at the entry itself, whereas read_file would follow a link and could not show
  // that it was replaced.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out.csv"));
  EXPECT_EQ(read_file(dir / "out.csv"), "a\r\n1\r\n");
}

TEST_F(TextWriters, NewFileTakesTheUmask) {
  // The umask belongs to the whole process, so it is put back right after the export, before an
  // assertion can end the test.
  const mode_t old = ::umask(027);
  export_pages({ex::ExportFormat::Csv, "m.csv"}, {});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "m.csv").c_str(), &st), 0);
  // 0666 without the bits of 027 is 0640: the group loses write, others lose everything.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(TextWriters, UnwritableFolderIsExport001) {
  try {
    // The constructor itself opens the file, so a missing folder shows here and not at the first
    // write. Creating folders is left to prepare_output_path.
    ex::OutputFile f(dir / "missing" / "x.csv");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "EXPORT_001");
    EXPECT_NE(e.message().find("No such file"), std::string::npos) << e.message();
  }
}

}  // namespace
}  // namespace korvanest::testing::export_
