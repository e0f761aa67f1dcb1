/*
 * Builds a QueryResult from columns and rows already in memory, including a text key per row.
 * make_query_result numbers rows from 0, whereas compute_row_keys takes the first number from its
 * caller, so keys can continue across batches. Key cells are found by position, so rows must
 * follow the column order.
 */
#include "providers/database/utils/driver/result_rows.hpp"

namespace korvanest::providers::database::driver {

namespace {

using domain::json;

void append_key_part(std::string& out, const json& v) {
  if (v.is_null()) out += "null";
  else if (v.is_boolean()) out += v.get<bool>() ? "true" : "false";
  else if (v.is_string()) out += v.get_ref<const std::string&>();
  else out += v.dump();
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
    const std::uint64_t index = first_row + r;
    if (key_columns.empty()) {
      keys.push_back(std::to_string(index));
      continue;
    }
    std::string key;
    bool has_null = false;
    for (std::size_t k = 0; k < key_columns.size(); ++k) {
      const std::size_t c = key_columns[k];
      // A cell missing from a short row counts as null. Being static, it lets v refer to either
      // operand without copying a cell.
      static const json kMissing;
      const json& v = c < rows[r].size() ? rows[r][c] : kMissing;
      has_null = has_null || v.is_null();
      if (k) key += ':';
      append_key_part(key, v);
    }
    // Nulls may repeat, so the row number goes in front: row 4 with key cells null and 7 gets
    // "4:null:7".
    keys.push_back(has_null ? std::to_string(index) + ":" + key : key);
  }
  return keys;
}

domain::QueryResult make_query_result(std::vector<domain::ResultColumn> columns, std::vector<domain::ResultRow> rows) {
  domain::QueryResult out;
  // Keys and counts are taken before the moves below empty rows and columns.
  out.row_keys = compute_row_keys(rows, 0, columns);
  out.total_rows = rows.size();
  out.page_size = rows.size();
  out.rows_in_page = 0;
  out.page = 0;
  out.contract_version = 1;
  out.kind = domain::StatementKind::Unknown;
  out.is_read_only = false;
  out.columns = std::move(columns);
  out.rows = std::move(rows);
  return out;
}

}  // namespace korvanest::providers::database::driver
