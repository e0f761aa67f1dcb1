/*
 * Reads the options and small argument structs of commands from JSON, and throws JsonReadError
 * with a descriptive message when the input does not fit. The struct readers share read_fields,
 * which accepts an object or a positional array and passes each value with its field index to a
 * callback that checks and stores it. That walk only marks which fields it saw; readers with
 * required fields check the marks afterwards. The limit policy is a tagged value and has its own
 * reader.
 */
#include "domain/execute_options.hpp"

#include <array>
#include <string_view>

namespace korvanest::domain {
namespace {

// Describes the value for an error message. Scalars are shown with their content, while arrays and
// objects are named by kind only, which keeps large input out of the message.
std::string found_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Being noreturn, it lets value-returning readers end with this call and no return statement.
[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw JsonReadError("invalid type: " + found_text(v) + ", expected " + std::string(expected));
}

[[noreturn]] void missing_field(std::string_view name) {
  throw JsonReadError("missing field `" + std::string(name) + "`");
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::string read_string(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> read_optional_string(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v);
}

std::uint64_t read_u64(const json& v) {
  // The parser stores non-negative integers as unsigned, so parsed input normally ends here.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value built in code rather than parsed keeps small numbers signed.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  // Only negative integers get this far, so -1 is reported as a bad value rather than a bad type.
  // A float such as 5.0 falls through to the type error, even though it is a whole number.
  if (v.is_number_integer()) {
    throw JsonReadError("invalid value: integer `" + v.dump() + "`, expected u64");
  }
  invalid_type(v, "u64");
}

std::optional<std::uint64_t> read_optional_u64(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_u64(v);
}

// Treats an explicit null like an absent value, so the two cannot be told apart later.
std::optional<json> optional_json(const json& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

// Walks an object (named keys) or a positional array in declared order and
// hands each present value to set(index, value). Unknown keys are skipped.
template <std::size_t N, class Set>
void read_fields(const json& v, const std::array<std::string_view, N>& names, std::size_t min_positional,
                 std::string_view struct_name, Set&& set, std::array<bool, N>& seen) {
  // The position of a name in the list is the index given to set, so the callbacks depend on the
  // order of their name arrays. Errors thrown by set pass straight through and end the walk.
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key == names[i]) {
          seen[i] = true;
          set(i, item);
          break;
        }
      }
    }
    return;
  }
  if (v.is_array()) {
    if (v.size() > N) {
      throw JsonReadError("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    }
    // The minimum applies to the array form only. An object with too few keys is accepted here and
    // left to the caller's check of the seen marks.
    if (v.size() < min_positional) {
      throw JsonReadError("invalid length " + std::to_string(v.size()) + ", expected struct " +
                          std::string(struct_name) + " with " + std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Element i belongs to field i, so a shorter array can leave out only trailing fields.
      seen[i] = true;
      set(i, v[i]);
    }
    return;
  }
  invalid_type(v, "struct " + std::string(struct_name));
}

}  // namespace

// Settles which of the two limit settings counts. An explicit or disabled policy wins over the
// plain limit, which is used only while the policy defers to the preference: with a limit of 50
// that gives Explicit 50. A limit of 0 counts as set too, since only its presence is tested.
AutoLimitPolicy effective_limit_policy(const ExecuteOptions& options) {
  if (!std::holds_alternative<AutoLimitFromPreference>(options.auto_limit)) return options.auto_limit;
  if (options.limit) return AutoLimitExplicit{*options.limit};
  return AutoLimitFromPreference{};
}

TableContext read_table_context(const json& v) {
  static constexpr std::array<std::string_view, 2> names = {"database", "table"};
  TableContext out;
  std::array<bool, 2> seen{};
  read_fields(v, names, 2, "TableContext", [&](std::size_t i, const json& item) {
    if (i == 0) out.database = read_string(item);
    else out.table = read_string(item);
  }, seen);
  // Reports the first absent field in declared order, whatever the order of the keys in the input.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i]) missing_field(names[i]);
  }
  return out;
}

// Decodes pairs of hex digits, with an optional \x or \X in front, into a JSON binary value, which
// json_to_db_value later turns into Bytes. "\x1f" gives one byte, 1 * 16 + 15 = 31. Empty text, or
// the prefix alone, gives an empty binary value.
json bytes_from_hex_text(const json& v) {
  if (!v.is_string()) invalid_type(v, "bytes written as hex text");
  // A view into the string held by v. Removing the prefix moves only the view, so the error
  // message below still shows the text as it was given.
  std::string_view text = v.get_ref<const std::string&>();
  if (text.substr(0, 2) == "\\x" || text.substr(0, 2) == "\\X") text.remove_prefix(2);
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  // Catches both kinds of bad input with one test. "abc" yields one byte, and 2 is not 3; "12zz"
  // stops after one byte, and 2 is not 4.
  if (bytes.size() * 2 != text.size()) {
    throw JsonReadError("invalid value: " + found_text(v) + ", expected bytes written as hex text");
  }
  return json::binary(std::move(bytes));
}

QueryParamInput read_query_param_input(const json& v) {
  static constexpr std::array<std::string_view, 3> names = {"name", "value", "type"};
  QueryParamInput out;
  std::array<bool, 3> seen{};
  std::optional<std::string> type;
  // A positional parameter may have two elements, as the type is optional; name and value are
  // required in either form.
  read_fields(v, names, 2, "QueryParamInput", [&](std::size_t i, const json& item) {
    if (i == 0) out.name = read_string(item);
    else if (i == 1) out.value = item;
    else type = read_optional_string(item);
  }, seen);
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) missing_field(names[i]);
  }
  // The type is judged only after the walk, because in an object it may come before or after the
  // value it applies to.
  if (type && *type != "bytes") {
    throw JsonReadError("unknown variant `" + *type + "`, expected `bytes`");
  }
  // A null stays null even when typed as bytes, so it is bound as a null and not rejected as bad
  // hex.
  if (type && !out.value.is_null()) out.value = bytes_from_hex_text(out.value);
  return out;
}

