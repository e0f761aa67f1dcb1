/*
 * Gives result rows text keys and packs rows, columns and keys into a QueryResult. A key joins the
 * row's primary-key cells with ":", or is the row's position when no column is marked as primary
 * key. make_query_result treats its rows as the whole result, so positions start at 0.
 */
#include "providers/database/driver/result_rows.hpp"

#include <charconv>

namespace korvanest::providers::database::driver {

namespace {

using domain::json;

void append_key_part(std::string& out, const json& v) {
  // Integers (the usual key) are written directly: dump() would set up a
  // serializer for each cell.
  char digits[24];
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::string: out += v.get_ref<const std::string&>(); break;
    case json::value_t::number_integer:
      // The longest 64-bit value takes 20 characters, so the 24-byte buffer cannot run out and the
      // error code of to_chars needs no check.
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>()).ptr);
      break;
    case json::value_t::number_unsigned:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>()).ptr);
      break;
    default: out += v.dump(); break;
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
    // Counts from the start of the result, not of this batch: with first_row 200, the fourth row
    // gets 203.
    const std::uint64_t index = first_row + r;
    if (key_columns.empty()) {
      keys.push_back(std::to_string(index));
      continue;
    }
    std::string key;
    bool has_null = false;
    for (std::size_t k = 0; k < key_columns.size(); ++k) {
      const std::size_t c = key_columns[k];
      static const json kMissing;
      // A row shorter than the column list is read as having null in the missing cells.
      const json& v = c < rows[r].size() ? rows[r][c] : kMissing;
      has_null = has_null || v.is_null();
      if (k) key += ':';
      append_key_part(key, v);
    }
    // A key with a null does not identify a row, so the position goes in front: row 4 with cells 7
    // and null gets "4:7:null".
    if (has_null) key.insert(0, std::to_string(index) + ":");
    keys.push_back(std::move(key));
  }
  return keys;
}

domain::QueryResult make_query_result(std::vector<domain::ResultColumn> columns, std::vector<domain::ResultRow> rows) {
  domain::QueryResult out;
  // Keys and counts must be taken before the moves below, which empty rows and columns.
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
