/*
 * Pins the SELECT text and bound parameters that the export builder produces for each dialect's
 * quoting and placeholder style. SQL is compared as exact text, so even a spacing change fails
 * here. The filter builder appends to the caller's params vector and numbers its placeholder by
 * position in it, so cases that share one vector depend on call order.
 */
#include "sql/export_query.hpp"

#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using testing::expect_app_error;
using testing::name_of;

DbValue s(std::string v) { return make_db_value<std::string>(std::move(v)); }
DbValue i(std::int64_t v) { return make_db_value<std::int64_t>(v); }

// Leaving out the value means the filter has no operand at all, which is not the same as passing a
// JSON null.
FilterCondition f(std::string column, std::string op, std::optional<json> value = std::nullopt) {
  return FilterCondition{std::move(column), std::move(op), std::move(value)};
}

// The declared type decides how operand text is bound: "1" becomes an integer for n but stays a
// string for name.
const ColumnTypes kTypes = {{"n", "integer"}, {"amount", "numeric(10,2)"}, {"flag", "boolean"}, {"name", "text"}};

TEST(ExportQuery, ColumnsAndFilters) {
  EXPECT_EQ(build_export_query(Pg, {"", "", "t"}, {}, std::nullopt, nullptr).sql, "SELECT * FROM \"t\"");
  // An empty column list selects everything, just as nullopt does above.
  EXPECT_EQ(build_export_query(My, {"db", "", "t"}, {}, std::vector<std::string>{}, nullptr).sql,
            "SELECT * FROM `db`.`t`");
  // An empty schema becomes dbo for SQL Server, and a closing bracket in a name is doubled, so a]
  // turns into [a]]].
  EXPECT_EQ(build_export_query(Ms, {"d", "", "t"}, {}, std::vector<std::string>{"a]", "b"}, nullptr).sql,
            "SELECT [a]]], [b] FROM [d].[dbo].[t]");

  // The "=" filter without an operand is dropped and IS NULL ignores its 5. Neither takes a
  // parameter, so n gets $1 and name gets $2.
  const auto q = build_export_query(Pg, {"", "s", "t"},
                                    {f("a", "="), f("b", "IS NULL", json(5)), f("n", ">=", json("42")),
                                     f("name", "LIKE", json("abc"))},
                                    std::nullopt, &kTypes);
  EXPECT_EQ(q.sql, "SELECT * FROM \"s\".\"t\" WHERE \"b\" IS NULL AND \"n\" >= $1 AND \"name\"::text ILIKE $2");
  EXPECT_EQ(q.params, (std::vector<DbValue>{i(42), s("%abc%")}));
}

TEST(ExportQuery, LikePatterns) {
  std::vector<DbValue> params;
  // A pattern that already holds % is bound as written; one without it is wrapped, so it's becomes
  // %it's%.
  EXPECT_EQ(*build_export_filter_condition(Pg, nullptr, f("c", "LIKE", json("a%c")), params), "\"c\"::text ILIKE $1");
  EXPECT_EQ(*build_export_filter_condition(Pg, nullptr, f("c", "NOT LIKE", json("it's")), params),
            "\"c\"::text NOT ILIKE $2");
  EXPECT_EQ(params, (std::vector<DbValue>{s("a%c"), s("%it's%")}));

  params.clear();
  // MySQL's ? shows no number but still adds a parameter, which is why the next call on the same
  // vector yields @P2.
  EXPECT_EQ(*build_export_filter_condition(My, nullptr, f("c", "LIKE", json(5)), params), "`c` LIKE ?");
  EXPECT_EQ(*build_export_filter_condition(Ms, nullptr, f("c", "like", json("x")), params),
            "CAST([c] AS nvarchar(max)) LIKE @P2");
  EXPECT_EQ(*build_export_filter_condition(Lite, nullptr, f("c", "NOT  LIKE", json("x")), params),
            "LOWER(\"c\") NOT LIKE LOWER(?)");
  EXPECT_EQ(params, (std::vector<DbValue>{s("%5%"), s("%x%"), s("%x%")}));
}

