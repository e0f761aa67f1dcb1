/*
 * Pins down what the builders make of one edited cell, as a Redis argument vector or a MongoDB
 * update document, and which inputs they refuse. Redis arguments stay separate strings until
 * encode_resp_command writes them with byte counts, so values need no quoting. The MongoDB side
 * keeps filter and update apart, and command() joins them into one request.
 */
#include "sql/nosql_builders.hpp"

#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using testing::expect_app_error;
using Argv = std::vector<std::string>;

TEST(RedisCellUpdate, ArgumentVectors) {
  // A text field name selects HSET and writes one hash field; the number and null fields below
  // select SET, which replaces the whole value.
  EXPECT_EQ(build_redis_cell_update("user:1", json("name"), json("Ann Lee")), (Argv{"HSET", "user:1", "name", "Ann Lee"}));
  EXPECT_EQ(build_redis_cell_update("k", json(0), json("v")), (Argv{"SET", "k", "v"}));
  // Numbers and documents keep their value instead of becoming empty.
  EXPECT_EQ(build_redis_cell_update("k", json(nullptr), json(42)), (Argv{"SET", "k", "42"}));
  EXPECT_EQ(build_redis_cell_update("k", json(nullptr), json::object({{"a", 1}})), (Argv{"SET", "k", "{\"a\":1}"}));
  // Blanks, quotes and line breaks stay inside one argument.
  EXPECT_EQ(build_redis_cell_update("a b", json("f\r\nDEL x"), json("v \"q\"")),
            (Argv{"HSET", "a b", "f\r\nDEL x", "v \"q\""}));
  expect_app_error([] { build_redis_cell_update("k", json("f"), json(nullptr)); }, ErrorCode::VALID_002, "null");
  expect_app_error([] { build_redis_cell_update("", json("f"), json(1)); }, ErrorCode::VALID_002, "empty");
}

TEST(RedisCellUpdate, RespEncodingIsLengthPrefixed) {
  // The count after each dollar sign tells how many bytes follow, so the key with its line break
  // goes out as $3 and cannot end the argument early. An empty argument keeps its place as $0.
  EXPECT_EQ(encode_resp_command({"SET", "k\r\n", ""}), "*3\r\n$3\r\nSET\r\n$3\r\nk\r\n\r\n$0\r\n\r\n");
  EXPECT_EQ(encode_resp_command({}), "*0\r\n");
}

TEST(MongoCellUpdate, Documents) {
  const MongoUpdateOne u = build_mongo_cell_update("people", json("6561f0c3"), "address.city", json("Oslo"));
  EXPECT_EQ(u.filter.dump(), R"({"_id":"6561f0c3"})");
  EXPECT_EQ(u.update.dump(), R"({"$set":{"address.city":"Oslo"}})");
  // With multi and upsert both false, the command changes at most one document and inserts none.
  EXPECT_EQ(u.command().dump(),
            R"({"update":"people","updates":[{"q":{"_id":"6561f0c3"},"u":{"$set":{"address.city":"Oslo"}},)"
            R"("multi":false,"upsert":false}]})");

  // $oid is the extended JSON form of an ObjectId, so it passes into the filter although its key
  // starts with a dollar sign.
  const json oid = json::object({{"$oid", "6561f0c3a1b2c3d4e5f60718"}});
  EXPECT_EQ(build_mongo_cell_update("c", oid, "n", json(1)).filter, json::object({{"_id", oid}}));
  EXPECT_EQ(build_mongo_cell_update("c", json(7), "n", json::object({{"$x", 1}})).update.dump(),
            R"({"$set":{"n":{"$x":1}}})");
}

TEST(MongoCellUpdate, Refusals) {
  struct Case {
    std::string collection;
    json id;
    std::string field;
    std::string_view message;
  };
  // An operator in the id would turn a match on one document into a condition: {"$ne": null} would
  // match any document whose _id is not null. The $gt row shows that operators are also found
  // deeper in the id. The explicit length 3 keeps the NUL inside the field name.
  const std::vector<Case> cases = {
      {"", json(1), "a", "collection"},
      {"c", json(1), "", "field name is empty"},
      {"c", json(1), "$set", "cannot start with '$'"},
      {"c", json(1), std::string("a\0b", 3), "NUL"},
      {"c", json(1), "_id", "'_id' cannot be changed"},
      {"c", json(nullptr), "a", "no _id"},
      {"c", json::object({{"$ne", nullptr}}), "a", "query operators"},
      {"c", json::object({{"k", json::object({{"$gt", ""}})}}), "a", "query operators"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_app_error([&] { build_mongo_cell_update(c.collection, c.id, c.field, json(1)); }, ErrorCode::VALID_002,
                     c.message);
  }
}

}  // namespace
}  // namespace korvanest::sql
