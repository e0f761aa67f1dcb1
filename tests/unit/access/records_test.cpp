/*
 * Pins down the JSON that results and schema records are written as, and the way options, filters
 * and parameters are read from JSON. The writer tests compare whole strings, so key order, omitted
 * members and number formatting are all part of what is checked. The reader tests feed objects,
 * positional arrays and null, and expect either a filled record or a JsonReadError. Parameters
 * pass through two steps, first the option reader and then the conversion to database values, and
 * the bytes cases follow them through both.
 */
#include <gtest/gtest.h>

#include "domain/db_value.hpp"
#include "domain/execute_options.hpp"
#include "domain/query_result.hpp"
#include "domain/schema_records.hpp"
#include "support/app_error.hpp"

namespace korvanest::domain {
namespace {

TEST(QueryResultJson, AWriteResultLeavesOutEveryOptionalMember) {
  QueryResult r;
  r.total_rows = 3;
  r.page = 0;
  r.kind = StatementKind::Write;
  // Empty lists are still written as [], while unset optionals such as the estimated count, plan
  // and error leave no key at all. A reader of this JSON can rely on the list keys being there.
  EXPECT_EQ(serialize_query_result_to_json(r),
            R"({"contractVersion":1,"columns":[],"rows":[],"rowKeys":[],"totalRows":3,"rowsInPage":0,"page":0,)"
            R"("pageSize":0,"warnings":[],"kind":"write","isReadOnly":false})");
}

TEST(QueryResultJson, AReadResultWritesColumnsRowsAndOptionalsInOrder) {
  QueryResult r;
  ResultColumn id;
  id.name = "id";
  id.type = "int8";
  id.nullable = false;
  id.primary_key = true;
  id.kind = ColumnValueKind::Int64;
  ResultColumn status;
  status.name = "status";
  status.type = "mood";
  status.enum_values = std::vector<std::string>{"ok", "sad"};
  status.type_structure = TypeStructure::Enum;
  status.native_type_name = "public.mood";
  status.editability = ColumnEditability::Degraded;
  // The two columns differ on purpose. "id" sets no optional, so its object ends at autoIncrement;
  // "status" sets three, which follow in a fixed order. "status" also leaves its kind and nullable
  // untouched, which shows their defaults: the variant group and true.
  r.columns = {id, status};
  // The first number is the largest unsigned 64-bit value. It must come out digit for digit, since
  // a detour through double would round it to 18446744073709551616.
  r.rows = {{json(18446744073709551615ull), json("ok")}, {json(-1), json(nullptr)}};
  r.row_keys = {"a", "b"};
  r.total_rows = 2;
  r.rows_in_page = 2;
  r.page = 1;
  r.page_size = 500;
  r.estimated_count = 10;
  r.auto_limit_applied = 500;
  r.execution_time = 7;
  r.query_plan = "Seq Scan";
  r.warnings = {"w\"1"};
  r.error = "e";
  r.kind = StatementKind::Read;
  r.is_read_only = true;
  EXPECT_EQ(serialize_query_result_to_json(r),
            R"({"contractVersion":1,"columns":[)"
            R"({"name":"id","type":"int8","kind":{"group":"primitive","kind":"int64"},"editability":"native",)"
            R"("nullable":false,"primaryKey":true,"unique":false,"autoIncrement":false},)"
            R"({"name":"status","type":"mood","kind":{"group":"variant"},"editability":"degraded",)"
            R"("nullable":true,"primaryKey":false,"unique":false,"autoIncrement":false,"enumValues":["ok","sad"],)"
            R"("typeStructure":"enum","nativeTypeName":"public.mood"}],)"
            R"("rows":[[18446744073709551615,"ok"],[-1,null]],"rowKeys":["a","b"],"totalRows":2,"rowsInPage":2,)"
            R"("page":1,"pageSize":500,"estimatedCount":10,"autoLimitApplied":500,"executionTime":7,)"
            R"("queryPlan":"Seq Scan","warnings":["w\"1"],"error":"e","kind":"read","isReadOnly":true})");
}

