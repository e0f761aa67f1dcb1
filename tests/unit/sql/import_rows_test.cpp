/*
 * Follows an imported value on its way to the database: the declared type name is sorted into a
 * family, the family decides how a JSON value or file field is converted, and the result goes into
 * a multi-row INSERT or into COPY data. The value conversions and row builders report a refused
 * value by throwing, and the builders put the row and column in front of the message. The COPY
 * column writers return false instead and leave the output buffer as it was. One test compares the
 * two COPY roads byte for byte, so a conversion rule changed in one has to change in the other.
 */
#include "sql/import_rows.hpp"

#include <limits>
#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using testing::expect_app_error;

DbValue text_cell(std::string v) { return make_db_value<std::string>(std::move(v)); }
DbValue int_cell(std::int64_t v) { return make_db_value<std::int64_t>(v); }
// Built from text so that the expected digits do not pass through a double.
DbValue d(std::string v) { return make_db_value(domain::DbDecimal{std::move(v)}); }

TEST(ImportTypes, Families) {
  // Type names are matched without regard to case, and an array suffix takes a type out of its
  // element's family.
  EXPECT_TRUE(is_json_type("JSONB"));
  EXPECT_FALSE(is_json_type("json[]"));
  EXPECT_TRUE(is_integer_type("BIGSERIAL"));
  // A match on the prefix "int" would wrongly take interval for an integer type.
  EXPECT_FALSE(is_integer_type("interval"));
  EXPECT_TRUE(is_float_type("double precision"));
  EXPECT_TRUE(is_numeric_type("DECIMAL(5,2)"));
  EXPECT_FALSE(is_numeric_type("interval day"));
  // Names holding "int" whose values are no number.
  for (const char* type : {"int4range", "INT8RANGE", "int4multirange", "point", "POINT", "int2vector"}) {
    EXPECT_FALSE(is_integer_type(type)) << type;
    EXPECT_FALSE(is_numeric_type(type)) << type;
  }
  EXPECT_TRUE(is_bool_type("boolean"));
  EXPECT_TRUE(is_uuid_type("UUID"));
  for (const char* type : {"bytea", "LONGBLOB", "tinyblob", "BLOB", "varbinary(16)", "BINARY(16)", "image"}) {
    EXPECT_TRUE(is_binary_type(type)) << type;
  }
  // An array of bytea is not itself binary, and the long text types must not be caught along with
  // the blobs.
  for (const char* type : {"bytea[]", "text", "varchar(10)", "longtext"}) EXPECT_FALSE(is_binary_type(type)) << type;
}

