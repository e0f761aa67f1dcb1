/*
 * Checks how per-table filter settings are saved, read back and deleted, and how their JSON form
 * is parsed and written. The fixture gives each test a migrated store in its own folder with
 * parent connections in place; tests then save states through the store functions or insert raw
 * rows to reach text that a normal save would not produce. The last test needs no store and drives
 * the JSON reader and writer alone.
 */
#include <gtest/gtest.h>

#include "repositories/store/table_filter_states.hpp"
#include "store_test_support.hpp"
#include "support/time.hpp"

namespace korvanest {
namespace {

using namespace testing;

struct FilterStore : ::testing::Test {
  TempDir tmp;
  // Has to stay after tmp: its initializer uses the folder, and the reverse order of destruction
  // closes the store before the folder is removed.
  store::Storage s = open_migrated(tmp.file("korvanest.db"));
  // The filter states in these tests refer to connection c1, so its row is put in place first.
  void SetUp() override {
    exec(s, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES "
            "('c1', 'one', 'postgresql', '{}', 'x', 'x'), ('c2', 'two', 'postgresql', '{}', 'x', 'x')");
  }
  // Builds a state with one enabled LIKE filter, no logic operator and both times at 10:00 UTC.
  // Only table and id vary, so a test can tell which of two saves a stored value came from.
  store::TableFilterState state(std::string table, std::string id = "s-1") {
    store::TableFilterState st;
    st.id = std::move(id);
    st.connection_id = "c1";
    st.database_name = "db";
    st.table_name = std::move(table);
    st.filters.filters.push_back({"f1", "name", store::FilterOperator::Like, "%a%", true, std::nullopt});
    st.show_filters = true;
    using namespace std::chrono;
    st.created_at = st.updated_at = sys_days{year{2024} / 5 / 1} + hours{10};
    return st;
  }
};

TEST_F(FilterStore, SaveReadReplaceAndDelete) {
  // A triple that was never saved reads as an empty result, not as an error.
  EXPECT_FALSE(store::get_table_filter_state(s, "c1", "db", "users"));
  store::save_table_filter_state(s, state("users"));
  auto read = store::get_table_filter_state(s, "c1", "db", "users");
  ASSERT_TRUE(read);
  // Comparing the full text pins the order of the keys, the explicit null for a missing logic
  // operator and the Z form of the times.
  EXPECT_EQ(store::serialize_table_filter_state(*read),
            R"({"id":"s-1","connection_id":"c1","database_name":"db","table_name":"users","filters":{"filters":[)"
            R"({"id":"f1","column":"name","operator":"LIKE","value":"%a%","enabled":true,"logicOperator":null}]},)"
            R"("show_filters":true,"created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-01T10:00:00Z"})");
  // The triple is compared exactly.
  EXPECT_FALSE(store::get_table_filter_state(s, "c1", "db", "Users"));
  EXPECT_FALSE(store::get_table_filter_state(s, "c1", "other", "users"));

  // A second save keeps the first id and creation time.
  auto second = state("users", "s-2");
  second.filters.filters.clear();
  second.show_filters = false;
  // Moves both times to 11:00. Reading back 10:00 for creation and 11:00 for the update then shows
  // that the save ignored the new creation time and took the new update time.
  second.created_at = second.updated_at = second.updated_at + std::chrono::hours(1);
  store::save_table_filter_state(s, second);
  // Still one row: connection, database and table decide what is replaced, even though the second
  // state carries a different id.
  EXPECT_EQ(count_rows(s, "table_filter_states"), 1);
  read = store::get_table_filter_state(s, "c1", "db", "users");
  EXPECT_EQ(read->id, "s-1");
  EXPECT_EQ(format_rfc3339_z(read->created_at), "2024-05-01T10:00:00Z");
  EXPECT_EQ(format_rfc3339_z(read->updated_at), "2024-05-01T11:00:00Z");
  // The filters are replaced as a whole, not merged, so saving an empty list clears the old ones.
  EXPECT_TRUE(read->filters.filters.empty());
  EXPECT_FALSE(read->show_filters);

  // A second table under the same connection shows that deleting one state leaves its neighbour,
  // while deleting by connection takes the rest.
  store::save_table_filter_state(s, state("orders", "s-3"));
  store::delete_table_filter_state(s, "c1", "db", "users");
  store::delete_table_filter_state(s, "c1", "db", "users");  // nothing left: still fine
  EXPECT_EQ(count_rows(s, "table_filter_states"), 1);
  store::delete_connection_filter_states(s, "c1");
  EXPECT_EQ(count_rows(s, "table_filter_states"), 0);
}

TEST_F(FilterStore, AZoneLessTimeStampIsUtcNotTheTimeOfTheRead) {
  // Raw SQL is used to store time texts in other shapes: a space in place of the T and no zone,
  // then a lower-case t with an offset. 12:00 at +02:00 is 10:00 UTC, so both columns must read as
  // the same instant.
  exec(s, "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, created_at, "
          "updated_at) VALUES ('x', 'c1', 'db', 't', '{\"filters\":[]}', '2024-05-01 10:00:00', "
          "'2024-05-01t12:00:00+02:00')");
  auto read = store::get_table_filter_state(s, "c1", "db", "t");
  ASSERT_TRUE(read);
  EXPECT_EQ(format_rfc3339_z(read->created_at), "2024-05-01T10:00:00Z");
  EXPECT_EQ(format_rfc3339_z(read->updated_at), "2024-05-01T10:00:00Z");
  // Text that is no time at all still reads, as the time of the read.
  exec(s, "UPDATE table_filter_states SET created_at = 'garbage'");
  // Taken just before the read, so a creation time at or after it can only come from the clock.
  // The time stored earlier lies in 2024 and would be smaller.
  const auto before = now_utc();
  read = store::get_table_filter_state(s, "c1", "db", "t");
  EXPECT_GE(read->created_at, before);
}

// Each step fails at a different stage of the read and expects a different code: SYS_002 for text
// that does not parse, QUERY_001 for a column of the wrong type, SYS_003 when the statement cannot
// be prepared.
TEST_F(FilterStore, ReadFailures) {
  // Operators are matched by exact case, so `like` is refused although `LIKE` is known. The second
  // row holds a blob in the filters column and fails on its type before any JSON is read.
  exec(s, "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters) VALUES "
          "('x', 'c1', 'db', 'bad', '{\"filters\":[{\"id\":\"1\",\"column\":\"c\",\"operator\":\"like\",\"value\":"
          "\"v\",\"enabled\":true}]}'), ('y', 'c1', 'db', 'typed', x'7b7d')");
  try {
    store::get_table_filter_state(s, "c1", "db", "bad");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_002");
    EXPECT_EQ(e.message(), "Failed to parse filters JSON: unknown variant `like`, expected one of `=`, `!=`, `>`, "
                           "`<`, `>=`, `<=`, `LIKE`, `IN`, `IS NULL`, `IS NOT NULL`, `NOT LIKE`, `NOT IN`, `exists`, "
                           "`not exists`");
  }
  try {
    store::get_table_filter_state(s, "c1", "db", "typed");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    // Column indexes count from 0, so index 4 is the fifth selected column. Reordering the columns
    // of the read changes this message.
    EXPECT_EQ(e.message(), "Failed to query filter state: Invalid column type Blob at index: 4, name: filters");
  }
  // Dropping the table has to come last, as the steps above still read from it.
  exec(s, "DROP TABLE table_filter_states");
  try {
    store::get_table_filter_state(s, "c1", "db", "t");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to prepare statement: no such table: table_filter_states");
  }
  try {
    // A save on the missing table shares the code of the read, but its message names the save.
    store::save_table_filter_state(s, state("t"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "SYS_003");
    EXPECT_EQ(e.message(), "Failed to save filter state: no such table: table_filter_states");
  }
}

TEST(FilterConfigJson, ReaderCases) {
  struct Case {
    const char* text;
    const char* expected;  // the compact form written back, or the reader's message
  };
  // A struct may come as an object or as an array of its fields in order, so [[]] is a config with
  // an empty filter list. Object keys may stand in any order and unknown ones are skipped, yet
  // output uses one fixed order. A missing logicOperator becomes null in an object, while the
  // array form needs all six elements: five give an invalid length.
  const Case cases[] = {
      {R"({"filters":[]})", R"({"filters":[]})"},
      {R"([[]])", R"({"filters":[]})"},
      {R"({"other":1,"filters":[{"enabled":false,"value":"1","operator":"IS NULL","column":"c","id":"a","x":[]}]})",
       R"({"filters":[{"id":"a","column":"c","operator":"IS NULL","value":"1","enabled":false,"logicOperator":null}]})"},
      {R"({"filters":[["a","c","IN","1,2",true,"OR"]]})",
       R"({"filters":[{"id":"a","column":"c","operator":"IN","value":"1,2","enabled":true,"logicOperator":"OR"}]})"},
      {R"({"filters":[{"id":"a","column":"c","operator":"=","value":"1","enabled":true,"logicOperator":null}]})",
       R"({"filters":[{"id":"a","column":"c","operator":"=","value":"1","enabled":true,"logicOperator":null}]})"},
      {R"({})", "missing field `filters`"},
      {R"({"filters":[],"filters":[]})", "duplicate field `filters`"},
      {R"({"filters":[{"id":"a","id":"b","column":"c","operator":"=","value":"1","enabled":true}]})",
       "duplicate field `id`"},
      {R"({"filters":[{"id":"a","column":"c","operator":"=","value":1,"enabled":true}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"filters":[{"id":"a","column":"c","operator":"=","value":"1"}]})", "missing field `enabled`"},
      {R"({"filters":[{"id":"a","column":"c","operator":"=","value":"1","enabled":true,"logicOperator":"and"}]})",
       "unknown variant `and`, expected `AND` or `OR`"},
      {R"({"filters":[["a","c","=","1",true]]})", "invalid length 5, expected struct Filter with 6 elements"},
      {R"([[],[]])", "invalid length 2, expected struct FilterConfig with 1 element"},
      {R"("text")", "invalid type: string \"text\", expected struct FilterConfig"},
  };
  for (const Case& c : cases) {
    // Adds the input text to a failure message, which otherwise would not say which case broke.
    SCOPED_TRACE(c.text);
    std::string got;
    try {
      // Success and failure both end up in got, so one expected column serves both. An exception
      // of another type is not caught and fails the test.
      got = store::serialize_filter_config(store::deserialize_filter_config(c.text));
    } catch (const store::FilterJsonError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
  // The object is never closed and has stray text where a comma or brace belongs. Only the
  // exception type is checked here, not the wording.
  EXPECT_THROW(store::deserialize_filter_config("{\"filters\":[] trailing"), store::FilterJsonError);
}

}  // namespace
}  // namespace korvanest
