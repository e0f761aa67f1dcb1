// Values of the command language as extended JSON: constructors, identifiers,
// numbers and the refusals with their messages.
#include <gtest/gtest.h>

#include "providers/database/mongodb/command/shell_literals.hpp"
#include "support/app_error.hpp"

namespace mongo = korvanest::providers::database::mongodb;
using mongo::ShellValue;

namespace {

ShellValue str(std::string s) { return {mongo::ShellString{std::move(s)}}; }
ShellValue num(std::uint64_t v) { return {mongo::ShellNumber{v}}; }
ShellValue neg(std::int64_t v) { return {mongo::ShellNumber{v}}; }
ShellValue flt(double v) { return {mongo::ShellNumber{v}}; }
ShellValue boolean(bool b) { return {mongo::ShellBoolean{b}}; }
ShellValue call(std::string name, std::vector<ShellValue> args) { return {mongo::ShellCall{std::move(name), std::move(args)}}; }

std::string convert(const ShellValue& v) {
  try {
    return mongo::shell_value_to_extended_json(v).dump();
  } catch (const korvanest::AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    return "error: " + e.message();
  }
}

TEST(ShellLiterals, Constructors) {
  struct Case {
    ShellValue value;
    const char* json;
  } cases[] = {
      {call("ObjectId", {str("5f1d7f3c9a8b7c6d5e4f3a2b")}), R"({"$oid":"5f1d7f3c9a8b7c6d5e4f3a2b"})"},
      {call("ObjectId", {str("zz")}), R"({"$oid":"zz"})"},
      {call("ISODate", {str("2024-05-01T10:00:00Z")}), R"({"$date":"2024-05-01T10:00:00Z"})"},
      {call("Date", {str("2024-05-01T10:00:00Z")}), R"({"$date":"2024-05-01T10:00:00Z"})"},
      {call("UUID", {str("00112233-4455-6677-8899-aabbccddeeff")}),
       R"({"$uuid":"00112233-4455-6677-8899-aabbccddeeff"})"},
      {call("Date", {}), "error: unknown constructor: Date()"},
      {call("ISODate", {}), "error: unknown constructor: ISODate()"},
      {call("ObjectId", {num(5)}), "error: unknown constructor: ObjectId()"},
      {call("objectid", {str("a")}), "error: unknown constructor: objectid()"},
      {call("NumberLong", {num(5)}), R"({"$numberLong":"5"})"},
      {call("NumberLong", {str("5")}), R"({"$numberLong":"5"})"},
      {call("NumberLong", {neg(-5)}), R"({"$numberLong":"-5"})"},
      {call("NumberDecimal", {flt(0.1)}), R"({"$numberDecimal":"0.1"})"},
      {call("Decimal128", {str("1.5")}), R"({"$numberDecimal":"1.5"})"},
      {call("NumberInt", {flt(3.0)}), R"({"$numberInt":"3.0"})"},
      {call("NumberDecimal", {flt(1e16)}), R"({"$numberDecimal":"1e16"})"},
      {call("NumberDecimal", {flt(1.5e-7)}), R"({"$numberDecimal":"1.5e-7"})"},
      {call("NumberDecimal", {flt(1.234e33)}), R"({"$numberDecimal":"1.234e33"})"},
      {call("NumberDecimal", {flt(250.5)}), R"({"$numberDecimal":"250.5"})"},
      {call("NumberInt", {boolean(true)}), "error: NumberInt() expects a numeric argument"},
      {call("BinData", {num(0), str("AQID")}), R"({"$binary":{"base64":"AQID","subType":"00"}})"},
      {call("BinData", {num(4), str("AQID")}), R"({"$binary":{"base64":"AQID","subType":"04"}})"},
      {call("BinData", {num(128), str("")}), R"({"$binary":{"base64":"","subType":"80"}})"},
      {call("BinData", {num(256), str("")}), R"({"$binary":{"base64":"","subType":"100"}})"},
      {call("BinData", {neg(-1), str("AQID")}), "error: BinData() subtype must be an unsigned integer"},
      {call("BinData", {flt(4.5), str("AQID")}), "error: BinData() subtype must be an unsigned integer"},
      {call("BinData", {str("4"), str("AQID")}), "error: BinData() subtype must be a number"},
      {call("BinData", {num(4), num(5)}), "error: unknown constructor: BinData()"},
      {call("BinData", {str("AQID")}), "error: unknown constructor: BinData()"},
      {call("Timestamp", {num(1700000000), num(1)}), R"({"$timestamp":{"t":1700000000,"i":1}})"},
      {call("Timestamp", {num(1), neg(-1)}), "error: Timestamp() expects unsigned integer parts"},
      {call("Timestamp", {str("1"), num(1)}), "error: Timestamp() expects numeric parts"},
      {call("Timestamp", {num(1)}), "error: unknown constructor: Timestamp()"},
      {call("RegExp", {str("^a")}), R"({"$regularExpression":{"pattern":"^a","options":""}})"},
      {call("RegExp", {str("^a"), str("i")}), R"({"$regularExpression":{"pattern":"^a","options":"i"}})"},
      {call("RegExp", {num(1)}), "error: unknown constructor: RegExp()"},
      {call("MinKey", {}), "error: unknown constructor: MinKey()"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.value), c.json) << c.json;
}

TEST(ShellLiterals, IdentifiersRegexAndContainers) {
  EXPECT_EQ(convert({mongo::ShellIdentifier{"Infinity"}}), R"({"$numberDouble":"Infinity"})");
  EXPECT_EQ(convert({mongo::ShellIdentifier{"NaN"}}), R"({"$numberDouble":"NaN"})");
  EXPECT_EQ(convert({mongo::ShellIdentifier{"MinKey"}}), R"({"$minKey":1})");
  EXPECT_EQ(convert({mongo::ShellIdentifier{"MaxKey"}}), R"({"$maxKey":1})");
  EXPECT_EQ(convert({mongo::ShellIdentifier{"undefined"}}), "error: unsupported identifier: undefined");
  EXPECT_EQ(convert({mongo::ShellIdentifier{"minKey"}}), "error: unsupported identifier: minKey");
  EXPECT_EQ(convert({mongo::ShellRegex{"^a", "im"}}), R"({"$regularExpression":{"pattern":"^a","options":"im"}})");

  // A repeated key keeps its first place and its last value.
  mongo::ShellObject obj;
  obj.entries.push_back({"a", num(1)});
  obj.entries.push_back({"b", str("x")});
  obj.entries.push_back({"a", num(2)});
  EXPECT_EQ(convert({obj}), R"({"a":2,"b":"x"})");

  mongo::ShellArray arr{{num(1), neg(-2), flt(2.5), boolean(true), {mongo::ShellNull{}}}};
  EXPECT_EQ(convert({arr}), "[1,-2,2.5,true,null]");

  // An error deep inside is the whole result.
  mongo::ShellObject outer;
  outer.entries.push_back({"x", ShellValue{mongo::ShellArray{{num(1), {mongo::ShellIdentifier{"bad"}}}}}});
  EXPECT_EQ(convert({outer}), "error: unsupported identifier: bad");
}

}  // namespace
