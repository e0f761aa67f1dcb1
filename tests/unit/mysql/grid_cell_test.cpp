// A cell written to the grid's JSON rows straight from the server's text is
// the JSON the value road writes for the value it builds from that text,
// byte for byte, also for texts a MariaDB server does not send (MySQL's own
// JSON type, integers that are not canonical).
#include <gtest/gtest.h>

#include <mysql.h>

#include <optional>

#include "providers/database/mysql/my_values.hpp"

namespace korvanest::providers::database::mysql {
namespace {

// Charset numbers as they stand in a field's metadata. The same wire type can mean bytes or text
// depending on this number, which is why the cases give MYSQL_TYPE_BLOB once with each.
constexpr unsigned kBinary = 63;
constexpr unsigned kUtf8mb4 = 45;

// The cell as a result row's line holds it.
std::string grid_json(const MyField& field, std::optional<std::string_view> text) {
  // The page is new for this one cell, so whatever it holds afterwards was written by this call.
  domain::ports::TextPage page;
  append_grid_cell(field, text, page);
  EXPECT_EQ(page.cells.size(), 1u);
  // at() throws when no cell was appended, so a missing cell ends the test instead of reading past
  // the vector.
  const auto& cell = page.cells.at(0);
  std::string out;
  // The kind decides how much is left to do. A Text cell holds plain characters that still need
  // quotes and escapes, while a Rendered cell already is JSON, and quoting it again would turn a
  // number into a string.
  switch (cell.kind) {
    case domain::ports::TextCell::Kind::Null: out = "null"; break;
    case domain::ports::TextCell::Kind::Text: domain::append_json_string(out, page.text(cell)); break;
    case domain::ports::TextCell::Kind::Rendered: out = std::string(page.text(cell)); break;
    // out stays empty here, and as an empty text is not valid JSON the comparison with the value
    // road fails too.
    case domain::ports::TextCell::Kind::Bytes: ADD_FAILURE() << "MariaDB cells never come as raw bytes"; break;
  }
  return out;
}

// The reference side: the text is first converted to a value and that value is then written as
// JSON. grid_json must reach the same bytes without building the value.
std::string value_json(const MyField& field, std::optional<std::string_view> text) {
  std::string out;
  domain::append_json_value(out, convert_cell(field, text));
  return out;
}

// No expected JSON is spelled out. The two roads are compared with each other, so a change made to
// one of them must be made to the other as well.
TEST(MyGridCell, TextsWriteWhatTheValueRoadWrites) {
  struct Case {
    int type;
    unsigned flags;
    unsigned charset;
    std::optional<std::string_view> text;
  };
  using namespace std::string_view_literals;
  // The integers sit around the limits: 9007199254740991 is 2^53 - 1, the last of the whole
  // numbers a double holds without gaps, and 9007199254740992 is one past it. 18446744073709551615
  // is the unsigned 64-bit maximum, and the twenty nines after it no longer fit. Texts with a zero
  // byte need the sv suffix, since a view made from a plain literal would end at that byte.
  const Case cases[] = {
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "0"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "-0"},
      {MYSQL_TYPE_LONG, ZEROFILL_FLAG | UNSIGNED_FLAG, kBinary, "00042"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "+5"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "123456789012345"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "-123456789012345"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "1234567890123456"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "9007199254740991"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "-9007199254740991"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "9007199254740992"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "-9007199254740992"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "-9223372036854775808"},
      {MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, kBinary, "18446744073709551615"},
      {MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, kBinary, "99999999999999999999"},
      {MYSQL_TYPE_TINY, 0, kBinary, "-128"},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, ""},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, "12a"},
      {MYSQL_TYPE_NEWDECIMAL, 0, kBinary, "-0.000000000000000000000000000001"},
      {MYSQL_TYPE_DOUBLE, 0, kBinary, "0.1"},
      {MYSQL_TYPE_DOUBLE, 0, kBinary, "-0"},
      {MYSQL_TYPE_DOUBLE, 0, kBinary, "1.7976931348623157e308"},
      {MYSQL_TYPE_DOUBLE, 0, kBinary, "inf"},
      {MYSQL_TYPE_FLOAT, 0, kBinary, "3.40282e38"},
      {MYSQL_TYPE_FLOAT, 0, kBinary, "1e-45"},
      {MYSQL_TYPE_BIT, UNSIGNED_FLAG, kBinary, "\x03\xff"sv},
      {MYSQL_TYPE_BIT, UNSIGNED_FLAG, kBinary, "\xff\xff\xff\xff\xff\xff\xff\xff"sv},
      {MYSQL_TYPE_JSON, 0, kUtf8mb4, R"({"a": 1,  "a": 2, "b": [1.50, null]})"},
      {MYSQL_TYPE_JSON, 0, kUtf8mb4, "not json"},
      {MYSQL_TYPE_GEOMETRY, 0, kBinary, "\x00\x00\x00\x00\x01"sv},
      {MYSQL_TYPE_BLOB, 0, kBinary, "\x00\xff\n"sv},
      {MYSQL_TYPE_STRING, 0, kBinary, ""},
      {MYSQL_TYPE_STRING, ENUM_FLAG, kBinary, "b c"},
      {MYSQL_TYPE_VAR_STRING, 0, kUtf8mb4, "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ \n\t\x01"},
      {MYSQL_TYPE_VAR_STRING, 0, kUtf8mb4, "bad \xff byte"},
      {MYSQL_TYPE_BLOB, 0, kUtf8mb4, ""},
      {MYSQL_TYPE_YEAR, UNSIGNED_FLAG | ZEROFILL_FLAG, kBinary, "0000"},
      {MYSQL_TYPE_DATETIME, 0, kBinary, "0000-00-00 00:00:00.000000"},
      {MYSQL_TYPE_TIME, 0, kBinary, "-838:59:59"},
      {MYSQL_TYPE_NULL, 0, kBinary, "x"},
      {MYSQL_TYPE_VAR_STRING, 0, kUtf8mb4, std::nullopt},
      {MYSQL_TYPE_LONGLONG, 0, kBinary, std::nullopt},
  };
  for (const auto& c : cases) {
    MyField field;
    field.type = c.type;
    field.flags = c.flags;
    field.charset = c.charset;
    // The name is derived from the same three numbers as the field, so the two roads see metadata
    // that agrees with itself.
    field.type_name = field_type_name(c.type, c.flags, c.charset);
    EXPECT_EQ(grid_json(field, c.text), value_json(field, c.text))
        << field.type_name << " " << (c.text ? std::string(*c.text) : "NULL");
  }
}

}  // namespace
}  // namespace korvanest::providers::database::mysql
