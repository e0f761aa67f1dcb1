// Literal conversion: a command-language value as MongoDB Extended JSON (v2),
// so constructor calls, regular expressions and the special identifiers reach
// the BSON reader as the wrappers that stand for their BSON types.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/database/mongodb/command/shell_value.hpp"

namespace korvanest::providers::database::mongodb {

using json = nlohmann::ordered_json;

// Throws AppError QUERY_001 with the conversion's own messages; no partial result.
json shell_value_to_extended_json(const ShellValue& value);
json constructor_to_extended_json(std::string_view name, const std::vector<ShellValue>& args);
json identifier_to_extended_json(std::string_view name);

// Decimal text of a number: integers as digits, floats as the shortest text
// that reads back to the same value (plain between 1e-5 and 1e16, else with an exponent).
std::string shell_number_text(const ShellNumber& number);

}  // namespace korvanest::providers::database::mongodb
