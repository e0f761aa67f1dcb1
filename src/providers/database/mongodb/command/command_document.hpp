// The database command document sent for each MongoCommand, and the checks of
// the server's reply that do not need a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/database/mongodb/command/mongo_command.hpp"

namespace korvanest::providers::database::mongodb {

// The document whose first key names the command; keys in a fixed order. Pure.
BsonDocument build_mongo_command(const MongoCommand& command);

// Whether a command document as it is sent writes through its pipeline: any
// stage of its "pipeline" array that is $out or $merge. Decided on the sent
// document, never on the statement's pieces.
bool command_pipeline_writes(const BsonDocument& command);

// The name an index gets when its options give none: key_value pairs joined by "_".
std::string default_index_name(const BsonDocument& keys);

// The value of `key` when it is a 64-bit or 32-bit integer, else 0.
std::int64_t document_integer_field(const BsonDocument& doc, std::string_view key);

// The failure a reply reports, or nullopt for success: any numeric "ok" equal
// to 0 ("MongoDB command error: <errmsg or Unknown error>"), and, for replies
// of writes, "writeErrors" and "writeConcernError" under ok 1 (their first errmsg).
std::optional<std::string> mongo_reply_failure(const BsonDocument& reply);
// For an insert command whose reply lists write errors: the documents written
// (`n`) and the place in the batch of the first refused one (from 0).
struct InsertProgress {
  std::int64_t written = 0;
  std::int64_t refused = 0;
};
std::optional<InsertProgress> ordered_insert_progress(const BsonDocument& command, const BsonDocument& reply);

}  // namespace korvanest::providers::database::mongodb