TEST(QueryResultJson, OutOfRangeEnumValuesReadAsTheLastName) {
  QueryResult r;
  // A cast can put a number into the enum that has no name. The writer must still produce a valid
  // word instead of indexing past its names, so 9 is written as "unknown".
  r.kind = static_cast<StatementKind>(9);
  EXPECT_NE(serialize_query_result_to_json(r).find(R"("kind":"unknown")"), std::string::npos);
  // The column writer is called directly here, so both enums can be checked without building a
  // whole result around them.
  ResultColumn c;
  c.editability = static_cast<ColumnEditability>(7);
  c.type_structure = static_cast<TypeStructure>(9);
  std::string out;
  write_result_column_json(out, c);
  EXPECT_NE(out.find(R"("editability":"readonly")"), std::string::npos);
  EXPECT_NE(out.find(R"("typeStructure":"pseudo")"), std::string::npos);
}

TEST(JsonValueWriter, EscapesAndRepairsText) {
  std::string out;
  append_json_value(out, json::array({"a\nb\x01", 2.0, 0.5, std::numeric_limits<double>::infinity(),
                                      json::object({{"k", true}})}));
  EXPECT_EQ(out, "[\"a\\nb\\u0001\",2.0,0.5,null,{\"k\":true}]");
  std::string bad;
  // The explicit length of 5 covers x, FF, y and the two bytes of "é". FF can't occur in UTF-8, so
  // it alone turns into U+FFFD (EF BF BD), and the valid pair after it is kept.
  append_json_string(bad, std::string("x\xff" "y\xc3\xa9", 5));
  EXPECT_EQ(bad, "\"x\xEF\xBF\xBDy\xC3\xA9\"");
}

// Plain text is copied eight bytes at a time: every byte that needs care is
// still seen wherever it falls among them.
TEST(JsonValueWriter, EscapesEveryByteAtEveryPlaceInARun) {
  // Twenty-four letters make three full runs of eight, so the inserted byte meets every offset
  // within a run and also both ends of the text.
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (int b = 0; b < 256; ++b) {
    std::string alone;
    append_json_string(alone, std::string(1, static_cast<char>(b)));
    // The expected form comes from writing the byte by itself and stripping the two quotes. This
    // works for bytes from 80 up as well: next to plain letters they are as incomplete as they are
    // alone, so the replacement is the same.
    const std::string escaped = alone.substr(1, alone.size() - 2);
    // The upper bound is inclusive because inserting at plain.size() appends. That gives 25 places
    // for each of the 256 bytes, 6400 texts in all.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain;
      text.insert(at, 1, static_cast<char>(b));
      std::string out;
      append_json_string(out, text);
      ASSERT_EQ(out, "\"" + plain.substr(0, at) + escaped + plain.substr(at) + "\"") << "byte " << b << " at " << at;
    }
  }
}

TEST(JsonValueWriter, RefusesAValueNestedBeyondItsLimitInsteadOfExhaustingTheStack) {
  // Wraps the number 1 from the inside out, starting with an object at i = 0 and then alternating
  // with arrays. Both container kinds must therefore count towards the nesting limit.
  auto nested = [](std::size_t depth) {
    json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = i % 2 ? json::array({std::move(v)}) : json::object({{"k", std::move(v)}});
    return v;
  };
  std::string out;
  append_json_value(out, nested(kMaxJsonNesting));
  // Each array adds 2 bytes and each {"k":} adds 6, and the innermost 1 adds one more. Depth 4
  // would give 2*2 + 2*6 + 1 = 17. The halves are equal only for an even depth, so an odd limit
  // would need another formula.
  EXPECT_EQ(out.size(), kMaxJsonNesting / 2 * 2 + kMaxJsonNesting / 2 * 6 + 1);
  // One level over the limit checks the exact boundary, and 50000 checks that the writer stops
  // early rather than recursing all the way down.
  for (std::size_t depth : {kMaxJsonNesting + 1, std::size_t{50000}}) {
    std::string deep;
    try {
      append_json_value(deep, nested(depth));
      ADD_FAILURE() << depth;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "SYS_002");
    }
  }
}

