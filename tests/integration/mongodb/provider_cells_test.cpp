// Result cells of documents: every BSON kind, values that cannot be shown,
// and the placing of each document's keys in the columns.
#include <cmath>

#include "support/base64.hpp"

#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

// Builds BSON documents by hand, turns them into rows with mongo_chunk_result and checks the
// cells, without a peer or connection. The first test takes libbson's own JSON as the expected
// value, the second expects marked base64 where text is not valid UTF-8 or nesting goes too deep,
// and the third checks which column a key's value lands in. The first two run in both canonical
// and relaxed form.
TEST(MongoCells, EveryKindReadsAsLibbsonWritesIt) {
  bson_t doc;
  bson_init(&doc);
  BSON_APPEND_INT32(&doc, "i32min", INT32_MIN);
  BSON_APPEND_INT32(&doc, "i32", 7);
  // This is 2^53 + 1, the first whole number a double cannot hold, so a detour through double
  // would show as ...992.
  BSON_APPEND_INT64(&doc, "i64", 9007199254740993LL);
  BSON_APPEND_INT64(&doc, "i64min", INT64_MIN);
  BSON_APPEND_DOUBLE(&doc, "half", 0.5);
  BSON_APPEND_DOUBLE(&doc, "whole", 3.0);
  BSON_APPEND_DOUBLE(&doc, "big", 1e300);
  BSON_APPEND_DOUBLE(&doc, "negzero", -0.0);
  BSON_APPEND_DOUBLE(&doc, "nan", std::nan(""));
  BSON_APPEND_DOUBLE(&doc, "inf", INFINITY);
  BSON_APPEND_UTF8(&doc, "text", "line one\nline \"two\" \xF0\x9F\x98\x80 \\ end");
  BSON_APPEND_BOOL(&doc, "yes", true);
  BSON_APPEND_NULL(&doc, "none");
  BSON_APPEND_DATE_TIME(&doc, "when", 1705048200123);
  // One millisecond before the start of year 1 in UTC, which lies at -62135596800 seconds.
  BSON_APPEND_DATE_TIME(&doc, "ancient", -62135596800001);
  BSON_APPEND_REGEX(&doc, "re", "^a.*", "im");
  BSON_APPEND_CODE(&doc, "code", "function () { return 1; }");
  BSON_APPEND_TIMESTAMP(&doc, "ts", 1700000000, 7);
  BSON_APPEND_MINKEY(&doc, "min");
  BSON_APPEND_MAXKEY(&doc, "max");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1d7f3c9a8b7c6d5e4f3a2b");
  BSON_APPEND_OID(&doc, "oid", &oid);
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  BSON_APPEND_BINARY(&doc, "bin", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  bson_decimal128_t decimal;
  bson_decimal128_from_string("-12.500", &decimal);
  BSON_APPEND_DECIMAL128(&doc, "dec", &decimal);
  // Nested documents and arrays are written by the same walk as the top level.
  bson_t inner, list, deeper;
  BSON_APPEND_DOCUMENT_BEGIN(&doc, "nested", &inner);
  BSON_APPEND_INT64(&inner, "n", -5);
  BSON_APPEND_DOUBLE(&inner, "d", 2.5);
  BSON_APPEND_ARRAY_BEGIN(&inner, "list", &list);
  BSON_APPEND_INT32(&list, "0", 1);
  BSON_APPEND_DATE_TIME(&list, "1", 0);
  BSON_APPEND_DOCUMENT_BEGIN(&list, "2", &deeper);
  BSON_APPEND_DOUBLE(&deeper, "inf", -INFINITY);
  // Children are closed from the innermost outwards, because closing completes the child's length
  // within its parent. "empty" can be opened in inner only once "list" is closed.
  bson_append_document_end(&list, &deeper);
  bson_append_array_end(&inner, &list);
  bson_t empty_doc, empty_list;
  BSON_APPEND_DOCUMENT_BEGIN(&inner, "empty", &empty_doc);
  bson_append_document_end(&inner, &empty_doc);
  BSON_APPEND_ARRAY_BEGIN(&inner, "none", &empty_list);
  bson_append_array_end(&inner, &empty_list);
  bson_append_document_end(&doc, &inner);
  std::vector<mongo::BsonDocument> docs{mongo::BsonDocument(bson_copy(&doc))};
  bson_destroy(&doc);
  for (const bool relaxed : {false, true}) {
    const auto r = mongo::mongo_chunk_result(docs, std::nullopt, 0, relaxed);
    ASSERT_EQ(r.rows.size(), 1u);
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
      const std::string& name = r.columns[i].name;
      bson_iter_t it;
      // Looking the field up by its column's name keeps the comparison independent of column
      // order.
      ASSERT_TRUE(bson_iter_init_find(&it, docs[0].get(), name.c_str()));
      mongo::BsonDocument one;
      bson_append_iter(one.get(), "v", 1, &it);
      // With exceptions off, text that does not parse gives a discarded value, so the check below
      // fails with the column's name instead of a throw.
      const json expected = json::parse(relaxed ? one.relaxed_json() : one.canonical_json(), nullptr, false);
      ASSERT_TRUE(expected.is_object()) << name;
      // Texts are compared because as numbers 0.0 equals -0.0 and 3 equals 3.0, which would hide a
      // lost sign or type.
      EXPECT_EQ(r.rows[0][i].dump(), expected["v"].dump()) << name << (relaxed ? " relaxed" : " canonical");
    }
  }
}

