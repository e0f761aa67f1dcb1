// The import's batches as JSON text and back: the rows written as the text
// of db.getCollection(...).insertMany([...]) and that array read straight
// into BSON. Both are the hot path of a MongoDB import; each gives exactly
// what the general tools give (nlohmann's dump, the JSON reader feeding the
// shell grammar's values) and leaves anything unusual to them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/database/mongodb/command/bson_document.hpp"

namespace korvanest::providers::database::mongodb {

// The items as one JSON array: the text json(items).dump(-1, ' ', false,
// error_handler_t::replace) gives, byte for byte.
std::string json_array_text(const std::vector<nlohmann::ordered_json>& items);

// Reads a JSON array of one or more documents of plain values into `out`, one
// BSON document each, with the values the JSON reader and the shell grammar
// give the same text: integers as Int32 when they fit, else Int64; other
// numbers as doubles. False for anything else, which the caller reads the
// general way: a text that is not such an array, a key starting with '$'
// (an extended-JSON wrapper), a key given twice in one object, a NUL, an
// integer of more than 18 digits, a number the double range does not hold,
// a \u escape of a surrogate, nesting deeper than 64 levels. `out` is then
// left in no particular state.
bool read_plain_json_batch(std::string_view text, std::vector<BsonDocument>& out);

}  // namespace korvanest::providers::database::mongodb