TEST(ParamsToDbValues, ChoosesTheVariantByJsonTypeAndKeepsBigIntegersExact) {
  std::vector<QueryParamInput> params = {
      {"a", json(nullptr)},     {"b", json(true)},         {"c", json(-1)},
      {"d", json(42u)},         {"e", json(18446744073709551615ull)}, {"f", json(2.5)},
      {"g", json("text")},      {"h", json::parse(R"({"a":1})")},    {"i", json::array({1, 2})},
  };
  auto v = params_to_db_values(params);
  ASSERT_EQ(v.size(), params.size());
  EXPECT_TRUE(v[0].is_null());
  EXPECT_EQ(v[1], DbValue(true));
  EXPECT_EQ(v[2], DbValue(std::int64_t{-1}));
  // 42 went in as an unsigned JSON number but fits a signed 64-bit integer, so it takes the signed
  // variant. Only a value too large for that, as in the next check, becomes UInt64.
  EXPECT_EQ(v[3], DbValue(std::int64_t{42}));
  // The tag is asserted before the value is read, because get_if gives a null pointer for any
  // other variant and the next line dereferences it.
  ASSERT_EQ(v[4].tag(), DbValueTag::UInt64);
  EXPECT_EQ(*v[4].get_if<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v[5], DbValue(2.5));
  EXPECT_EQ(v[6], DbValue(std::string("text")));
  // Objects and arrays have no variant of their own here; they travel as their compact JSON text.
  EXPECT_EQ(v[7], DbValue(std::string(R"({"a":1})")));
  EXPECT_EQ(v[8], DbValue(std::string("[1,2]")));
  EXPECT_EQ(db_value_tag_name(DbValueTag::Ejson), "Ejson");
}