TEST(ImportValues, CoercionTable) {
  struct Case {
    json value;
    // nullopt stands for a column whose type is not known; a boolean is then bound as the text
    // "false".
    std::optional<std::string_view> type;
    std::optional<DbValue> expected;  // nullopt: the NULL literal
  };
  domain::DbUuid uuid;
  // Fills each byte with a repeated hex digit: k = 1 gives 0x11 and k = 15 gives 0xFF, which
  // matches the uuid 00112233-4455-6677-8899-aabbccddeeff used below.
  for (std::size_t k = 0; k < 16; ++k) uuid.bytes[k] = static_cast<std::uint8_t>(0x10 * (k % 16) + k % 16);
  // The type steers the result more than the JSON kind does: true becomes 1 for integer, stays a
  // boolean for boolean and turns into text for uuid. A whole float such as 3.0 is taken as the
  // integer 3. A number for a boolean column is bound as text, so 7 becomes "7". Binary text is
  // read as Base64 unless it starts with \x, which marks hex. A null inside an array becomes a
  // null element, while a null for the whole column is nullopt.
  const std::vector<Case> cases = {
      // A json column: the file's null is SQL NULL; a string that is JSON
      // text is the document's text, kept as written (the JSON null, long
      // numbers, spacing); any other string is a JSON string.
      {json(nullptr), "jsonb", std::nullopt},
      {json("null"), "jsonb", text_cell("null")},
      {json("[]"), "json", text_cell("[]")},
      {json("{\"n\": 123456789012345678901234567890,  \"n\": 1.10}"), "json",
       text_cell("{\"n\": 123456789012345678901234567890,  \"n\": 1.10}")},
      {json("\"x\""), "jsonb", text_cell("\"x\"")},
      {json(nullptr), "integer", std::nullopt},
      {json(nullptr), std::nullopt, std::nullopt},
      {json::object({{"a", 1}}), "json", make_db_value(json::object({{"a", 1}}))},
      {json("x"), "jsonb", make_db_value(json("x"))},
      {json(true), "boolean", make_db_value(true)},
      {json(true), "integer", int_cell(1)},
      {json(false), "numeric", int_cell(0)},
      {json(true), "uuid", text_cell("true")},
      {json(false), std::nullopt, text_cell("false")},
      {json(3), "int4", int_cell(3)},
      {json(3.0), "bigint", int_cell(3)},
      {json(2.5), "real", make_db_value(2.5)},
      {json(2.5), "numeric", d("2.5")},
      {json(7), "boolean", text_cell("7")},
      {json(7), "text", text_cell("7")},
      {json("yes"), "bool", make_db_value(true)},
      {json(" F "), "bool", make_db_value(false)},
      {json(" -12 "), "integer", int_cell(-12)},
      {json("+12"), "integer", int_cell(12)},
      {json("1e3"), "float8", make_db_value(1000.0)},
      {json(" 12.50 "), "numeric(10,2)", d("12.50")},
      {json("-Infinity"), "float8", make_db_value(-std::numeric_limits<double>::infinity())},
      {json("NaN"), "numeric", text_cell("NaN")},
      {json("[1, null]"), "int[]", make_db_value(domain::DbArray{{int_cell(1), DbValue()}})},
      {json("{1,2}"), "int[]", text_cell("{1,2}")},
      {json("AP8KDVwn"), "bytea", make_db_value(domain::DbBytes{0x00, 0xFF, 0x0A, 0x0D, 0x5C, 0x27})},
      {json("\\x00Ff"), "LONGBLOB", make_db_value(domain::DbBytes{0x00, 0xFF})},
      {json(""), "varbinary(4)", make_db_value(domain::DbBytes{})},
      {json("00112233-4455-6677-8899-AABBCCDDEEFF"), "uuid", make_db_value(uuid)},
      {json("{00112233-4455-6677-8899-aabbccddeeff}"), "uuid", make_db_value(uuid)},
      {json("00112233445566778899aabbccddeeff"), "uuid", make_db_value(uuid)},
      {json("1 day"), "interval", text_cell("1 day")},
      {json(" keep "), "text", text_cell(" keep ")},
      {json::array({1, nullptr}), "integer[]", make_db_value(domain::DbArray{{int_cell(1), DbValue()}})},
      {json::array({"a", json::array({1})}), "jsonb[]",
       make_db_value(domain::DbArray{{make_db_value(json("a")), make_db_value(json::array({1}))}})},
      // A multidimensional array goes as the server's array text, each
      // element checked as its type's, quotes and backslashes escaped.
      {json::array({json::array({1, 2}), json::array({3, nullptr})}), "integer[]",
       text_cell("{{\"1\",\"2\"},{\"3\",NULL}}")},
      {json::array({json::array({"a\"b\\", ""}), json::array({nullptr, "NULL"})}), "text[]",
       text_cell("{{\"a\\\"b\\\\\",\"\"},{NULL,\"NULL\"}}")},
      {json::array({json::array({"AP8="})}), "bytea[]", text_cell("{{\"\\\\x00ff\"}}")},
  };
  for (const Case& c : cases) {
    // Values such as true recur under several types, so the trace needs both parts to tell which
    // case failed.
    SCOPED_TRACE(c.value.dump() + " as " + std::string(c.type.value_or("(none)")));
    EXPECT_EQ(coerce_import_value(c.value, c.type), c.expected);
  }
}

