/*
 * Checks how a statement's automatic row limit is decided and how result rows get their keys. Two
 * stored texts become a switch and a number; effective_row_limit weighs them against the request's
 * options, the statement's class and its SQL, and answers a limit with an offset, or nothing. Row
 * keys are tested apart: they come from primary key values, with the row number where those fall
 * short.
 */
#include <gtest/gtest.h>

#include "services/database/limit_rules.hpp"
#include "services/database/row_keys.hpp"

namespace korvanest::services::database {
namespace {

using domain::json;
using domain::ports::ParserDialect;
using domain::ports::StatementClassification;

TEST(AutoLimitSettings, ReadAsStored) {
  EXPECT_TRUE(auto_limit_enabled(std::nullopt));
  EXPECT_TRUE(auto_limit_enabled("true"));
  EXPECT_TRUE(auto_limit_enabled("False"));
  EXPECT_FALSE(auto_limit_enabled("false"));
  // Text that is not a whole number within 64 bits falls back to 500, as does a bare sign: one
  // above the largest value gives 500 rather than wrapping to 0. A stored 0 stays 0.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> limits = {
      {std::nullopt, 500}, {"abc", 500}, {"-5", 500}, {"+20", 20}, {"+", 500}, {"", 500},
      {"0", 0},            {"12a", 500}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 500},
  };
  for (const auto& [text, value] : limits) EXPECT_EQ(auto_limit_value(text), value) << text.value_or("<none>");
}

TEST(EffectiveRowLimit, OnlyPlainReadsWithoutALimitOfTheirOwn) {
  const StatementClassification read{true, domain::StatementKind::Read};
  const StatementClassification write{false, domain::StatementKind::Write};
  auto options = [](const char* text) {
    const json v = json::parse(text);
    return domain::read_execute_options(&v);
  };
  struct Case {
    const char* sql;
    StatementClassification cls;
    const char* options;
    bool enabled;
    std::uint64_t setting;
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
  };
  // The request beats the settings: a limit of 7 holds although the switch is off, and an explicit
  // 0 means no limit although the setting says 500. A setting of 0 likewise gives none.
  const std::vector<Case> cases = {
      {"SELECT * FROM t", read, "{}", true, 500, 500, 0},
      {"SELECT * FROM t", read, R"({"offset": 100})", true, 500, 500, 100},
      {"SELECT * FROM t", read, R"({"autoLimit": {"mode": "disabled"}})", true, 500, std::nullopt, 0},
      {"SELECT * FROM t", read, "{}", false, 500, std::nullopt, 0},
      {"SELECT * FROM t", read, "{}", true, 0, std::nullopt, 0},
      {"SELECT * FROM t", read, R"({"limit": 7})", false, 500, 7, 0},
      {"SELECT * FROM t", read, R"({"autoLimit": {"mode": "explicit", "value": 0}})", true, 500, std::nullopt, 0},
      {"SELECT * FROM t LIMIT 10", read, "{}", true, 500, std::nullopt, 0},
      {"SELECT * FROM t FETCH FIRST 3 ROWS ONLY", read, "{}", true, 500, std::nullopt, 0},
      {"SELECT * FROM t FOR UPDATE", read, "{}", true, 500, std::nullopt, 0},
      {"SELECT * INTO t2 FROM t", read, "{}", true, 500, std::nullopt, 0},
      {"INSERT INTO t VALUES (1)", write, "{}", true, 500, std::nullopt, 0},
      {"SELECT 1; SELECT 2", read, "{}", true, 500, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = effective_row_limit(options(c.options), c.cls, ParserDialect::Postgresql, c.sql, c.enabled, c.setting);
    ASSERT_EQ(got.has_value(), c.limit.has_value()) << c.sql << " " << c.options;
    if (got) {
      EXPECT_EQ(got->limit, *c.limit) << c.sql;
      EXPECT_EQ(got->offset, c.offset) << c.sql;
    }
  }
}

TEST(RowKeys, FromKeyColumnsOrRowNumbers) {
  domain::ResultColumn a, b, c;
  a.name = "a";
  b.name = "b";
  c.name = "c";
  std::vector<domain::ResultRow> rows = {{json(1), json("x"), json(true)},
                                         {json(nullptr), json("y"), json::array({1, 2})},
                                         {json(2)}};
  EXPECT_EQ(compute_row_keys(rows, 25, {a, b, c}), (std::vector<std::string>{"25", "26", "27"}));
  a.primary_key = true;
  c.primary_key = true;
  // Column b is no key, so "x" is left out. In the second row a is null, so the row number 25 + 1
  // = 26 is appended; the third row has no cell for c, and its key is a's value alone.
  EXPECT_EQ(compute_row_keys(rows, 25, {a, b, c}), (std::vector<std::string>{"1:true", "null:[1,2]:26", "2"}));
  domain::ResultColumn d;
  d.name = "d";
  d.primary_key = true;
  EXPECT_EQ(compute_row_keys({{json(1)}}, 3, {a, b, c, d}), (std::vector<std::string>{"1"}));
  // With no cell to build from, the row number alone is the key.
  EXPECT_EQ(compute_row_keys({{}}, 3, {a}), (std::vector<std::string>{"3"}));
}

}  // namespace
}  // namespace korvanest::services::database
