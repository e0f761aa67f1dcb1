/*
 * Turns one edited cell into a Redis argument vector or a MongoDB update. The builders check their
 * input before they assemble anything and throw through `invalid`, so a caller gets a complete
 * result or an exception. The vector can then go to encode_resp_command for its wire bytes, and a
 * MongoUpdateOne gives its server command through command(), which copies the fields and leaves
 * the object unchanged.
 */
#include "sql/nosql_builders.hpp"

#include <algorithm>
#include <array>

namespace korvanest::sql {
namespace {

// Extended-JSON wrappers that stand for one typed value, not for a query.
constexpr std::array<std::string_view, 14> kTypeWrappers{
    "$oid",          "$date",     "$numberLong", "$numberInt", "$numberDouble", "$numberDecimal", "$binary",
    "$uuid",         "$timestamp", "$regularExpression", "$symbol", "$code", "$minKey", "$maxKey"};

[[noreturn]] void invalid(std::string message) { throw AppError::from_message(ErrorCode::VALID_002, message); }

// Every key must be known, so {"$oid": "...", "$ne": 1} is no wrapper; neither is an empty object.
bool is_type_wrapper(const json& value) {
  if (!value.is_object() || value.empty()) return false;
  for (const auto& item : value.items()) {
    const std::string& k = item.key();
    const bool known = std::find(kTypeWrappers.begin(), kTypeWrappers.end(), k) != kTypeWrappers.end() ||
                       k == "$scope" || k == "$subType";
    if (!known) return false;
  }
  return true;
}

bool has_operator_keys(const json& value) {
  if (!value.is_object()) return false;
  // Must come before the loop, because a wrapper's own keys start with "$" and would be taken for
  // operators.
  if (is_type_wrapper(value)) return false;
  for (const auto& item : value.items()) {
    if (!item.key().empty() && item.key().front() == '$') return true;
    // Looks into nested objects, so {"a": {"$gt": 1}} is found at the second level.
    if (has_operator_keys(item.value())) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> build_redis_cell_update(std::string_view key, const json& row_id, const json& new_value) {
  if (key.empty()) invalid("The Redis key is empty");
  if (new_value.is_null()) invalid("Redis cannot store a null value; delete the field or key instead");
  // dump() would put JSON quotes around a string, so strings are taken as they are; 5 becomes "5"
  // and true becomes "true".
  std::string value = new_value.is_string() ? new_value.get<std::string>() : new_value.dump();
  if (row_id.is_string()) return {"HSET", std::string(key), row_id.get<std::string>(), std::move(value)};
  return {"SET", std::string(key), std::move(value)};
}

std::string encode_resp_command(const std::vector<std::string>& argv) {
  std::string out;
  out.push_back('*');
  out.append(std::to_string(argv.size())).append("\r\n");
  for (const std::string& arg : argv) {
    out.push_back('$');
    // The length counts bytes, not characters, and the argument is not escaped: SET gives $3, a
    // line break, SET and a line break.
    out.append(std::to_string(arg.size())).append("\r\n").append(arg).append("\r\n");
  }
  return out;
}

json MongoUpdateOne::command() const {
  json one = json::object();
  one["q"] = filter;
  one["u"] = update;
  // With multi and upsert both false, at most one document changes, and an _id that matches
  // nothing creates none.
  one["multi"] = false;
  one["upsert"] = false;
  json cmd = json::object();
  cmd["update"] = collection;
  cmd["updates"] = json::array({std::move(one)});
  return cmd;
}

MongoUpdateOne build_mongo_cell_update(std::string_view collection, const json& row_id, std::string_view column,
                                       const json& new_value) {
  if (collection.empty()) invalid("The collection name is empty");
  // Must precede the next check, since front() on an empty view is undefined.
  if (column.empty()) invalid("The field name is empty");
  if (column.front() == '$') invalid("A field name cannot start with '$'");
  // BSON ends a field name at its first NUL, so the rest of the name would be lost.
  if (column.find('\0') != std::string_view::npos) invalid("A field name cannot hold a NUL byte");
  if (column == "_id") invalid("The field '_id' cannot be changed");
  if (row_id.is_null()) invalid("The document has no _id");
  if (has_operator_keys(row_id)) invalid("The document id cannot hold query operators");

  MongoUpdateOne out;
  out.collection = std::string(collection);
  out.filter = json::object();
  out.filter["_id"] = row_id;
  json set = json::object();
  // The value goes in with its JSON type, null included, unlike the Redis builder. MongoDB reads a
  // dotted column such as a.b as a path into a nested document.
  set[std::string(column)] = new_value;
  out.update = json::object();
  out.update["$set"] = std::move(set);
  return out;
}

}  // namespace korvanest::sql
