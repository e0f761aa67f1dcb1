#include "providers/database/mongodb/command/shell_literals.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "support/app_error.hpp"

namespace korvanest::providers::database::mongodb {

namespace {

[[noreturn]] void literal_fail(std::string message) { throw AppError(ErrorCode::QUERY_001, std::move(message)); }

[[noreturn]] void unknown_constructor(std::string_view name) {
  literal_fail("unknown constructor: " + std::string(name) + "()");
}

const ShellString* as_string(const ShellValue& v) { return std::get_if<ShellString>(&v.kind); }
const ShellNumber* as_number(const ShellValue& v) { return std::get_if<ShellNumber>(&v.kind); }

json number_json(const ShellNumber& n) {
  if (const auto* u = std::get_if<std::uint64_t>(&n.value)) return json(*u);
  if (const auto* i = std::get_if<std::int64_t>(&n.value)) return json(*i);
  return json(std::get<double>(n.value));
}

bool is_unsigned_integer(const ShellNumber& n) { return std::holds_alternative<std::uint64_t>(n.value); }

// NumberInt, NumberLong, NumberDecimal, Decimal128: one String or Number.
json numeric_wrapper(std::string_view wrapper, std::string_view name, const std::vector<ShellValue>& args) {
  if (args.size() != 1) unknown_constructor(name);
  if (const auto* s = as_string(args[0])) return json{{std::string(wrapper), s->text}};
  if (const auto* n = as_number(args[0])) return json{{std::string(wrapper), shell_number_text(*n)}};
  literal_fail(std::string(name) + "() expects a numeric argument");
}

std::string lowercase_hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llx", static_cast<unsigned long long>(value));
  return buf;
}

json bin_data(const std::vector<ShellValue>& args) {
  if (args.size() != 2 || !as_string(args[1])) unknown_constructor("BinData");
  const auto* subtype = as_number(args[0]);
  if (!subtype) literal_fail("BinData() subtype must be a number");
  if (!is_unsigned_integer(*subtype)) literal_fail("BinData() subtype must be an unsigned integer");
  return json{{"$binary",
               json{{"base64", as_string(args[1])->text},
                    {"subType", lowercase_hex(std::get<std::uint64_t>(subtype->value))}}}};
}

json timestamp(const std::vector<ShellValue>& args) {
  if (args.size() != 2) unknown_constructor("Timestamp");
  std::uint64_t parts[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const auto* n = as_number(args[static_cast<std::size_t>(i)]);
    if (!n) literal_fail("Timestamp() expects numeric parts");
    if (!is_unsigned_integer(*n)) literal_fail("Timestamp() expects unsigned integer parts");
    parts[i] = std::get<std::uint64_t>(n->value);
  }
  return json{{"$timestamp", json{{"t", parts[0]}, {"i", parts[1]}}}};
}

json regular_expression(std::string pattern, std::string options) {
  return json{{"$regularExpression", json{{"pattern", std::move(pattern)}, {"options", std::move(options)}}}};
}

std::string float_text(double d) {
  char buf[64];
  const double magnitude = std::fabs(d);
  if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string text(buf, r.ptr);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, r.ptr);
  // "1.5e-07" -> "1.5e-7", "1.234e+33" -> "1.234e33"
  const std::size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  const std::size_t first = exponent.find_first_not_of('0');
  exponent = first == std::string::npos ? "0" : exponent.substr(first);
  return mantissa + "e" + sign + exponent;
}

}  // namespace

std::string shell_number_text(const ShellNumber& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) return std::to_string(*u);
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) return std::to_string(*i);
  return float_text(std::get<double>(number.value));
}

json constructor_to_extended_json(std::string_view name, const std::vector<ShellValue>& args) {
  const auto one_string = [&](std::string_view wrapper) {
    if (args.size() != 1 || !as_string(args[0])) unknown_constructor(name);
    return json{{std::string(wrapper), as_string(args[0])->text}};
  };
  if (name == "ObjectId") return one_string("$oid");
  if (name == "ISODate" || name == "Date") return one_string("$date");
  if (name == "UUID") return one_string("$uuid");
  if (name == "RegExp") {
    if (args.size() == 1 && as_string(args[0])) return regular_expression(as_string(args[0])->text, "");
    if (args.size() == 2 && as_string(args[0]) && as_string(args[1])) {
      return regular_expression(as_string(args[0])->text, as_string(args[1])->text);
    }
    unknown_constructor(name);
  }
  if (name == "NumberInt") return numeric_wrapper("$numberInt", name, args);
  if (name == "NumberLong") return numeric_wrapper("$numberLong", name, args);
  if (name == "NumberDecimal" || name == "Decimal128") return numeric_wrapper("$numberDecimal", name, args);
  if (name == "BinData") return bin_data(args);
  if (name == "Timestamp") return timestamp(args);
  unknown_constructor(name);
}

json identifier_to_extended_json(std::string_view name) {
  if (name == "Infinity") return json{{"$numberDouble", "Infinity"}};
  if (name == "NaN") return json{{"$numberDouble", "NaN"}};
  if (name == "MinKey") return json{{"$minKey", 1}};
  if (name == "MaxKey") return json{{"$maxKey", 1}};
  literal_fail("unsupported identifier: " + std::string(name));
}

json shell_value_to_extended_json(const ShellValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ShellObject>) {
          // A repeated key keeps its first position and takes the last value.
          json out = json::object();
          for (const auto& [key, item] : v.entries) out[key] = shell_value_to_extended_json(item);
          return out;
        } else if constexpr (std::is_same_v<T, ShellArray>) {
          json out = json::array();
          for (const auto& item : v.items) out.push_back(shell_value_to_extended_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, ShellString>) {
          return json(v.text);
        } else if constexpr (std::is_same_v<T, ShellNumber>) {
          return number_json(v);
        } else if constexpr (std::is_same_v<T, ShellBoolean>) {
          return json(v.value);
        } else if constexpr (std::is_same_v<T, ShellNull>) {
          return json(nullptr);
        } else if constexpr (std::is_same_v<T, ShellCall>) {
          return constructor_to_extended_json(v.name, v.args);
        } else if constexpr (std::is_same_v<T, ShellRegex>) {
          return regular_expression(v.pattern, v.flags);
        } else {
          return identifier_to_extended_json(v.name);
        }
      },
      value.kind);
}

}  // namespace korvanest::providers::database::mongodb
