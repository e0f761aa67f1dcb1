#include "providers/database/mongodb/document_cells.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <unordered_map>

#include "providers/database/driver/result_rows.hpp"
#include "support/app_error.hpp"
#include "support/base64.hpp"
#include "support/utf8.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

using domain::ColumnEditability;
using domain::ColumnInfo;
using domain::json;

[[noreturn]] void malformed_document(std::uint32_t at) {
  throw AppError(ErrorCode::CONN_011, "Protocol error: the MongoDB server's reply holds a malformed document (at byte " +
                                          std::to_string(at) + " of a document)");
}

std::string marked(std::string_view bytes) { return "binary:" + base64_encode(bytes); }

json text_or_marked(const char* text, std::size_t length) {
  const std::string_view bytes(text, length);
  if (is_valid_utf8(bytes)) return json(std::string(bytes));
  return json(marked(bytes));
}

// A key as a column or member name: its text, or marked when it is not UTF-8.
std::string key_name(const bson_iter_t& it) {
  const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
  if (is_valid_utf8(key)) return std::string(key);
  return marked(key);
}

// The bytes of the value an iterator stands on, as they are in the document.
std::string_view value_bytes(const bson_iter_t& it) {
  return {reinterpret_cast<const char*>(it.raw) + it.d1, it.next_off - it.d1};
}

json cell(const bson_iter_t& it, bool relaxed, std::size_t depth);

// A document's members in order (a repeated key keeps its first place and
// takes the last value, as a JSON reader gives it), or an array's items.
json nested(const bson_iter_t& it, bool relaxed, std::size_t depth) {
  const bool array = BSON_ITER_HOLDS_ARRAY(&it);
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (array) {
    bson_iter_array(&it, &length, &data);
  } else {
    bson_iter_document(&it, &length, &data);
  }
  if (depth >= kMongoCellDepth) return json(marked({reinterpret_cast<const char*>(data), length}));
  bson_iter_t child;
  if (!bson_iter_recurse(&it, &child)) malformed_document(it.d1);
  json out = array ? json::array() : json::object();
  while (bson_iter_next(&child)) {
    json value = cell(child, relaxed, depth + 1);
    if (array) {
      out.push_back(std::move(value));
    } else {
      out[key_name(child)] = std::move(value);
    }
  }
  if (child.err_off != 0) malformed_document(child.err_off);
  return out;
}

// What libbson's own writer gives for one value (the kinds this file does
// not write itself); marked when it cannot write it.
json written_by_libbson(const bson_iter_t& it, bool relaxed) {
  BsonDocument holder;
  bson_append_iter(holder.get(), "v", 1, &it);
  const std::string text = relaxed ? holder.relaxed_json() : holder.canonical_json();
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_object() && parsed.contains("v")) return std::move(parsed["v"]);
  std::uint32_t length = 0;
  if (BSON_ITER_HOLDS_CODE(&it)) {
    const char* code = bson_iter_code(&it, &length);
    return json(marked({code, length}));
  }
  if (BSON_ITER_HOLDS_SYMBOL(&it)) {
    const char* symbol = bson_iter_symbol(&it, &length);
    return json(marked({symbol, length}));
  }
  return json(marked(value_bytes(it)));
}

// The common scalars are written here directly (the same values libbson's
// writer gives, without a text round trip per cell).
json cell(const bson_iter_t& it, bool relaxed, std::size_t depth) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      return text_or_marked(text, length);
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: return nested(it, relaxed, depth);
    case BSON_TYPE_BOOL: return json(bson_iter_bool(&it));
    case BSON_TYPE_NULL: return json(nullptr);
    case BSON_TYPE_INT32:
      return relaxed ? json(bson_iter_int32(&it)) : json{{"$numberInt", std::to_string(bson_iter_int32(&it))}};
    case BSON_TYPE_INT64:
      return relaxed ? json(bson_iter_int64(&it)) : json{{"$numberLong", std::to_string(bson_iter_int64(&it))}};
    case BSON_TYPE_DOUBLE:
      if (relaxed && std::isfinite(bson_iter_double(&it))) return json(bson_iter_double(&it));
      break;
    default: break;
  }
  return written_by_libbson(it, relaxed);
}

ColumnInfo document_column(const std::string& name) {
  ColumnInfo c;
  c.name = name;
  c.type = "VARIANT";
  c.nullable = true;
  c.primary_key = c.unique = name == "_id";
  c.editability = name == "_id" ? ColumnEditability::Readonly : ColumnEditability::Native;
  return c;
}

// One walk over the document: each key finds its column in the map; a
// repeated key keeps its first value.
domain::ResultRow document_row(const BsonDocument& document,
                               const std::unordered_map<std::string, std::size_t>& columns, std::size_t width,
                               bool relaxed) {
  domain::ResultRow row(width, json(nullptr));
  std::vector<bool> placed(width, false);
  bson_iter_t it;
  if (!bson_iter_init(&it, document.get())) malformed_document(0);
  while (bson_iter_next(&it)) {
    const auto column = columns.find(key_name(it));
    if (column == columns.end() || placed[column->second]) continue;
    row[column->second] = cell(it, relaxed, 0);
    placed[column->second] = true;
  }
  if (it.err_off != 0) malformed_document(it.err_off);
  return row;
}

}  // namespace

json mongo_cell_value(const bson_iter_t& it, bool relaxed) { return cell(it, relaxed, 0); }

std::vector<std::string> ordered_key_columns(const std::vector<BsonDocument>& documents) {
  std::set<std::string> keys;
  for (const BsonDocument& d : documents) {
    bson_iter_t it;
    if (!bson_iter_init(&it, d.get())) malformed_document(0);
    while (bson_iter_next(&it)) keys.insert(key_name(it));
    if (it.err_off != 0) malformed_document(it.err_off);
  }
  std::vector<std::string> names(keys.begin(), keys.end());
  if (const auto id = std::find(names.begin(), names.end(), "_id"); id != names.end()) {
    std::rotate(names.begin(), id, id + 1);
  }
  return names;
}

domain::QueryResult mongo_chunk_result(const std::vector<BsonDocument>& documents,
                                       const std::optional<std::vector<std::string>>& fields, std::uint64_t first_row,
                                       bool relaxed) {
  domain::QueryResult r;
  const std::vector<std::string> names = fields ? *fields : ordered_key_columns(documents);
  std::unordered_map<std::string, std::size_t> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    // A field list naming a key twice fills its first column.
    columns.try_emplace(name, r.columns.size());
    r.columns.push_back(document_column(name));
  }
  r.rows.reserve(documents.size());
  for (const BsonDocument& d : documents) r.rows.push_back(document_row(d, columns, names.size(), relaxed));
  r.row_keys = driver::compute_row_keys(r.rows, first_row, r.columns);
  r.total_rows = r.rows.size();
  r.page = 1;
  r.page_size = r.rows.size();
  return r;
}

domain::QueryResult documents_to_result(const std::vector<BsonDocument>& documents) {
  return mongo_chunk_result(documents, std::nullopt, 0, false);
}

}  // namespace korvanest::providers::database::mongodb
