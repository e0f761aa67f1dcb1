#include <gtest/gtest.h>

#include <functional>

#include "repositories/store/row_mapping.hpp"
#include "store_test_support.hpp"
#include "support/time.hpp"

namespace korvanest {
namespace {

using namespace testing;

// The outcome of reading: the value as text, or the failure text.
using Reader = std::function<std::string(const store::Statement&)>;

std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "absent";
  std::ostringstream out;
  out << std::boolalpha << *v;
  return out.str();
}
std::string stamp(SystemTime t) { return format_rfc3339_z(t); }

struct Case {
  const char* what;
  const char* sql;  // a SELECT whose row is read
  Reader read;
  const char* expected;
};

std::string connection_summary(const store::Statement& r) {
  auto c = store::read_connection(r);
  std::string tags = "none";
  if (c.tags) {
    tags = "[";
    for (auto& t : *c.tags) tags += t + ";";
    tags += "]";
  }
  return "type=" + std::string(domain::database_type_wire_name(c.type)) +
         " status=" + std::string(store::connection_status_name(c.status)) +
         " favorite=" + (c.favorite ? "true" : "false") + " order=" + std::to_string(c.order_index) +
         " tags=" + tags + " last=" + (c.last_connected ? stamp(*c.last_connected) : "absent");
}

// A connection row with the given column expressions in place of the defaults.
std::string connection_select(const std::map<std::string, std::string>& overrides) {
  const std::pair<const char*, const char*> columns[] = {
      {"id", "'c1'"},          {"name", "'one'"},      {"database_type", "'postgresql'"},
      {"config", "'{\"type\":\"postgresql\"}'"}, {"group_id", "NULL"}, {"color", "NULL"},
      {"icon", "NULL"},        {"favorite", "0"},      {"read_only", "0"},
      {"notes", "NULL"},       {"tags", "NULL"},       {"status", "'inactive'"},
      {"order_index", "0"},    {"created_at", "'2024-05-01 10:00:00'"},
      {"updated_at", "'2024-05-01 10:00:00'"},        {"last_connected", "NULL"},
  };
  std::string sql = "SELECT ";
  bool first = true;
  for (auto [name, value] : columns) {
    auto it = overrides.find(name);
    sql += std::string(first ? "" : ", ") + (it == overrides.end() ? value : it->second) + " AS " + name;
    first = false;
  }
  return sql;
}

std::string saved_query_select(const std::string& language, const std::string& tags) {
  return "SELECT 'q1' AS id, 'Q' AS name, NULL AS database, 'SELECT 1' AS query, " + language +
         " AS query_language, NULL AS description, NULL AS folder_id, NULL AS position, " + tags +
         " AS tags, NULL AS last_executed_at, NULL AS execution_count, NULL AS average_execution_time, "
         "'2024-05-01 10:00:00' AS created_at, '2024-05-01 10:00:00' AS updated_at";
}

std::string group_select(const std::string& order_index) {
  return "SELECT 'g1' AS id, 'G' AS name, NULL AS description, NULL AS parent_id, NULL AS color, NULL AS icon, "
         "1 AS expanded, " +
         order_index + " AS order_index, '2024-05-01 10:00:00' AS created_at, '2024-05-01 10:00:00' AS updated_at";
}

TEST(RowMapping, ConversionRulesAndTheirFailures) {
  auto s = store::Storage::open(":memory:");
  const auto text = [](const store::Statement& r) { return "\"" + r.text(0) + "\""; };
  const auto ts = [](const store::Statement& r) { return stamp(r.timestamp(0)); };
  std::vector<std::string> owned;  // keeps the built SELECT texts alive for the table
  owned.reserve(32);
  const auto keep = [&owned](std::string sql) { return owned.emplace_back(std::move(sql)).c_str(); };
  const Case cases[] = {
      {"text", "SELECT 'abc' AS v", text, "\"abc\""},
      {"text on NULL", "SELECT NULL AS v", text, "Invalid column type Null at index: 0, name: v"},
      {"text on integer", "SELECT 5 AS v", text, "Invalid column type Integer at index: 0, name: v"},
      {"text that is not UTF-8", "SELECT CAST(x'61ff' AS TEXT) AS v", text,
       "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1"},
      {"a position beyond the row", "SELECT 1 AS v", [](const store::Statement& r) { return r.text(1); },
       "Invalid column index: 1"},
      {"optional text on NULL", "SELECT NULL AS v",
       [](const store::Statement& r) { return opt(r.optional_text(0)); }, "absent"},
      {"optional text on a blob", "SELECT x'00' AS v",
       [](const store::Statement& r) { return opt(r.optional_text(0)); },
       "Invalid column type Blob at index: 0, name: v"},
      {"int32 in range", "SELECT -2147483648 AS v",
       [](const store::Statement& r) { return std::to_string(r.int32(0)); }, "-2147483648"},
      {"int32 out of range", "SELECT 3000000000 AS v",
       [](const store::Statement& r) { return std::to_string(r.int32(0)); },
       "Integer 3000000000 out of range at index 0"},
      {"integer on real", "SELECT 1.5 AS v", [](const store::Statement& r) { return std::to_string(r.integer(0)); },
       "Invalid column type Real at index: 0, name: v"},
      {"boolean 2", "SELECT 2 AS v", [](const store::Statement& r) { return opt(std::optional(r.boolean(0))); },
       "true"},
      {"optional boolean on NULL", "SELECT NULL AS v",
       [](const store::Statement& r) { return opt(r.optional_boolean(0)); }, "absent"},
      {"optional real from an integer", "SELECT 3 AS v",
       [](const store::Statement& r) { return opt(r.optional_real(0)); }, "3"},
      {"optional real on text", "SELECT '3' AS v", [](const store::Statement& r) { return opt(r.optional_real(0)); },
       "Invalid column type Text at index: 0, name: v"},
      // Every written form of one instant reads the same.
      {"SQL time stamp", "SELECT '2024-05-01 10:00:00' AS v", ts, "2024-05-01T10:00:00Z"},
      {"RFC 3339 with Z", "SELECT '2024-05-01T10:00:00Z' AS v", ts, "2024-05-01T10:00:00Z"},
      {"RFC 3339 with an offset", "SELECT '2024-05-01T12:00:00+02:00' AS v", ts, "2024-05-01T10:00:00Z"},
      {"space form with +00:00", "SELECT '2024-05-01 10:00:00.000+00:00' AS v", ts, "2024-05-01T10:00:00Z"},
      {"offset without colon", "SELECT '2024-05-01T05:30:00-0430' AS v", ts, "2024-05-01T10:00:00Z"},
      {"offset of hours only", "SELECT '2024-05-01 12:00:00+02' AS v", ts, "2024-05-01T10:00:00Z"},
      {"fraction kept", "SELECT '2024-05-01 10:00:00.120+00:00' AS v", ts, "2024-05-01T10:00:00.120Z"},
      {"not a time stamp", "SELECT '01/05/2024' AS v", ts,
       "Conversion error from type Text at index: 0, input contains invalid characters"},
      {"time stamp on NULL", "SELECT NULL AS v", ts, "Invalid column type Null at index: 0, name: v"},
      {"optional time stamp on NULL", "SELECT NULL AS v",
       [](const store::Statement& r) {
         auto t = r.optional_timestamp(0);
         return t ? stamp(*t) : std::string("absent");
       },
       "absent"},
      // Connections.
      {"connection with defaults", keep(connection_select({})), connection_summary,
       "type=postgresql status=inactive favorite=false order=0 tags=none last=absent"},
      {"lenient database type", keep(connection_select({{"database_type", "'pg'"}})), connection_summary,
       "type=postgresql status=inactive favorite=false order=0 tags=none last=absent"},
      {"unknown database type", keep(connection_select({{"database_type", "'foo'"}})), connection_summary,
       "Conversion error from type Text at index: 0, Unknown database type: foo"},
      {"config that is not JSON", keep(connection_select({{"config", "'{not json'"}})), connection_summary,
       "Conversion error from type Text at index: 0, Failed to parse connection config: invalid type: null, "
       "expected struct ConnectionConfig"},
      {"status is compared exactly", keep(connection_select({{"status", "'ACTIVE'"}})), connection_summary,
       "type=postgresql status=inactive favorite=false order=0 tags=none last=absent"},
      {"status error", keep(connection_select({{"status", "'error'"}})), connection_summary,
       "type=postgresql status=error favorite=false order=0 tags=none last=absent"},
      {"favorite 2 is true", keep(connection_select({{"favorite", "2"}})), connection_summary,
       "type=postgresql status=inactive favorite=true order=0 tags=none last=absent"},
      {"favorite as text", keep(connection_select({{"favorite", "'yes'"}})), connection_summary,
       "Invalid column type Text at index: 7, name: favorite"},
      {"NULL order index is 0", keep(connection_select({{"order_index", "NULL"}})), connection_summary,
       "type=postgresql status=inactive favorite=false order=0 tags=none last=absent"},
      {"tags", keep(connection_select({{"tags", "'[\"a\",\"b\"]'"}})), connection_summary,
       "type=postgresql status=inactive favorite=false order=0 tags=[a;b;] last=absent"},
      {"unparsable tags give none", keep(connection_select({{"tags", "'[1'"}})), connection_summary,
       "type=postgresql status=inactive favorite=false order=0 tags=none last=absent"},
      {"last connected", keep(connection_select({{"last_connected", "'2024-05-01T10:00:00+00:00'"}})),
       connection_summary,
       "type=postgresql status=inactive favorite=false order=0 tags=none last=2024-05-01T10:00:00Z"},
      // Groups and saved queries.
      {"group order index out of range", keep(group_select("3000000000")),
       [](const store::Statement& r) { return std::to_string(store::map_connection_group_row(r).order_index); },
       "Integer 3000000000 out of range at index 7"},
      {"group NULL order index", keep(group_select("NULL")),
       [](const store::Statement& r) { return std::to_string(store::map_connection_group_row(r).order_index); },
       "Invalid column type Null at index: 7, name: order_index"},
      {"saved query with a lone [", keep(saved_query_select("'sql'", "'['")),
       [](const store::Statement& r) { return store::map_saved_query_row(r).tags.dump(); }, "[]"},
      {"saved query with NULL tags", keep(saved_query_select("'sql'", "NULL")),
       [](const store::Statement& r) { return store::map_saved_query_row(r).tags.dump(); },
       "Invalid column type Null at index: 8, name: tags"},
      {"unreadable query language", keep(saved_query_select("NULL", "'[\"x\"]'")),
       [](const store::Statement& r) {
         auto q = store::map_saved_query_row(r);
         return q.query_language + " " + q.tags.dump();
       },
       "sql [\"x\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    try {
      got = s.with_connection([&](store::Database& db) {
        auto st = db.prepare(c.sql);
        EXPECT_TRUE(st.step());
        return c.read(st);
      });
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "SYS_004");
      got = e.message();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RowMapping, SingleRowReadsAnswerNotFoundAndListsStopAtTheFirstBadRow) {
  TempDir tmp;
  auto s = open_migrated(tmp.file("korvanest.db"));
  exec(s, "INSERT INTO connection_groups (id, name, order_index, created_at, updated_at) VALUES "
          "('a', 'A', 1, '2024-05-01 10:00:00', '2024-05-01 10:00:00'), ('b', 'B', 2, 'bad', 'bad')");
  try {
    s.with_connection([](store::Database& db) { return store::read_sibling_order(db, true, "nope"); });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_001");
  }
  EXPECT_EQ(s.with_connection([](store::Database& db) { return store::read_sibling_order(db, true, "b"); }), 2);
  try {
    s.with_connection([](store::Database& db) {
      return store::query_rows(db, std::string("SELECT ") + store::kConnectionGroupColumns +
                                       " FROM connection_groups ORDER BY id",
                               store::map_connection_group_row);
    });
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_004");
    EXPECT_EQ(e.message(), "Conversion error from type Text at index: 8, input contains invalid characters");
  }
}

}  // namespace
}  // namespace korvanest