// The option reader: one row per case; `ok` false means refused.
TEST(ExecuteOptionsReader, AcceptsAndRefusesAsSpecified) {
  struct Case {
    const char* text;
    bool ok;
    // Left null in the rows that must be refused, since there is no record to look at then.
    std::function<void(const ExecuteOptions&)> check;
  };
  // Compares the policy in effect, not the raw member, so the rows show how the two settings
  // combine. A limit of 100 alone gives Explicit 100, an explicit "disabled" overrides it, and
  // "fromPreference" gives way to it.
  auto policy_is = [](AutoLimitPolicy expected) {
    return [expected](const ExecuteOptions& o) { EXPECT_EQ(effective_limit_policy(o), expected); };
  };
  const std::vector<Case> cases = {
      {"{}", true, [](const ExecuteOptions& o) {
         // An empty object is valid, so every member checked here has a default. The null row
         // further down is accepted in the same way, although null for a single member such as
         // autoLimit or params is refused.
         EXPECT_FALSE(o.save_to_history);
         EXPECT_FALSE(o.user_authored);
         EXPECT_FALSE(o.tab_id);
         EXPECT_TRUE(o.params.empty());
         EXPECT_FALSE(o.query_id);
         EXPECT_FALSE(o.session_id);
         EXPECT_TRUE(std::holds_alternative<AutoLimitFromPreference>(o.auto_limit));
         EXPECT_FALSE(o.offset);
         EXPECT_FALSE(o.table_context);
         EXPECT_FALSE(o.database);
         EXPECT_FALSE(o.tracked);
       }},
      {"null", true, policy_is(AutoLimitFromPreference{})},
      {R"({"autoLimit": null})", false, nullptr},
      {R"({"limit": 100})", true, policy_is(AutoLimitExplicit{100})},
      {R"({"limit": 100, "autoLimit": {"mode": "disabled"}})", true, policy_is(AutoLimitDisabled{})},
      {R"({"limit": 100, "autoLimit": {"mode": "fromPreference"}})", true, policy_is(AutoLimitExplicit{100})},
      {R"({"autoLimit": {"value": 50, "mode": "explicit"}})", true, policy_is(AutoLimitExplicit{50})},
      {R"({"autoLimit": {"mode": "explicit"}})", false, nullptr},
      {R"({"autoLimit": {"mode": "disabled", "value": 5}})", false, nullptr},
      {R"({"autoLimit": {"mode": "Disabled"}})", false, nullptr},
      {R"({"autoLimit": ["explicit", 7]})", true, policy_is(AutoLimitExplicit{7})},
      {R"({"limit": -1})", false, nullptr},
      {R"({"limit": 1.5})", false, nullptr},
      {R"({"offset": 2.0})", false, nullptr},
      {R"({"limit": 18446744073709551615})", true, policy_is(AutoLimitExplicit{18446744073709551615ull})},
      {R"({"saveToHistory": null})", false, nullptr},
      {R"({"tabId": null})", true, [](const ExecuteOptions& o) { EXPECT_FALSE(o.tab_id); }},
      {R"({"params": null})", false, nullptr},
      {R"({"params": []})", true, [](const ExecuteOptions& o) { EXPECT_TRUE(o.params.empty()); }},
      {R"({"params": [{"name": "a"}]})", false, nullptr},
      {R"({"params": [{"name": "a", "value": null}]})", true,
       [](const ExecuteOptions& o) {
         ASSERT_EQ(o.params.size(), 1u);
         // A value of null counts as given. The row before this one leaves the key out and is
         // refused.
         EXPECT_TRUE(o.params[0].value.is_null());
       }},
      {R"({"params": [{"name": "b", "value": "\\x00FF0d", "type": "bytes"}, {"name": "c", "value": "", "type": "bytes"},
                      {"name": "n", "value": null, "type": "bytes"}, {"name": "t", "value": "\\x00", "type": null}]})",
       true,
       [](const ExecuteOptions& o) {
         ASSERT_EQ(o.params.size(), 4u);
         const auto values = params_to_db_values(o.params);
         // After JSON parsing the text is \x00FF0d: the prefix is skipped and the digits are read
         // in pairs, in either case, giving 00 FF 0D. The refused rows below show the limits: an
         // odd digit count, non-hex letters, a number instead of text, and an unknown type name.
         EXPECT_EQ(values[0], DbValue(DbBytes{0x00, 0xff, 0x0d}));
         EXPECT_EQ(values[1], DbValue(DbBytes{}));
         // Null stays null even when the type says bytes, whereas the empty string before it
         // becomes an empty byte value.
         EXPECT_TRUE(values[2].is_null());
         // With a null type the same kind of text is not decoded and stays the four characters
         // \x00.
         EXPECT_EQ(values[3], DbValue(std::string("\\x00")));
       }},
      {R"({"params": [{"name": "b", "value": "\\x0", "type": "bytes"}]})", false, nullptr},
      {R"({"params": [{"name": "b", "value": "zz", "type": "bytes"}]})", false, nullptr},
      {R"({"params": [{"name": "b", "value": 12, "type": "bytes"}]})", false, nullptr},
      {R"({"params": [{"name": "b", "value": "00", "type": "blob"}]})", false, nullptr},
      {R"({"tableContext": {"table": "t"}})", false, nullptr},
      {R"({"tableContext": ["db", "t"], "queryId": "q1"})", true,
       [](const ExecuteOptions& o) {
         // The array form is positional, database first and then table. The object form in the row
         // above lacks the database and is refused, so neither part is optional.
         EXPECT_EQ(o.table_context, (TableContext{"db", "t"}));
         ASSERT_TRUE(o.query_id);
         EXPECT_EQ(*o.query_id, "q1");
       }},
      {R"({"note": [1, 2, 3], "userAuthored": true})", true,
       [](const ExecuteOptions& o) { EXPECT_TRUE(o.user_authored); }},
      {R"([true, false, "tab"])", true,
       [](const ExecuteOptions& o) {
         // Options may also come as an array in member order. A short one is accepted, and the
         // places after "tab" keep their defaults.
         EXPECT_TRUE(o.save_to_history);
         EXPECT_EQ(o.tab_id, "tab");
       }},
      {R"([false,false,null,[],null,null,null,{"mode":"disabled"},null,null,null,1])", false, nullptr},
  };
  for (const auto& c : cases) {
    // Parsing stays outside the try block, so a mistyped case text fails the test instead of
    // passing as a refusal.
    const json value = json::parse(c.text);
    try {
      auto options = read_execute_options(&value);
      EXPECT_TRUE(c.ok) << c.text << " was accepted";
      // The test for a null check matters because calling an empty std::function throws.
      if (c.ok && c.check) c.check(options);
    } catch (const JsonReadError& e) {
      EXPECT_FALSE(c.ok) << c.text << " was refused: " << e.what();
    }
  }
  // A null pointer means that no options were passed at all, which gives the defaults just as {}
  // does.
  EXPECT_TRUE(std::holds_alternative<AutoLimitFromPreference>(read_execute_options(nullptr).auto_limit));
}

