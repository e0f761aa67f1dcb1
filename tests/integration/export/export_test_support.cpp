/*
 * Runs shell commands and short Python scripts, so that exported files are read back by code
 * independent of the exporter. The CSV, JSON and XLSX readers hand a script and a quoted path to
 * python_json, which runs it through sh and parses what was printed. As sh joins stderr to the
 * output, a warning from Python would reach the JSON parser too; the failure then shows the whole
 * text. Small file helpers complete the set.
 */
#include "export_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace korvanest::testing::export_it {

// A non-zero status is recorded as a test failure, yet the output is still returned and the test
// goes on. In a command made of several parts, the added redirection covers the last part alone.
std::string sh(const std::string& command, bool may_fail) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (!may_fail) {
    EXPECT_EQ(status, 0) << command << "\n" << out;
  }
  return out;
}

json python_json(const std::string& script, const std::string& args) {
  const std::string out = sh("/usr/bin/python3 -c " + shell_quote(script) + " " + args);
  try {
    return json::parse(out);
  } catch (const std::exception&) {
    // The caller gets a null value, whose size is 0, so its row count check fails as well.
    ADD_FAILURE() << out;
    return nullptr;
  }
}

// A file that cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Looks at the folder itself, not below it. The iterator leaves out `.` and `..`, so these are not
// reported.
std::vector<std::string> stray_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().front() == '.') out.push_back(e.path().filename().string());
  }
  return out;
}

// Every field comes back as text, so a 1 reads as "1". Opening with newline='' keeps the line
// breaks inside quoted fields as they are.
json read_csv_rows(const std::filesystem::path& p) {
  return python_json(R"(
import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    print(json.dumps(list(csv.reader(f))))
)",
                     shell_quote(p.string()));
}

// 1234.5678 comes back as {"decimal": "1234.5678"}, untouched by floating point, while whole
// numbers stay numbers.
json read_json_exact(const std::filesystem::path& p) {
  return python_json(R"(
import decimal, json, sys
class Exact(json.JSONEncoder):
    def default(self, o):
        return {"decimal": str(o)}
with open(sys.argv[1], encoding='utf-8') as f:
    print(json.dumps(json.load(f, parse_float=decimal.Decimal), cls=Exact))
)",
                     shell_quote(p.string()));
}

// Reads the first sheet. A whole float such as 1.0 becomes 1, so tests can compare it with an
// integer; values JSON has no type for are turned into text.
json read_xlsx_cells(const std::filesystem::path& p) {
  return python_json(R"(
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
print(json.dumps([[[c.value if not isinstance(c.value, float) or not c.value.is_integer() else int(c.value),
                    c.data_type, c.number_format] for c in row] for row in ws.iter_rows()], default=str))
)",
                     shell_quote(p.string()));
}

}  // namespace korvanest::testing::export_it