// Accepts {"mode": "explicit", "value": 100} or the pair ["explicit", 100]. Only the explicit mode
// takes a number; the other two allow the value to be absent or null and refuse anything else.
AutoLimitPolicy read_auto_limit_policy(const json& v) {
  // These point into v, which outlives them; a null pointer means the key was absent, which
  // differs from a JSON null.
  const json* mode = nullptr;
  const json* value = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("mode"); it != v.end()) mode = &*it;
    if (auto it = v.find("value"); it != v.end()) value = &*it;
  } else if (v.is_array()) {
    // The pair form always needs both elements, so a mode without a number is written as
    // ["disabled", null].
    if (v.size() != 2) {
      throw JsonReadError("invalid length " + std::to_string(v.size()) + ", expected tuple struct with 2 elements");
    }
    mode = &v[0];
    value = &v[1];
  } else {
    invalid_type(v, "adjacently tagged enum AutoLimitPolicy");
  }
  if (!mode) missing_field("mode");
  if (!mode->is_string()) invalid_type(*mode, "variant identifier");
  const auto& name = mode->get_ref<const std::string&>();
  if (name == "explicit") {
    if (!value) missing_field("value");
    return AutoLimitExplicit{read_u64(*value)};
  }
  if (name == "fromPreference" || name == "disabled") {
    if (value && !value->is_null()) invalid_type(*value, "unit variant");
    if (name == "disabled") return AutoLimitDisabled{};
    return AutoLimitFromPreference{};
  }
  throw JsonReadError("unknown variant `" + name + "`, expected one of `fromPreference`, `explicit`, `disabled`");
}

ExecuteOptions read_execute_options(const json* value) {
  // A missing argument and a JSON null both mean default options.
  if (!value || value->is_null()) return ExecuteOptions{};
  return read_execute_options(*value);
}