TEST(ReaderMessages, NameTheProblem) {
  // Returns the error text, or "accepted" if the reader did not throw, so a reader that has become
  // too lenient shows up as a plain text mismatch.
  auto message = [](const char* text, auto reader) {
    try {
      reader(json::parse(text));
    } catch (const JsonReadError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message(R"({"table": "t"})", read_table_context), "missing field `database`");
  EXPECT_EQ(message(R"({"mode": "Disabled"})", read_auto_limit_policy),
            "unknown variant `Disabled`, expected one of `fromPreference`, `explicit`, `disabled`");
  EXPECT_EQ(message(R"({"column": 5, "operator": "="})", read_filter_condition),
            "invalid type: integer `5`, expected a string");
}

TEST(RowConditionReaders, ReadObjectsAndArrays) {
  auto f = read_filter_condition(json::parse(R"({"column": "a", "operator": "IS NULL", "value": null})"));
  EXPECT_EQ(f.column, "a");
  // A null value reads as no value, which suits operators such as IS NULL that take no operand.
  EXPECT_FALSE(f.value.has_value());
  auto g = read_filter_condition(json::parse(R"(["b", "IN", "1,2"])"));
  EXPECT_EQ(g.value, json("1,2"));
  // Unlike the option array, this one may not be cut short: without a third element it is refused,
  // even where the value would be null.
  EXPECT_THROW(read_filter_condition(json::parse(R"(["b", "IN"])")), JsonReadError);
  EXPECT_EQ(read_sort_condition(json::parse(R"(["a", "desc"])")).direction, "desc");
  EXPECT_THROW(read_sort_condition(json::parse(R"({"column": "a"})")), JsonReadError);

  // Unknown keys are skipped and absent ones stay unset, so only the first of the three members is
  // filled.
  const json t1 = json::parse(R"({"cascade": true, "other": 1})");
  EXPECT_EQ(read_truncate_options(&t1), (TruncateOptions{true, std::nullopt, std::nullopt}));
  const json t2 = json::parse("[true, false, true]");
  EXPECT_EQ(read_truncate_options(&t2), (TruncateOptions{true, false, true}));
  // Null for a member means the same as leaving it out, so the result equals a default record.
  const json t3 = json::parse(R"({"cascade": null})");
  EXPECT_EQ(read_truncate_options(&t3), TruncateOptions{});
  // The array form needs all three places; one element is an error, not a partial record.
  const json t4 = json::parse("[true]");
  EXPECT_THROW(read_truncate_options(&t4), JsonReadError);
  const json t5 = json::parse("\"x\"");
  EXPECT_THROW(read_truncate_options(&t5), JsonReadError);
  EXPECT_EQ(read_truncate_options(nullptr), TruncateOptions{});
}

TEST(SchemaRecordJson, KeepsKeyOrderAndOmissions) {
  TableInfo info;
  info.name = "t";
  // The keys are not in alphabetical order, so the JSON object has to keep the order of insertion.
  // Unset members are written as null here, unlike in a query result.
  EXPECT_EQ(to_json_value(info).dump(),
            R"({"name":"t","schema":null,"type":"TABLE","rowCount":null,"size":null,"createdAt":null,)"
            R"("updatedAt":null,"comment":null,"isSystem":false,"signature":null})");
  // The leaf shows the other convention: without detail, metrics or children it shrinks to its
  // label, while the root, which has all three, writes them all.
  PlanNode leaf{"Seq Scan", std::nullopt, {}, {}};
  ExplainResult e{"SELECT 1", ExplainFormat::PlanRows, "raw", PlanNode{"Root", "d", {{"cost", "1.0"}}, {leaf}}};
  EXPECT_EQ(to_json_value(e).dump(),
            R"({"query":"SELECT 1","format":"planRows","raw":"raw","tree":{"label":"Root","detail":"d",)"
            R"("metrics":[{"key":"cost","value":"1.0"}],"children":[{"label":"Seq Scan"}]}})");
  // The variant is written as a type name beside its data, so a reader can tell which structure
  // follows before it looks at the members.
  TableStructure s = RelationalStructure{};
  EXPECT_EQ(to_json_value(s).dump(),
            R"({"type":"Relational","data":{"columns":[],"indexes":[],"foreignKeys":[],"triggers":[],)"
            R"("checkConstraints":[],"tableProperties":null,"isEditable":true}})");
}

}  // namespace
}  // namespace korvanest::domain
