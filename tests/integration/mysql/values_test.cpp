// Cells against what the mariadb client prints for the same rows, on both
// protocols, and the binding of every DbValue.
#include <gtest/gtest.h>

#include "my_test_support.hpp"
#include "providers/database/mysql/my_values.hpp"

namespace korvanest::testing::my {
namespace {

using domain::DbValue;
using domain::json;

struct Case {
  const char* column;      // declared type
  const char* literal;     // inserted value
  json expected;           // the cell
  bool printed_as_text;    // the cell's text equals what mariadb --batch prints
};

TEST(MyValues, CellsMatchTheClientOnBothProtocols) {
  const std::vector<Case> cases = {
      {"BIGINT", "9007199254740991", json(9007199254740991LL), true},
      {"BIGINT", "9007199254740993", json("9007199254740993"), true},
      {"BIGINT", "-9007199254740993", json("-9007199254740993"), true},
      {"BIGINT", "-9007199254740991", json(-9007199254740991LL), true},
      {"BIGINT UNSIGNED", "18446744073709551615", json("18446744073709551615"), true},
      {"DECIMAL(10,2)", "12.50", json("12.50"), true},
      {"DECIMAL(30,10)", "-12345678901234567890.0123456789", json("-12345678901234567890.0123456789"), true},
      {"FLOAT", "0.5", json(0.5), true},
      {"DOUBLE", "-1.25e10", json(-1.25e10), false},
      {"DATETIME(6)", "'2024-02-29 13:14:15.123456'", json("2024-02-29 13:14:15.123456"), true},
      {"TIMESTAMP(3)", "'2024-01-02 03:04:05.678'", json("2024-01-02 03:04:05.678"), true},
      {"TIME", "'-01:30:00'", json("-01:30:00"), true},
      {"TIME", "'25:00:00'", json("25:00:00"), true},
      {"TIME(6)", "'838:59:59.000000'", json("838:59:59.000000"), true},
      {"DATE", "'0000-00-00'", json("0000-00-00"), true},
      {"DATETIME", "'0000-00-00 00:00:00'", json("0000-00-00 00:00:00"), true},
      {"BIT(10)", "b'1000000001'", json(513), false},
      {"JSON", "'{\"a\": [1, 2]}'", json("{\"a\": [1, 2]}"), true},
      {"BLOB", "x'00FF10'", json("AP8Q"), false},
      {"VARBINARY(4)", "x''", json(""), true},
      {"ENUM('x','y z')", "'y z'", json("y z"), true},
      {"SET('a','b','c')", "'a,c'", json("a,c"), true},
      {"YEAR", "2024", json("2024"), true},
      {"YEAR", "0", json("0000"), true},
      {"VARCHAR(40)", "'line one\\nline \\'two\\''", json("line one\nline 'two'"), false},
      {"TINYINT", "-128", json(-128), true},
      {"INT UNSIGNED", "4294967295", json(4294967295LL), true},
  };
  TempDatabase db("my_vals");
  auto p = connect(db.name());
  std::string create = "CREATE TABLE v (n INT PRIMARY KEY";
  for (std::size_t i = 0; i < cases.size(); ++i) create += ", c" + std::to_string(i) + " " + cases[i].column;
  create += ")";
  mariadb(db.name(), "SET SESSION sql_mode = ''; " + create);
  std::string insert = "INSERT INTO v VALUES (1";
  for (const auto& c : cases) insert += std::string(", ") + c.literal;
  insert += ")";
  mariadb(db.name(), "SET SESSION sql_mode = ''; SET time_zone = '+00:00'; " + insert);

  auto text = run(p->execute_read("SELECT * FROM v", {}));
  auto prepared = run(p->execute_read("SELECT * FROM v WHERE n = ?", {DbValue(std::int64_t{1})}));
  ASSERT_EQ(text.rows.size(), 1u);
  ASSERT_EQ(prepared.rows.size(), 1u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string col = "c" + std::to_string(i);
    EXPECT_EQ(text.rows[0][i + 1], c.expected) << c.column << " (text protocol)";
    EXPECT_EQ(prepared.rows[0][i + 1], c.expected) << c.column << " (prepared)";
    if (c.printed_as_text) {
      const std::string printed = mariadb(db.name(), "SET time_zone = '+00:00'; SELECT " + col + " FROM v");
      const auto& cell = text.rows[0][i + 1];
      EXPECT_EQ(cell.is_string() ? cell.get<std::string>() : cell.dump(), printed) << c.column;
    }
  }
  // NULLs, and an empty result still describes its columns.
  auto nulls = run(p->execute_read("SELECT NULL AS a, CAST(NULL AS DATETIME) AS b", {}));
  EXPECT_EQ(nulls.rows[0], (std::vector<json>{nullptr, nullptr}));
  auto none = run(p->execute_read("SELECT * FROM v WHERE n = 99", {}));
  EXPECT_EQ(none.columns.size(), cases.size() + 1);
  run(p->disconnect());
}

TEST(MyValues, ColumnDescriptions) {
  auto p = connect(server().database);
  auto r = run(p->execute_read(
      "SELECT 1 AS user_id, CAST(1 AS UNSIGNED) AS u, 'x' AS label, NOW() AS at, 2 AS identity, 3 AS ID", {}));
  ASSERT_EQ(r.columns.size(), 6u);
  EXPECT_TRUE(r.columns[0].primary_key);
  EXPECT_EQ(r.columns[0].editability, domain::ColumnEditability::Readonly);
  EXPECT_NE(r.columns[1].type.find(" UNSIGNED"), std::string::npos) << r.columns[1].type;
  EXPECT_EQ(r.columns[1].editability, domain::ColumnEditability::Readonly);
  EXPECT_EQ(r.columns[2].type, "VARCHAR");
  EXPECT_EQ(r.columns[2].editability, domain::ColumnEditability::Native);
  EXPECT_EQ(r.columns[3].kind, domain::ColumnValueKind::Datetime);
  EXPECT_FALSE(r.columns[4].primary_key);
  EXPECT_TRUE(r.columns[5].primary_key);
  EXPECT_EQ(r.row_keys, (std::vector<std::string>{"1:3"}));
  run(p->disconnect());
}

TEST(MyValues, EveryDbValueBindsOrIsRefused) {
  using namespace providers::database::mysql;
  auto p = connect(server().database);
  struct Bound {
    DbValue value;
    json expected;
  };
  domain::DbUuid uuid;
  for (std::size_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);
  const std::vector<Bound> bound = {
      {DbValue(), nullptr},
      {DbValue(true), json("1")},
      {DbValue(std::int32_t{-7}), json("-7")},
      {DbValue(std::int64_t{-9007199254740993}), json("-9007199254740993")},
      {DbValue(std::uint64_t{18446744073709551615ULL}), json("18446744073709551615")},
      {DbValue(1.5f), json("1.5")},
      {DbValue(-2.25), json("-2.25")},
      {DbValue(std::string("it's \"quoted\"\nline")), json("it's \"quoted\"\nline")},
      {DbValue(domain::DbBytes{0x41, 0x00, 0x42}), json(std::string("A\0B", 3))},
      {DbValue(domain::DbDecimal{"-123.4500"}), json("-123.4500")},
      {DbValue(uuid), json("00112233-4455-6677-8899-aabbccddeeff")},
      {DbValue(json{{"k", "v"}}), json("{\"k\":\"v\"}")},
  };
  for (const auto& b : bound) {
    auto r = run(p->execute_read("SELECT CAST(? AS CHAR) AS v", {b.value}));
    EXPECT_EQ(r.rows[0][0], b.expected) << domain::db_value_tag_name(b.value.tag());
  }
  const std::vector<std::pair<DbValue, std::string>> refused = {
      {DbValue(std::chrono::year_month_day{std::chrono::year(2024), std::chrono::month(1), std::chrono::day(1)}),
       "Date"},
      {DbValue(domain::DbTime{}), "Time"},
      {DbValue(domain::DbDatetime{}), "Datetime"},
      {DbValue(domain::DbInterval{"1 day"}), "Interval"},
      {DbValue(domain::DbInet{}), "Inet"},
      {DbValue(domain::DbArray{}), "Array"},
      {DbValue(domain::DbEjson{}), "Ejson"},
  };
  for (const auto& [value, kind] : refused) {
    try {
      bind_db_value(value);
      ADD_FAILURE() << kind;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "RES_002");
      EXPECT_EQ(e.message(), "MySQL does not support param kind " + kind);
    }
  }
  try {
    bind_db_value(DbValue(domain::DbDecimal{"12,5"}));
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "VALID_001");
    EXPECT_EQ(e.message().rfind("Invalid decimal value (byte length: 4): ", 0), 0u) << e.message();
  }

