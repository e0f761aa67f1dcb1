/*
 * Compares the SQL text and bound values built for listing, inserting, updating and deleting rows
 * in several dialects. Cell and filter values travel as parameters beside the statement, while
 * names, operators and sort directions become part of its text, so those are quoted or checked
 * against fixed lists. A page number and size first become a row count and an offset. Requests
 * that cannot give a statement end in an AppError.
 */
#include <gtest/gtest.h>

#include "services/database/row_statements.hpp"
#include "support/app_error.hpp"

namespace korvanest::services::database {
namespace {

using domain::FilterCondition;
using domain::json;
using domain::SortCondition;

// Values are dumped as JSON, so text keeps its quotes and a wrong type shows: the number 5 gives
// n=5, the text gives n="5".
std::string params_text(const RowStatement& s) {
  std::string out;
  for (const auto& p : s.params) out += (out.empty() ? "" : " ") + p.name + "=" + p.value.dump();
  return out;
}

// One row per dialect and case: the statement and its parameters, as the
// server receives them.
TEST(RowListStatement, PerDialect) {
  // Each condition takes its own path: the IN text is split at commas and trimmed into three
  // values, LIKE text is wrapped as %late%, IS NULL ignores its value 5, and the condition without
  // a value is dropped. The last two take no placeholder, so numbering runs from $1 to $5 without
  // a gap.
  const std::vector<FilterCondition> mixed = {
      {"status", "=", json("open")},
      {"kind", "IN", json("a, b ,c")},
      {"note", "LIKE", json("late")},
      {"gone", "IS NULL", json(5)},
      {"skip", "=", std::nullopt},
  };
  const std::vector<SortCondition> by_created = {{"created", "desc"}};
  struct Case {
    SqlDialect dialect;
    std::string database;
    std::string table;
    std::vector<FilterCondition> filters;
    std::vector<SortCondition> sorts;
    PageWindow window;
    std::string sql;
    std::string params;
  };
  // A dot splits schema from table for PostgreSQL and SQL Server, but SQLite keeps "a.b" as one
  // name. SQL Server accepts OFFSET and FETCH only after an ORDER BY, so an unsorted list orders
  // by (SELECT NULL). A pattern that already has a percent sign, such as x%, is bound unchanged,
  // an empty one becomes %%, and IN with an empty array drops its condition.
  const std::vector<Case> cases = {
      {SqlDialect::Postgresql, "shop", "orders", {}, {}, {100, 0}, R"(SELECT * FROM "orders" LIMIT 100 OFFSET 0)", ""},
      {SqlDialect::Postgresql, "shop", "sales.orders", mixed, by_created, {50, 100},
       R"(SELECT * FROM "sales"."orders" WHERE "status" = $1 AND "kind" IN ($2, $3, $4) AND "note"::text ILIKE $5 )"
       R"(AND "gone" IS NULL ORDER BY "created" desc LIMIT 50 OFFSET 100)",
       R"(status="open" kind="a" kind="b" kind="c" note="%late%")"},
      {SqlDialect::Mysql, "shop", "orders", mixed, {}, {10, 0},
       "SELECT * FROM `shop`.`orders` WHERE `status` = ? AND `kind` IN (?, ?, ?) AND `note` LIKE ? AND `gone` IS NULL "
       "LIMIT 10 OFFSET 0",
       R"(status="open" kind="a" kind="b" kind="c" note="%late%")"},
      {SqlDialect::Mysql, "", "orders", {}, {}, {10, 0}, "SELECT * FROM `orders` LIMIT 10 OFFSET 0", ""},
      {SqlDialect::Sqlite, "main", "a.b", {{"n", "NOT LIKE", json("x%")}}, {}, {10, 20},
       R"(SELECT * FROM "a.b" WHERE LOWER("n") NOT LIKE LOWER(?) LIMIT 10 OFFSET 20)", R"(n="x%")"},
      {SqlDialect::Mssql, "", "orders", {}, {}, {100, 0},
       "SELECT * FROM [orders] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY", ""},
      {SqlDialect::Mssql, "shop", "orders", mixed, by_created, {25, 50},
       "SELECT * FROM [shop].[dbo].[orders] WHERE [status] = @P1 AND [kind] IN (@P2, @P3, @P4) AND "
       "CAST([note] AS nvarchar(max)) LIKE @P5 AND [gone] IS NULL ORDER BY [created] desc "
       "OFFSET 50 ROWS FETCH NEXT 25 ROWS ONLY",
       R"(status="open" kind="a" kind="b" kind="c" note="%late%")"},
      {SqlDialect::Mssql, "shop", "sales.orders", {}, {}, {1, 0},
       "SELECT * FROM [shop].[sales].[orders] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY", ""},
      {SqlDialect::Generic, "db", "t", {{"v", "LIKE", json("")}, {"n", "IN", json(5)}}, {}, {5, 0},
       R"(SELECT * FROM "db"."t" WHERE LOWER("v") LIKE LOWER(?) AND "n" IN (?) LIMIT 5 OFFSET 0)", R"(v="%%" n=5)"},
      // Quote characters inside names are doubled, never closing the name.
      {SqlDialect::Postgresql, "", R"(we"ird)", {{R"(c"x)", "!=", json(1)}}, {{"c\"x", "ASC"}}, {1, 0},
       R"(SELECT * FROM "we""ird" WHERE "c""x" != $1 ORDER BY "c""x" ASC LIMIT 1 OFFSET 0)", R"(c"x=1)"},
      {SqlDialect::Mysql, "", "t`x", {{"IN", "IN", json::array()}}, {}, {1, 0},
       "SELECT * FROM `t``x` LIMIT 1 OFFSET 0", ""},
  };
  for (const auto& c : cases) {
    auto s = build_row_list_statement(c.dialect, c.database, c.table, c.window, c.filters, c.sorts);
    EXPECT_EQ(s.sql, c.sql);
    EXPECT_EQ(params_text(s), c.params) << c.sql;
  }
}

