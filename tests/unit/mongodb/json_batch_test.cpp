// The import's batch text: written byte for byte as nlohmann's dump writes
// it, and read into exactly the documents the shell grammar gives the same
// text, or left to the general road.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "providers/database/mongodb/command/json_batch.hpp"
#include "providers/database/mongodb/command/mongo_command.hpp"
#include "support/app_error.hpp"

namespace mongo = korvanest::providers::database::mongodb;
namespace cmd = mongo::cmd;
using json = nlohmann::ordered_json;

namespace {

std::string dumped(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// One value as the writer writes it, inside an array of its own.
std::string written(const json& v) {
  // The writer only takes whole arrays, so the value goes in alone and the two brackets are cut
  // off again: "[1.5]" has 5 characters, and substr(1, 3) leaves "1.5".
  const std::string text = mongo::json_array_text({v});
  return text.substr(1, text.size() - 2);
}

// Comparing raw BSON also compares types: the same number stored as Int32 and as Int64 differs
// here. The length comes from the document because BSON contains zero bytes, which would end a C
// string early.
std::string bytes_of(const mongo::BsonDocument& d) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(d.get())), d.get()->len);
}

// The documents the shell grammar reads from `batch` (the blank after the
// parenthesis keeps the text off the import's own road).
std::vector<mongo::BsonDocument> grammar_documents(const std::string& batch) {
  // Throws AppError when the grammar refuses the text, and std::bad_variant_access if the
  // statement parses to anything but an Insert.
  const auto command = mongo::parse_mongo_command("db.getCollection(\"c\").insertMany( " + batch + ")");
  return std::get<cmd::Insert>(command).documents;
}

// Reads `batch` both ways: the same documents, byte for byte, when the
// direct reader takes it; whether it did.
bool read_as_the_grammar_does(const std::string& batch) {
  std::vector<mongo::BsonDocument> direct;
  // A false only means that the direct reader declined. The grammar is not asked then, so the
  // batch may be valid or not.
  if (!mongo::read_plain_json_batch(batch, direct)) return false;
  const auto expected = grammar_documents(batch);
  EXPECT_EQ(direct.size(), expected.size()) << batch;
  // A size mismatch has been reported but has not ended the function, so the shorter length keeps
  // both indexes in range.
  for (std::size_t i = 0; i < std::min(direct.size(), expected.size()); ++i) {
    EXPECT_EQ(bytes_of(direct[i]), bytes_of(expected[i]))
        << batch << "\n" << direct[i].canonical_json() << "\n" << expected[i].canonical_json();
  }
  return true;
}

TEST(JsonBatch, TextsAreTheOnesDumpWrites) {
  const double inf = std::numeric_limits<double>::infinity();
  // The floats lie on both sides of the points where dump changes to exponent form (1e-4 is
  // written 0.0001, 1e-5 as 1e-05). NaN and the infinities come out as null. The control-character
  // string needs its explicit length of 12, because its first byte is a zero.
  const std::vector<json> values = {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.0, 0.1, -2.5, 1e15, 1e16, 1e20, 1e21, 1e-4, 1e-5, 1e-7,
      123456789.125, 5e-324, 2.2250738585072014e-308, std::numeric_limits<double>::max(), std::nan(""), inf, -inf,
      "", "plain", "\"quoted\" \\ back/slash", std::string("\x00\x01\x07\b\t\n\v\f\r\x1b\x1f\x7f", 12),
      "é ☃ 😀 \xf4\x8f\xbf\xbf", "line\r\nnext",
      // Not UTF-8: dump's replacement rules.
      "\xff", "a\x80z", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "cut \xe2\x98", "\xe2\x98 mid", "\xf0\x9f\x98",
      json::object(), json::array(), json::array({1, "two", nullptr, json::array(), json::object()}),
      json{{"b", 1}, {"a", json{{"x", json::array({1.5, false})}}}, {"", "empty key"}, {"k\"\n\x01", "escaped key"},
           {"\xff", "bad key"}},
      json::binary({1, 2, 3}, 7)};
  // Each value is first checked alone, so a failure names it; the whole list then checks the
  // separators, and the empty list that both brackets are still written.
  for (const json& v : values) EXPECT_EQ(written(v), dumped(v)) << dumped(v);
  EXPECT_EQ(mongo::json_array_text(values), dumped(json(values)));
  EXPECT_EQ(mongo::json_array_text({}), "[]");
}

