// The structure of a collection: fields inferred from a sample, index
// entries, and the whole read through the provider.
#include <map>

#include "domain/schema_records.hpp"

#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

// Covers how a collection's structure is worked out, first piece by piece and then through the
// provider. The inference tests feed hand-written BSON to the field and index functions without a
// server and compare the serialized JSON, so key order and null entries are checked too. This
// helper wraps bare fields in a DocumentStructure to send them through the same conversion as a
// full result, then picks out the fields part. The last test reads a structure from the peer,
// checks which commands were sent and in what order, and refuses some of them to see which
// failures are tolerated.
std::string fields_json(const std::vector<korvanest::domain::InferredField>& fields) {
  korvanest::domain::DocumentStructure d;
  d.fields = fields;
  return korvanest::domain::to_json_value(korvanest::domain::TableStructure(d))["data"]["fields"].dump();
}

// A top-level frequency is divided by the number of documents: "a" occurs in two of three, giving
// 0.666. A child's is divided by its parent's occurrences: b.c is 1.0 because b occurs once, and
// tags.k reaches 2.0 because one tags array holds two sub-documents with k. The second argument
// lists the indexed paths, so tags.k is marked as indexed while its parent is not.
TEST(MongoStructureInference, FieldsOfASample) {
  const auto docs = [](std::initializer_list<const char*> texts) {
    std::vector<mongo::BsonDocument> out;
    for (const char* t : texts) {
      bson_error_t error;
      // The length of -1 tells libbson to read up to the terminating zero.
      out.emplace_back(bson_new_from_json(reinterpret_cast<const uint8_t*>(t), -1, &error));
    }
    return out;
  };
  // Types sorted by bytes, frequencies of the sample and of the parent, "_id" first.
  EXPECT_EQ(fields_json(mongo::infer_document_fields(
                docs({R"({"b": {"c": true}, "_id": {"$oid": "65a000000000000000000001"}})",
                      R"({"a": 1, "_id": {"$oid": "65a000000000000000000002"}})",
                      R"({"a": "x", "_id": {"$oid": "65a000000000000000000003"}})"}),
                {"_id"})),
            R"([{"name":"_id","path":"_id","fieldTypes":["ObjectId"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":true,"isPrimaryKey":true},)"
            R"({"name":"a","path":"a","fieldTypes":["int32","string"],"frequency":0.6666666666666666,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"b","path":"b","fieldTypes":["object"],"frequency":0.3333333333333333,"isObject":true,"isArray":false,"children":[{"name":"c","path":"b.c","fieldTypes":["boolean"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false}],"isIndexed":false,"isPrimaryKey":false}])");
  // Sub-documents inside arrays are entered (a child may occur more often than
  // its parent); other elements are not; a nested _id is neither first nor a key.
  EXPECT_EQ(fields_json(mongo::infer_document_fields(
                docs({R"({"tags": [{"k": 1}, {"k": 2}, 3], "n": [1, [2]], "a": {"_id": 1}, "B": 1, "ab": 1})"}), {"tags.k"})),
            R"([{"name":"B","path":"B","fieldTypes":["int32"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"a","path":"a","fieldTypes":["object"],"frequency":1.0,"isObject":true,"isArray":false,"children":[{"name":"_id","path":"a._id","fieldTypes":["int32"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false}],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"ab","path":"ab","fieldTypes":["int32"],"frequency":1.0,"isObject":false,"isArray":false,"children":[],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"n","path":"n","fieldTypes":["array"],"frequency":1.0,"isObject":false,"isArray":true,"children":[],"isIndexed":false,"isPrimaryKey":false},)"
            R"({"name":"tags","path":"tags","fieldTypes":["array"],"frequency":1.0,"isObject":false,"isArray":true,"children":[{"name":"k","path":"tags.k","fieldTypes":["int32"],"frequency":2.0,"isObject":false,"isArray":false,"children":[],"isIndexed":true,"isPrimaryKey":false}],"isIndexed":false,"isPrimaryKey":false}])");
  // With no documents there is nothing to divide by, and the result is an empty list.
  EXPECT_EQ(fields_json(mongo::infer_document_fields({}, {})), "[]");
  // A sample nested deeper than MongoDB nests is described to that depth.
  const auto deep = nested_document(10000);
  std::vector<mongo::BsonDocument> sample;
  sample.emplace_back(bson_new_from_data(deep.data(), deep.size()));
  const auto fields = mongo::infer_document_fields(sample, {});
  std::size_t depth = 0;
  // Follows the first child from level to level and counts one per level until a field has no
  // children.
  for (const auto* level = &fields; !level->empty(); level = &level->front().children) ++depth;
  EXPECT_EQ(depth, mongo::kMongoCellDepth);
}

