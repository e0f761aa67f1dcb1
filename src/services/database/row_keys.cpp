/*
 * Finds the primary-key columns once, then walks the rows and joins each row's key values into one
 * text. The result has one key for each row, in row order, with the row number used alone or as a
 * suffix when key values are absent or null.
 */
#include "services/database/row_keys.hpp"

namespace korvanest::services::database {
namespace {

void append_part(std::string& out, const domain::json& v) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_null()) {
    out += "null";
  } else {
    try {
      out += v.dump(-1, ' ', false, domain::json::error_handler_t::strict);
    } catch (const std::exception&) {
      out += "unknown";
    }
  }
}

}  // namespace

std::vector<std::string> compute_row_keys(const std::vector<domain::ResultRow>& rows, std::uint64_t first_row,
                                          const std::vector<domain::ResultColumn>& columns) {
  std::vector<std::size_t> key_columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].primary_key) key_columns.push_back(i);
  }
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string number = std::to_string(first_row + r);
    if (key_columns.empty()) {
      keys.push_back(number);
      continue;
    }
    std::string key;
    std::size_t parts = 0;
    bool had_null = false;
    for (const std::size_t c : key_columns) {
      if (c >= rows[r].size()) continue;
      // Counting parts, not testing key for emptiness, keeps an empty first text visible: "" and
      // "b" give ":b".
      if (parts++) key += ':';
      had_null = had_null || rows[r][c].is_null();
      append_part(key, rows[r][c]);
    }
    if (parts == 0) key = number;
    else if (had_null) key += ":" + number;
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace korvanest::services::database