ExecuteOptions read_execute_options(const json& v) {
  // The order here fixes both the positional form and the case numbers below, so the two must
  // change together. For example, [true, false, "t1"] sets saveToHistory, userAuthored and tabId.
  static constexpr std::array<std::string_view, 11> names = {
      "saveToHistory", "userAuthored", "tabId",  "params",       "queryId", "sessionId",
      "limit",         "autoLimit",    "offset", "tableContext", "database"};
  ExecuteOptions out;
  if (v.is_null()) return out;
  std::array<bool, 11> seen{};
  // With a minimum of 0 and no check of the marks afterwards, no option is required, and an absent
  // one keeps its default.
  read_fields(v, names, 0, "ExecuteOptions", [&](std::size_t i, const json& item) {
    switch (i) {
      case 0:
        // Null is not accepted for the two flags, the parameter list or the limit policy: to get
        // the default, the key must be left out. The other options take null as unset.
        out.save_to_history = read_bool(item);
        break;
      case 1:
        out.user_authored = read_bool(item);
        break;
      case 2:
        out.tab_id = read_optional_string(item);
        break;
      case 3:
        if (!item.is_array()) invalid_type(item, "a sequence");
        for (const auto& p : item) out.params.push_back(read_query_param_input(p));
        break;
      case 4:
        if (auto s = read_optional_string(item)) out.query_id = make_shared_text(std::move(*s));
        break;
      case 5:
        if (auto s = read_optional_string(item)) out.session_id = make_shared_text(std::move(*s));
        break;
      case 6:
        out.limit = read_optional_u64(item);
        break;
      case 7:
        out.auto_limit = read_auto_limit_policy(item);
        break;
      case 8:
        out.offset = read_optional_u64(item);
        break;
      case 9:
        if (!item.is_null()) out.table_context = read_table_context(item);
        break;
      case 10:
        out.database = read_optional_string(item);
        break;
      default:
        break;
    }
  }, seen);
  return out;
}

// In object form the value may be left out, which reads the same as null. The positional form
// still needs all three elements.
FilterCondition read_filter_condition(const json& v) {
  static constexpr std::array<std::string_view, 3> names = {"column", "operator", "value"};
  FilterCondition out;
  std::array<bool, 3> seen{};
  read_fields(v, names, 3, "FilterCondition", [&](std::size_t i, const json& item) {
    if (i == 0) out.column = read_string(item);
    else if (i == 1) out.op = read_string(item);
    else out.value = optional_json(item);
  }, seen);
  // Stops at 2 on purpose: only column and operator are required.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) missing_field(names[i]);
  }
  return out;
}

// The direction is taken as any string and is not checked against a set of words here.
SortCondition read_sort_condition(const json& v) {
  static constexpr std::array<std::string_view, 2> names = {"column", "direction"};
  SortCondition out;
  std::array<bool, 2> seen{};
  read_fields(v, names, 2, "SortCondition", [&](std::size_t i, const json& item) {
    if (i == 0) out.column = read_string(item);
    else out.direction = read_string(item);
  }, seen);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i]) missing_field(names[i]);
  }
  return out;
}

TruncateOptions read_truncate_options(const json* value) {
  TruncateOptions out;
  if (!value || value->is_null()) return out;
  static constexpr std::array<std::string_view, 3> names = {"cascade", "restartIdentity", "disableFkChecks"};
  std::array<bool, 3> seen{};
  read_fields(*value, names, 3, "TruncateOptions", [&](std::size_t i, const json& item) {
    // Stays empty for null, so each option keeps three states: true, false and not given.
    std::optional<bool> b;
    if (!item.is_null()) b = read_bool(item);
    if (i == 0) out.cascade = b;
    else if (i == 1) out.restart_identity = b;
    else out.disable_fk_checks = b;
  }, seen);
  return out;
}

}  // namespace korvanest::domain
