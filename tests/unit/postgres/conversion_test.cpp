// Cell conversion from the server's text forms, parameter encoding and the
// reading of libpq's connection messages.
#include <gtest/gtest.h>

#include <limits>

#include "providers/database/postgres/param_binding.hpp"
#include "providers/database/postgres/pg_error.hpp"
#include "providers/database/postgres/pg_result.hpp"
#include "providers/database/postgres/pg_types.hpp"
#include "providers/database/postgres/value_conversion.hpp"
#include "providers/database/driver/result_rows.hpp"
#include "support/base64.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::postgres {
namespace {

using domain::DbValue;
using domain::json;

// Each text is converted and compared in its dumped form, which tells a number from a string of
// the same digits: -9007199254740992 lies outside plus or minus 2^53 - 1 and must come out quoted.
TEST(PgConversion, Cells) {
  struct Case {
    CellKind cell;
    CellKind element;
    const char* text;
    const char* json_text;
  };
  // Bytea comes in two spellings. The hex form \x0102ff is the bytes 01 02 ff, in base64 AQL/. The
  // escape form a\\b\001 is a, a backslash, b and the byte 01. An odd number of hex digits gives
  // null, as does an array without its closing brace. An array with explicit bounds has no JSON
  // counterpart and keeps its text.
  const Case cases[] = {
      {CellKind::Int8, CellKind::Text, "9007199254740991", "9007199254740991"},
      {CellKind::Int8, CellKind::Text, "-9007199254740992", R"("-9007199254740992")"},
      {CellKind::Float, CellKind::Text, "-Infinity", R"("-Infinity")"},
      {CellKind::Float, CellKind::Text, "NaN", R"("NaN")"},
      {CellKind::Float, CellKind::Text, "-0", "-0.0"},
      {CellKind::Float, CellKind::Text, "1e-310", "1e-310"},
      {CellKind::Numeric, CellKind::Text, "-0.00100", R"("-0.00100")"},
      {CellKind::Numeric, CellKind::Text, "Infinity", R"("Infinity")"},
      {CellKind::Bool, CellKind::Text, "f", "false"},
      {CellKind::Json, CellKind::Text, R"({"z":1,"a":{"y":2,"b":3}})", R"({"z":1,"a":{"y":2,"b":3}})"},
      {CellKind::Json, CellKind::Text, "not json", "null"},
      // Numbers a double writes back as the server wrote them stay numbers; a
      // document with any other number (a numeric's scale, an exponent, more
      // digits, an integer beyond 2^53 - 1) keeps the server's text, digits and
      // all. So do the JSON null and a JSON string, apart from SQL NULL and from text.
      {CellKind::Json, CellKind::Text, R"({"z": 9007199254740991, "y": -9007199254740991, "w": -0.1, "v": 2.5})",
       R"({"z":9007199254740991,"y":-9007199254740991,"w":-0.1,"v":2.5})"},
      {CellKind::Json, CellKind::Text, R"({"z": 18446744073709551615, "w": -0.1})",
       R"("{\"z\": 18446744073709551615, \"w\": -0.1}")"},
      {CellKind::Json, CellKind::Text, R"([9007199254740992])", R"("[9007199254740992]")"},
      {CellKind::Json, CellKind::Text, R"({"a": [{"n": -9007199254740993}]})", R"("{\"a\": [{\"n\": -9007199254740993}]}")"},
      {CellKind::Json, CellKind::Text, R"({"x": 1.50})", R"("{\"x\": 1.50}")"},
      {CellKind::Json, CellKind::Text, R"({"y": 1e5})", R"("{\"y\": 1e5}")"},
      {CellKind::Json, CellKind::Text, "null", R"("null")"},
      {CellKind::Json, CellKind::Text, R"("a")", R"("\"a\"")"},
      {CellKind::Json, CellKind::Text, R"({"n": 12345678901234567890123})", R"("{\"n\": 12345678901234567890123}")"},
      {CellKind::Json, CellKind::Text, "[0.30000000000000000001]", R"("[0.30000000000000000001]")"},
      {CellKind::Bytea, CellKind::Text, "\\x0102ff", R"("AQL/")"},
      {CellKind::Bytea, CellKind::Text, "a\\\\b\\001", R"("YVxiAQ==")"},
      {CellKind::Bytea, CellKind::Text, "\\x0", "null"},
      {CellKind::Array, CellKind::Int, "{1,NULL,-3}", "[1,null,-3]"},
      {CellKind::Array, CellKind::Text, R"({"a,b","c\"d","NULL",NULL})", R"(["a,b","c\"d","NULL",null])"},
      {CellKind::Array, CellKind::Int, "{{1,2},{3,4}}", "[[1,2],[3,4]]"},
      {CellKind::Array, CellKind::Int, "{}", "[]"},
      {CellKind::Array, CellKind::Int, "[2:3]={1,2}", R"("[2:3]={1,2}")"},
      {CellKind::Array, CellKind::Int, "{1,2", "null"},
      {CellKind::Array, CellKind::Bytea, R"({"\\x01"})", R"(["AQ=="])"},
      {CellKind::Text, CellKind::Text, "24:00:00", R"("24:00:00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The element kind matters for arrays. The other cases pass Text to fill the place.
    CellPlan plan{c.cell, c.element, ','};
    // The expected text goes through parse and dump as well, so spacing in the table cannot cause
    // a difference.
    EXPECT_EQ(convert_cell(c.text, plan).dump(), json::parse(c.json_text).dump());
  }
  // Boxes are the type whose arrays use a semicolon, since each box has commas of its own.
  // Splitting at commas would cut one box into several pieces.
  CellPlan boxes{CellKind::Array, CellKind::Text, ';'};
  EXPECT_EQ(convert_cell("{(1,1),(0,0);(2,2),(1,1)}", boxes).dump(), R"x(["(1,1),(0,0)","(2,2),(1,1)"])x");
}

// A row's key joins the values of its primary key columns with colons, in column order. Here these
// are columns 0 and 2, so the x in column 1 does not show.
TEST(PgConversion, RowKeys) {
  std::vector<domain::ResultColumn> columns(3);
  columns[0].primary_key = true;
  columns[2].primary_key = true;
  // A null inside the key is written as the word null. The two extreme integers check that signed
  // and unsigned values keep their full range: 18446744073709551615 read as signed would turn into
  // -1.
  std::vector<domain::ResultRow> rows = {{json(1), json("x"), json("a")},
                                         {json(nullptr), json(true), json(2.5)},
                                         {json(-7), json(), json(std::numeric_limits<std::uint64_t>::max())},
                                         {json(std::numeric_limits<std::int64_t>::min()), json(), json(false)}};
  EXPECT_EQ(driver::compute_row_keys(rows, 0, columns),
            (std::vector<std::string>{"1:a", "1:null:2.5", "-7:18446744073709551615", "-9223372036854775808:false"}));
  columns[0].primary_key = columns[2].primary_key = false;
  // Without a key column the row's position serves instead. The second argument is the number of
  // the first row, so four rows from 5 on give 5 to 8. Were it ignored, rows of a later page would
  // repeat the keys of the first.
  EXPECT_EQ(driver::compute_row_keys(rows, 5, columns), (std::vector<std::string>{"5", "6", "7", "8"}));
}

// Base64 takes three bytes at a time, so the inputs leave a rest of zero, one or two bytes, the
// last two padded with two or one equals signs.
TEST(PgConversion, Base64OfEveryTailLength) {
  // The last input needs an explicit length because of its zero byte. Its bits fall into the
  // groups 63, 48, 3 and 62, which also covers the two characters / and +.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {std::string_view("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(korvanest::base64_encode(bytes), text) << text;
}

// These are the server's fixed type numbers. An array is shown as INT4[] but looked up under the
// catalog's name _int4, so the two directions do not use the same spelling.
TEST(PgConversion, TypeNames) {
  EXPECT_EQ(builtin_display_name(1042), "CHAR");
  EXPECT_EQ(builtin_display_name(1007), "INT4[]");
  EXPECT_EQ(builtin_display_name(1184), "TIMESTAMPTZ");
  EXPECT_EQ(builtin_oid_by_name("_int4"), 1007u);
  EXPECT_EQ(column_kind_for(1184, "TIMESTAMPTZ").kind, domain::ColumnValueKind::Datetime);
  EXPECT_EQ(column_kind_for(3802, "JSONB").editability, domain::ColumnEditability::Native);
  EXPECT_EQ(column_kind_for(1186, "INTERVAL").editability, domain::ColumnEditability::Readonly);
  // A table's columns answer the same as a plain result's: json and jsonb
  // are edited as text; types without an editor here stay read-only.
  for (auto [oid, editable] : std::vector<std::pair<Oid32, bool>>{
           {114, true}, {3802, true}, {2950, true}, {1700, true}, {1186, false}, {1007, false}, {3807, false}}) {
    EXPECT_EQ(natively_editable(oid), editable) << oid;
    // The second check ties the two functions together: a type made editable in one must be made
    // so in the other, or a table's columns and a plain result's would disagree.
    EXPECT_EQ(natively_editable(oid), column_kind_for(oid, builtin_display_name(oid)).editability ==
                                          domain::ColumnEditability::Native)
        << oid;
  }
}

// With no column to go by, each value's own C++ type picks the type number: a bool goes as 16, an
// int32 as 23, a double as 701. The last member of PgParam says whether the value is sent in
// binary.
TEST(PgBinding, PlainParameters) {
  std::vector<DbValue> values = {DbValue(domain::DbNull{}), DbValue(true), DbValue(std::int32_t(5)),
                                 DbValue(std::numeric_limits<double>::quiet_NaN()), DbValue(std::string("t")),
                                 DbValue(domain::DbBytes{0, 255}), DbValue(domain::DbDecimal{"-1.5E+3"})};
  auto p = bind_plain(values);
  // The items are indexed below, so a wrong count must stop the test here.
  ASSERT_EQ(p.size(), 7u);
  // NULL goes out undeclared, so the server types it by its use.
  EXPECT_EQ(p.items[0], (PgParam{0, std::nullopt, false}));
  EXPECT_EQ(p.items[1], (PgParam{16, "t", false}));
  EXPECT_EQ(p.items[2], (PgParam{23, "5", false}));
  EXPECT_EQ(p.items[3], (PgParam{701, "NaN", false}));
  EXPECT_EQ(p.items[4], (PgParam{25, "t", false}));
  // Raw bytes are the one binary parameter in this list. The string is built with a length because
  // it starts with a zero byte.
  EXPECT_EQ(p.items[5], (PgParam{17, std::string("\0\xff", 2), true}));
  // A decimal is sent in the text it carries, exponent and all, so no digit is lost through a
  // double.
  EXPECT_EQ(p.items[6], (PgParam{1700, "-1.5E+3", false}));
  // decimal_text_error gives something back when the text is wrong. At least one digit is needed,
  // and another after an exponent; a sign alone does not do. A digit on one side of the point is
  // enough, as .5 and 1. show.
  for (const char* bad : {"", "abc", "1.2.3", "1e", "--1", ".", "1e+"}) EXPECT_TRUE(decimal_text_error(bad)) << bad;
  for (const char* good : {"0", "+1", ".5", "1.", "1.5e3", "-2E-7"}) EXPECT_FALSE(decimal_text_error(good)) << good;
  // The calendar type counts a year 0, which the server's text does not have. Year 0 is 1 BC, so
  // -43 becomes 1 + 43 = 44 BC.
  EXPECT_EQ(format_date(std::chrono::year(-43) / 3 / 15), "0044-03-15 BC");
  // Years beyond 9999 are written in full and not cut to four digits.
  EXPECT_EQ(format_date(std::chrono::year(10000) / 1 / 1), "10000-01-01");
  // Trailing zeros of the fraction are dropped: 250 milliseconds are .25.
  EXPECT_EQ(format_time_of_day(std::chrono::hours(9) + std::chrono::milliseconds(250)), "09:00:00.25");
}

// Values bound for a column carry the column's type, so the server reads
// the text as that type; text for a column of unknown type is left untyped.
TEST(PgBinding, TypedParametersTakeTheColumnsType) {
  // Builds a descriptor with just the structure and the type number. A number of 0 stands for a
  // column whose type is unknown, which differs from having no descriptor at all.
  auto base = [](Oid32 oid) {
    PgTypeDescriptor d;
    d.structure = domain::TypeStructure::Base;
    d.oid = oid;
    return std::optional<PgTypeDescriptor>(d);
  };
  struct Case {
    DbValue value;
    std::optional<PgTypeDescriptor> column;
    PgParam sent;
  };
  // A time with an offset is turned into UTC: 10:00 at +05:30 is 04:30+00, with the microseconds
  // kept. Without an offset it is taken as UTC already and gets +00. Text for column type 0 goes
  // out with 0, but without a descriptor the value's own type is used, 25 for text and 20 for an
  // int64.
  const std::vector<Case> cases = {
      {DbValue(std::string("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")), base(2950),
       {2950, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", false}},
      {DbValue(std::string("1.50")), base(1700), {1700, "1.50", false}},
      {DbValue(std::string("9007199254740993")), base(20), {20, "9007199254740993", false}},
      {DbValue(std::string(R"({"n": 12345678901234567890123})")), base(3802),
       {3802, R"({"n": 12345678901234567890123})", false}},
      {DbValue(std::string("\\x00ff")), base(17), {17, "\\x00ff", false}},
      {DbValue(0.1), base(700), {700, "0.1", false}},
      {DbValue(std::int64_t(7)), base(1700), {1700, "7", false}},
      {DbValue(std::string("2024-01-02 10:00:00.123456+05:30")), base(1184),
       {1184, "2024-01-02 04:30:00.123456+00", false}},
      {DbValue(std::string("2024-01-02 10:00:00")), base(1184), {1184, "2024-01-02 10:00:00+00", false}},
      {DbValue(std::string("x")), base(25), {25, "x", false}},
      {DbValue(std::string("x")), base(0), {0, "x", false}},
      {DbValue(std::string("x")), std::nullopt, {25, "x", false}},
      {DbValue(std::int64_t(5)), std::nullopt, {20, "5", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.value.value_or("NULL"));
    // Values and column types are matched by position, so both lists have the same length.
    auto p = bind_typed_params({c.value}, {c.column});
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p.items[0], c.sent);
  }
}

// The message repeats itself when the same failure is met on more than one attempt. The parser
// returns it once, without the LOCATION line, and lifts the SQLSTATE 28P01 out of the text into
// its own field.
TEST(PgErrors, VerboseConnectMessages) {
  auto m = parse_verbose_connect_message(
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed for "
      "user \"u\"\nLOCATION:  auth_failed, auth.c:334\n"
      "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed for "
      "user \"u\"\nLOCATION:  auth_failed, auth.c:334\n");
  EXPECT_EQ(m.sqlstate, "28P01");
  EXPECT_EQ(m.text,
            "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication failed for user "
            "\"u\"");
  auto refused = parse_verbose_connect_message("connection to server at \"h\", port 1 failed: Connection refused\n");
  // A refused connection never reached a server that could send a code, so the SQLSTATE is empty.
  // Callers must be able to deal with that.
  EXPECT_EQ(refused.sqlstate, "");
  EXPECT_TRUE(looks_like_tls_failure("SSL error: certificate verify failed"));
  EXPECT_FALSE(looks_like_tls_failure("Connection refused"));
}

// The bare word NULL is a missing item, while the quoted "NULL" is four letters of text. Quotes
// are removed from the items.
TEST(PgResult, FlatArrayLiterals) {
  auto items = parse_flat_array_literal(R"({a,"b c",NULL,"NULL"})");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[1], "b c");
  EXPECT_FALSE((*items)[2]);
  EXPECT_EQ((*items)[3], "NULL");
  // Nested arrays are refused with an empty optional, which is not the same as the empty list that
  // {} gives.
  EXPECT_FALSE(parse_flat_array_literal("{{a}}"));
  EXPECT_TRUE(parse_flat_array_literal("{}")->empty());
}

// The data rows of COPY ... TO STDOUT in the text format: tabs between
// fields, \N alone for NULL, backslash escapes for the bytes COPY escapes;
// split into a scratch string and, for a large row, where it stands.
TEST(PgConversion, CopyTextRows) {
  // width is the number of fields the row must have. A row with more or fewer is refused, and its
  // cells are then not compared.
  struct Case {
    std::string line;
    std::size_t width;
    bool ok;
    std::vector<std::optional<std::string>> cells;  // none: NULL
  };
  // \101 is octal for 65, the letter A, and \x42 is B, while an unknown escape such as \q is just
  // its letter. Octal takes at most three digits: in \0770 the first three make 63, a question
  // mark, and the last 0 stays. A field is NULL when it is exactly \N, so \Nz is the text Nz and
  // \\N is a backslash and N.
  const Case cases[] = {
      {"1\tabc", 2, true, {"1", "abc"}},
      {"\\N\t\\\\N\t", 3, true, {std::nullopt, "\\N", ""}},
      {"a\\nb\\r\\tc\\\\d", 1, true, {"a\nb\r\tc\\d"}},
      {"\\b\\f\\v", 1, true, {"\b\f\v"}},
      {"\\101\\x42\\q", 1, true, {"ABq"}},
      {"", 1, true, {""}},
      {"a\tb", 1, false, {}},
      {"a", 2, false, {}},
      {"Z\xc3\xbcrich \xf0\x9f\x9a\x80", 1, true, {"Z\xc3\xbcrich \xf0\x9f\x9a\x80"}},
      {"a\\", 1, true, {"a\\"}},                          // a backslash at the very end stays
      {"\\\\\\x4\\7\\0770\t\\\\N", 2, true, {"\\\x04\a?0", "\\N"}},  // short octal and hex escapes
      {"x\\ty\\\\\t\\Nz\tend\\", 3, true, {"x\ty\\", "Nz", "end\\"}},
  };
  for (const auto& c : cases) {
    std::vector<std::optional<std::string>> got;
    // Copies each field at once, so the collected cells do not depend on the scratch string or the
    // row's buffer, which the splitters write to.
    const auto collect = [&](std::string_view text, bool null) {
      if (null) got.emplace_back(std::nullopt);
      else got.emplace_back(std::string(text));
    };
    std::string scratch;
    const bool ok = split_copy_row(c.line, c.width, scratch, collect);
    EXPECT_EQ(ok, c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(got, c.cells) << c.line;
    }
    // collect appends, so the cells of the first run must go before the second.
    got.clear();
    // Splitting in place rewrites the bytes it is given and needs a copy that may be changed, as
    // the case itself is const.
    std::string owned = c.line;
    EXPECT_EQ(split_copy_row_in_place(owned.data(), owned.size(), c.width, collect), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(got, c.cells) << "in place: " << c.line;
    }
  }
}

// A text page's cells as the value road writes the values: the text kept
// for texts and big integers, numbers and booleans as JSON writes them,
// and the converted value for everything else.
TEST(PgConversion, ExportCellsMatchTheValues) {
  using Kind = domain::ports::TextCell::Kind;
  // written is the cell's stored text. For a Text cell that is the bare characters without JSON
  // quotes, for a Rendered cell it is finished JSON.
  struct Case {
    CellKind cell;
    const char* text;
    Kind kind;
    const char* written;
  };
  // The same column type can give different kinds. For Int8, 9007199254740991 is Rendered, while
  // -9007199254740993 is beyond the exact range and stays Text. In JSON, 1.5 survives a double and
  // is rewritten compactly, but 1.10 would lose its zero, so that document keeps the server's text
  // with its spaces.
  const Case cases[] = {
      {CellKind::Text, "", Kind::Text, ""},
      {CellKind::Numeric, "-0.00100", Kind::Text, "-0.00100"},
      {CellKind::Int, "-32768", Kind::Rendered, "-32768"},
      {CellKind::Int8, "9007199254740991", Kind::Rendered, "9007199254740991"},
      {CellKind::Int8, "-9007199254740993", Kind::Text, "-9007199254740993"},
      {CellKind::Bool, "t", Kind::Rendered, "true"},
      {CellKind::Float, "1", Kind::Rendered, "1.0"},
      {CellKind::Float, "-Infinity", Kind::Text, "-Infinity"},
      {CellKind::Json, R"({"b": 1.5, "a": [1, "x"]})", Kind::Rendered, R"({"b":1.5,"a":[1,"x"]})"},
      {CellKind::Json, R"({"b": 1.10})", Kind::Text, R"({"b": 1.10})"},
      {CellKind::Json, "not json", Kind::Null, ""},
      // Documents written straight from their text, and those that are not
      // (escapes, non-ASCII, numbers that are not small integers).
      {CellKind::Json, R"({"k": 1, "tag": "t1"})", Kind::Rendered, R"({"k":1,"tag":"t1"})"},
      {CellKind::Json, R"({"a": {"z": null}, "b": [true, false, -12, 0], "s": "x: y, z  w"})", Kind::Rendered,
       R"({"a":{"z":null},"b":[true,false,-12,0],"s":"x: y, z  w"})"},
      {CellKind::Json, "[]", Kind::Rendered, "[]"},
      {CellKind::Json, "{}", Kind::Rendered, "{}"},
      {CellKind::Json, R"([123456789012345, -123456789012345])", Kind::Rendered, "[123456789012345,-123456789012345]"},
      {CellKind::Json, R"([9007199254740991])", Kind::Rendered, "[9007199254740991]"},
      {CellKind::Json, R"([9007199254740993])", Kind::Text, "[9007199254740993]"},
      {CellKind::Json, R"([-0, 1])", Kind::Rendered, "[0,1]"},
      {CellKind::Json, R"([1e2])", Kind::Text, "[1e2]"},
      {CellKind::Json, R"({"q": "say \"hi\"\n", "t": "a\tb"})", Kind::Rendered, R"({"q":"say \"hi\"\n","t":"a\tb"})"},
      {CellKind::Json, "{\"s\": \"\u00e9t\u00e9 \U0001F680\"}", Kind::Rendered, "{\"s\":\"\u00e9t\u00e9 \U0001F680\"}"},
      {CellKind::Json, R"("just text")", Kind::Text, R"("just text")"},
      {CellKind::Json, "null", Kind::Text, "null"},
      {CellKind::Bytea, "\\x00ff", Kind::Text, "AP8="},
  };
  for (const auto& c : cases) {
    domain::ports::TextPage page;
    page.data = "x";  // cells point past what the page held before
    CellPlan plan;
    plan.cell = c.cell;
    append_export_cell(c.text, plan, page);
    ASSERT_EQ(page.cells.size(), 1u);
    EXPECT_EQ(page.cells[0].kind, c.kind) << c.text;
    // The page already held one byte, so a cell that counted its start from zero would show the x
    // here.
    EXPECT_EQ(page.text(page.cells[0]), c.written) << c.text;
    // The same text is now converted to a value, which ties the cell to the value road and not
    // just to the table above.
    const json value = convert_cell(c.text, plan);
    // A string value is compared without quotes, because dump would add quotes and escapes that a
    // Text cell does not have. A null is left out: its cell has no text, while dump would write
    // null.
    if (value.is_string()) {
      EXPECT_EQ(value.get<std::string>(), c.written) << c.text;
    } else if (!value.is_null() && !value.is_boolean()) {
      EXPECT_EQ(value.dump(), c.written) << c.text;
    }
  }
  // An array is written in its own text, which the column reads back (the
  // value road writes the JSON array's elements back in that form).
  domain::ports::TextPage page;
  CellPlan array;
  array.cell = CellKind::Array;
  array.element = CellKind::Text;
  // As JSON this array would be ["1",null,"a b","q\"x"]. The cell must instead hold the braces,
  // the bare NULL and the quoting just as the server sent them.
  append_export_cell(R"({1,NULL,"a b","q\"x"})", array, page);
  ASSERT_EQ(page.cells.size(), 1u);
  EXPECT_EQ(page.cells[0].kind, Kind::Text);
  EXPECT_EQ(page.text(page.cells[0]), R"({1,NULL,"a b","q\"x"})");
}

}  // namespace
}  // namespace korvanest::providers::database::postgres
