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
#include <vector>

#include <nlohmann/json.hpp>

namespace korvanest::strict_json {

using json = nlohmann::ordered_json;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws DecodeError with the reason.
json parse(std::string_view text);

// Where a reading found an object member given twice: the steps from the top
// value down to the object that holds it (member names, and array positions
// in decimal), and the member's name as decoded ("a" and "\u0061" are one).
struct Duplicate {
  std::vector<std::string> path;
  std::string key;
};

// Reads one JSON value in a single pass, noting the first member given twice
// instead of throwing for it (the later value is the one kept). Throws
// DecodeError for text that is not JSON.
json parse_noting_duplicate(std::string_view text, std::optional<Duplicate>& duplicate);
// The top level must be an object.
json parse_object(std::string_view text);

// Member readers; a member of the wrong type throws DecodeError.
std::string required_string(const json& object, std::string_view key);
std::optional<std::string> optional_string(const json& object, std::string_view key);  // absent → none
std::int64_t required_i64(const json& object, std::string_view key);
bool required_bool(const json& object, std::string_view key);

}  // namespace korvanest::strict_json