TEST(JsonBatch, TheGrammarsDocumentsOrTheGeneralRoad) {
  struct Case {
    std::string batch;
    bool direct;  // the direct reader takes it
  };
  const std::vector<Case> cases = {
      {R"([{"_id":1,"n":-5,"zero":-0,"i32":2147483647,"i64":2147483648,"n32":-2147483648,"n64":-2147483649}])", true},
      {R"([{"d18":999999999999999999,"m18":-999999999999999999}])", true},
      {R"([{"d19":1000000000000000000}])", false},
      {R"([{"f":1.5,"e":1e3,"E":2E-3,"p":1e+2,"neg":-0.0,"x":-2.50,"sub":5e-324,"min":2.2250738585072014e-308}])", true},
      {R"([{"max":1.7976931348623157e308}])", true},
      {R"([{"tiny":1e-400}])", false},
      {R"([{"huge":1e400}])", false},
      {R"([{"s":"line\nnext \"q\" \\ \/ \b\f\r\t \u0041\u00e9\u20AC"}])", true},
      {"[{\"raw\":\"\x7f \xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80\"}]", true},
      {R"([{"pair":"\ud83d\ude00"}])", false},
      {R"([{"nul":"a\u0000b"}])", false},
      {R"([{"k\u00e9y":1,"k\"":2}])", true},
      // One key twice, the second spelled with an escape.
      {R"([{"a":1,"\u0061":2}])", false},
      {R"([{"\u0024set":1}])", false},
      {R"([{"$oid":"65a1b2c3d4e5f60718293a4b"}])", false},
      {R"([{"a":{"$date":"2024-01-02T03:04:05Z"}}])", false},
      {" \t\r\n[ {\n\"a\" : [ 1 , { } , [ ] ] , \"b\" : { \"c\" : null } } , {\"t\":true,\"f\":false} ] \n", true},
      {"[{\"deep\":" + std::string(62, '[') + "1" + std::string(62, ']') + "}]", true},
      {"[{\"deep\":" + std::string(64, '[') + "1" + std::string(64, ']') + "}]", false},
      {R"([])", false},
      {R"([{}])", true},
      {R"([{"a":1},2])", false},
      {R"({"a":1})", false},
      {R"([{"a":01}])", false},
      {R"([{"a":1.}])", false},
      {R"([{"a":.5}])", false},
      {R"([{"a":+1}])", false},
      {R"([{"a":truex}])", false},
      {R"([{"a":'x'}])", false},
      {R"([{a:1}])", false},
      {R"([{"a":1,}])", false},
      {R"([{"a":1}] [])", false},
      {"[{\"ctl\":\"a\tb\"}]", false},
      {"[{\"bad\":\"\xc0\x80\"}]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    // Set before the try, so that a throw leaves it false and a row marked direct then fails the
    // last check too.
    bool took = false;
    try {
      took = read_as_the_grammar_does(c.batch);
    } catch (const korvanest::AppError& e) {
      ADD_FAILURE() << "the direct reader took a text the grammar refuses: " << e.message();
    }
    EXPECT_EQ(took, c.direct);
  }
}

// Random rows of every kind of plain value: each written as dump writes it,
// each batch read back as the grammar reads it, on the direct road.
class RandomRows {
 public:
  // A fixed seed repeats the same rows on each run with one standard library. The distributions
  // are not specified bit for bit, so another library may produce different rows.
  explicit RandomRows(unsigned seed) : rng_(seed) {}

  json row() {
    json r = json::object();
    const int fields = pick(1, 10);
    // Assigning through operator[] overwrites a key drawn twice, so a row can have fewer fields
    // than drawn but never a repeated key, which the direct reader would decline.
    for (int i = 0; i < fields; ++i) r[key()] = value(0);
    return r;
  }

 private:
  // Both ends are included, which is why callers picking an index pass size() - 1.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string text(int longest) {
    // Each fragment is complete UTF-8, so any concatenation is valid too. The list mixes
    // characters that need escaping with JSON punctuation that must stay harmless inside a string.
    static const std::vector<std::string> fragments = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f",
                                                    "\x7f", "é", "€", "☃", "😀", "\xf4\x8f\xbf\xbf", "{", "]", ",", ":"};
    std::string s;
    const int n = pick(0, longest);
    for (int i = 0; i < n; ++i) s += fragments[static_cast<std::size_t>(pick(0, static_cast<int>(fragments.size()) - 1))];
    return s;
  }
  std::string key() {
    std::string k = text(6);
    // A leading '$' would send the batch to the general road, so "$x" becomes "k$x". The empty
    // check comes first because front() on an empty string is undefined.
    if (!k.empty() && k.front() == '$') k.insert(k.begin(), 'k');
    return k;
  }

  json number() {
    // Both 32-bit limits with their neighbours just outside, where the stored integer type
    // changes, and the largest 18-digit values of either sign.
    static const std::vector<std::int64_t> edges = {0, 1, -1, 2147483647, 2147483648, -2147483648, -2147483649,
                                                    999999999999999999, -999999999999999999};
    switch (pick(0, 3)) {
      case 0: return edges[static_cast<std::size_t>(pick(0, static_cast<int>(edges.size()) - 1))];
      case 1: return std::uniform_int_distribution<std::int64_t>(-1'000'000'000'000, 1'000'000'000'000)(rng_);
      case 2: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      default: {
        // Random bits read as a double reach exponents that a uniform range would hardly ever hit.
        // Patterns that are NaN or infinite become 0.5, since dump would write them as null.
        std::uint64_t bits = std::uniform_int_distribution<std::uint64_t>()(rng_);
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return std::isfinite(d) ? json(d) : json(0.5);
      }
    }
  }

  json value(int depth) {
    // Outcomes 6 and 7 are the containers and are only drawn below depth 3, which ends the
    // recursion: a field holds at most three containers inside one another, with plain values at
    // depth 3.
    switch (pick(0, depth < 3 ? 7 : 5)) {
      case 0: return nullptr;
      case 1: return pick(0, 1) == 1;
      case 2:
      case 3: return number();
      case 4:
      case 5: return text(12);
      case 6: {
        json a = json::array();
        const int n = pick(0, 4);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        json o = json::object();
        const int n = pick(0, 4);
        for (int i = 0; i < n; ++i) o[key()] = value(depth + 1);
        return o;
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(JsonBatch, RandomRowsRoundTripOnTheDirectRoad) {
  RandomRows rows(20240601);
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<json> all;
    for (int i = 0; i < 25; ++i) all.push_back(rows.row());
    const std::string text = mongo::json_array_text(all);
    // Stops the test at the first difference, because reading back a text that is already wrong
    // would only add noise.
    ASSERT_EQ(text, dumped(json(all)));
    // Being read correctly is not enough here: a batch that the direct reader declines fails the
    // test as well.
    EXPECT_TRUE(read_as_the_grammar_does(text)) << text;
  }
}

}  // namespace