TEST(RowListStatement, RefusesOperatorsAndDirectionsOutsideTheLists) {
  // Operators are matched exactly: lower-case like, and IS NULL with two spaces inside, are
  // refused although LIKE and IS NULL pass. This text goes into the SQL itself and cannot be bound
  // as a parameter, so near matches must not be let through.
  const std::vector<std::pair<std::vector<FilterCondition>, std::vector<SortCondition>>> bad = {
      {{{"a", "like", json("x")}}, {}},
      {{{"a", "IS  NULL", std::nullopt}}, {}},
      {{{"a", "= 1 OR 1=1 --", json(1)}}, {}},
      {{{"a", "<>", std::nullopt}}, {}},  // refused even without a value
      {{}, {{"a", "DESC; DROP TABLE t"}}},
      {{}, {{"a", "descending"}}},
  };
  for (const auto& [filters, sorts] : bad) {
    try {
      build_row_list_statement(SqlDialect::Postgresql, "", "t", {}, filters, sorts);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_002");
      EXPECT_EQ(e.message(), "Invalid parameter");
    }
  }
}

TEST(RowPageWindow, RefusesBadPagesAndComputesIn64Bits) {
  struct Case {
    std::optional<std::int32_t> page, size;
    bool ok;
    std::int64_t expect_size, expect_offset;
  };
  // The offset is (page - 1) * size: page 3 of 25 starts at 50, and the largest 32-bit page with
  // 10000 rows gives 2147483646 * 10000 = 21474836460000, far beyond 32 bits. Missing values stand
  // for page 1 and size 100, and 10000 is the largest size accepted.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, 100, 0},
      {1, std::nullopt, true, 100, 0},
      {3, 25, true, 25, 50},
      {2147483647, 10000, true, 10000, 21474836460000},
      {0, 10, false, 0, 0},
      {-1, 10, false, 0, 0},
      {1, 0, false, 0, 0},
      {1, -5, false, 0, 0},
      {1, 10001, false, 0, 0},
      {std::nullopt, -2147483647 - 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    try {
      auto w = row_page_window(c.page, c.size);
      EXPECT_TRUE(c.ok) << c.page.value_or(-99) << "/" << c.size.value_or(-99);
      EXPECT_EQ(w.size, c.expect_size);
      EXPECT_EQ(w.offset, c.expect_offset);
    } catch (const AppError& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e.code(), "VALID_002");
    }
  }
}

