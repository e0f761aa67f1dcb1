#include "support/strict_json.hpp"

#include <limits>
#include <set>
#include <vector>

namespace korvanest::strict_json {

json parse(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    throw DecodeError(std::string("invalid JSON: ") + e.what());
  }
  if (!duplicate.empty()) throw DecodeError("duplicate field `" + duplicate + "`");
  return value;
}

json parse_object(std::string_view text) {
  json value = parse(text);
  if (!value.is_object()) throw DecodeError("invalid type: expected an object");
  return value;
}

namespace {

const json* member(const json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void missing(std::string_view key) { throw DecodeError("missing field `" + std::string(key) + "`"); }
[[noreturn]] void wrong(std::string_view key, std::string_view expected) {
  throw DecodeError("invalid type for `" + std::string(key) + "`: expected " + std::string(expected));
}

}  // namespace

std::string required_string(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) missing(key);
  if (!v->is_string()) wrong(key, "a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong(key, "a string");
  return v->get<std::string>();
}

std::int64_t required_i64(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) missing(key);
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) wrong(key, "a 64-bit integer");
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  wrong(key, "a 64-bit integer");
}

bool required_bool(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) missing(key);
  if (!v->is_boolean()) wrong(key, "a boolean");
  return v->get<bool>();
}

}  // namespace korvanest::strict_json