TEST(MongoCells, ValuesThatCannotBeShownAreMarkedNeverNull) {
  bson_t doc, inner;
  bson_init(&doc);
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  bson_append_utf8(&doc, "bad", -1, "a\xFF" "b", 3);
  bson_append_code(&doc, "code", -1, "f\xC3(");
  BSON_APPEND_DOCUMENT_BEGIN(&doc, "nested", &inner);
  bson_append_utf8(&inner, "k", -1, "\xE2\x82", 2);
  bson_append_int32(&inner, "\xFFkey", -1, 5);
  bson_append_document_end(&doc, &inner);
  const auto deep = nested_document(10000);
  bson_t* deep_doc = bson_new_from_data(deep.data(), deep.size());
  ASSERT_NE(deep_doc, nullptr);
  BSON_APPEND_DOCUMENT(&doc, "deep", deep_doc);
  bson_destroy(deep_doc);
  std::vector<mongo::BsonDocument> docs{mongo::BsonDocument(bson_copy(&doc))};
  bson_destroy(&doc);
  for (const bool relaxed : {false, true}) {
    const auto r = mongo::mongo_chunk_result(docs, std::nullopt, 0, relaxed);
    ASSERT_EQ(r.columns.size(), 4u);
    // The marker is followed by the raw bytes in base64: 61 FF 62 gives Yf9i. A broken key is
    // marked in the same way, as "nested" shows below.
    EXPECT_EQ(r.rows[0][0], "binary:Yf9i");
    EXPECT_EQ(r.rows[0][1], "binary:ZsMo");
    // Columns stand in name order here, so "nested" is at 3 and "deep", although appended last, at
    // 2.
    EXPECT_EQ(r.rows[0][3], json::parse(relaxed ? R"({"k": "binary:4oI=", "binary:/2tleQ==": 5})"
                                                 : R"({"k": "binary:4oI=", "binary:/2tleQ==": {"$numberInt": "5"}})"));
    // Shown to the depth MongoDB itself nests, then the rest as its bytes.
    const json* level = &r.rows[0][2];
    std::size_t depth = 0;
    // Follows the key "a" down until a level is no longer an object, counting the levels shown.
    // What it stops at must be the marked text.
    for (; level->is_object(); ++depth) level = &level->at("a");
    EXPECT_EQ(depth, mongo::kMongoCellDepth);
    ASSERT_TRUE(level->is_string());
    const std::string text = level->get<std::string>();
    ASSERT_EQ(text.rfind("binary:", 0), 0u);
    const std::string bytes = korvanest::base64_decode(text.substr(7));
    // That document starts after 100 levels' length, type and key (7 bytes
    // each) and ends before their 100 closing bytes.
    const auto skipped = static_cast<std::ptrdiff_t>(mongo::kMongoCellDepth);
    const std::string expected(deep.begin() + 7 * skipped, deep.end() - skipped);
    // EXPECT_TRUE keeps a failure from printing both binary strings; their sizes are reported
    // instead.
    EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes, expected " << expected.size();
  }
}

TEST(MongoCells, EachDocumentIsPlacedByOneWalkOverItsKeys) {
  // Keys in any order, one repeated (its first value counts, as a look-up
  // finds it), one missing from the field list and one the list adds.
  bson_t doc;
  bson_init(&doc);
  BSON_APPEND_INT32(&doc, "b", 2);
  BSON_APPEND_INT32(&doc, "a", 1);
  BSON_APPEND_INT32(&doc, "b", 3);
  BSON_APPEND_INT32(&doc, "_id", 9);
  std::vector<mongo::BsonDocument> docs{mongo::BsonDocument(bson_copy(&doc))};
  bson_destroy(&doc);
  auto r = mongo::mongo_chunk_result(docs, std::nullopt, 0, true);
  ASSERT_EQ(r.columns.size(), 3u);
  // The columns are _id, a and b, and b shows 2, its first value, not the later 3.
  EXPECT_EQ(r.rows[0], (korvanest::domain::ResultRow{9, 1, 2}));
  // With a field list the columns follow the list. "zz" is not in the document and stays null, the
  // second "b" is null because the first took the value, and "a" has no column.
  r = mongo::mongo_chunk_result(docs, std::vector<std::string>{"_id", "b", "zz", "b"}, 5, true);
  EXPECT_EQ(r.rows[0], (korvanest::domain::ResultRow{9, 2, nullptr, nullptr}));
  EXPECT_EQ(r.row_keys.at(0), "9");

  // A wide document: every one of its 80,000 fields in its own column.
  bson_t wide;
  bson_init(&wide);
  // Searching from the start for every column would take about 80,000 × 80,000 / 2 = 3.2 billion
  // steps, against 80,000 for a single walk.
  for (int i = 0; i < 80000; ++i) BSON_APPEND_INT32(&wide, ("f" + std::to_string(i)).c_str(), i);
  std::vector<mongo::BsonDocument> many{mongo::BsonDocument(bson_copy(&wide))};
  bson_destroy(&wide);
  r = mongo::mongo_chunk_result(many, std::nullopt, 0, true);
  ASSERT_EQ(r.columns.size(), 80000u);
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    // The name without its "f" is the expected value, so the check holds in any column order.
    // ASSERT stops at the first mismatch rather than reporting thousands.
    ASSERT_EQ(r.rows[0][i], std::stoi(r.columns[i].name.substr(1))) << r.columns[i].name;
  }
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
