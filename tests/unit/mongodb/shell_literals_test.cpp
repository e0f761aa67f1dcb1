// Values of the command language as extended JSON: constructors, identifiers,
// numbers and the refusals with their messages.
#include <gtest/gtest.h>

#include <limits>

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
      {call("ObjectId", {str("5F1D7F3C9A8B7C6D5E4F3A2B")}), R"({"$oid":"5f1d7f3c9a8b7c6d5e4f3a2b"})"},
      {call("ObjectId", {str("507f1f77bcf86cd79943901l")}),
       R"(error: ObjectId("507f1f77bcf86cd79943901l") is not an ObjectId: it must be exactly 24 hexadecimal digits)"},
      {call("ObjectId", {str("zz")}),
       R"(error: ObjectId("zz") is not an ObjectId: it must be exactly 24 hexadecimal digits)"},
      {call("ObjectId", {str("5f1d7f3c9a8b7c6d5e4f3a2b0")}),
       R"(error: ObjectId("5f1d7f3c9a8b7c6d5e4f3a2b0") is not an ObjectId: it must be exactly 24 hexadecimal digits)"},
      {call("ObjectId", {num(5)}), "error: unknown constructor: ObjectId()"},
      {call("ISODate", {str("2024-05-01T10:00:00Z")}), R"({"$date":{"$numberLong":"1714557600000"}})"},
      {call("Date", {str("2024-05-01T10:00:00Z")}), R"({"$date":{"$numberLong":"1714557600000"}})"},
      {call("ISODate", {str("2024-01-01")}), R"({"$date":{"$numberLong":"1704067200000"}})"},
      {call("ISODate", {str("2024-02-29T23:59:59.999+01:00")}), R"({"$date":{"$numberLong":"1709247599999"}})"},
      {call("ISODate", {str("2024-05-01T10:00")}), R"({"$date":{"$numberLong":"1714557600000"}})"},
      {call("ISODate", {str("2024-05-01 10:00:00.5000Z")}), R"({"$date":{"$numberLong":"1714557600500"}})"},
      {call("ISODate", {str("1969-12-31T23:59:59Z")}), R"({"$date":{"$numberLong":"-1000"}})"},
      {call("ISODate", {str("2024-02-30T00:00:00Z")}),
       R"(error: ISODate("2024-02-30T00:00:00Z") is not a valid date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.sssZ))"},
      {call("ISODate", {str("2023-02-29")}),
       R"(error: ISODate("2023-02-29") is not a valid date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.sssZ))"},
      {call("ISODate", {str("2024-13-01")}),
       R"(error: ISODate("2024-13-01") is not a valid date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.sssZ))"},
      {call("ISODate", {str("2024-05-01T24:00:00Z")}),
       R"(error: ISODate("2024-05-01T24:00:00Z") is not a valid date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.sssZ))"},
      {call("ISODate", {str("2024-05-01T10:00:00.1234Z")}),
       R"(error: ISODate("2024-05-01T10:00:00.1234Z") is not a valid date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.sssZ))"},
      {call("ISODate", {str("yesterday")}),
       R"(error: ISODate("yesterday") is not a valid date (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.sssZ))"},
      {call("Date", {num(1714557600000)}), R"({"$date":{"$numberLong":"1714557600000"}})"},
      {call("Date", {neg(-1)}), R"({"$date":{"$numberLong":"-1"}})"},
      // A time value as JavaScript's Date takes it: cut toward zero, or an Invalid Date.
      {call("Date", {flt(1.5)}), R"({"$date":{"$numberLong":"1"}})"},
      {call("Date", {flt(-1.9)}), R"({"$date":{"$numberLong":"-1"}})"},
      {call("Date", {num(8640000000000000)}), R"({"$date":{"$numberLong":"8640000000000000"}})"},
      {call("Date", {num(8640000000000001)}),
       "error: Date(8640000000000001) is an Invalid Date: a date lies within 8.64e15 ms (about 275,000 years) of 1970"},
      {call("Date", {neg(-8640000000000001)}),
       "error: Date(-8640000000000001) is an Invalid Date: a date lies within 8.64e15 ms (about 275,000 years) of 1970"},
      {call("Date", {flt(1e300)}),
       "error: Date(1e300) is an Invalid Date: a date lies within 8.64e15 ms (about 275,000 years) of 1970"},
      {call("Date", {flt(-std::numeric_limits<double>::infinity())}),
       "error: Date(-Infinity) is an Invalid Date: a date lies within 8.64e15 ms (about 275,000 years) of 1970"},
      {call("Date", {ShellValue{mongo::ShellIdentifier{"NaN"}}}),
       "error: Date(NaN) is an Invalid Date: a date lies within 8.64e15 ms (about 275,000 years) of 1970"},
      {call("UUID", {str("00112233-4455-6677-8899-aabbccddeeff")}),
       R"({"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"04"}})"},
      {call("UUID", {str("00112233445566778899AABBCCDDEEFF")}),
       R"({"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"04"}})"},
      {call("UUID", {str("00112233-4455-6677-8899-aabbccddee0g")}),
       R"(error: UUID("00112233-4455-6677-8899-aabbccddee0g") is not a UUID: it must be 32 hexadecimal digits, dashes allowed)"},
      {call("UUID", {str("00112233-4455")}),
       R"(error: UUID("00112233-4455") is not a UUID: it must be 32 hexadecimal digits, dashes allowed)"},
      {call("objectid", {str("a")}), "error: unknown constructor: objectid()"},
      {call("NumberLong", {num(5)}), R"({"$numberLong":"5"})"},
      {call("NumberLong", {str("5")}), R"({"$numberLong":"5"})"},
      {call("NumberLong", {neg(-5)}), R"({"$numberLong":"-5"})"},
      {call("NumberDecimal", {flt(0.1)}), R"({"$numberDecimal":"0.1"})"},
      {call("Decimal128", {str("1.5")}), R"({"$numberDecimal":"1.5"})"},
      {call("Decimal128", {str("-12.50e-3")}), R"({"$numberDecimal":"-12.50e-3"})"},
      {call("NumberDecimal", {str("NaN")}), R"({"$numberDecimal":"NaN"})"},
      {call("NumberDecimal", {str("-Infinity")}), R"({"$numberDecimal":"-Infinity"})"},
      {call("NumberDecimal", {str("12,50")}), R"(error: NumberDecimal("12,50") is not a decimal number)"},
      {call("NumberDecimal", {str("")}), R"(error: NumberDecimal("") is not a decimal number)"},
      {call("Decimal128", {str("1.2.3")}), R"(error: Decimal128("1.2.3") is not a decimal number)"},
      {call("Decimal128", {str(" 1")}), R"(error: Decimal128(" 1") is not a decimal number)"},
      {call("Decimal128", {str("1e")}), R"(error: Decimal128("1e") is not a decimal number)"},
      {call("Decimal128", {str("1234567890123456789012345678901234567")}),
       R"(error: Decimal128("1234567890123456789012345678901234567") does not fit a 128-bit decimal (at most 34 significant digits))"},
      {call("NumberInt", {flt(3.0)}), R"({"$numberInt":"3.0"})"},
      {call("NumberDecimal", {flt(1e16)}), R"({"$numberDecimal":"1e16"})"},
      {call("NumberDecimal", {flt(1.5e-7)}), R"({"$numberDecimal":"1.5e-7"})"},
      {call("NumberDecimal", {flt(1.234e33)}), R"({"$numberDecimal":"1.234e33"})"},
      {call("NumberDecimal", {flt(250.5)}), R"({"$numberDecimal":"250.5"})"},
      {call("NumberInt", {boolean(true)}), "error: NumberInt() expects a numeric argument"},
      {call("BinData", {num(0), str("AQID")}), R"({"$binary":{"base64":"AQID","subType":"00"}})"},
      {call("BinData", {num(4), str("AQID")}), R"({"$binary":{"base64":"AQID","subType":"04"}})"},
      {call("BinData", {num(128), str("")}), R"({"$binary":{"base64":"","subType":"80"}})"},
      {call("BinData", {num(255), str("AQ==")}), R"({"$binary":{"base64":"AQ==","subType":"ff"}})"},
      {call("BinData", {num(256), str("")}), "error: BinData(256, ...): the subtype must be 0 to 255"},
      {call("BinData", {num(300), str("AQID")}), "error: BinData(300, ...): the subtype must be 0 to 255"},
      {call("BinData", {num(0), str("AQI")}), R"(error: BinData(0, "AQI"): not base64 (Invalid input length))"},
      {call("BinData", {neg(-1), str("AQID")}), "error: BinData() subtype must be an unsigned integer"},
      {call("BinData", {flt(4.5), str("AQID")}), "error: BinData() subtype must be an unsigned integer"},
      {call("BinData", {str("4"), str("AQID")}), "error: BinData() subtype must be a number"},
      {call("BinData", {num(4), num(5)}), "error: unknown constructor: BinData()"},
      {call("BinData", {str("AQID")}), "error: unknown constructor: BinData()"},
      {call("Timestamp", {num(1700000000), num(1)}), R"({"$timestamp":{"t":1700000000,"i":1}})"},
      {call("Timestamp", {num(1), neg(-1)}), "error: Timestamp() expects unsigned integer parts"},
      {call("Timestamp", {num(4294967296), num(1)}), "error: Timestamp() parts must fit 32 bits: 4294967296"},
      {call("Timestamp", {str("1"), num(1)}), "error: Timestamp() expects numeric parts"},
      {call("Timestamp", {num(1)}), "error: unknown constructor: Timestamp()"},
      {call("RegExp", {str("^a")}), R"({"$regularExpression":{"pattern":"^a","options":""}})"},
      {call("RegExp", {str("^a"), str("i")}), R"({"$regularExpression":{"pattern":"^a","options":"i"}})"},
      {call("RegExp", {str("^a"), str("q")}),
       "error: /^a/q: unknown regular expression flag 'q' (MongoDB takes i, m, s, x and u)"},
      {call("RegExp", {str("^a"), str("ii")}), "error: /^a/ii: the flag 'i' is given twice"},
      {call("RegExp", {num(1)}), "error: unknown constructor: RegExp()"},
      {call("MinKey", {}), R"({"$minKey":1})"},
      {call("MaxKey", {}), R"({"$maxKey":1})"},
      {call("MinKey", {num(1)}), "error: unknown constructor: MinKey()"},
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
  EXPECT_EQ(convert({mongo::ShellRegex{"^a", "ig"}}),
            "error: /^a/ig: unknown regular expression flag 'g' (MongoDB takes i, m, s, x and u)");

  // A repeated key keeps its first place and its last value.
  mongo::ShellObject obj;
  obj.entries.push_back({"a", num(1)});
  obj.entries.push_back({"b", str("x")});
  obj.entries.push_back({"a", num(2)});
  EXPECT_EQ(convert({obj}), R"({"a":2,"b":"x"})");

  mongo::ShellArray arr{{num(1), neg(-2), flt(2.5), boolean(true), {mongo::ShellNull{}}}};
  EXPECT_EQ(convert({arr}), "[1,-2,2.5,true,null]");

  // Values that are new each time: their form, and that they differ.
  const auto id = convert(call("ObjectId", {}));
  EXPECT_EQ(id.size(), std::string(R"({"$oid":""})").size() + 24) << id;
  EXPECT_NE(id, convert(call("ObjectId", {})));
  const auto uuid = convert(call("UUID", {}));
  EXPECT_NE(uuid.find(R"("subType":"04")"), std::string::npos) << uuid;
  EXPECT_NE(uuid, convert(call("UUID", {})));
  EXPECT_NE(convert(call("ISODate", {})).find(R"({"$date":{"$numberLong":")"), std::string::npos);
  EXPECT_NE(convert(call("Date", {})).find(R"({"$date":{"$numberLong":")"), std::string::npos);

  // An error deep inside is the whole result.
  mongo::ShellObject outer;
  outer.entries.push_back({"x", ShellValue{mongo::ShellArray{{num(1), {mongo::ShellIdentifier{"bad"}}}}}});
  EXPECT_EQ(convert({outer}), "error: unsupported identifier: bad");
}

}  // namespace
