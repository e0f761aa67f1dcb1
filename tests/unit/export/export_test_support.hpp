// What the export writer tests share: a scratch folder, pages built from
// JSON, running a writer over pages and reading files back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/export/export_writer.hpp"
#include "unit/app/test_app.hpp"

namespace korvanest::testing::export_ {

namespace ex = services::export_;
using json = nlohmann::ordered_json;

struct Page {
  std::vector<domain::ColumnInfo> columns;
  std::vector<domain::ResultRow> rows;
};

inline std::vector<domain::ColumnInfo> columns(std::initializer_list<std::string> names) {
  std::vector<domain::ColumnInfo> out;
  for (const auto& n : names) out.push_back(domain::ColumnInfo{n});
  return out;
}

// Rows from a JSON array of arrays.
inline std::vector<domain::ResultRow> rows(const json& array) {
  std::vector<domain::ResultRow> out;
  for (const auto& r : array) out.push_back(domain::ResultRow(r.begin(), r.end()));
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string golden(const std::string& name) {
  return read_file(std::filesystem::path(KORVANEST_EXPORT_GOLDEN_DIR) / name);
}

class ScratchDir : public ::testing::Test {
 protected:
  std::filesystem::path dir = make_temp_dir("korvanest-export");
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes the pages through a writer of the settings (path inside dir) and
  // finishes it; the file's bytes.
  std::string export_pages(ex::WriterSettings settings, const std::vector<Page>& pages) {
    settings.path = (dir / settings.path).string();
    std::atomic<bool> cancelled{false};
    auto writer = ex::open_export_writer(settings, pages.empty() ? std::vector<domain::ColumnInfo>{}
                                                                 : pages.front().columns);
    for (const auto& p : pages) writer->write_page(p.columns, p.rows, cancelled);
    writer->finish();
    return read_file(settings.path);
  }

  // Temporary files and folders left in dir (their names start with a dot).
  std::vector<std::string> stray_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().front() == '.') out.push_back(e.path().filename().string());
    }
    return out;
  }
};

}  // namespace korvanest::testing::export_