// Number directions are brought into 32 bits by type: the int64 4294967295 keeps its low bits and
// gives -1, the double 1.9 is cut to 1, -2147483649.5 is clamped to -2147483648, and NaN gives 0.
// Strings stay strings and also set the index type, so a text key followed by a hashed one yields
// Hashed. More than one key makes the index compound, and a missing name becomes "unknown".
TEST(MongoStructureInference, IndexEntries) {
  struct Case {
    const char* entry;
    const char* index;
  } cases[] = {
      {R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})",
       R"({"name":"_id_","indexType":"B-tree","keys":[{"field":"_id","direction":1}],"unique":false,"compound":false,"sizeBytes":4096,"usageCount":null,"status":"Ready","sparse":null,"expireAfterSeconds":null,"partialFilterExpression":null,"collation":null})"},
      {R"({"key": {"loc": "2dsphere", "name": 1}, "name": "geo"})",
       R"({"name":"geo","indexType":"2dsphere","keys":[{"field":"loc","direction":"2dsphere"},{"field":"name","direction":1}],"unique":false,"compound":true,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":null,"expireAfterSeconds":null,"partialFilterExpression":null,"collation":null})"},
      // Directions of every number type; the last type-setting key wins; other kinds give 1.
      {R"({"key": {"a": {"$numberLong": "4294967295"}, "b": 1.9, "c": -2147483649.5, "d": {"$numberDouble": "NaN"}, "e": "text", "f": "hashed", "g": true}})",
       R"({"name":"unknown","indexType":"Hashed","keys":[{"field":"a","direction":-1},{"field":"b","direction":1},{"field":"c","direction":-2147483648},{"field":"d","direction":0},{"field":"e","direction":"text"},{"field":"f","direction":"hashed"},{"field":"g","direction":1}],"unique":false,"compound":true,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":null,"expireAfterSeconds":null,"partialFilterExpression":null,"collation":null})"},
      // Options: unique, sparse false kept, time to live, partial filter, collation options in order.
      {R"({"key": {"x": -1}, "name": "x_-1", "unique": true, "sparse": false, "expireAfterSeconds": 3600, "partialFilterExpression": {"x": {"$gt": 5}, "o": {"$oid": "65a000000000000000000001"}}, "collation": {"strength": 2, "locale": "fr", "version": "57.1"}})",
       R"({"name":"x_-1","indexType":"B-tree","keys":[{"field":"x","direction":-1}],"unique":true,"compound":false,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":false,"expireAfterSeconds":3600,"partialFilterExpression":{"x":{"$gt":5},"o":{"$oid":"65a000000000000000000001"}},"collation":{"locale":"fr","strength":2}})"},
      {R"({"key": {"body": "text"}, "name": "t", "unique": false})",
       R"({"name":"t","indexType":"Text","keys":[{"field":"body","direction":"text"}],"unique":false,"compound":false,"sizeBytes":null,"usageCount":null,"status":"Ready","sparse":null,"expireAfterSeconds":null,"partialFilterExpression":null,"collation":null})"},
  };
  // Sizes are looked up by index name. Only _id_ has one here, so the other cases expect a null
  // sizeBytes.
  const std::map<std::string, std::int64_t> sizes{{"_id_", 4096}};
  for (const auto& c : cases) {
    bson_error_t error;
    const mongo::BsonDocument entry(bson_new_from_json(reinterpret_cast<const uint8_t*>(c.entry), -1, &error));
    korvanest::domain::DocumentStructure d;
    d.indexes.push_back(mongo::document_index_from_entry(entry, sizes));
    // The comparison is on text, so absent options must appear as null and in this order; a sparse
    // of false is distinct from a missing one.
    EXPECT_EQ(korvanest::domain::to_json_value(korvanest::domain::TableStructure(d))["data"]["indexes"][0].dump(),
              c.index)
        << c.entry;
  }
}