TEST(ImportValues, ConversionErrors) {
  struct Case {
    json value;
    std::optional<std::string_view> type;
    ErrorCode code;
    // Part of the expected message, not the whole of it: "to bytes" is enough for the malformed
    // hex case.
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {json(3.5), "integer", ErrorCode::IMPORT_001, "cannot import 3.5 into an integer column"},
      {json(18446744073709551615ULL), "bigint", ErrorCode::IMPORT_001, "into an integer column"},
      {json("maybe"), "boolean", ErrorCode::IMPORT_001, "cannot convert \"maybe\" to boolean"},
      {json("12x"), "integer", ErrorCode::IMPORT_001, "cannot convert \"12x\" to integer"},
      {json("99999999999999999999"), "bigint", ErrorCode::IMPORT_001, "to integer"},
      {json("1e"), "double", ErrorCode::IMPORT_001, "cannot convert \"1e\" to a number"},
      {json("AP8"), "blob", ErrorCode::IMPORT_001, "cannot convert \"AP8\" to bytes"},
      {json("\\x0g"), "bytea", ErrorCode::IMPORT_001, "to bytes"},
      {json("1,5"), "numeric", ErrorCode::IMPORT_001, "cannot convert \"1,5\" to a number"},
      {json("nope"), "uuid", ErrorCode::IMPORT_001, "cannot convert \"nope\" to uuid"},
      {json("a\"b\n\x01"), "integer", ErrorCode::IMPORT_001, "cannot convert \"a\\\"b\\n\\u{1}\" to integer"},
      {json::object(), "text", ErrorCode::RES_003, "cannot import a JSON object into a non-JSON column"},
      {json::array({1}), "integer", ErrorCode::RES_003, "cannot import a JSON array into a non-JSON column"},
      {json::array({1}), std::nullopt, ErrorCode::RES_003, "JSON array"},
      {json::array({1, json::array({2})}), "integer[]", ErrorCode::RES_003,
       "multidimensional/nested arrays are not supported (element 1)"},
      {json::array({"x"}), "integer[]", ErrorCode::IMPORT_001, "cannot convert \"x\" to integer"},
      {json::array({json::array({1}), json::array({"x"})}), "integer[]", ErrorCode::IMPORT_001,
       "cannot convert \"x\" to integer"},
      {json::array({json::array({1}), json::array({2, 3})}), "integer[]", ErrorCode::RES_003,
       "multidimensional/nested arrays are not supported (element 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    expect_app_error([&] { coerce_import_value(c.value, c.type); }, c.code, c.message);
  }
}

// A CSV field of an array column: a JSON array (as the exports write it) or
// the engine's own array text; a binary column's Base64 or \x hex.
// SQLite's declared types are affinities: a field its type does not read goes
// as SQLite would store the text.
TEST(ImportText, SqliteKeepsTheTextsItsAffinitiesWouldKeep) {
  struct Case {
    std::string_view type;
    std::string field;
    std::optional<DbValue> expected;
  };
  // Text that the type can read is still converted, so "12" binds as 12 and "yes" as true. An
  // empty INTEGER field stays an empty string and does not become NULL. Infinity is bound as a
  // double, but NaN stays text.
  const std::vector<Case> cases = {
      {"INTEGER", "abc", text_cell("abc")},
      {"INTEGER", "", text_cell("")},
      {"INTEGER", "12", int_cell(12)},
      {"BOOLEAN", "maybe", text_cell("maybe")},
      {"BOOLEAN", "yes", make_db_value(true)},
      {"UUID", "not-a-uuid", text_cell("not-a-uuid")},
      {"FLOAT", "NaN", text_cell("NaN")},
      {"FLOAT", "1.5", make_db_value(1.5)},
      {"DECIMAL(10,2)", "Infinity", make_db_value(std::numeric_limits<double>::infinity())},
      {"JSON", "plain words", text_cell("plain words")},
      {"JSON", "{\"a\": 1.10}", text_cell("{\"a\": 1.10}")},
      {"BLOB", "AP8=", make_db_value(domain::DbBytes{0x00, 0xFF})},
      {"BLOB", "text in blob", text_cell("text in blob")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.field);
    // The second argument turns on the SQLite leniency: where a strict column would throw, the
    // field's own text is bound. Without the argument the column is strict, as the next check
    // shows.
    EXPECT_EQ(ImportTextColumn(c.type, true).value(c.field), c.expected);
  }
  // Elsewhere such a field is refused.
  expect_app_error([] { ImportTextColumn(std::string("INTEGER")).value("abc"); }, ErrorCode::IMPORT_001,
                   "cannot convert \"abc\" to integer");
  // A JSON file's number or text that an INTEGER column does not take.
  const ColumnTypes types{{"i", "INTEGER"}, {"j", "JSON"}};
  // The row builder turns the leniency on from the dialect by itself. It covers numbers too: 1.5
  // for an INTEGER column is bound as a double. Values are collected row by row in column order,
  // which gives 1.5, x, abc, [1].
  const auto built = build_insert_rows_sql(SqlDialect::Sqlite, ObjectName{"", "", "t"},
                                           {json{{"i", 1.5}, {"j", "x"}}, json{{"i", "abc"}, {"j", "[1]"}}}, &types);
  EXPECT_EQ(built.values, (std::vector<DbValue>{make_db_value(1.5), text_cell("x"), text_cell("abc"), text_cell("[1]")}));
  expect_app_error([&] { build_insert_rows_sql(SqlDialect::Postgresql, ObjectName{"", "", "t"}, {json{{"i", 1.5}}}, &types); },
                   ErrorCode::IMPORT_001, "cannot import 1.5 into an integer column");
  // The rowid takes integers only: its refusal stands.
  const ColumnTypes rowid{{"id", std::string(kSqliteRowidType)}};
  // The special type name overrides the SQLite leniency for this one column. Treated like the
  // INTEGER column above, "x" would have been bound as text.
  expect_app_error([&] { build_insert_rows_sql(SqlDialect::Sqlite, ObjectName{"", "", "t"}, {json{{"id", "x"}}}, &rowid); },
                   ErrorCode::IMPORT_001, "row 1, column 'id': cannot convert \"x\" to integer");
}

TEST(ImportText, ArraysAndBytesFromTheirFileTexts) {
  // The column object is built once from the declared type and then asked for each field.
  const ImportTextColumn ints(std::string("integer[]"));
  EXPECT_EQ(ints.value("[1, null, -3]"), make_db_value(domain::DbArray{{int_cell(1), DbValue(), int_cell(-3)}}));
  EXPECT_EQ(ints.value("{1,NULL}"), text_cell("{1,NULL}"));
  EXPECT_EQ(ints.value("[1,"), text_cell("[1,"));  // not JSON: the server judges the text
  // Falling back to text is only for fields that do not parse as JSON. This one parses, so its bad
  // element is an error and is not passed to the server as text.
  expect_app_error([&] { ints.value("[\"x\"]"); }, ErrorCode::IMPORT_001, "cannot convert \"x\" to integer");
  const ImportTextColumn bytes(std::string("bytea"));
  EXPECT_EQ(bytes.value("AP8="), make_db_value(domain::DbBytes{0x00, 0xFF}));
  EXPECT_EQ(bytes.value("\\x0a"), make_db_value(domain::DbBytes{0x0A}));
  // Base64 padding is required: AP8= gives two bytes, but AP8 is refused.
  expect_app_error([&] { bytes.value("AP8"); }, ErrorCode::IMPORT_001, "to bytes");
}

TEST(InsertRows, ColumnsInFirstSeenOrderWithBoundValues) {
  // The first row lacks c and the second lacks a, so the column list has to be gathered over all
  // rows before any VALUES tuple can be written.
  const std::vector<json> rows = {json::object({{"a", 1}, {"b", "x"}}), json::object({{"b", nullptr}, {"c", true}})};
  const InsertStatement st = build_insert_rows_sql(My, {"db", "", "t"}, rows, nullptr);
  // Missing keys and nulls are written as the literal NULL and bind nothing, so six cells leave
  // three placeholders and three values.
  EXPECT_EQ(st.sql, "INSERT INTO `db`.`t` (`a`, `b`, `c`) VALUES (?, ?, NULL), (NULL, NULL, ?)");
  // With no declared types, the number 1 and the boolean true are bound as text.
  EXPECT_EQ(st.values, (std::vector<DbValue>{text_cell("1"), text_cell("x"), text_cell("true")}));
  EXPECT_EQ(st.names, (std::vector<std::string>{"a", "b", "c"}));

  const ColumnTypes types = {{"id", "integer"}, {"doc", "jsonb"}};
  // Skipped NULLs do not use up a placeholder number, so the second row's id is $2. Being declared
  // integer, its text "2" is bound as the number 2. The quote inside the table name is doubled.
  const InsertStatement pg = build_insert_rows_sql(
      Pg, {"", "s", "t\"x"}, {json::object({{"id", 1}, {"doc", nullptr}}), json::object({{"id", "2"}})}, &types);
  // A json column's null and missing key are SQL NULL, as in every column.
  EXPECT_EQ(pg.sql, "INSERT INTO \"s\".\"t\"\"x\" (\"id\", \"doc\") VALUES ($1, NULL), ($2, NULL)");
  EXPECT_EQ(pg.values, (std::vector<DbValue>{int_cell(1), int_cell(2)}));
}

TEST(InsertRows, AllOrNothing) {
  const ColumnTypes types = {{"n", "integer"}};
  // The first row is good, yet the bad second one makes the whole build throw, so the caller never
  // gets a statement for part of the rows. Row numbers in messages count from 1.
  const std::vector<json> rows = {json::object({{"n", 1}}), json::object({{"n", "x"}})};
  expect_app_error([&] { build_insert_rows_sql(Pg, {"", "", "t"}, rows, &types); }, ErrorCode::IMPORT_001,
                   "row 2, column 'n': cannot convert \"x\" to integer");
  const ColumnTypes text = {{"n", "text"}};
  expect_app_error([&] { build_insert_rows_sql(Pg, {"", "", "t"}, {json::object({{"n", json::object()}})}, &text); },
                   ErrorCode::RES_003, "row 1, column 'n': cannot import a JSON object");
  // Input without rows, without columns or with a row that is no object has nothing to build from
  // and is refused with VALID_001. An empty column name has its own code, VALID_004.
  expect_app_error([] { build_insert_rows_sql(Pg, {"", "", "t"}, {}, nullptr); }, ErrorCode::VALID_001, "No rows");
  expect_app_error([] { build_insert_rows_sql(Pg, {"", "", "t"}, {json::object()}, nullptr); }, ErrorCode::VALID_001,
                   "no columns");
  expect_app_error([] { build_insert_rows_sql(Pg, {"", "", "t"}, {json(1)}, nullptr); }, ErrorCode::VALID_001,
                   "row 1 is not an object");
  expect_app_error([] { build_insert_rows_sql(Pg, {"", "", "t"}, {json::object({{"", 1}})}, nullptr); },
                   ErrorCode::VALID_004, "empty");
}

// The COPY text form carries what the INSERT would bind: text escaped, NULL
// as \N (a JSON null in a json column too), numbers and uuids as the column
// reads them, and every value checked by the same rules.
TEST(ImportCopy, TextFormRows) {
  const ColumnTypes types{{"id", "uuid"}, {"amount", "numeric"}, {"doc", "jsonb"}, {"note", "text"}, {"n", "integer"},
                          {"ok", "boolean"}};
  // The first row needs converting: the uuid is lowered, the blank before the amount is dropped,
  // 007 becomes 7 and yes becomes t. The second row checks what must survive: the trailing zeros
  // of 1.5000, and an empty note as distinct from NULL.
  const std::vector<json> rows = {
      json{{"id", "6F1C2A9E-1B7D-4C55-9A53-0D2F7E1C9B01"}, {"amount", " 12345678901234567890.5"},
           {"doc", json::parse(R"({"a":[1,2]})")}, {"note", "tab\there\nline \\ back\r"}, {"n", "007"},
           {"ok", "yes"}},
      json{{"id", nullptr}, {"amount", "1.5000"}, {"doc", nullptr}, {"note", ""}, {"n", 3}, {"ok", false}},
  };
  // The dot and the blank belong to the table name, so it must come out as one quoted identifier
  // and not be split into schema and table.
  const auto copy = build_copy_rows(ObjectName{"", "public", "my.items x"}, rows, &types);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->statement,
            R"(COPY "public"."my.items x" ("id", "amount", "doc", "note", "n", "ok") FROM STDIN)");
  // Fields are separated by real tabs and each row, the last included, ends in a real newline. A
  // tab or newline inside a value is written as a backslash and a letter, so it cannot be taken
  // for a separator. The empty note shows as two tabs in a row, while NULL is \N.
  EXPECT_EQ(copy->data,
            "6f1c2a9e-1b7d-4c55-9a53-0d2f7e1c9b01\t12345678901234567890.5\t{\"a\":[1,2]}\t"
            "tab\\there\\nline \\\\ back\\r\t7\tt\n"
            "\\N\t1.5000\t\\N\t\t3\tf\n");
}