TEST(ExportQuery, InLists) {
  struct Case {
    std::string column;
    json value;
    std::string_view sql;
    std::vector<DbValue> params;
  };
  // A string operand is split at commas and trimmed, then each item is typed by the column. An
  // empty string is a list of one empty item, while an empty array has no items and needs a
  // condition that is false for every row.
  const std::vector<Case> cases = {
      {"n", json("1, 2,3"), "\"n\" IN ($1, $2, $3)", {i(1), i(2), i(3)}},
      {"name", json("1, 2,3"), "\"name\" IN ($1, $2, $3)", {s("1"), s("2"), s("3")}},
      {"name", json(""), "\"name\" IN ($1)", {s("")}},
      {"n", json::array({1, "x", nullptr}), "\"n\" IN ($1, $2, $3)", {i(1), s("x"), s("null")}},
      {"amount", json(" 7 ,-1.50"), "\"amount\" IN ($1, $2)",
       {i(7), make_db_value(domain::DbDecimal{"-1.50"})}},
      {"flag", json("true,0,maybe"), "\"flag\" IN ($1, $2, $3)",
       {make_db_value(true), make_db_value(false), s("maybe")}},
      {"n", json::array(), "1 = 0", {}},  // nothing is in an empty list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    std::vector<DbValue> params;
    EXPECT_EQ(*build_export_filter_condition(Pg, &kTypes, f(c.column, "IN", c.value), params), c.sql);
    EXPECT_EQ(params, c.params);
  }
  std::vector<DbValue> params;
  // NOT IN over an empty list excludes nothing, so there is no condition to add and the result
  // must be tested before it is dereferenced.
  EXPECT_FALSE(build_export_filter_condition(Pg, &kTypes, f("n", "NOT IN", json::array()), params).has_value());
}

TEST(ExportQuery, TypedValues) {
  EXPECT_EQ(typed_filter_value("42", "integer"), i(42));
  EXPECT_EQ(typed_filter_value(" 7 ", "numeric"), i(7));
  // Text that the type does not read, here because of the plus sign, stays a string instead of
  // raising an error.
  EXPECT_EQ(typed_filter_value("+5", "numeric"), s("+5"));
  EXPECT_EQ(typed_filter_value("abc", "numeric"), s("abc"));
  // Too large for 64 bits, so it is bound as a decimal that keeps all its digits.
  EXPECT_EQ(typed_filter_value("99999999999999999999", "bigint"),
            make_db_value(domain::DbDecimal{"99999999999999999999"}));
  EXPECT_EQ(typed_filter_value("O'Brien", "text"), s("O'Brien"));
  EXPECT_EQ(typed_filter_value(" TRUE ", "bool"), make_db_value(true));
  EXPECT_EQ(typed_filter_value("1 day", "interval"), s("1 day"));
}

// Outside text reaches the statement only as bound values; an operator
// outside the fixed list is refused.
TEST(ExportQuery, InjectionProbes) {
  for (const SqlDialect d : {My, Pg, Lite, Ms}) {
    SCOPED_TRACE(name_of(d));
    for (const std::string probe : {"O'Brien", "\\' OR 1=1 -- ", "x'); DROP TABLE t; --"}) {
      const auto q = build_export_query(d, {"", "", "t"}, {f("name", "=", json(probe))}, std::nullopt, nullptr);
      EXPECT_EQ(q.sql.find(probe), std::string::npos) << q.sql;
      EXPECT_EQ(q.params, std::vector<DbValue>{s(probe)});
    }
    for (const std::string op : {"= 1 OR 1=1", "= 1 --", "=", "IN (SELECT 1)", "; DROP TABLE t"}) {
      // A plain "=" is a supported operator and would not throw.
      if (op == "=") continue;
      expect_app_error([&] { build_export_query(d, {"", "", "t"}, {f("name", op, json(1))}, std::nullopt, nullptr); },
                       ErrorCode::VALID_002, "Unsupported filter operator");
    }
  }
  EXPECT_EQ(canonical_filter_operator(" is  not\tnull "), "IS NOT NULL");
  EXPECT_EQ(canonical_filter_operator("<>"), "<>");
}

TEST(ExportQuery, FilterValueLists) {
  // A blank item between commas is kept as an empty string, so three items come back.
  EXPECT_EQ(parse_filter_value_list(json(" a, ,b ")), (std::vector<json>{json("a"), json(""), json("b")}));
  EXPECT_EQ(parse_filter_value_list(json::array({1, 2})), (std::vector<json>{json(1), json(2)}));
  EXPECT_EQ(parse_filter_value_list(json(3)), (std::vector<json>{json(3)}));
}

}  // namespace
}  // namespace korvanest::sql
