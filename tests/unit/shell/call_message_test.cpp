// The reading of a posted call: one pass, and a member given twice is never
// read as the later one.
#include <gtest/gtest.h>

#include "shell/call_message.hpp"
#include "support/strict_json.hpp"

namespace korvanest::shell {
namespace {

TEST(CallMessage, MemberGivenTwiceInsideTheArgumentsNamesTheArgument) {
  struct Case {
    const char* what;
    const char* text;
    const char* key;     // the argument the command will name
    // Names the doubled member itself, which may lie deeper than key: for config.postgres.jobs
    // given twice, key is "config" while the reason speaks of "jobs".
    const char* reason;
  } cases[] = {
      {"an argument given twice", R"({"name":"c","args":{"config":{},"config":{}}})", "config",
       "duplicate field `config`"},
      {"top of an argument's object", R"({"name":"c","args":{"config":{"outputPath":"/a","outputPath":"/b"}}})",
       "config", "duplicate field `outputPath`"},
      {"nested deeper", R"({"name":"c","args":{"x":1,"config":{"postgres":{"jobs":1,"noOwner":true,"jobs":2}}}})",
       "config", "duplicate field `jobs`"},
      {"in an array element", R"({"name":"c","args":{"context":{"tables":[{"n":"a"},{"n":"b","n":"c"}]}}})",
       "context", "duplicate field `n`"},
      {"same name, other escapes", R"({"name":"c","args":{"context":{"a":1,"\u0061":2}}})", "context",
       "duplicate field `a`"},
      {"escaped once, non-ASCII", R"({"name":"c","args":{"q":{"\u00e9":1,"é":2}}})", "q",
       "duplicate field `é`"},
      {"the first one found is named", R"({"name":"c","args":{"a":{"x":1,"x":2},"b":{"y":1,"y":2}}})", "a",
       "duplicate field `x`"},
  };
  for (const auto& c : cases) {
    const CallMessage read = read_call_message(c.text);
    EXPECT_FALSE(read.malformed) << c.what;
    // Has to be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(read.args_fault.has_value()) << c.what;
    EXPECT_EQ(read.args_fault->key, c.key) << c.what;
    EXPECT_EQ(read.args_fault->reason, c.reason) << c.what;
    // The rest of the message must stay usable beside the fault, so the command can still be told
    // by its name.
    EXPECT_EQ(read.message["name"], "c") << c.what;
  }
}

// Names are unique per object, not per message. The id members of sibling objects or array
// elements don't clash, a value equal to a name doesn't count, and "A", "a" and "a " are three
// different names.
TEST(CallMessage, SameNameInDifferentObjectsOrAsValuesIsNoDuplicate) {
  const char* texts[] = {
      R"({"name":"c","args":{"config":{"a":{"id":1},"b":{"id":2}},"list":[{"id":1},{"id":2}]}})",
      R"({"name":"c","args":{"config":{"a":"a","b":"a"},"a":{"a":{"a":1}}}})",
      R"({"name":"c","args":{"config":{"A":1,"a":2,"a ":3}}})",
  };
  for (const char* text : texts) {
    const CallMessage read = read_call_message(text);
    EXPECT_FALSE(read.malformed) << text;
    EXPECT_FALSE(read.args_fault.has_value()) << text;
    EXPECT_EQ(read.message, json::parse(text)) << "the same value as the library's reader: " << text;
  }
}

// A duplicate at the top level, even of "args" itself, spoils the whole message instead of giving
// an args_fault. An array or a bare string is valid JSON but still malformed here, because a call
// has to be an object.
TEST(CallMessage, UnreadableOrDoubledMessageIsMalformed) {
  const char* texts[] = {
      "",
      "not json",
      R"({"name":"c","args":{}} trailing)",
      R"(["name","c"])",
      R"("text")",
      R"({"name":"c","name":"d","args":{}})",
      R"({"name":"c","args":{"a":1},"args":{"a":2}})",
      R"({"name":"c","args":{"a":1})",
  };
  for (const char* text : texts) {
    const CallMessage read = read_call_message(text);
    EXPECT_TRUE(read.malformed) << text;
    EXPECT_FALSE(read.args_fault.has_value()) << text;
  }
}

// 18446744073709551615 is 2^64 - 1, which fits only an unsigned 64-bit integer; read as a double
// it would lose its last digits.
TEST(CallMessage, KeepsOrderNumbersAndTextsAsTheyCame) {
  const char* text =
      R"({"key":"k","kind":"invoke","name":"c","args":{"z":1,"a":-2,"big":18446744073709551615,)"
      R"("f":22.8,"s":"two\nlines \"q\" \u00e9","n":null,"t":true,"e":[],"o":{},"deep":[[[{"x":[1]}]]]}})";
  const CallMessage read = read_call_message(text);
  ASSERT_FALSE(read.malformed);
  EXPECT_EQ(read.message.dump(), json::parse(text).dump());
  // The text gives "z" before "a", so a reader that sorted the members would put "a" first.
  EXPECT_EQ(read.message["args"].begin().key(), "z");
  EXPECT_TRUE(read.message["args"]["big"].is_number_unsigned());
}

TEST(StrictJson, RefusesADuplicateAnywhereWithItsName) {
  EXPECT_EQ(strict_json::parse(R"({"a":[{"b":1}]})"), json::parse(R"({"a":[{"b":1}]})"));
  try {
    strict_json::parse(R"({"a":[{"b":1,"\u0062":2}]})");
    FAIL() << "accepted a member given twice";
  } catch (const strict_json::DecodeError& e) {
    EXPECT_STREQ(e.what(), "duplicate field `b`");
  }
  // Plain syntax errors, here a trailing comma, arrive as the same exception type as duplicates.
  EXPECT_THROW(strict_json::parse("{\"a\":1,}"), strict_json::DecodeError);
}

}  // namespace
}  // namespace korvanest::shell
