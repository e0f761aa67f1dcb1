// What the export integration tests share: the headless program with saved
// connections, a scratch folder, shell commands for the independent readers
// and the fixture every engine is exported from.
#pragma once

#include <filesystem>
#include <string>

#include "../queries/query_test_support.hpp"
#include "test_server_env.hpp"

namespace korvanest::testing::export_it {

using json = nlohmann::ordered_json;
using queries::QueryApp;

// Runs a shell command; its output (stderr included). Fails the test when
// the command fails, unless `may_fail`.
std::string sh(const std::string& command, bool may_fail = false);
// /usr/bin/python3 -c <script> args...; the output parsed as JSON.
json python_json(const std::string& script, const std::string& args);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// Names starting with a dot: temporary files an export left behind.
std::vector<std::string> stray_files(const std::filesystem::path& dir);

// Python readers of an export file.
json read_csv_rows(const std::filesystem::path& p);        // lists of texts
json read_json_exact(const std::filesystem::path& p);      // decimals kept as their text
json read_xlsx_cells(const std::filesystem::path& p);      // [[value, type, format], ...] per row

// The values every engine's fixture table holds (row 1 odd texts, row 2 NULLs).
inline const char* kOddText = "comma, \"quotes\"\nand a line";
inline const char* kUnicode = "Zürich 東京 🚀";

}  // namespace korvanest::testing::export_it