TEST_F(MongoProviderTest, TheStructureOfACollection) {
  peer_.insert("shop", "people", {peerns::Doc::from_json(R"({"_id": 1, "name": "Ann", "address": {"city": "Oslo"}})"),
                                  peerns::Doc::from_json(R"({"_id": 2, "name": "Bo"})")});
  auto p = connect();
  run(p->execute_write("db.people.createIndex({name: 1}, {unique: true})", {}));
  // The named database is used, not the selected one.
  run(p->switch_database("elsewhere"));
  // Drops the commands of the setup, so that the exact list checked below holds only what
  // get_table_structure sent.
  peer_.clear_commands();
  const auto structure = std::get<korvanest::domain::DocumentStructure>(run(p->get_table_structure("shop", "people")));
  EXPECT_EQ(structure.sample_size, 2u);
  EXPECT_EQ(structure.total_documents, 2);
  ASSERT_EQ(structure.indexes.size(), 2u);
  // The index was created without a name, so it has the default one, made from the key and its
  // direction.
  EXPECT_EQ(structure.indexes[1].name, "name_1");
  EXPECT_TRUE(structure.indexes[1].unique);
  EXPECT_EQ(structure.indexes[1].size_bytes, 4096);
  // The fields are _id, address and name: _id first, the others in byte order. The city is not
  // counted here, as it sits under address.
  ASSERT_EQ(structure.fields.size(), 3u);
  EXPECT_EQ(structure.fields[0].path, "_id");
  EXPECT_EQ(structure.fields[1].path, "address");
  EXPECT_EQ(structure.fields[1].children.at(0).path, "address.city");
  // Field 2 is name, marked as indexed through name_1.
  EXPECT_TRUE(structure.fields[2].is_indexed);
  const auto names = peer_.command_names();
  EXPECT_EQ(names, (std::vector<std::string>{"collStats", "listIndexes", "count", "aggregate"}));
  for (const auto& db : peer_.command_databases()) EXPECT_EQ(db, "shop");
  // Command 3 is the aggregate, which draws a random sample of at most 100 documents rather than
  // reading the collection.
  EXPECT_NE(peer_.commands()[3].json().find(R"("$sample" : { "size" : { "$numberLong" : "100" } })"), std::string::npos);

  // The sample falls back to a find; refusals leave their parts empty.
  peer_.clear_commands();
  // Each refusal applies to one command of that name, so the calls further down are answered
  // normally again.
  peer_.refuse_once("aggregate");
  peer_.refuse_once("collStats");
  peer_.refuse_once("listIndexes");
  const auto fallback = std::get<korvanest::domain::DocumentStructure>(run(p->get_table_structure("shop", "people")));
  EXPECT_EQ(fallback.sample_size, 2u);
  EXPECT_TRUE(fallback.indexes.empty());
  // The mark comes from the index list alone: with listIndexes refused, even _id is not shown as
  // indexed.
  EXPECT_FALSE(fallback.fields[0].is_indexed);
  EXPECT_EQ(peer_.command_names().back(), "find");
  // The fallback find has the same cap of 100 as the sample.
  EXPECT_NE(peer_.commands().back().json().find(R"("limit" : { "$numberLong" : "100" })"), std::string::npos);

  // An empty collection: its _id index, no fields.
  run(p->create_database("shop", std::map<std::string, std::string>{{"initial_collection", "empty"}}));
  const auto empty = std::get<korvanest::domain::DocumentStructure>(run(p->get_table_structure("shop", "empty")));
  EXPECT_EQ(empty.sample_size, 0u);
  EXPECT_TRUE(empty.fields.empty());
  ASSERT_EQ(empty.indexes.size(), 1u);
  EXPECT_EQ(empty.indexes[0].name, "_id_");

  // The aggregate is not refused this time, so the find is also sent when sampling brings back no
  // documents. Its refusal reaches the caller, unlike those of collStats and listIndexes, because
  // there is no further way to get a sample.
  peer_.refuse_once("find", "not authorized");
  const AppError e = error_of([&] { run(p->get_table_structure("shop", "empty")); });
  EXPECT_EQ(e.code(), "QUERY_001");
  // rfind with position 0 tests for a prefix; the server's own text follows it.
  EXPECT_EQ(e.message().rfind("Failed to sample documents: ", 0), 0u) << e.message();

  // This provider was never connected, so the call must fail with a clear message rather than try
  // to reach a server.
  mongo::MongodbProvider idle(korvanest::domain::ProviderConfig{});
  EXPECT_EQ(error_of([&] { run(idle.get_table_structure("shop", "people")); }).message(), "Not connected to MongoDB");

  // The estimate of the selected database's collection.
  run(p->switch_database("shop"));
  // Without a database name the selected one is used, which is why the test first switches back to
  // shop.
  EXPECT_EQ(run(p->get_estimated_count(std::nullopt, "people")), 2);
  // A refused count is an error here, since the estimate is the whole answer and has no other
  // source.
  peer_.refuse_once("count", "boom");
  EXPECT_EQ(error_of([&] { run(p->get_estimated_count(std::nullopt, "people")); }).message(),
            "Failed to get estimated count: boom");
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
