#include "import_test_support.hpp"

#include <fstream>
#include <thread>

namespace korvanest::testing::import_it {

json csv_config(const std::string& connection, const std::string& table, const std::string& file, json options,
                std::optional<std::string> database) {
  json c{{"connectionId", connection}, {"tableName", table}, {"filePath", file}, {"format", "csv"},
         {"options", std::move(options)}};
  if (database) c["database"] = *database;
  return c;
}

std::future<json> start(QueryApp& q, const std::string& command, json args) {
  return std::async(std::launch::async, [&q, command, args] {
    auto result = q.call(command, args, std::chrono::seconds(200));
    if (result.ok) return result.value;
    return json{{"rejected", result.value}};
  });
}

bool wait_for_progress(QueryApp& q) {
  return queries::eventually(
      [&] {
        for (const auto& e : q.app.shell.events()) {
          if (e.name == "import://progress") return true;
        }
        return false;
      },
      std::chrono::seconds(60));
}

void write_numbered_csv(const std::string& path, std::size_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << "id,txt\n";
  std::string line;
  for (std::size_t i = 1; i <= rows; ++i) {
    line = std::to_string(i);
    line += ",text ";
    line += std::to_string(i);
    line += '\n';
    out << line;
  }
}

}  // namespace korvanest::testing::import_it