TEST(RowEditStatements, NumberPlaceholdersAcrossSetAndKey) {
  // The expected SQL puts name before age, so columns must follow the document's order, not the
  // alphabet; values are bound in that same order.
  const json data = json::parse(R"({"name": "Ann", "age": 30})");
  const json key = json::parse(R"({"id": 7, "region": "eu"})");
  auto ins = build_insert_statement(SqlDialect::Postgresql, "shop", "people", data);
  EXPECT_EQ(ins.sql, R"(INSERT INTO "people" ("name", "age") VALUES ($1, $2))");
  EXPECT_EQ(params_text(ins), R"(name="Ann" age=30)");
  EXPECT_EQ(build_insert_statement(SqlDialect::Mssql, "", "people", data).sql,
            "INSERT INTO [people] ([name], [age]) VALUES (@P1, @P2)");
  // SET takes the first numbers and the key goes on from there, so two data values put id at $3.
  // The parameters must be listed in the same order.
  auto upd = build_update_statement(SqlDialect::Postgresql, "", "people", data, key);
  EXPECT_EQ(upd.sql, R"(UPDATE "people" SET "name" = $1, "age" = $2 WHERE "id" = $3 AND "region" = $4)");
  EXPECT_EQ(params_text(upd), R"(name="Ann" age=30 id=7 region="eu")");
  auto del = build_delete_statement(SqlDialect::Mysql, "shop", "people", key);
  EXPECT_EQ(del.sql, "DELETE FROM `shop`.`people` WHERE `id` = ? AND `region` = ?");
  // PostgreSQL edits of a parent table leave its inheritance children alone.
  EXPECT_EQ(build_update_statement(SqlDialect::Postgresql, "", "public.people", data, key, true).sql,
            R"(UPDATE ONLY "public"."people" SET "name" = $1, "age" = $2 WHERE "id" = $3 AND "region" = $4)");
  EXPECT_EQ(build_delete_statement(SqlDialect::Postgresql, "", "public.people", key, true).sql,
            R"(DELETE FROM ONLY "public"."people" WHERE "id" = $1 AND "region" = $2)");

  auto message = [](auto fn) {
    try {
      fn();
    } catch (const AppError& e) {
      return e.code() + " " + e.message();
    }
    return std::string("accepted");
  };
  const json empty = json::object();
  EXPECT_EQ(message([&] { build_insert_statement(SqlDialect::Postgresql, "", "t", empty); }),
            "VALID_001 No data provided for insertion");
  // Both objects are empty, and it is the missing data that is reported, ahead of the missing key.
  EXPECT_EQ(message([&] { build_update_statement(SqlDialect::Postgresql, "", "t", empty, empty); }),
            "VALID_001 No data provided for update");
  EXPECT_EQ(message([&] { build_update_statement(SqlDialect::Postgresql, "", "t", data, empty); }),
            "VALID_001 No primary key provided for update");
  EXPECT_EQ(message([&] { build_delete_statement(SqlDialect::Postgresql, "", "t", empty); }),
            "VALID_001 No primary key provided for deletion");
  // A null key value would match no row (or, with IS NULL, many).
  EXPECT_EQ(message([&] { build_delete_statement(SqlDialect::Postgresql, "", "t", json::parse(R"({"id":null})")); }),
            "VALID_001 Key column 'id' has no value");
  // The length 3 keeps the zero byte inside the name; built from the literal alone, the string
  // would end after t. The first nine characters are the code, so the message is left unchecked.
  EXPECT_EQ(message([&] { build_insert_statement(SqlDialect::Postgresql, "", std::string("t\0x", 3), data); }).substr(0, 9),
            "VALID_004");
}

}  // namespace
}  // namespace korvanest::services::database
