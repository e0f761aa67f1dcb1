// Cells, column descriptions, parameters, and what a statement text may hold.
#include "providers/database/sqlite/sqlite_values.hpp"
#include "sqlite_test_support.hpp"

namespace korvanest::testing {
namespace {

using domain::ColumnValueKind;
using domain::DbValue;
using json = nlohmann::ordered_json;

// Each test has a fresh database file; the provider, declared last, is destroyed before the
// directory.
class SqliteValues : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<sqlite::SqliteProvider> p = connected(dir.file("values.db"));

  // The expression is pasted after SELECT, so it may bring its own FROM clause, as in "hex(t) FROM
  // bad". Only the first cell is returned; a result without rows throws from at().
  json cell(const std::string& expression, std::vector<DbValue> params = {}) {
    auto r = run(p->execute_read("SELECT " + expression, std::move(params)));
    return r.rows.at(0).at(0);
  }
};

TEST_F(SqliteValues, CellsByStorageClass) {
  struct Case {
    std::string expression;
    json expected;
  };
  // The limit for numbers is 2^53 - 1 = 9007199254740991, still a number here, while
  // -9007199254740993 comes as text. 1e999 overflows a double to infinity, which JSON cannot
  // express, so it becomes a word. Blobs turn into padded base64: 00 ff 10 gives the 6-bit groups
  // 0, 15, 60, 16, which spell AP8Q.
  const std::vector<Case> cases = {
      // Integers are numbers where JSON holds them exactly, digit texts beyond.
      {"-42", -42},
      {"0", 0},
      {"9007199254740991", 9007199254740991LL},
      {"-9007199254740993", "-9007199254740993"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", 1.5},
      {"1e999", "Infinity"},
      {"-1e999", "-Infinity"},
      {"0.0 / 0.0", nullptr},  // SQLite answers NULL for NaN itself
      {"NULL", nullptr},
      {"'plain text'", "plain text"},
      {"'Grüße, 東京 🚲'", "Grüße, 東京 🚲"},
      {"x'616263'", "YWJj"},
      {"x''", ""},
      {"x'61'", "YQ=="},
      {"x'6162'", "YWI="},
      {"x'00ff10'", "AP8Q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(cell(c.expression), c.expected);
  }
}

TEST_F(SqliteValues, ValueFollowsTheStoredClassNotTheDeclaredType) {
  run(p->execute_write("CREATE TABLE mixed(v INTEGER)", {}));
  // INTEGER is only a preference in SQLite: 'two' and 3.25 have no integer form and keep their own
  // class, as do the blob and NULL.
  run(p->execute_write("INSERT INTO mixed VALUES (1), ('two'), (3.25), (x'ff'), (NULL)", {}));
  auto r = run(p->execute_read("SELECT v FROM mixed ORDER BY rowid", {}));
  // x'ff' is a single byte, hence the two padding signs in "/w==".
  EXPECT_EQ(json(r.rows), json::parse(R"([[1],["two"],[3.25],["/w=="],[null]])"));
}

TEST_F(SqliteValues, ColumnDescriptions) {
  // The key is (uid, at); the names that merely look like keys are not.
  run(p->execute_write("CREATE TABLE d(id INTEGER, ID2 varchar(40), flag  Boolean , user_id TEXT, uid INT, "
                       "\"_id\" DECIMAL(10,2), at DATETIME, userid BLOB, PRIMARY KEY (uid, at))",
                       {}));
  // The expression 1 + 1 has no declared type, and uid AS renamed shows whether type and key
  // follow the source column or the alias.
  auto r = run(p->execute_read(
      "SELECT id, ID2, flag, user_id, uid, _id, at, userid, 1 + 1 AS sum, uid AS renamed FROM d", {}));
  struct Expected {
    std::string name, type;
    ColumnValueKind kind;
    bool key;
  };
  // Types are reported as declared, letter case and length included, but without the outer blanks.
  // INT and INTEGER differ in kind, Int32 against Int64. The alias renamed keeps uid's type and
  // key mark, and the expression falls back to VARIANT with the String kind.
  const std::vector<Expected> expected = {
      {"id", "INTEGER", ColumnValueKind::Int64, false},    {"ID2", "varchar(40)", ColumnValueKind::String, false},
      {"flag", "Boolean", ColumnValueKind::Bool, false},    {"user_id", "TEXT", ColumnValueKind::String, false},
      {"uid", "INT", ColumnValueKind::Int32, true},         {"_id", "DECIMAL(10,2)", ColumnValueKind::Decimal, false},
      {"at", "DATETIME", ColumnValueKind::String, true},    {"userid", "BLOB", ColumnValueKind::Bytes, false},
      {"sum", "VARIANT", ColumnValueKind::String, false},   {"renamed", "INT", ColumnValueKind::Int32, true},
  };
  // Must stop the test on a mismatch, because the loop indexes r.columns by the expected count.
  ASSERT_EQ(r.columns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(r.columns[i].name, expected[i].name);
    EXPECT_EQ(r.columns[i].type, expected[i].type);
    EXPECT_EQ(r.columns[i].kind, expected[i].kind);
    EXPECT_EQ(r.columns[i].primary_key, expected[i].key);
    // Reported as nullable for each column here, the key columns uid and at included.
    EXPECT_TRUE(r.columns[i].nullable);
    EXPECT_EQ(r.columns[i].editability, domain::ColumnEditability::Native);
  }
  EXPECT_EQ(sqlite::sqlite_type_code(" Boolean "), ColumnValueKind::Bool);
  // INT inside a longer type name does not count, although SQLite's own affinity rule would make
  // this an integer column. An empty type is a String too.
  EXPECT_EQ(sqlite::sqlite_type_code("UNSIGNED BIG INT"), ColumnValueKind::String);
  EXPECT_EQ(sqlite::sqlite_type_code(""), ColumnValueKind::String);
}

TEST_F(SqliteValues, ResultCountersAndRowKeys) {
  run(p->execute_write("CREATE TABLE k(id INTEGER PRIMARY KEY, name TEXT)", {}));
  run(p->execute_write("INSERT INTO k VALUES (10, 'a'), (20, NULL)", {}));
  auto r = run(p->execute_read("SELECT id, name FROM k ORDER BY id", {}));
  // With the key column selected, its values as text name the rows; without it, further down,
  // positions from 0 take their place.
  EXPECT_EQ(r.row_keys, (std::vector<std::string>{"10", "20"}));
  EXPECT_EQ(r.total_rows, 2u);
  // A plain read is not paged: page_size repeats the row count, while page and rows_in_page stay
  // 0.
  EXPECT_EQ(r.page_size, 2u);
  EXPECT_EQ(r.rows_in_page, 0u);
  EXPECT_EQ(r.page, 0u);
  EXPECT_EQ(r.kind, domain::StatementKind::Unknown);
  auto no_key = run(p->execute_read("SELECT name FROM k ORDER BY id", {}));
  EXPECT_EQ(no_key.row_keys, (std::vector<std::string>{"0", "1"}));
}

TEST_F(SqliteValues, ParametersBindByKind) {
  domain::DbUuid uuid;
  // 17 is 0x11, so the bytes run 00, 11, 22 up to 15 * 17 = 255 = ff and the expected text is easy
  // to read.
  for (std::uint8_t i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i * 17);
  struct Case {
    std::string name;
    DbValue value;
    json expected_value;
    std::string expected_type;
  };
  // Values with no exact SQLite number are bound as text: the decimal keeps its last zero in
  // "12.50", and 18446744073709551615 is beyond a signed 64-bit integer. Empty bytes stay a blob
  // and do not become NULL. JSON is written compactly, without the blanks of the source.
  const std::vector<Case> cases = {
      {"null", DbValue(domain::DbNull{}), nullptr, "null"},
      {"true", DbValue(true), 1, "integer"},
      {"false", DbValue(false), 0, "integer"},
      {"int32", DbValue(std::int32_t{-7}), -7, "integer"},
      {"int64", DbValue(std::int64_t{1} << 40), 1099511627776LL, "integer"},
      {"float32", DbValue(0.5f), 0.5, "real"},
      {"float64", DbValue(2.25), 2.25, "real"},
      {"string", DbValue(std::string("O'Brien")), "O'Brien", "text"},
      {"decimal", DbValue(domain::DbDecimal{"12.50"}), "12.50", "text"},
      {"bytes", DbValue(domain::DbBytes{'a', 'b', 'c'}), "YWJj", "blob"},
      {"empty bytes", DbValue(domain::DbBytes{}), "", "blob"},
      {"uuid", DbValue(uuid), "00112233-4455-6677-8899-aabbccddeeff", "text"},
      {"json", DbValue(json::parse(R"({"a": [1, 2]})")), R"({"a":[1,2]})", "text"},
      {"above 64 bits", DbValue(std::uint64_t{18446744073709551615ull}), "18446744073709551615", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both places use the one parameter ?1. typeof shows the class it was stored as, which the
    // value alone hides: a blob reads back as base64 text.
    auto r = run(p->execute_read("SELECT ?1, typeof(?1)", {c.value}));
    EXPECT_EQ(r.rows.at(0).at(0), c.expected_value);
    EXPECT_EQ(r.rows.at(0).at(1), c.expected_type);
  }
  const std::vector<DbValue> refused = {DbValue(std::chrono::year_month_day{}), DbValue(domain::DbTime{}),
                                        DbValue(domain::DbDatetime{}), DbValue(domain::DbInterval{"1 day"}),
                                        DbValue(domain::DbInet{}), DbValue(domain::DbArray{})};
  // These kinds are refused with an error that names the kind, not quietly turned into text.
  for (const auto& v : refused) {
    const AppError e = error_of([&] { run(p->execute_read("SELECT ?", {v})); });
    EXPECT_EQ(e.code(), "RES_002");
    EXPECT_EQ(e.message(), "SQLite does not support param kind " + std::string(domain::db_value_tag_name(v.tag())));
  }
}

TEST_F(SqliteValues, ParameterCountMustMatch) {
  // The same mistake has a different code and prefix on each path: QUERY_001 for reads, QUERY_004
  // for writes.
  AppError e = error_of([&] { run(p->execute_read("SELECT ?, ?", {DbValue(std::int64_t{1})})); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "Failed to execute query: Wrong number of parameters passed to query. Got 1, needed 2");
  // A SELECT is refused on the write path anyway; the message shows that the parameter count is
  // checked first.
  e = error_of([&] { run(p->execute_write("SELECT 1", {DbValue(std::int64_t{1})})); });
  EXPECT_EQ(e.code(), "QUERY_004");
  EXPECT_EQ(e.message(), "Statement execution failed: Wrong number of parameters passed to query. Got 1, needed 0");
}

TEST_F(SqliteValues, TextThatIsNotUtf8FailsTheReadAndTheConnectionGoesOn) {
  run(p->execute_write("CREATE TABLE bad(t TEXT)", {}));
  // The bytes are f, ff, o, and ff occurs nowhere in valid UTF-8. CAST relabels a blob as text
  // without checking it.
  run(p->execute_write("INSERT INTO bad VALUES (CAST(x'66ff6f' AS TEXT))", {}));
  const AppError e = error_of([&] { run(p->execute_read("SELECT t FROM bad", {})); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_TRUE(starts_with(e.message(), "Failed to fetch row: column 't'")) << e.message();
  // hex() returns plain ASCII, so the same stored value can be read, on a connection that still
  // works.
  EXPECT_EQ(cell("hex(t) FROM bad"), "66FF6F");
}

// Only one statement runs per call; text after it must be blanks or comments.
TEST_F(SqliteValues, TextAfterTheFirstStatementIsRefused) {
  run(p->execute_write("CREATE TABLE t(x)", {}));
  struct Case {
    std::string sql;
    bool accepted;
  };
  // Blanks, comments and stray semicolons may follow the statement, even a block comment left
  // open. A line comment ends at its line break, so the DELETE in the last case does count as a
  // second statement.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1)", true},
      {"INSERT INTO t VALUES (2);", true},
      {"INSERT INTO t VALUES (3);  -- done\n", true},
      {"INSERT INTO t VALUES (4); /* note */ ;; ", true},
      {"INSERT INTO t VALUES (5); /* unclosed", true},
      {"INSERT INTO t VALUES (6); INSERT INTO t VALUES (66)", false},
      {"INSERT INTO t VALUES (7); garbage", false},
      {"INSERT INTO t VALUES (8) -- a comment\n; DELETE FROM t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.accepted) {
      EXPECT_EQ(run(p->execute_write(c.sql, {})).rows_affected, 1u);
      continue;
    }
    const AppError e = error_of([&] { run(p->execute_write(c.sql, {})); });
    EXPECT_EQ(e.code(), "QUERY_004");
    // The prefix depends on the kind of statement: Insert here, but Statement for the SELECT in
    // the parameter count test.
    EXPECT_TRUE(starts_with(e.message(), "Insert execution failed: only one statement can run at a time"))
        << e.message();
  }
  // Nothing of a refused text ran, not even its first statement.
  EXPECT_EQ(run(p->execute_read("SELECT x FROM t ORDER BY x", {})).rows.size(), 5u);

  const AppError read = error_of([&] { run(p->execute_read("SELECT 1; SELECT 2", {})); });
  EXPECT_EQ(read.code(), "QUERY_001");
  EXPECT_TRUE(starts_with(read.message(), "Failed to prepare query: only one statement")) << read.message();
  // A text with nothing but a comment is an error, not an empty result.
  const AppError empty = error_of([&] { run(p->execute_read("  -- nothing\n", {})); });
  EXPECT_EQ(empty.code(), "QUERY_001");
  EXPECT_EQ(run(p->execute_read("SELECT 1; -- trailing", {})).rows.size(), 1u);
}

TEST_F(SqliteValues, ReadsAndWritesKeepTheirRoles) {
  run(p->execute_write("CREATE TABLE t(x)", {}));
  const AppError e = error_of([&] { run(p->execute_write("SELECT 1", {})); });
  EXPECT_EQ(e.code(), "QUERY_004");
  EXPECT_TRUE(starts_with(e.message(), "Statement execution failed: ")) << e.message();

  // The read path does run an INSERT. It returns neither columns nor rows, and the count after it
  // shows that the row was stored.
  auto inserted = run(p->execute_read("INSERT INTO t VALUES (1)", {}));
  EXPECT_TRUE(inserted.columns.empty());
  EXPECT_TRUE(inserted.rows.empty());
  EXPECT_EQ(cell("count(*) FROM t"), 1);

  // The count is the statement's own: DDL after a write reports no rows.
  EXPECT_EQ(run(p->execute_write("INSERT INTO t VALUES (2), (3), (4)", {})).rows_affected, 3u);
  // SQLite's change counter keeps its value across DDL, so reading it here without care would
  // repeat the 3 of the INSERT before.
  EXPECT_EQ(run(p->execute_write("CREATE TABLE u(y)", {})).rows_affected, 0u);
  EXPECT_EQ(run(p->execute_write("UPDATE t SET x = x WHERE x > 100", {})).rows_affected, 0u);
  // The table holds 1, 2, 3 and 4 by now, so two rows match.
  EXPECT_EQ(run(p->execute_write("DELETE FROM t WHERE x >= 3", {})).rows_affected, 2u);
}

}  // namespace
}  // namespace korvanest::testing
