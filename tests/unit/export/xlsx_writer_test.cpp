/*
 * Writes small workbooks through the export writer and reads them back with openpyxl in a Python
 * child process, so the checks rest on an independent reader. Most tests pass pages to
 * export_pages and compare the JSON the script prints, where a row is a list of [value, type,
 * number format]. The row-limit test drives the writer by hand instead: open, write_page in a
 * loop, then finish or destroy. Row 0 of a sheet holds the column names, so data row i is found at
 * i + 1.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "export_test_support.hpp"
#include "support/app_error.hpp"

namespace korvanest::testing::export_ {
namespace {

// The cells of the first sheet as openpyxl reads them: [[value, type], ...]
// per row, and the sheet's name and dimensions.
json read_workbook(const std::filesystem::path& path, bool only_size = false) {
  // Read-only mode streams the sheet instead of building an object for each cell, which matters
  // for the file with over a million rows.
  const std::string script = only_size ? R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1], read_only=True)
ws = wb.worksheets[0]
print(json.dumps({"sheets": wb.sheetnames, "max_row": ws.max_row}))
)"
                                       : R"(
import json, sys, decimal, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.worksheets[0]
rows = []
for row in ws.iter_rows():
    rows.append([[c.value if not isinstance(c.value, float) or not c.value.is_integer() else c.value,
                  c.data_type, c.number_format] for c in row])
print(json.dumps({"sheets": wb.sheetnames, "rows": rows}))
)";
  const auto script_path = path.parent_path() / "read.py";
  write_file(script_path, script);
  const std::string command = "/usr/bin/python3 " + script_path.string() + " " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the script and gives its exit status, so a Python exception shows up here
  // rather than just as a JSON parse error below.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  return json::parse(out);
}

using XlsxWriter = ScratchDir;

TEST_F(XlsxWriter, CellsKeepTheirTypesAndExactValues) {
  auto cols = columns({"i", "big", "dec", "text", "flag", "doc"});
  // Just "dec" is marked Decimal. It arrives as text like the "text" column, so the kind is what
  // lets it become a numeric cell.
  cols[2].kind = domain::ColumnValueKind::Decimal;
  Page first{cols, rows(json::parse(R"([
      [12, 9007199254740993, "12.3400", "a\u0001b\u001fc", true, [1, "x"]],
      [-1.5, null, "12345678901234567.89", "", false, {"k": null}]])"))};
  // This page has "text" second, while the first page has it fourth. Values are placed by column
  // name, so "=1+1" must land in cell 3 of its row and the cells between stay empty.
  Page later{columns({"i", "text"}), rows(json::parse(R"([[7, "=1+1"]])"))};
  ex::WriterSettings s{ex::ExportFormat::Excel, "t.xlsx"};
  export_pages(s, {first, later});
  const json book = read_workbook(dir / "t.xlsx");
  EXPECT_EQ(book["sheets"], json::array({"Sheet1"}));
  const json& r = book["rows"];
  // One header, two rows of the first page and one of the later page.
  ASSERT_EQ(r.size(), 4u) << book.dump();
  EXPECT_EQ(r[0][0][0], "i");
  EXPECT_EQ(r[0][5][0], "doc");
  EXPECT_EQ(r[1][0], json::parse(R"([12, "n", "General"])"));
  EXPECT_EQ(r[1][1], json::parse(R"(["9007199254740993", "s", "General"])"));  // beyond 2^53: text
  // "12.3400" has four decimal places. The number 12.34 loses the trailing zeros, and the format
  // 0.0000 brings them back on display.
  EXPECT_EQ(r[1][2], json::parse(R"([12.34, "n", "0.0000"])"));             // the scale kept
  // Control characters are written in the workbook's own escape, which
  // spreadsheet programs decode; the file stays valid XML.
  EXPECT_EQ(r[1][3], json::parse(R"(["a_x0001_b_x001F_c", "s", "General"])"));
  EXPECT_EQ(r[1][4], json::parse(R"([true, "b", "General"])"));
  EXPECT_EQ(r[1][5][0], "[1,\"x\"]");
  EXPECT_EQ(r[2][0][0], -1.5);
  EXPECT_EQ(r[2][1][0], nullptr);
  EXPECT_EQ(r[2][2], json::parse(R"(["12345678901234567.89", "s", "General"])"));  // no exact double
  // An empty string reads back as no value, just like the null above.
  EXPECT_EQ(r[2][3][0], nullptr);
  EXPECT_EQ(r[2][4][0], false);
  EXPECT_EQ(r[3][0][0], 7);
  EXPECT_EQ(r[3][2][0], nullptr);  // the later page lacks this column
  EXPECT_EQ(r[3][3], json::parse(R"(["=1+1", "s", "General"])"));  // text, never a formula
  EXPECT_TRUE(stray_files().empty());
}

// A reader that decodes the workbook's "_xHHHH_" escapes, as spreadsheet
// programs do (openpyxl hands them over as written).
std::string decoded(const std::string& written) {
  std::string out;
  for (std::size_t i = 0; i < written.size();) {
    // The form takes seven characters: "_x", four hex digits and "_". The length test comes before
    // the read of written[i + 6], so a text ending early, like "_x0041", is copied as it stands.
    if (written.compare(i, 2, "_x") == 0 && i + 7 <= written.size() && written[i + 6] == '_' &&
        std::all_of(written.begin() + static_cast<long>(i) + 2, written.begin() + static_cast<long>(i) + 6,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
      out += static_cast<char>(std::stoi(written.substr(i + 2, 4), nullptr, 16));
      i += 7;
    } else {
      // Moving on by one character finds a form that starts at a second underscore: in "__x0041__"
      // the first "_" is copied and the match begins at index 1.
      out += written[i++];
    }
  }
  return out;
}

TEST_F(XlsxWriter, TextsHoldingTheEscapeFormReadBackUnchanged) {
  // Some hold the full form and would read back as another character if written bare;
  // "_x005F_x0041_" is a spelling that decodes to "_x0041_", since 5F is the underscore. Others
  // just miss it: no closing underscore, a G among the digits, a capital X.
  const std::vector<std::string> texts = {"_x0041_", "a_x00e9_b_x000D_", "__x0041__", "_x0041", "_x004G_",
                                          "_X0041_", "x_x_x0042_", "plain"};
  json cells = json::array();
  for (const auto& t : texts) cells.push_back(json::array({t}));
  auto cols = columns({"_x0043_ name"});
  export_pages({ex::ExportFormat::Excel, "x.xlsx"}, {Page{cols, rows(cells)}});
  const json book = read_workbook(dir / "x.xlsx");
  const json& r = book["rows"];
  ASSERT_EQ(r.size(), texts.size() + 1) << book.dump();
  EXPECT_EQ(decoded(r[0][0][0].get<std::string>()), "_x0043_ name");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(decoded(r[i + 1][0][0].get<std::string>()), texts[i]) << "written as " << r[i + 1][0][0];
  }
  // A text without the form is written as it is.
  EXPECT_EQ(r[8][0][0], "plain");
  // Row 4 is texts[3], because the header takes row 0.
  EXPECT_EQ(r[4][0][0], "_x0041");
}

TEST_F(XlsxWriter, EmptyExportIsOneEmptySheet) {
  // No pages means no columns either, yet the file must still open with its one sheet.
  export_pages({ex::ExportFormat::Excel, "e.xlsx"}, {});
  const json book = read_workbook(dir / "e.xlsx");
  EXPECT_EQ(book["sheets"], json::array({"Sheet1"}));
}

// Rows are cheap here (one small number each) so that the limit case runs
// in seconds.
void fill(ex::ExportWriter& w, std::uint32_t rows, const std::atomic<bool>& cancelled) {
  const auto cols = columns({"n"});
  std::vector<domain::ResultRow> page;
  for (std::uint32_t done = 0; done < rows;) {
    // Pages of at most 50,000 rows keep memory small. For 1,048,575 rows that makes twenty full
    // pages and a last one of 48,575.
    const std::uint32_t n = std::min<std::uint32_t>(50000, rows - done);
    page.assign(n, domain::ResultRow{json(1)});
    w.write_page(cols, page, cancelled);
    done += n;
  }
}

TEST_F(XlsxWriter, SheetRowLimit) {
  std::atomic<bool> cancelled{false};
  ex::WriterSettings s{ex::ExportFormat::Excel, (dir / "full.xlsx").string()};
  {
    auto w = ex::open_export_writer(s, columns({"n"}));
    // The header takes one row of the sheet, so one data row less than the limit fills it exactly.
    fill(*w, ex::kXlsxMaxRows - 1, cancelled);
    w->finish();
  }
  EXPECT_EQ(read_workbook(dir / "full.xlsx", true)["max_row"], 1048576);

  s.path = (dir / "over.xlsx").string();
  auto w = ex::open_export_writer(s, columns({"n"}));
  try {
    // One data row too many. The error has to come out of write_page, as finish is not reached
    // here.
    fill(*w, ex::kXlsxMaxRows, cancelled);
    FAIL() << "the limit was not enforced";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "EXPORT_001");
    EXPECT_EQ(e.message(), "Excel sheet limit (1,048,576 rows) exceeded — use CSV/JSON for larger exports");
  }
  // The writer is destroyed without finish, and that must leave neither the target file nor its
  // working files. The checks below depend on this order.
  w.reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "over.xlsx"));
  EXPECT_TRUE(stray_files().empty());  // the private folder is gone
}

}  // namespace
}  // namespace korvanest::testing::export_
