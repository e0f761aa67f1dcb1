/*
 * Implements the typed checks both readers share, the wording of their refusals, and the reader
 * over a parsed value. A scalar read pulls one Unexpected from next_scalar, checks its kind, and
 * either returns the payload or hands the same object to a message builder and fail.
 * ValueJsonReader walks its tree with pending_, the one value the next read consumes, and a stack
 * of open containers. next_key and next_element set pending_ and a read clears it, so callers
 * alternate the two and close a container before going on with its parent.
 */
#include "domain/connection/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace korvanest::domain::connection {
namespace {

// Quotes a string the way the messages show it: in double quotes, with
// backslash escapes for quotes, backslashes and control characters.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Shortest digits that read back as the same double, laid out without an
// exponent and always with a decimal point ("22.0", "18446744073709552000.0").
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Scientific form gives the shortest digits and a separate exponent, which the code below lays
  // out again: 22.0 arrives as "2.2e+01", giving digits "22" and exponent 1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  const std::size_t e_pos = sci.find('e');
  if (e_pos == std::string_view::npos) return "0.0";
  std::string out;
  std::string_view mantissa = sci.substr(0, e_pos);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // The mantissa has one digit before its point, hence the plus one: exponent 1 puts the point
  // after two digits.
  const int point = exponent + 1;  // digits before the decimal point
  // The value is below 1, so zeros fill the gap after the point: 0.05 is "5e-02", point is -1, and
  // one zero goes before the 5.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // All digits lie left of the point. Zeros pad up to it and ".0" keeps the result recognisable
    // as a float: 1e3 has digit "1" and point 4, giving "1000.0". Zero itself also lands here as
    // "0.0".
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    // The point falls inside the digits: 1234.5 has digits "12345" and point 4.
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

AppError json_error_to_app_error(const JsonError& error) {
  return AppError::from_message(ErrorCode::SYS_002, error.what());
}

std::string describe_unexpected(const Unexpected& found) {
  using Kind = Unexpected::Kind;
  switch (found.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(found.unsigned_value) + "`";
    case Kind::Signed: return "integer `" + std::to_string(found.signed_value) + "`";
    case Kind::Float: return "floating point `" + format_float(found.float_value) + "`";
    case Kind::String: return "string " + quote_for_message(found.text);
    case Kind::Sequence: return "sequence";
    case Kind::Map: return "map";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "value";
}

std::string invalid_type_message(const Unexpected& found, std::string_view expected) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_value_message(const Unexpected& found, std::string_view expected) {
  return "invalid value: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field_message(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

std::string duplicate_field_message(std::string_view field) {
  return "duplicate field `" + std::string(field) + "`";
}

std::string unknown_variant_message(std::string_view variant, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(variant) + "`, expected ";
  if (names.empty()) return out + "there are no variants";
  if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// ---- shared rules ---------------------------------------------------------

std::string JsonReader::read_string() {
  // Not const, so that the text can be moved out on return.
  Unexpected found = next_scalar();
  if (found.kind != Unexpected::Kind::String) fail(invalid_type_message(found, "a string"));
  return std::move(found.text);
}

bool JsonReader::read_bool() {
  const Unexpected found = next_scalar();
  if (found.kind != Unexpected::Kind::Bool) fail(invalid_type_message(found, "a boolean"));
  return found.boolean;
}

std::uint64_t JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const Unexpected found = next_scalar();
  if (found.kind == Unexpected::Kind::Unsigned) {
    if (found.unsigned_value > max) fail(invalid_value_message(found, expected));
    return found.unsigned_value;
  }
  // A negative integer has the right type but is out of range, so it is an invalid value. Floats,
  // strings and the rest fall through to invalid type.
  if (found.kind == Unexpected::Kind::Signed) fail(invalid_value_message(found, expected));
  fail(invalid_type_message(found, expected));
}

std::int64_t JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const Unexpected found = next_scalar();
  if (found.kind == Unexpected::Kind::Unsigned) {
    // Compared as unsigned, before the cast, so that a number above the int64 range is refused
    // instead of turning negative. This needs max to be non-negative.
    if (found.unsigned_value > static_cast<std::uint64_t>(max)) fail(invalid_value_message(found, expected));
    return static_cast<std::int64_t>(found.unsigned_value);
  }
  if (found.kind == Unexpected::Kind::Signed) {
    if (found.signed_value < min || found.signed_value > max) fail(invalid_value_message(found, expected));
    return found.signed_value;
  }
  fail(invalid_type_message(found, expected));
}

std::size_t JsonReader::match_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  fail(unknown_variant_message(name, names));
}

// ---- parsed values ----------------------------------------------------------

json* ValueJsonReader::take() {
  json* value = pending_;
  // A read without a preceding next_key or next_element is a caller's mistake, not bad input, so
  // it is a logic_error and not a JsonError.
  if (value == nullptr) throw std::logic_error("JSON value read out of turn");
  pending_ = nullptr;
  return value;
}

Unexpected ValueJsonReader::describe(json& value) {
  Unexpected out;
  using Kind = Unexpected::Kind;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: out.kind = Kind::Null; break;
    case json::value_t::boolean:
      out.kind = Kind::Bool;
      out.boolean = value.get<bool>();
      break;
    case json::value_t::number_unsigned:
      out.kind = Kind::Unsigned;
      out.unsigned_value = value.get<std::uint64_t>();
      break;
    case json::value_t::number_integer: {
      const auto v = value.get<std::int64_t>();
      // A parsed value may hold a non-negative number in its signed form. Reporting it as Unsigned
      // keeps signed_value strictly negative, so the range checks treat 5 alike however it was
      // stored.
      if (v >= 0) {
        out.kind = Kind::Unsigned;
        out.unsigned_value = static_cast<std::uint64_t>(v);
      } else {
        out.kind = Kind::Signed;
        out.signed_value = v;
      }
      break;
    }
    case json::value_t::number_float:
      out.kind = Kind::Float;
      out.float_value = value.get<double>();
      break;
    case json::value_t::string:
      out.kind = Kind::String;
      // Moving empties the source string, which is allowed only for a handed-over value; a
      // borrowed one must stay untouched.
      if (movable_) {
        out.text = std::move(value.get_ref<std::string&>());
      } else {
        out.text = value.get_ref<const std::string&>();
      }
      break;
    case json::value_t::array:
    case json::value_t::binary: out.kind = Kind::Sequence; break;
    case json::value_t::object: out.kind = Kind::Map; break;
  }
  return out;
}