TEST(ImportCopy, LeavesOtherKindsToInsertsAndNamesRefusedValues) {
  const ColumnTypes types{{"x", "double precision"}, {"n", "integer"}};
  // A float is written by the binding, not by this text form.
  EXPECT_FALSE(build_copy_rows(ObjectName{"", "", "t"}, {json{{"x", "1.25"}}}, &types).has_value());
  // A missing key is NULL, as in the INSERT.
  const auto copy = build_copy_rows(ObjectName{"", "", "t"}, {json{{"n", "1"}}, json::object({{"m", "a"}})}, &types);
  ASSERT_TRUE(copy.has_value());
  // Column m is first seen in the second row, so the first row gets \N for it, and the second row
  // gets \N for n.
  EXPECT_EQ(copy->data, "1\t\\N\n\\N\ta\n");
  // A refused value throws, whereas an unsupported column kind returns nullopt. A caller can
  // therefore turn to INSERT in the second case without hiding bad data in the first.
  expect_app_error([&] { build_copy_rows(ObjectName{"", "", "t"}, {json{{"n", "1"}}, json{{"n", "x"}}}, &types); },
                   ErrorCode::IMPORT_001, "row 2, column 'n'");
}

// A CSV field written straight into COPY's text form must give the bytes the
// value road (the field as a JSON string through build_copy_rows) gives, and
// fail exactly where that road refuses the value.
TEST(ImportCopy, TextColumnsWriteWhatTheValueRoadWrites) {
  // Each type is tried with each field below, so mismatched pairs such as abc for bigint test
  // refusal as well as writing.
  const std::vector<std::string> types = {"text", "character varying(5)", "bigint", "numeric(14,2)", "numeric",
                                          "boolean", "uuid", "jsonb", "json", "timestamp with time zone", "bytea"};
  const std::vector<std::string> fields = {
      "007", " 42 ", "+5", "-0", "1e3", "12345678901234567890.5", "1.5000", "99999999999999999999", "abc", "",
      " ", "TRUE", "yes", "F", "0", "{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}", "a0eebc999c0b4ef8bb6d6bb9bd380a11",
      "urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "null", R"({"a": [1, 2.5], "b": "x\ty"})", "[1,2",
      "tab\there\nline \\ back\r", "2024-05-06 07:08:09.123456+02:00", "{a,b}", "nan", "inf", "AP8KDVwn", "\\x00ff"};
  for (const std::string& type : types) {
    const CopyTextColumn column(type);
    // streams() tells whether fields of this type can be written directly; append is called only
    // once that holds.
    ASSERT_TRUE(column.streams()) << type;
    const ColumnTypes declared{{"c", type}};
    for (const std::string& field : fields) {
      SCOPED_TRACE(type + " <- " + debug_quoted(field));
      json value = field;
      // A json column's field is the document's text, refused when it is no JSON.
      if (is_json_type(type)) {
        if (!json::accept(field)) {
          std::string out = "kept";
          EXPECT_FALSE(column.append(out, field));
          EXPECT_EQ(out, "kept");
          continue;
        }
      }
      std::optional<CopyRows> expected;
      // Keeps a refusal by exception apart from a nullopt result. The latter would mean that the
      // type is unsupported, and the assertion further down catches it.
      bool refused = false;
      try {
        expected = build_copy_rows(ObjectName{"", "", "t"}, {json{{"c", value}}}, &declared);
      } catch (const AppError&) {
        refused = true;
      }
      // The earlier content shows that append adds to the end of the buffer, and that a refusal
      // leaves no half-written field behind.
      std::string out = "kept";
      const bool written = column.append(out, field);
      EXPECT_EQ(written, !refused);
      if (refused) {
        EXPECT_EQ(out, "kept");
        continue;
      }
      ASSERT_TRUE(expected.has_value());
      // append writes a single field without a row end, but build_copy_rows ends its row with a
      // newline, so one is added before comparing.
      EXPECT_EQ(out + "\n", "kept" + expected->data);
    }
  }
  // Float types are left to the INSERT road here too, in line with build_copy_rows returning
  // nullopt for them.
  EXPECT_FALSE(CopyTextColumn(std::string("double precision")).streams());
  EXPECT_FALSE(CopyTextColumn(std::string("real")).streams());
  EXPECT_FALSE(CopyTextColumn(std::string("text[]")).streams());  // its field may be a JSON array
  EXPECT_TRUE(CopyTextColumn(std::nullopt).streams());
}

// A CSV field for COPY's CSV form: passed on as the file holds it where the
// server reads that text as the import would, converted where it must be,
// refused where the import refuses it; what goes is one CSV field.
TEST(ImportCopy, CsvColumnsPassOnWhatTheServerReadsAsTheFileHoldsIt) {
  struct Case {
    const char* type;
    const char* field;
    // The CSV field as it should be written, including any quoting, and not just the converted
    // value.
    std::optional<std::string> written;  // none: refused
    // Whether the field's text needs no conversion. CSV quoting may still be added: the first
    // jsonb field passes, yet is written in quotes with its inner quotes doubled.
    bool passed;
  };
  // A false in the last column does not mean that the text changes: 1e3 and \x00ff go through
  // conversion and come out the same. A field can also be valid and still need rewriting, as with
  // the blanks around 42, the urn:uuid: prefix or Base64 turned into hex. A uuid that lacks just
  // one of its hyphens is refused.
  const std::vector<Case> cases = {
      {"bigint", "007", "007", true},
      {"bigint", " 42 ", "42", false},
      {"bigint", "+-5", "-5", false},
      {"bigint", "0x10", std::nullopt, false},
      {"numeric(14,2)", "-1.5000", "-1.5000", true},
      {"numeric", "1e3", "1e3", false},
      {"numeric", "1e400", std::nullopt, false},
      {"numeric", " 2 ", "2", false},
      {"numeric", "NaN", "NaN", false},
      {"uuid", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", true},
      {"uuid", "urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", false},
      {"uuid", "a0eebc99-9c0b4ef8-bb6d-6bb9bd380a11", std::nullopt, false},
      {"boolean", "TRUE", "TRUE", true},
      {"boolean", " t ", "t", false},
      {"boolean", "on", std::nullopt, false},
      {"jsonb", R"({"a": [1, 2.5]})", R"("{""a"": [1, 2.5]}")", true},
      {"jsonb", "[1,2", std::nullopt, false},
      {"bytea", "AP8K", "\\x00ff0a", false},
      {"bytea", "\\x00ff", "\\x00ff", false},
      {"text", "a,\"b", "\"a,\"\"b\"", true},
      {"timestamp with time zone", "2024-05-06 07:08:09+02", "2024-05-06 07:08:09+02", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " <- " + c.field);
    const CopyCsvColumn column{std::string_view(c.type)};
    ASSERT_TRUE(column.streams());
    const std::string_view field(c.field);
    EXPECT_EQ(column.passes(field), c.passed);
    std::string out = "kept,";
    // append is told whether the field holds the quote character, so the caller has to work that
    // out first. For a,"b the answer is true and the output is "a,""b".
    const bool has_quote = field.find('"') != std::string_view::npos;
    const bool written = column.append(out, field, false, has_quote, '"', ',');
    EXPECT_EQ(written, c.written.has_value());
    // The prefix ends in a comma, like a row with one field already written. Whether append
    // succeeds or refuses, that earlier part must stay unchanged.
    EXPECT_EQ(out, written ? "kept," + *c.written : std::string("kept,"));
  }
}

}  // namespace
}  // namespace korvanest::sql
