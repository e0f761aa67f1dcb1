// Documents as result rows. Each cell is the document's value as extended
// JSON; a document is placed by one walk over its keys (a name → column map),
// so a wide document costs time in proportion to its size.
//
// A value that cannot be shown as text is marked, never null: a string (or
// code, or symbol) whose bytes are not UTF-8, and a document or array nested
// deeper than kMongoCellDepth, become the text "binary:" followed by the
// base64 of their bytes (the string's bytes; the BSON of the document), as
// the Redis provider shows bytes that are not text. A document whose bytes
// do not hold together is a protocol error (CONN_011), never a shorter row.
//
// Pure: libbson and the result model only, so the fuzz build compiles it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <bson/bson.h>

#include "domain/query_result.hpp"
#include "providers/database/mongodb/command/bson_document.hpp"

namespace korvanest::providers::database::mongodb {

// MongoDB itself nests documents at most 100 deep; a cell deeper than that
// can only come from a server that lies, and is shown marked from there on.
inline constexpr std::size_t kMongoCellDepth = 100;

// The extended JSON of the value an iterator stands on: canonical, or
// relaxed (plain numbers). Throws AppError CONN_011 for a malformed value.
domain::json mongo_cell_value(const bson_iter_t& it, bool relaxed);

// The top-level keys of all documents, by bytes, "_id" first.
std::vector<std::string> ordered_key_columns(const std::vector<BsonDocument>& documents);

// Documents as a result: "_id" first, then the other top-level keys by bytes;
// cells as canonical extended JSON, null where a document lacks the key.
domain::QueryResult documents_to_result(const std::vector<BsonDocument>& documents);

// One streamed chunk: with a field list its columns are those fields (row
// numbers going on from `first_row`), else the chunk's own keys. `relaxed`
// writes cells as relaxed extended JSON (plain numbers), else canonical. A
// key repeated in a document gives its first value, as a look-up would.
domain::QueryResult mongo_chunk_result(const std::vector<BsonDocument>& documents,
                                       const std::optional<std::vector<std::string>>& fields, std::uint64_t first_row,
                                       bool relaxed);

}  // namespace korvanest::providers::database::mongodb
