// Cell updates for the engines without SQL, built as structures rather than
// joined text: a Redis argument vector (each argument sent length-prefixed,
// so blanks, quotes and line breaks in keys and values stay data) and a
// MongoDB update document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::sql {

// HSET key field value when the row id is a JSON string (the hash field),
// else SET key value. Strings are stored as they are, numbers, booleans,
// arrays and objects as their JSON text; null fails with VALID_002 (Redis has
// no null; delete the field or key instead).
std::vector<std::string> build_redis_cell_update(std::string_view key, const json& row_id, const json& new_value);

// The RESP array of bulk strings for an argument vector.
std::string encode_resp_command(const std::vector<std::string>& argv);

struct MongoUpdateOne {
  std::string collection;
  json filter;  // {"_id": row id}
  json update;  // {"$set": {column: new value}}

  // The server's update command for exactly this one document:
  // {"update": c, "updates": [{"q": filter, "u": update, "multi": false, "upsert": false}]}
  json command() const;
};

// VALID_002 for an empty collection or column, a column that starts with "$"
// or holds a NUL byte, the column "_id" (immutable), and a row id that is an
// object with operator keys such as {"$ne": null} (it would match another
// document); extended-JSON type wrappers like {"$oid": "..."} are accepted.
MongoUpdateOne build_mongo_cell_update(std::string_view collection, const json& row_id, std::string_view column,
                                       const json& new_value);

}  // namespace korvanest::sql