  // Descriptors: texts for date and time columns are parsed, UUIDs for
  // BINARY(16) go as bytes; a wrong day is refused before anything is sent.
  auto descriptor = [](const char* type) {
    auto d = std::make_shared<domain::ColumnDescriptor>();
    d->native_type_name = type;
    return std::shared_ptr<const domain::ColumnDescriptor>(d);
  };
  auto typed = run(p->execute_read_with_params(
      "SELECT CAST(? AS CHAR), CAST(? AS CHAR), CAST(? AS CHAR), HEX(?)",
      {DbValue(std::string(" 2024-02-29 ")), DbValue(std::string("2024-01-02T03:04")),
       DbValue(std::string("10:11:12.5")), DbValue(uuid)},
      {descriptor("date"), descriptor("datetime(6)"), descriptor("time(3)"), descriptor("binary(16)")}));
  EXPECT_EQ(typed.rows[0][0], "2024-02-29");
  EXPECT_EQ(typed.rows[0][1], "2024-01-02 03:04:00");
  EXPECT_EQ(typed.rows[0][2], "10:11:12.500000");
  EXPECT_EQ(typed.rows[0][3], "00112233445566778899AABBCCDDEEFF");
  std::vector<DbValue> feb29{DbValue(std::string("2023-02-29"))};
  domain::ports::ParamDescriptors date_only{descriptor("date")};
  auto bad_day = error_of([&]() -> Task<void> { co_await p->execute_read_with_params("SELECT ?", feb29, date_only); });
  EXPECT_EQ(bad_day.code(), "VALID_001");
  std::vector<DbValue> one{DbValue(std::int32_t{1})};
  auto counts = error_of([&]() -> Task<void> { co_await p->execute_read_with_params("SELECT ?", one, {}); });
  EXPECT_EQ(counts.message(), "mysql bind_all: 1 params vs 0 descriptors");
  run(p->disconnect());
}

}  // namespace
}  // namespace korvanest::testing::my
