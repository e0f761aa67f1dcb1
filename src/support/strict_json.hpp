// A strict reader for replies of outside services: one JSON value with
// whitespace around it and nothing else, no object member given twice. The
// typed getters refuse null for text and any number that is not a plain
// integer within the signed 64-bit range (1.0, 1e2, 2^63).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvanest::strict_json {

using json = nlohmann::ordered_json;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws DecodeError with the reason.
json parse(std::string_view text);
// The top level must be an object.
json parse_object(std::string_view text);

// Member readers; a member of the wrong type throws DecodeError.
std::string required_string(const json& object, std::string_view key);
std::optional<std::string> optional_string(const json& object, std::string_view key);  // absent → none
std::int64_t required_i64(const json& object, std::string_view key);
bool required_bool(const json& object, std::string_view key);

}  // namespace korvanest::strict_json
