/*
 * Turns JSON parameter values into the typed values that database providers receive, one output
 * per input and in the same order. The JSON type alone picks the variant alternative; a
 * parameter's name plays no part.
 */
#include "domain/db_value.hpp"

#include <array>
#include <limits>

#include "domain/execute_options.hpp"

namespace korvanest::domain {

// Defined here rather than defaulted in the class, where DbValue is still an incomplete type.
bool DbArray::operator==(const DbArray& other) const { return items == other.items; }

std::string_view db_value_tag_name(DbValueTag tag) {
  // Must follow the order of DbValueTag, which is also the variant's index.
  static constexpr std::array<std::string_view, 19> names = {
      "Null",  "Bool", "Int32",    "Int64",    "Float32", "Float64", "String", "Bytes", "Decimal", "Date",
      "Time",  "Datetime", "Interval", "Uuid", "Inet",    "Array",   "Json",   "Ejson", "UInt64"};
  const auto i = static_cast<std::size_t>(tag);
  return i < names.size() ? names[i] : "Null";
}

DbValue json_to_db_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return DbValue(DbNull{});
    case json::value_t::boolean:
      return DbValue(value.get<bool>());
    case json::value_t::number_integer:
      return DbValue(value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // 9223372036854775807 still becomes Int64; one more, 9223372036854775808, becomes UInt64.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return DbValue(static_cast<std::int64_t>(u));
      }
      // Above the signed range: carried exactly, never rounded through a double.
      return DbValue(u);
    }
    case json::value_t::number_float:
      return DbValue(value.get<double>());
    case json::value_t::string:
      return DbValue(value.get<std::string>());
    case json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return DbValue(DbBytes(bytes.begin(), bytes.end()));
    }
    case json::value_t::array:
    case json::value_t::object:
      // The replace handler swaps invalid UTF-8 for the replacement character, where the default
      // handler would throw.
      return DbValue(value.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return DbValue(DbNull{});
}

std::vector<DbValue> params_to_db_values(const std::vector<QueryParamInput>& params) {
  std::vector<DbValue> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back(json_to_db_value(p.value));
  return out;
}

}  // namespace korvanest::domain