Unexpected ValueJsonReader::next_scalar() { return describe(*take()); }

bool ValueJsonReader::take_null() {
  // With nothing pending this answers false, where take would throw.
  if (pending_ == nullptr || !pending_->is_null()) return false;
  pending_ = nullptr;
  return true;
}

std::size_t ValueJsonReader::read_enum(std::span<const std::string_view> names) {
  json* value = take();
  // The name is only compared, so it is read in place and not moved even from a handed-over value.
  if (value->is_string()) return match_variant(value->get_ref<const std::string&>(), names);
  if (value->is_object()) {
    auto& members = value->get_ref<json::object_t&>();
    if (members.size() != 1) {
      Unexpected map;
      map.kind = Unexpected::Kind::Map;
      fail(invalid_value_message(map, "map with a single key"));
    }
    const std::size_t index = match_variant(members.begin()->first, names);
    // The key is matched first, so an unknown name is reported ahead of a value that is not null.
    if (!members.begin()->second.is_null()) fail(invalid_type_message(describe(members.begin()->second), "unit"));
    return index;
  }
  fail(invalid_type_message(describe(*value), "string or map"));
}

json ValueJsonReader::read_value() {
  json* value = take();
  if (movable_) return std::move(*value);
  return *value;
}

JsonReader::Shape ValueJsonReader::begin_struct(std::string_view expected) {
  json* value = take();
  if (value->is_object()) {
    auto& members = value->get_ref<json::object_t&>();
    // Object frames advance by iterator and array frames by index; the unused one keeps its
    // initial value. The shape returned tells the caller whether to go on with next_key or
    // next_element.
    frames_.push_back({value, members.begin(), 0});
    return Shape::Object;
  }
  if (value->is_array()) {
    frames_.push_back({value, {}, 0});
    return Shape::Array;
  }
  fail(invalid_type_message(describe(*value), expected));
}

void ValueJsonReader::begin_seq() {
  json* value = take();
  if (!value->is_array()) fail(invalid_type_message(describe(*value), "a sequence"));
  frames_.push_back({value, {}, 0});
}

std::optional<std::string> ValueJsonReader::next_key() {
  // The innermost open container is the one that advances, so a nested record must be closed
  // before its parent's next key is asked for.
  Frame& frame = frames_.back();
  auto& members = frame.container->get_ref<json::object_t&>();
  if (frame.it == members.end()) return std::nullopt;
  std::string key = frame.it->first;
  // Points into the container without copying. If the caller neither reads nor skips the value,
  // the next call replaces the pointer and the value is passed over.
  pending_ = &frame.it->second;
  ++frame.it;
  return key;
}

bool ValueJsonReader::next_element() {
  Frame& frame = frames_.back();
  if (frame.index >= frame.container->size()) return false;
  // The index moves on at once, so the element counts as visited whether or not it is read.
  pending_ = &(*frame.container)[frame.index++];
  return true;
}

}  // namespace korvanest::domain::connection
