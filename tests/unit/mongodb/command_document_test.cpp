// Statement text -> MongoCommand -> the command document sent to the server,
// as canonical extended JSON (types and key order both show), and the checks
// of replies.
#include <gtest/gtest.h>

#include "providers/database/mongodb/command/command_document.hpp"

namespace mongo = korvanest::providers::database::mongodb;

namespace {

std::string document_for(std::string_view text) {
  return mongo::build_mongo_command(mongo::parse_mongo_command(text)).canonical_json();
}

mongo::BsonDocument from_json(const char* json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &error);
  EXPECT_NE(doc, nullptr) << error.message;
  return mongo::BsonDocument(doc);
}

TEST(CommandDocument, PerOperation) {
  struct Case {
    const char* text;
    const char* document;
  } cases[] = {
      {"db.c.find()", R"({ "find" : "c", "filter" : {  } })"},
      {"db.c.find({}, {a: 1}).sort({b: -1}).skip(5).limit(10)",
       R"({ "find" : "c", "filter" : {  }, "projection" : { "a" : { "$numberInt" : "1" } }, "sort" : { "b" : { "$numberInt" : "-1" } }, "skip" : { "$numberLong" : "5" }, "limit" : { "$numberLong" : "10" } })"},
      {"db.c.findOne({})", R"({ "find" : "c", "filter" : {  }, "limit" : { "$numberInt" : "1" }, "singleBatch" : true })"},
      {"db.c.findOne({}, {a: 1})",
       R"({ "find" : "c", "filter" : {  }, "projection" : { "a" : { "$numberInt" : "1" } }, "limit" : { "$numberLong" : "1" } })"},
      {"db.c.countDocuments({a: 'x'})", R"({ "count" : "c", "query" : { "a" : "x" } })"},
      {"db.c.estimatedDocumentCount()", R"({ "count" : "c" })"},
      {"db.c.distinct('k')", R"({ "distinct" : "c", "key" : "k" })"},
      {"db.c.aggregate([{$match: {}}], {cursor: {batchSize: 10}, allowDiskUse: true})",
       R"({ "aggregate" : "c", "pipeline" : [ { "$match" : {  } } ], "cursor" : { "batchSize" : { "$numberInt" : "10" } }, "allowDiskUse" : true })"},
      {"db.c.insertMany([{a: 1}, {b: NumberLong(2)}])",
       R"({ "insert" : "c", "documents" : [ { "a" : { "$numberInt" : "1" } }, { "b" : { "$numberLong" : "2" } } ] })"},
      {"db.c.updateOne({a: 1}, {$set: {b: 1}})",
       R"({ "update" : "c", "updates" : [ { "q" : { "a" : { "$numberInt" : "1" } }, "u" : { "$set" : { "b" : { "$numberInt" : "1" } } }, "multi" : false, "upsert" : false } ] })"},
      {"db.c.replaceOne({a: 1}, {a: 2})",
       R"({ "update" : "c", "updates" : [ { "q" : { "a" : { "$numberInt" : "1" } }, "u" : { "a" : { "$numberInt" : "2" } }, "upsert" : false } ] })"},
      {"db.c.deleteMany({})", R"({ "delete" : "c", "deletes" : [ { "q" : {  }, "limit" : { "$numberInt" : "0" } } ] })"},
      {"db.c.deleteOne({})", R"({ "delete" : "c", "deletes" : [ { "q" : {  }, "limit" : { "$numberInt" : "1" } } ] })"},
      {"db.c.findOneAndDelete({a: 1})",
       R"({ "findAndModify" : "c", "query" : { "a" : { "$numberInt" : "1" } }, "remove" : true })"},
      {"db.c.findOneAndUpdate({}, {$inc: {n: 1}}, {returnDocument: 'after', upsert: true, sort: {n: 1}})",
       R"({ "findAndModify" : "c", "query" : {  }, "update" : { "$inc" : { "n" : { "$numberInt" : "1" } } }, "new" : true, "upsert" : true, "sort" : { "n" : { "$numberInt" : "1" } } })"},
      {"db.c.drop()", R"({ "drop" : "c" })"},
      {"db.createCollection('n')", R"({ "create" : "n" })"},
      {"db.dropDatabase()", R"({ "dropDatabase" : { "$numberInt" : "1" } })"},
      {"db.c.createIndex({a: 1, b: -1})",
       R"({ "createIndexes" : "c", "indexes" : [ { "key" : { "a" : { "$numberInt" : "1" }, "b" : { "$numberInt" : "-1" } }, "name" : "a_1_b_-1" } ] })"},
      {"db.c.createIndex({a: 1}, {name: 'x', unique: true})",
       R"({ "createIndexes" : "c", "indexes" : [ { "key" : { "a" : { "$numberInt" : "1" } }, "name" : "x", "unique" : true } ] })"},
      {"db.c.createIndex({a: 1}, {name: 5})",
       R"({ "createIndexes" : "c", "indexes" : [ { "key" : { "a" : { "$numberInt" : "1" } }, "name" : "a_1" } ] })"},
      {"db.c.createIndex({title: 'text', n: 1.0, m: -1.5})",
       R"({ "createIndexes" : "c", "indexes" : [ { "key" : { "title" : "text", "n" : { "$numberDouble" : "1.0" }, "m" : { "$numberDouble" : "-1.5" } }, "name" : "title_text_n_1_m_-1.5" } ] })"},
      {"db.c.getIndexes()", R"({ "listIndexes" : "c" })"},
      {"db.c.dropIndex('a_1')", R"({ "dropIndexes" : "c", "index" : "a_1" })"},
      {"db.c.dropIndex({a: 1})", R"({ "dropIndexes" : "c", "index" : { "a" : { "$numberInt" : "1" } } })"},
      {"db.runCommand({ping: 1, comment: 'x'})", R"({ "ping" : { "$numberInt" : "1" }, "comment" : "x" })"},
      {"show dbs", R"({ "listDatabases" : { "$numberInt" : "1" }, "nameOnly" : true })"},
      {"show collections", R"({ "listCollections" : { "$numberInt" : "1" }, "nameOnly" : true })"},
      {"db.c.find({d: ISODate('2024-05-01T10:00:00Z'), o: ObjectId('5f1d7f3c9a8b7c6d5e4f3a2b'), r: /^a/i})",
       R"({ "find" : "c", "filter" : { "d" : { "$date" : { "$numberLong" : "1714557600000" } }, "o" : { "$oid" : "5f1d7f3c9a8b7c6d5e4f3a2b" }, "r" : { "$regularExpression" : { "pattern" : "^a", "options" : "i" } } } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_for(c.text), c.document) << c.text;
}

TEST(CommandDocument, PipelineWritesIsReadFromTheSentDocument) {
  struct Case {
    const char* document;
    bool writes;
  } cases[] = {
      {R"({"aggregate": "c", "pipeline": [{"$match": {}}], "cursor": {}})", false},
      {R"({"aggregate": "c", "pipeline": [{"$match": {}}, {"$out": "victim"}]})", true},
      {R"({"aggregate": "c", "pipeline": [{"$merge": {"into": "x"}}]})", true},
      {R"({"aggregate": "c", "pipeline": [], "other": [{"$out": "x"}]})", false},
      {R"({"aggregate": "c", "pipeline": [{"$match": {"$out": 1}}]})", false},
      {R"({"find": "c"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mongo::command_pipeline_writes(from_json(c.document)), c.writes) << c.document;
}

TEST(CommandDocument, ReplyFailures) {
  struct Case {
    const char* reply;
    std::optional<std::string> failure;
  } cases[] = {
      {R"({"ok": 1.0})", std::nullopt},
      {R"({"ok": 1})", std::nullopt},
      {R"({"n": 1})", std::nullopt},
      {R"({"ok": 0.0})", "MongoDB command error: Unknown error"},
      {R"({"ok": 0, "errmsg": "no such command: 'nope'"})", "MongoDB command error: no such command: 'nope'"},
      {R"({"ok": {"$numberLong": "0"}, "errmsg": "bad"})", "MongoDB command error: bad"},
      {R"({"ok": 0.0, "errmsg": 5})", "MongoDB command error: Unknown error"},
      // Writes that failed under ok 1 are failures, not "0 affected".
      {R"({"ok": 1.0, "n": 0, "writeErrors": [{"index": 0, "code": 11000, "errmsg": "E11000 duplicate key"}]})",
       "MongoDB write error: E11000 duplicate key"},
      {R"({"ok": 1.0, "n": 1, "writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"}})",
       "MongoDB write concern error: waiting for replication timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(mongo::mongo_reply_failure(from_json(c.reply)), c.failure) << c.reply;
}

TEST(CommandDocument, IntegerFields) {
  const auto reply = from_json(R"({"n": 3, "nModified": {"$numberLong": "5"}, "d": 2.0})");
  EXPECT_EQ(mongo::document_integer_field(reply, "n"), 3);
  EXPECT_EQ(mongo::document_integer_field(reply, "nModified"), 5);
  EXPECT_EQ(mongo::document_integer_field(reply, "d"), 0);
  EXPECT_EQ(mongo::document_integer_field(reply, "missing"), 0);
}

}  // namespace
