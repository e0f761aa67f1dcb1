// One database operation described by a shell-style statement, its arguments
// already BSON. A plain value: it owns its texts and documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "providers/database/mongodb/command/bson_document.hpp"

namespace korvanest::providers::database::mongodb {

namespace cmd {

struct Find {
  std::string collection;
  BsonDocument filter;
  std::optional<BsonDocument> projection;
  std::optional<BsonDocument> sort;
  std::optional<std::uint64_t> skip;
  std::optional<std::uint64_t> limit;
};
struct FindOne {
  std::string collection;
  BsonDocument filter;
};
struct Count {
  std::string collection;
  BsonDocument filter;
};
struct EstimatedDocumentCount {
  std::string collection;
};
struct Distinct {
  std::string collection;
  std::string key;
};
struct Aggregate {
  std::string collection;
  std::vector<BsonDocument> pipeline;
  BsonDocument options;
};
struct Insert {
  std::string collection;
  std::vector<BsonDocument> documents;
};
struct Update {
  std::string collection;
  BsonDocument filter;
  BsonDocument update;
  bool multi = false;
  bool upsert = false;
};
struct Replace {
  std::string collection;
  BsonDocument filter;
  BsonDocument replacement;
  bool upsert = false;
};
struct Delete {
  std::string collection;
  BsonDocument filter;
  bool multi = false;
};
struct FindAndModify {
  std::string collection;
  BsonDocument filter;
  std::optional<BsonDocument> update;  // absent for a delete
  bool remove = false;
  bool return_new = false;
  bool upsert = false;
  std::optional<BsonDocument> projection;
  std::optional<BsonDocument> sort;
};
struct DropCollection {
  std::string collection;
};
struct CreateCollection {
  std::string name;
};
struct DropDatabase {};
struct CreateIndex {
  std::string collection;
  BsonDocument keys;
  BsonDocument options;
};
struct ListIndexes {
  std::string collection;
};
struct DropIndex {
  std::string collection;
  std::variant<std::string, BsonDocument> index;  // an index name or its key document
};
struct RunCommand {
  BsonDocument command;
};
struct ListDatabases {};
struct ListCollections {};

}  // namespace cmd

using MongoCommand =
    std::variant<cmd::Find, cmd::FindOne, cmd::Count, cmd::EstimatedDocumentCount, cmd::Distinct, cmd::Aggregate,
                 cmd::Insert, cmd::Update, cmd::Replace, cmd::Delete, cmd::FindAndModify, cmd::DropCollection,
                 cmd::CreateCollection, cmd::DropDatabase, cmd::CreateIndex, cmd::ListIndexes, cmd::DropIndex,
                 cmd::RunCommand, cmd::ListDatabases, cmd::ListCollections>;

// Throws AppError QUERY_001 with a message that says what is wrong; the syntax
// error of a text the grammar refuses is the six-line form after
// "Invalid MongoDB query: ".
MongoCommand parse_mongo_command(std::string_view statement);

}  // namespace korvanest::providers::database::mongodb
