// Cells as JSON, compared with what psql prints for the same values, and
// parameters of every DbValue kind.
#include <gtest/gtest.h>

#include <charconv>

#include "pg_test_support.hpp"
#include "providers/database/postgres/value_conversion.hpp"
#include "support/base64.hpp"

namespace korvanest::testing::pg {
namespace {

using domain::DbValue;
using domain::json;

// How a cell relates to psql's text of the same value.
enum class Same {
  Text,     // the JSON string is psql's text
  Number,   // the JSON number, written, is psql's text (or parses to the same double)
  Bool,     // t / f
  Base64,   // psql's \x hex as base64
  Json,     // psql's text parsed, members in the order sent
  Literal,  // compared with `expected` only
};

// One expression, run as `SELECT expr` both through the provider and through psql. A null
// `expected` means that no fixed JSON is written down and psql's answer alone decides, as for a
// timestamptz, whose text depends on the session's time zone.
struct Case {
  const char* expr;
  const char* expected;  // the JSON of the cell
  Same same;
};

// Turns psql's hex form of a bytea into bytes. Reading starts at index 2 to step over the `\x`
// prefix and takes two digits at a time: `\x0102ff` gives 1, 2, 255, and a bare `\x` gives an
// empty vector.
std::vector<unsigned char> hex_bytes(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 2; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The database and provider are static and shared by the whole suite, so tables and rows left by
// one test are there for the next. A test must therefore use names of its own, drop what it
// creates, or allow for extra rows in targets.
class PgValues : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new TempDatabase("kv_values");
    // The column order of targets matters: ResolverDescribesColumnsForBinding addresses the
    // columns by position (d is 0, m is 2, j is 4, p is 9, ia is 10) and expects twelve of them.
    psql(db_->name(), "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy'); CREATE TYPE pair AS (a int, b text);"
                      "CREATE DOMAIN posint AS integer CHECK (VALUE > 0);"
                      "CREATE TABLE targets (d date, u uuid, m mood, b bool, j jsonb, by bytea, ts timestamp,"
                      " tz timestamptz, t time, p posint, ia int4[], ta text[]);");
    provider_ = connect(db_->name());
  }
  // Same order as in a per-test teardown: the sessions are closed before the database object is
  // deleted.
  static void TearDownTestSuite() {
    run(provider_->disconnect());
    provider_.reset();
    delete db_;
  }
  // Reads one expression as a single cell. A fatal ASSERT cannot be used in a function that
  // returns a value, so a wrong row count is recorded with EXPECT, and an empty result yields a
  // JSON null instead of an out-of-range access.
  static json cell(const std::string& expr) {
    auto r = run(provider_->execute_read("SELECT " + expr + " AS v", {}));
    EXPECT_EQ(r.rows.size(), 1u) << expr;
    return r.rows.empty() ? json() : r.rows[0][0];
  }
  static TempDatabase* db_;
  static std::shared_ptr<PostgresProvider> provider_;
};
TempDatabase* PgValues::db_ = nullptr;
std::shared_ptr<PostgresProvider> PgValues::provider_;

// Checks each cell twice: against the JSON written in the table, where there is one, and against
// psql's output for the same expression, unless the case is Literal. The second check catches an
// expectation that is itself wrong.
TEST_F(PgValues, CellsMatchPsql) {
  // The table walks along the edges of the conversion. An int8 of 9007199254740991 (2^53 - 1) is a
  // JSON number, while one more becomes a string, since a double no longer holds each integer
  // exactly from there on. Numerics are strings, so 12.00 keeps its zeros; NaN and the infinities
  // are strings because JSON has no such numbers. Arrays become JSON arrays with the element rules
  // applied inside, but one whose lower bound is not 1, `[0:1]={7,8}`, stays as the server's text.
  const Case cases[] = {
      {"12.00::numeric", R"("12.00")", Same::Text},
      {"0.5::numeric", R"("0.5")", Same::Text},
      {"3.14159::numeric(10,5)", R"("3.14159")", Same::Text},
      {"(-2.5)::numeric", R"("-2.5")", Same::Text},
      {"0.0000001::numeric", R"("0.0000001")", Same::Text},
      {"10000000000000000::numeric", R"("10000000000000000")", Same::Text},
      {"123456789012345678901234567890.123456789::numeric", R"("123456789012345678901234567890.123456789")", Same::Text},
      {"'NaN'::numeric", R"("NaN")", Same::Text},
      {"'Infinity'::numeric", R"("Infinity")", Same::Text},
      {"'-Infinity'::numeric", R"("-Infinity")", Same::Text},
      {"9007199254740991::int8", "9007199254740991", Same::Number},
      {"9007199254740992::int8", R"("9007199254740992")", Same::Text},
      {"(-9007199254740992)::int8", R"("-9007199254740992")", Same::Text},
      {"32767::int2", "32767", Same::Number},
      {"(-2147483648)::int4", "-2147483648", Same::Number},
      {"0.1::float4", "0.1", Same::Number},
      {"1.5e300::float8", "1.5e+300", Same::Number},
      {"'NaN'::float8", R"("NaN")", Same::Text},
      {"'Infinity'::float8", R"("Infinity")", Same::Text},
      {"'-Infinity'::float4", R"("-Infinity")", Same::Text},
      {"'NaN'::float4", R"("NaN")", Same::Text},
      {"'-0'::float8", "-0.0", Same::Literal},
      {"'-0'::float4", "-0.0", Same::Literal},
      {"ARRAY['NaN', '-Infinity', 1.5]::float8[]", R"(["NaN","-Infinity",1.5])", Same::Literal},
      {"true", "true", Same::Bool},
      {"'13:45:10.5'::time", R"("13:45:10.5")", Same::Text},
      {"'24:00:00'::time", R"("24:00:00")", Same::Text},
      {"'13:45:10.123456+05:30'::timetz", R"("13:45:10.123456+05:30")", Same::Text},
      {"'2024-01-01 12:00:00.999'::timestamp", R"("2024-01-01 12:00:00.999")", Same::Text},
      {"'2024-01-01 12:00:00.123+02'::timestamptz AT TIME ZONE 'UTC'", R"("2024-01-01 10:00:00.123")", Same::Text},
      {"'2024-01-01 12:00:00.123+02'::timestamptz", nullptr, Same::Text},
      {"'infinity'::timestamptz", R"("infinity")", Same::Text},
      {"'2024-02-29'::date", R"("2024-02-29")", Same::Text},
      {"'10000-01-01'::date", R"("10000-01-01")", Same::Text},
      {"'0044-03-15 BC'::date", R"("0044-03-15 BC")", Same::Text},
      {"'\\x0102ff'::bytea", R"("AQL/")", Same::Base64},
      {"''::bytea", R"("")", Same::Base64},
      {"'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")", Same::Text},
      {"'{\"zeta\": 1, \"alpha\": {\"b\": [1, 2.5, \"x\"], \"a\": null}}'::jsonb", nullptr, Same::Json},
      // json is its stored text, spacing and repeated keys kept.
      {"'{\"zeta\": 1,  \"zeta\": 2}'::json", R"("{\"zeta\": 1,  \"zeta\": 2}")", Same::Text},
      {"'null'::jsonb", R"("null")", Same::Text},
      // Integers past 2^53 - 1 anywhere in a document: the document is the server's text.
      {"'{\"n\": 9007199254740993}'::jsonb", R"("{\"n\": 9007199254740993}")", Same::Text},
      {"'[1, -9007199254740992]'::jsonb", R"("[1, -9007199254740992]")", Same::Text},
      {"'{\"n\": 18446744073709551615}'::jsonb", R"("{\"n\": 18446744073709551615}")", Same::Text},
      {"'{\"n\": 9007199254740991, \"m\": -9007199254740991}'::jsonb", R"({"m":-9007199254740991,"n":9007199254740991})", Same::Literal},
      {"'happy'::mood", R"("happy")", Same::Text},
      {"ARRAY[1, NULL, 3]::int4[]", "[1,null,3]", Same::Literal},
      {"ARRAY[9007199254740993]::int8[]", R"(["9007199254740993"])", Same::Literal},
      {"ARRAY['a b', 'c\"d', NULL, 'NULL']::text[]", R"(["a b","c\"d",null,"NULL"])", Same::Literal},
      {"ARRAY[1.50, 2]::numeric[]", R"(["1.50","2"])", Same::Literal},
      {"ARRAY['2024-01-02'::date]", R"(["2024-01-02"])", Same::Literal},
      {"ARRAY['a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid]", R"(["a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"])", Same::Literal},
      {"ARRAY['{\"b\":1,\"a\":2}'::jsonb]", R"([{"a":2,"b":1}])", Same::Literal},
      {"ARRAY[[1,2],[3,4]]", "[[1,2],[3,4]]", Same::Literal},
      {"'{}'::int4[]", "[]", Same::Literal},
      {"'[0:1]={7,8}'::int4[]", R"("[0:1]={7,8}")", Same::Text},
      {"ARRAY['sad', 'ok']::mood[]", R"(["sad","ok"])", Same::Literal},
      {"ARRAY['\\x01'::bytea]", R"(["AQ=="])", Same::Literal},
      {"'1 year 2 mons 3 days 04:05:06.789'::interval", R"("1 year 2 mons 3 days 04:05:06.789")", Same::Text},
      {"'192.168.0.1/24'::inet", R"("192.168.0.1/24")", Same::Text},
      {"'12.34'::money", R"("$12.34")", Same::Text},
      {"1234::oid", R"("1234")", Same::Text},
      {"ROW(1, 'x y')::pair", R"x("(1,\"x y\")")x", Same::Text},
      {"int4range(1, 10)", R"x("[1,10)")x", Same::Text},
      {"'5'::posint", "5", Same::Number},
      {"B'1011'", R"("1011")", Same::Text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const json got = cell(c.expr);
    if (c.expected) {
      // The written forms are compared, not the values: -0.0 and 0.0 are equal as numbers, but
      // their dumps differ.
      EXPECT_EQ(got.dump(), json::parse(c.expected).dump());
    }
    // psql writes these values in another form, an array as {1,NULL,3} or negative zero as -0, so
    // there is no direct comparison to make.
    if (c.same == Same::Literal) continue;
    // For the timestamptz case this holds only while psql's session and the provider's use the
    // same time zone.
    const std::string printed = psql(db_->name(), std::string("SELECT ") + c.expr);
    switch (c.same) {
      case Same::Text:
        ASSERT_TRUE(got.is_string());
        EXPECT_EQ(got.get<std::string>(), printed);
        break;
      // Both sides are compared as doubles, as the same number can be written in several ways. It
      // also pins down float4: 0.1 must arrive as the double nearest to 0.1, not as the float
      // widened to 0.10000000149. If psql's text does not parse, psql_value stays 0, which no
      // Number case expects, so the check fails; a case whose value is 0 would lose that
      // protection.
      case Same::Number: {
        ASSERT_TRUE(got.is_number());
        double psql_value = 0;
        std::from_chars(printed.data(), printed.data() + printed.size(), psql_value);
        EXPECT_EQ(got.get<double>(), psql_value) << printed;
        break;
      }
      case Same::Bool: EXPECT_EQ(got.get<bool>() ? "t" : "f", printed); break;
      // Rebuilds the bytes from psql's hex and encodes them again: `\x0102ff` becomes 1, 2, 255
      // and then "AQL/". The empty bytea prints as `\x` and gives an empty string.
      case Same::Base64: {
        auto bytes = hex_bytes(printed);
        EXPECT_EQ(got.get<std::string>(),
                  korvanest::base64_encode(
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        break;
      }
      case Same::Json: EXPECT_EQ(got.dump(), json::parse(printed).dump()); break;
      case Same::Literal: break;
    }
  }
}

// None of these columns belongs to a table, so the names and types come from the statement alone.
// Type names are upper case, an array is its element type followed by [], and bpchar is shown as
// CHAR.
TEST_F(PgValues, ColumnsDescribeTheirTypes) {
  auto r = run(provider_->execute_read(
      "SELECT 1::int4 AS user_id, 'x'::text AS \"ID\", 'a'::bpchar AS c, 'happy'::mood AS m, ARRAY[1] AS a, "
      "'1 day'::interval AS i, '{}'::jsonb AS j",
      {}));
  // Has to be fatal, since the loop below indexes seven columns.
  ASSERT_EQ(r.columns.size(), 7u);
  const std::pair<const char*, const char*> expected[] = {{"user_id", "INT4"}, {"ID", "TEXT"},     {"c", "CHAR"},
                                                          {"m", "MOOD"},       {"a", "INT4[]"},    {"i", "INTERVAL"},
                                                          {"j", "JSONB"}};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(r.columns[i].name, expected[i].first);
    EXPECT_EQ(r.columns[i].type, expected[i].second);
    // Keys come from the catalogue, never from names like "id" or "*_id".
    EXPECT_FALSE(r.columns[i].primary_key);
  }
  EXPECT_EQ(r.columns[0].editability, domain::ColumnEditability::Native);
  // In a plain read the enum column m is read-only, while the int4 and jsonb columns can be
  // edited.
  EXPECT_EQ(r.columns[3].editability, domain::ColumnEditability::Readonly);
  EXPECT_EQ(r.columns[6].editability, domain::ColumnEditability::Native);
  // Without a primary key in the result, a row's key is its position, counted from 0.
  EXPECT_EQ(r.row_keys, std::vector<std::string>{"0"});
  EXPECT_EQ(r.total_rows, 1u);
}

// The key spans tenant and code, and the column called id is a decoy outside it. The statement
// also selects id first, so taking the leading columns for the key would fail as well.
TEST_F(PgValues, PrimaryKeyComesFromTheCatalogue) {
  psql(db_->name(), "CREATE TABLE keyed (tenant int, code text, id int, note text, PRIMARY KEY (tenant, code));"
                    "INSERT INTO keyed VALUES (1, 'a', 10, 'x'), (2, 'b', 20, 'y');");
  auto r = run(provider_->execute_read("SELECT id, tenant, code, note FROM keyed ORDER BY tenant", {}));
  ASSERT_EQ(r.columns.size(), 4u);
  EXPECT_FALSE(r.columns[0].primary_key);  // named id, but not the key
  EXPECT_TRUE(r.columns[1].primary_key);
  EXPECT_TRUE(r.columns[2].primary_key);
  EXPECT_FALSE(r.columns[3].primary_key);
  // Key values are joined with a colon in one string per row: tenant 1 and code a give "1:a".
  EXPECT_EQ(r.row_keys, (std::vector<std::string>{"1:a", "2:b"}));
}

// The statement has one column, yet the result describes none when no row comes back. Code that
// needs column headers for an empty result cannot take them from here.
TEST_F(PgValues, EmptyResultHasNoColumns) {
  auto r = run(provider_->execute_read("SELECT 1 WHERE false", {}));
  EXPECT_TRUE(r.columns.empty());
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.total_rows, 0u);
}

// ------------------------------------------------------------------ binding

domain::DbUuid uuid_of(const char* hex32) {
  domain::DbUuid u;
  // Two hex digits make one byte: "a0" at positions 0 and 1 becomes bytes[0] = 160, and byte 15
  // reads positions 30 and 31. The text must therefore hold 32 digits without dashes; a shorter
  // one would be read past its end.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex32 + 2 * i, 2), nullptr, 16));
  return u;
}

// Binds one value of each kind without a column descriptor. A kind is either sent and read back as
// a cell, or refused with RES_002 and a message that names it.
TEST_F(PgValues, PlainBindingOfEveryKind) {
  struct Bound {
    DbValue value;
    const char* sql;  // with $1
    const char* expected;  // JSON of the cell, or the refusal's message
  };
  const auto now = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2);
  domain::DbArray array;
  array.items = {DbValue(std::int32_t(1))};
  // The values read back follow the cell rules above: the int64 past 2^53 - 1 and the largest
  // uint64, which does not fit a signed int8, return as strings, bytes return as base64, and the
  // decimal 1.5e3 returns as "1500". Date and time kinds, intervals, inet, arrays and Ejson are
  // refused on this path; TypedBindingConvertsForTheColumn shows arrays and a Datetime going
  // through once a descriptor names the column type.
  const Bound cases[] = {
      {DbValue(domain::DbNull{}), "SELECT $1::text", "null"},
      {DbValue(true), "SELECT $1", "true"},
      {DbValue(std::int32_t(-7)), "SELECT $1", "-7"},
      {DbValue(std::int64_t(9007199254740993)), "SELECT $1", R"("9007199254740993")"},
      {DbValue(0.1f), "SELECT $1", "0.1"},
      {DbValue(2.5), "SELECT $1", "2.5"},
      {DbValue(std::string("it's")), "SELECT $1", R"("it's")"},
      {DbValue(domain::DbBytes{1, 2, 255}), "SELECT $1", R"("AQL/")"},
      {DbValue(domain::DbDecimal{"1.5e3"}), "SELECT $1", R"("1500")"},
      {DbValue(uuid_of("a0eebc999c0b4ef8bb6d6bb9bd380a11")), "SELECT $1", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
      {DbValue(json::parse(R"({"b":1,"a":[true]})")), "SELECT $1", R"({"a":[true],"b":1})"},
      {DbValue(std::uint64_t(18446744073709551615ull)), "SELECT $1", R"("18446744073709551615")"},
      {DbValue(std::chrono::year_month_day(std::chrono::year(2024) / 1 / 2)), "SELECT $1",
       "Postgres does not support param kind Date"},
      {DbValue(domain::DbTime{}), "SELECT $1", "Postgres does not support param kind Time"},
      {DbValue(domain::DbDatetime{now, 0}), "SELECT $1", "Postgres does not support param kind Datetime"},
      {DbValue(domain::DbInterval{"1 day"}), "SELECT $1", "Postgres does not support param kind Interval"},
      {DbValue(domain::DbInet{}), "SELECT $1", "Postgres does not support param kind Inet"},
      {DbValue(array), "SELECT $1", "Postgres does not support param kind Array"},
      {DbValue(domain::DbEjson{json::object()}), "SELECT $1", "Postgres does not support param kind Ejson"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // One loop serves both outcomes, and neither can pass for the other. If a kind expected to be
    // refused were accepted, json::parse would throw on the message text, and that is not an
    // AppError; if an accepted kind were refused, its message would not match the JSON.
    try {
      auto r = run(provider_->execute_read(c.sql, {c.value}));
      EXPECT_EQ(r.rows.at(0).at(0).dump(), json::parse(c.expected).dump());
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "RES_002");
      EXPECT_EQ(e.message(), c.expected);
    }
  }
  std::vector<DbValue> abc{DbValue(domain::DbDecimal{"abc"})};
  // A decimal travels as text, so its content has to be checked. The message gives the length, 3
  // for "abc", and only its beginning is compared.
  auto bad = error_of([&]() -> Task<void> { co_await provider_->execute_read("SELECT $1", abc); });
  EXPECT_EQ(bad.code(), "VALID_001");
  EXPECT_EQ(bad.message().rfind("Invalid decimal value (byte length: 3): ", 0), 0u) << bad.message();
}

TEST_F(PgValues, NullBindsIntoEveryColumnType) {
  // A NULL is sent without a declared type, so every column takes it.
  const char* columns[] = {"d", "u", "m", "b", "j", "by", "ts", "tz", "t", "p", "ia", "ta"};
  for (const char* column : columns) {
    SCOPED_TRACE(column);
    auto written = run(provider_->execute_write(std::string("INSERT INTO targets (") + column + ") VALUES ($1)",
                                                {DbValue(domain::DbNull{})}));
    EXPECT_EQ(written.rows_affected, 1u);
    // The rows inserted on earlier passes are null in this column as well, so the update touches
    // one row on the first pass and at least twelve on the last. Hence the lower bound instead of
    // an exact count.
    auto updated = run(provider_->execute_write(std::string("UPDATE targets SET ") + column + " = $1 WHERE " + column +
                                                    " IS NULL",
                                                {DbValue(domain::DbNull{})}));
    EXPECT_GE(updated.rows_affected, 1u);
  }
}

// Builds a descriptor with just the type name, structure and enum labels set; the other fields
// keep their defaults. Without a labels argument enum_values stays unset, which is different from
// an enum with an empty list.
std::shared_ptr<const domain::ColumnDescriptor> descriptor(const char* type, domain::TypeStructure structure,
                                                           std::optional<std::vector<std::string>> labels = {}) {
  auto d = std::make_shared<domain::ColumnDescriptor>();
  d->native_type_name = type;
  d->type_structure = structure;
  d->enum_values = std::move(labels);
  return d;
}

// The same value is converted differently depending on the descriptor that goes with it. Most
// statements cast the parameter to text on the server, so the comparison shows what PostgreSQL
// received and not how the provider formats a cell.
TEST_F(PgValues, TypedBindingConvertsForTheColumn) {
  using domain::TypeStructure;
  struct Typed {
    DbValue value;
    const char* type;
    TypeStructure structure;
    const char* sql;
    const char* expected;
  };
  // This is the instant in UTC, 01:30 on 2 January 2024. The offset that goes with it, in seconds,
  // moves it back two hours to the wall time.
  const auto local = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) + std::chrono::hours(1) +
                     std::chrono::minutes(30);
  domain::DbDatetime dt{local, -2 * 3600};  // 23:30 on 1 January at -02:00
  domain::DbArray small;
  // Integers of two widths with a NULL between them must all end up as elements of one int2 array.
  small.items = {DbValue(std::int64_t(1)), DbValue(domain::DbNull{}), DbValue(std::int32_t(3))};
  domain::DbArray texts;
  texts.items = {DbValue(std::string("a\"b")), DbValue(domain::DbNull{})};
  // For date and timestamp the Datetime gives its wall time, so the day is 1 January; for
  // timestamptz it keeps the instant, 01:30 UTC on the 2nd. Text works alike: 03:04 at +02:00 is
  // 01:04 UTC. The timestamptz statements convert to UTC on the server so that the session's time
  // zone does not change the answer. A leading underscore, as in _int2, is PostgreSQL's own name
  // for the array type.
  const Typed cases[] = {
      {DbValue(dt), "date", TypeStructure::Base, "SELECT $1::text", R"("2024-01-01")"},
      {DbValue(dt), "timestamp", TypeStructure::Base, "SELECT $1::text", R"("2024-01-01 23:30:00")"},
      {DbValue(dt), "timestamptz", TypeStructure::Base, "SELECT ($1 AT TIME ZONE 'UTC')::text", R"("2024-01-02 01:30:00")"},
      {DbValue(std::string(" 2024-02-29 ")), "date", TypeStructure::Base, "SELECT $1::text", R"("2024-02-29")"},
      {DbValue(std::string("09:05")), "time", TypeStructure::Base, "SELECT $1::text", R"("09:05:00")"},
      {DbValue(std::string("09:05:07.25")), "time", TypeStructure::Base, "SELECT $1::text", R"("09:05:07.25")"},
      {DbValue(std::string("2024-01-02T03:04:00+02:00")), "timestamptz", TypeStructure::Base,
       "SELECT ($1 AT TIME ZONE 'UTC')::text", R"("2024-01-02 01:04:00")"},
      {DbValue(std::string("2024-01-02 03:04:05.5")), "timestamp", TypeStructure::Base, "SELECT $1::text",
       R"("2024-01-02 03:04:05.5")"},
      {DbValue(uuid_of("a0eebc999c0b4ef8bb6d6bb9bd380a11")), "text", TypeStructure::Base, "SELECT $1",
       R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
      {DbValue(small), "_int2", TypeStructure::Base, "SELECT $1", "[1,null,3]"},
      {DbValue(texts), "_text", TypeStructure::Base, "SELECT $1", R"(["a\"b",null])"},
      {DbValue(std::string("happy")), "mood", TypeStructure::Enum, "SELECT $1::mood::text", R"("happy")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql + std::string(" ") + c.type);
    auto r = run(provider_->execute_read_with_params(c.sql, {c.value}, {descriptor(c.type, c.structure)}));
    EXPECT_EQ(r.rows.at(0).at(0).dump(), json::parse(c.expected).dump());
  }
  // Into the table: each conversion lands in a column of that type.
  run(provider_->execute_write_with_params(
      "INSERT INTO targets (d, ts, m, ia) VALUES ($1, $2, $3, $4)",
      {DbValue(std::string("2024-03-01")), DbValue(std::string("2024-03-01T10:00")), DbValue(std::string("ok")),
       DbValue(small)},
      {descriptor("date", TypeStructure::Base), descriptor("timestamp", TypeStructure::Base),
       descriptor("mood", TypeStructure::Enum, std::vector<std::string>{"sad", "ok", "happy"}),
       descriptor("_int4", TypeStructure::Base)}));
  // The date picks out this one row, since the rows from the NULL test have no d. psql separates
  // the columns with | and prints the array in the server's form.
  EXPECT_EQ(psql(db_->name(), "SELECT d, ts, m, ia FROM targets WHERE d = '2024-03-01'"),
            "2024-03-01|2024-03-01 10:00:00|ok|{1,NULL,3}");
}

TEST_F(PgValues, TypedBindingRefusals) {
  using domain::TypeStructure;
  // The statement is a fixed `SELECT 1` without placeholders, because the subject here is the
  // conversion of the values: the errors compared below are worded by the binding code, not by the
  // server.
  auto fails = [&](std::vector<DbValue> values, std::vector<std::shared_ptr<const domain::ColumnDescriptor>> ds) {
    return error_of([&]() -> Task<void> { co_await provider_->execute_read_with_params("SELECT 1", values, ds); });
  };
  // Values and descriptors are paired by position, so two against three is refused as a whole,
  // with a SYS code instead of the VALID_001 of a bad value.
  auto count = fails({DbValue(1), DbValue(2)}, {nullptr, nullptr, nullptr});
  EXPECT_EQ(count.code(), "SYS_009");
  EXPECT_EQ(count.message(), "pg bind_all: 2 params vs 3 descriptors");
  // Well formed, but no such day exists: the check covers the calendar and not just the shape. The
  // length of 10 is that of the text given.
  auto date = fails({DbValue(std::string("2024-02-30"))}, {descriptor("date", TypeStructure::Base)});
  EXPECT_EQ(date.code(), "VALID_001");
  EXPECT_EQ(date.message().rfind("Invalid date value (byte length: 10): ", 0), 0u);
  auto time = fails({DbValue(std::string("9h05"))}, {descriptor("time", TypeStructure::Base)});
  EXPECT_EQ(time.message(), "Invalid time value (byte length: 4): expected `HH:MM[:SS]`");
  domain::DbArray big;
  // 70000 is beyond the int2 maximum of 32767. The index in the message counts from 0 and includes
  // the NULL, so the third element is [2].
  big.items = {DbValue(1), DbValue(domain::DbNull{}), DbValue(70000)};
  auto range = fails({DbValue(big)}, {descriptor("_int2", TypeStructure::Base)});
  EXPECT_EQ(range.message(),
            "array element [2]: Invalid int2 value (byte length: 0): out of range integral type conversion attempted");
  // With twelve labels the message lists the first ten and counts the rest: 12 - 10 gives "2
  // more".
  std::vector<std::string> labels;
  for (int i = 0; i < 12; ++i) labels.push_back("l" + std::to_string(i));
  auto label = fails({DbValue(std::string("zz"))}, {descriptor("many", TypeStructure::Enum, labels)});
  EXPECT_EQ(label.message(),
            "Invalid value 'zz' for enum 'many'. Valid: [l0, l1, l2, l3, l4, l5, l6, l7, l8, l9, \u2026 (2 more)]");
  // No labels are given here, so it is the kind of the value that is refused, before its content
  // could matter.
  auto kind = fails({DbValue(std::int32_t(1))}, {descriptor("mood", TypeStructure::Enum)});
  EXPECT_EQ(kind.message(), "Enum column 'mood' expects a string value; got kind Int32");
  auto pseudo = fails({DbValue(1)}, {descriptor("anyelement", TypeStructure::Pseudo)});
  EXPECT_EQ(pseudo.message(), "Postgres does not accept bind for pseudo type 'anyelement' (structure: Pseudo)");
  // A NULL for an enum column binds plainly.
  auto r = run(provider_->execute_read_with_params("SELECT $1::mood IS NULL", {DbValue(domain::DbNull{})},
                                                   {descriptor("mood", TypeStructure::Enum)}));
  EXPECT_EQ(r.rows[0][0], true);
}

// Asks for the table with an empty schema argument and the schema written before the name. The
// columns come back in the order of the CREATE TABLE.
TEST_F(PgValues, ResolverDescribesColumnsForBinding) {
  auto resolver = provider_->column_type_resolver();
  ASSERT_TRUE(resolver);
  auto columns = run(resolver->fetch_table_columns("", "public.targets"));
  ASSERT_EQ(columns.size(), 12u);
  EXPECT_EQ(columns[0].column, "d");
  EXPECT_EQ(columns[0].native_type_name, "date");
  EXPECT_EQ(columns[2].type_structure, domain::TypeStructure::Enum);
  // Labels keep the order in which the type declares them; sorted by name they would begin with
  // happy.
  EXPECT_EQ(columns[2].enum_values, (std::vector<std::string>{"sad", "ok", "happy"}));
  // A domain is reported as a structure of its own, yet posint stays editable, unlike the array
  // column further down.
  EXPECT_EQ(columns[9].type_structure, domain::TypeStructure::Domain);
  EXPECT_EQ(columns[9].editability, domain::ColumnEditability::Native);
  // jsonb is edited as its text, as in a plain result: opening the table
  // must not turn the column read-only.
  EXPECT_EQ(columns[4].native_type_name, "jsonb");
  EXPECT_EQ(columns[4].editability, domain::ColumnEditability::Native);
  EXPECT_EQ(columns[10].native_type_name, "_int4");
  EXPECT_EQ(columns[10].editability, domain::ColumnEditability::Readonly);
  // An unknown table gives an empty list and not an error, so callers have to check for emptiness.
  EXPECT_TRUE(run(resolver->fetch_table_columns("", "no_such_table")).empty());
  // The domain's base type is used for binding text into it.
  auto domain_column = std::make_shared<domain::ColumnDescriptor>(columns[9]);
  // The descriptor just fetched is used to bind text: "42" goes in as a string and comes back as
  // the number 42.
  auto r = run(provider_->execute_read_with_params("SELECT $1::posint", {DbValue(std::string("42"))}, {domain_column}));
  EXPECT_EQ(r.rows[0][0], 42);
}

// Names with dots: a schema "a.b" and a table "x.y" are each themselves,
// whether the schema comes as its own argument or before the name.
TEST_F(PgValues, ResolverFindsTablesWhoseSchemaOrNameHoldsADot) {
  // Each of the four tables has a first column with a name of its own, so that name alone tells
  // which table the resolver found.
  psql(db_->name(), R"(CREATE SCHEMA a; CREATE SCHEMA "a.b";
    CREATE TABLE a."b.t" (in_a int); CREATE TABLE "a.b".t (in_ab int, second text);
    CREATE TABLE public."x.y" (in_public_xy int); CREATE SCHEMA x; CREATE TABLE x.y (in_x int);)");
  auto resolver = provider_->column_type_resolver();
  ASSERT_TRUE(resolver);
  // Hides the file's other Case inside this test.
  struct Case {
    std::string schema, table, first_column;
  };
  // Without a schema argument the name is tried split at its first dot. "a.b.t" is read as schema
  // a and table "b.t", although "a.b".t exists too, and "x.y" finds table y in schema x ahead of
  // public."x.y". "public.x.y" leaves "x.y" as the table name.
  const std::vector<Case> cases = {
      {"a.b", "t", "in_ab"},           // the schema argument is the schema
      {"public", "x.y", "in_public_xy"},  // the whole name in the given schema
      {"", "a.b.t", "in_a"},           // without one, the first reading that exists
      {"", "x.y", "in_x"},
      {"x", "y", "in_x"},
      {"", "public.x.y", "in_public_xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + " / " + c.table);
    auto columns = run(resolver->fetch_table_columns(c.schema, c.table));
    // Fatal, because the next line reads the first column.
    ASSERT_FALSE(columns.empty());
    EXPECT_EQ(columns[0].column, c.first_column);
  }
  EXPECT_TRUE(run(resolver->fetch_table_columns("a.b", "nothing")).empty());
  // The suite's database outlives this test, so the extra schemas and the dotted table are removed
  // here.
  psql(db_->name(), R"(DROP SCHEMA a CASCADE; DROP SCHEMA "a.b" CASCADE; DROP SCHEMA x CASCADE;
    DROP TABLE public."x.y";)");
}

}  // namespace
}  // namespace korvanest::testing::pg
