/*
 * Converts the assistant's schema summary to and from JSON, and builds it from a loaded database
 * schema. Reading goes top down: the context, its tables and their columns each pass through
 * record_members, which yields the values in key order, and then through type checks that throw on
 * the first mismatch. Writing always produces keyed objects, so a context read from the array form
 * comes back out in object form. The functions share no state.
 */
#include "services/assistant/schema_context.hpp"

#include <algorithm>
#include <stdexcept>

namespace korvanest::services::assistant {
namespace {

// The members of a record read from an object (every key required) or from
// an array holding the values in key order.
std::vector<const json*> record_members(const json& value, const char* record,
                                        std::initializer_list<const char*> keys) {
  // The pointers refer into `value`, so they are valid only while it lives unchanged.
  std::vector<const json*> out;
  if (value.is_array()) {
    // The length must match exactly: a column given as three values fails with "invalid length 3,
    // expected struct ColumnContext with 4 elements".
    if (value.size() != keys.size()) {
      throw std::invalid_argument("invalid length " + std::to_string(value.size()) + ", expected struct " + record +
                                  " with " + std::to_string(keys.size()) + " elements");
    }
    for (const auto& v : value) out.push_back(&v);
    return out;
  }
  if (!value.is_object()) throw std::invalid_argument(std::string("invalid type: expected struct ") + record);
  // Output follows `keys`, not the object's own order, because callers pick members by index. Keys
  // not listed are ignored.
  for (const char* key : keys) {
    auto it = value.find(key);
    if (it == value.end()) throw std::invalid_argument(std::string("missing field `") + key + "`");
    out.push_back(&*it);
  }
  return out;
}

// A JSON null is rejected like any other non-string, so a key that is present but null still
// fails.
std::string text_of(const json& v) {
  if (!v.is_string()) throw std::invalid_argument("invalid type: expected a string");
  return v.get<std::string>();
}
bool bool_of(const json& v) {
  if (!v.is_boolean()) throw std::invalid_argument("invalid type: expected a boolean");
  return v.get<bool>();
}
const json& array_of(const json& v) {
  if (!v.is_array()) throw std::invalid_argument("invalid type: expected a sequence");
  return v;
}

ColumnContext column_from_json(const json& value) {
  auto m = record_members(value, "ColumnContext", {"name", "data_type", "is_nullable", "is_primary_key"});
  return {text_of(*m[0]), text_of(*m[1]), bool_of(*m[2]), bool_of(*m[3])};
}

AssistantTableContext table_from_json(const json& value) {
  auto m = record_members(value, "TableContext", {"name", "columns"});
  AssistantTableContext t{text_of(*m[0]), {}};
  for (const auto& c : array_of(*m[1])) t.columns.push_back(column_from_json(c));
  return t;
}

}  // namespace

json schema_context_to_json(const SchemaContext& context) {
  // Starting from an explicit array makes a context without tables serialize as [] rather than
  // null, which array_of would refuse on reading.
  json tables = json::array();
  for (const auto& t : context.tables) {
    json columns = json::array();
    for (const auto& c : t.columns) {
      columns.push_back({{"name", c.name},
                         {"data_type", c.data_type},
                         {"is_nullable", c.is_nullable},
                         {"is_primary_key", c.is_primary_key}});
    }
    tables.push_back({{"name", t.name}, {"columns", std::move(columns)}});
  }
  return json{{"database", context.database}, {"tables", std::move(tables)}};
}

SchemaContext schema_context_from_json(const json& value) {
  auto m = record_members(value, "SchemaContext", {"database", "tables"});
  SchemaContext out{text_of(*m[0]), {}};
  for (const auto& t : array_of(*m[1])) out.tables.push_back(table_from_json(t));
  return out;
}

SchemaContext schema_context_from_schema(const domain::DatabaseSchema& schema, const std::string& database,
                                         const std::vector<std::string>& table_names) {
  SchemaContext out{database, {}};
  for (const auto& table : schema.tables) {
    // A requested name that matches no table is skipped silently, so the result can hold fewer
    // tables than were asked for, or none.
    if (!table_names.empty() &&
        std::find(table_names.begin(), table_names.end(), table.name) == table_names.end()) {
      continue;
    }
    AssistantTableContext t{table.name, {}};
    for (const auto& c : table.columns) {
      // A column whose primary key flag is unset counts as not being part of the key.
      t.columns.push_back({c.name, c.type, c.nullable, c.is_primary_key.value_or(false)});
    }
    out.tables.push_back(std::move(t));
  }
  return out;
}

}  // namespace korvanest::services::assistant
