// Table structure and DDL: a fixture with the awkward cases, compared with
// golden text, and the DDL run into a fresh file rebuilding the same thing.
#include "providers/database/sqlite/sqlite_ddl_text.hpp"
#include "sqlite_test_support.hpp"

namespace korvanest::testing {
namespace {

using json = nlohmann::ordered_json;

// The main table's real name is it's "quoted", with an apostrophe and double quotes, so it needs
// escaping in either kind of SQL quoting. Its CHECKs hold brackets inside string literals, and a
// comment contains the word CHECK, to mislead a plain text search. Indexes and triggers come after
// the table or view they belong to, because the statements run in this order.
constexpr const char* kFixture[] = {
    "CREATE TABLE owners (id INTEGER PRIMARY KEY, name TEXT)",
    "CREATE TABLE parent (x INTEGER, y TEXT, PRIMARY KEY (x, y))",
    "CREATE TABLE log (msg TEXT)",
    R"(CREATE TABLE "it's ""quoted""" (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL DEFAULT 'n/a',
  a INTEGER,
  b TEXT,
  note TEXT CHECK (note <> ')' AND note NOT LIKE '%(%'),
  owner_id INTEGER REFERENCES owners ON DELETE SET NULL,
  price REAL CONSTRAINT positive_price CHECK (price > 0),
  -- a comment with CHECK (nothing) in it
  UNIQUE (a, b),
  CONSTRAINT "chk ""ab""" CHECK (a IN (1, 2, 3) AND (b > '' OR b IS NULL)),
  CHECK (length(code) < 20),
  FOREIGN KEY (a, b) REFERENCES parent (x, y) ON DELETE CASCADE
))",
    R"(CREATE INDEX "ix 'partial'" ON "it's ""quoted""" (code) WHERE code <> 'n/a' AND a > 0)",
    R"(CREATE INDEX ix_plain ON "it's ""quoted""" (b, lower(code)))",
    R"(CREATE TRIGGER "after update logs" AFTER UPDATE OF code ON "it's ""quoted"""
BEGIN
  INSERT INTO log VALUES ('updated ' || NEW.id);
END)",
    R"(CREATE TRIGGER no_delete BEFORE DELETE ON "it's ""quoted"""
BEGIN
  SELECT RAISE(ABORT, 'no deletes; INSERT or UPDATE instead');
END)",
    "CREATE TABLE keyed (code TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID",
    R"(CREATE VIEW "quoted view" AS SELECT id, code FROM "it's ""quoted""")",
    R"(CREATE TRIGGER view_insert INSTEAD OF INSERT ON "quoted view"
BEGIN
  INSERT INTO "it's ""quoted""" (id, code) VALUES (NEW.id, NEW.code);
END)",
};
// Plain names without SQL quoting, as the structure and DDL calls take them. The rebuild test runs
// their DDL in this order, so the table behind the view comes before the view.
const std::vector<std::string> kTables = {"owners", "parent", "log", "it's \"quoted\"", "keyed", "quoted view"};

std::shared_ptr<sqlite::SqliteProvider> with_fixture(const std::string& path) {
  auto p = connected(path);
  // One call per entry, since a call accepts a single statement. The semicolons inside a trigger
  // body belong to its one CREATE TRIGGER.
  for (const char* sql : kFixture) run(p->execute_write(sql, {}));
  return p;
}

std::string structure_text(sqlite::SqliteProvider& p, const std::string& table) {
  // Comparing the serialized form covers each field the JSON holds, so tests need no
  // field-by-field list.
  return domain::to_json_value(run(p.get_table_structure("main", table))).dump(2) + "\n";
}

TEST(SqliteStructure, GoldenStructureAndDdl) {
  TempDir dir;
  auto p = with_fixture(dir.file("fixture.db"));
  expect_golden("structure_quoted.json", structure_text(*p, "it's \"quoted\""));
  expect_golden("structure_keyed.json", structure_text(*p, "keyed"));
  expect_golden("structure_view.json", structure_text(*p, "quoted view"));
  expect_golden("ddl_quoted.sql", run(p->get_table_ddl("main", "it's \"quoted\"")) + "\n");
}

TEST(SqliteStructure, KeysIndexesAndTriggersAsSqliteSeesThem) {
  TempDir dir;
  auto p = with_fixture(dir.file("fixture.db"));
  // std::get throws if the structure is of another kind, which ends the test here.
  const auto s = std::get<domain::RelationalStructure>(run(p->get_table_structure("main", "it's \"quoted\"")));
  // Returns a copy. For a missing name it records a failure and hands back a default column, so
  // the checks after it still run.
  auto column = [&](const std::string& name) {
    for (const auto& c : s.columns) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << "no column " << name;
    return domain::StructureColumn{};
  };
  // The rowid alias is the key but has no index of its own.
  EXPECT_TRUE(column("id").is_primary_key);
  EXPECT_FALSE(column("id").is_indexed);
  // UNIQUE (a, b) marks both members, although neither is unique alone: the flag means the column
  // takes part in a unique key.
  EXPECT_TRUE(column("a").is_unique);
  EXPECT_TRUE(column("b").is_unique);
  EXPECT_TRUE(column("a").is_foreign_key);
  EXPECT_TRUE(column("owner_id").is_foreign_key);  // REFERENCES without columns counts
  EXPECT_FALSE(column("note").is_foreign_key);

  // The two-column key to parent is one entry, not two; with owner_id that makes 2. The loop tells
  // them apart by table, so their order does not matter.
  ASSERT_EQ(s.foreign_keys.size(), 2u);
  for (const auto& fk : s.foreign_keys) {
    if (fk.referenced_table == "parent") {
      EXPECT_EQ(fk.columns, (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(fk.referenced_columns, (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(fk.on_delete, "CASCADE");
      // The fixture gives no ON UPDATE clause; SQLite's default action is reported in its place.
      EXPECT_EQ(fk.on_update, "NO ACTION");
    } else {
      EXPECT_EQ(fk.referenced_table, "owners");
      EXPECT_EQ(fk.referenced_columns, (std::vector<std::string>{"id"}));  // the parent's key
      EXPECT_EQ(fk.on_delete, "SET NULL");
    }
  }
  // ASSERT and not EXPECT, because the next lines index the list.
  ASSERT_EQ(s.triggers.size(), 2u);
  EXPECT_EQ(s.triggers[0].timing + " " + s.triggers[0].event, "AFTER UPDATE");  // its body inserts
  // The RAISE message in this trigger contains INSERT and UPDATE, so the event has to come from
  // the header and not from a search of the whole text.
  EXPECT_EQ(s.triggers[1].timing + " " + s.triggers[1].event, "BEFORE DELETE");

  const auto keyed = std::get<domain::RelationalStructure>(run(p->get_table_structure("main", "keyed")));
  // Unlike the INTEGER PRIMARY KEY above, a TEXT key has an index of its own, so the column counts
  // as indexed and the index list holds one primary entry.
  EXPECT_TRUE(keyed.columns[0].is_primary_key);
  EXPECT_TRUE(keyed.columns[0].is_unique);
  EXPECT_TRUE(keyed.columns[0].is_indexed);
  ASSERT_EQ(keyed.indexes.size(), 1u);
  EXPECT_TRUE(keyed.indexes[0].is_primary);
  EXPECT_EQ(keyed.indexes[0].index_type, "PRIMARY");
}

TEST(SqliteStructure, DdlRunIntoAFreshFileGivesTheSameStructure) {
  TempDir dir;
  auto original = with_fixture(dir.file("fixture.db"));
  auto fresh = connected(dir.file("fresh.db"));
  for (const auto& table : kTables) {
    // Run statement by statement: the text holds one per blank-line block.
    const std::string ddl = run(original->get_table_ddl("main", table));
    std::size_t start = 0;
    while (start < ddl.size()) {
      // A statement ends at a semicolon followed by a blank line. Trigger bodies have a single
      // line break after theirs, so they stay whole.
      std::size_t end = ddl.find(";\n\n", start);
      if (end == std::string::npos) end = ddl.size();
      else end += 1;
      run(fresh->execute_write(ddl.substr(start, end - start), {}));
      start = end == ddl.size() ? end : end + 2;
    }
  }
  // A second pass, so that the comparison starts only when the whole fresh schema exists.
  for (const auto& table : kTables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(structure_text(*fresh, table), structure_text(*original, table));
    // Equal DDL is a stricter test than equal structure: it also compares the wording of the
    // statements.
    EXPECT_EQ(run(fresh->get_table_ddl("main", table)), run(original->get_table_ddl("main", table)));
  }
}

TEST(SqliteStructure, UnknownNames) {
  TempDir dir;
  auto p = with_fixture(dir.file("fixture.db"));
  const auto s = std::get<domain::RelationalStructure>(run(p->get_table_structure("main", "absent")));
  // An unknown table is no error for the structure call, which answers with empty lists, while the
  // DDL call below fails.
  EXPECT_TRUE(s.columns.empty() && s.indexes.empty() && s.foreign_keys.empty() && s.triggers.empty() &&
              s.check_constraints.empty());
  const AppError e = error_of([&] { run(p->get_table_ddl("main", "absent")); });
  EXPECT_EQ(e.code(), "QUERY_001");
  EXPECT_EQ(e.message(), "Failed to get DDL for table 'absent': Query returned no rows");
}

TEST(SqliteDdlText, CheckConstraints) {
  struct Case {
    std::string sql;
    std::vector<std::pair<std::string, std::string>> checks;
  };
  // Unnamed checks are numbered apart from named ones: after positive_qty the next is check_1, not
  // check_2. A bracket inside a literal does not close the expression. Doubled quotes are resolved
  // in a constraint name but left as written in an expression, so 'it''s)' stays while "my ""c"""
  // becomes my "c". The word CHECK in a quoted name, a default text or a comment counts for
  // nothing, and an expression that is never closed yields no entry.
  const std::vector<Case> cases = {
      {"CREATE TABLE t(price REAL CHECK (price > 0))", {{"check_1", "price > 0"}}},
      {"CREATE TABLE t(q INT CONSTRAINT positive_qty CHECK(q >= 0), CHECK (q < 10))",
       {{"positive_qty", "q >= 0"}, {"check_1", "q < 10"}}},
      {"CREATE TABLE t(name TEXT CHECK (name <> ')'))", {{"check_1", "name <> ')'"}}},
      {"CREATE TABLE t(x, y, CHECK (x IN ('a', 'b') AND (y > 0)))", {{"check_1", "x IN ('a', 'b') AND (y > 0)"}}},
      {"CREATE TABLE t(x CHECK (x <> 'it''s)'))", {{"check_1", "x <> 'it''s)'"}}},
      {"CREATE TABLE t(x, CONSTRAINT \"my \"\"c\"\"\" CHECK (x))", {{"my \"c\"", "x"}}},
      {"CREATE TABLE t(x, \"CHECK (x)\" TEXT, y DEFAULT 'CHECK (1)') -- CHECK (2)", {}},
      {"CREATE TABLE t(x CHECK (x > 0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& check : sqlite::parse_check_constraints(c.sql)) {
      got.emplace_back(check.name, check.expression);
      // The text parser does not work out which columns an expression uses; it leaves that list
      // empty.
      EXPECT_TRUE(check.columns.empty());
    }
    EXPECT_EQ(got, c.checks);
  }
}

TEST(SqliteDdlText, PartialIndexCondition) {
  // The keyword is found in either letter case, and the condition is returned without it.
  EXPECT_EQ(sqlite::partial_index_condition("CREATE INDEX ix ON t(a) where a > 0"), std::optional<std::string>("a > 0"));
  EXPECT_EQ(sqlite::partial_index_condition("CREATE INDEX ix ON t(a)"), std::nullopt);
  // WHERE inside a quoted index or column name does not start a condition.
  EXPECT_EQ(sqlite::partial_index_condition("CREATE INDEX \" WHERE \" ON t(\"where x\")"), std::nullopt);
  // Line breaks separate words as blanks do. Blanks at the end are cut, but the outer brackets and
  // the literal's inner blanks stay.
  EXPECT_EQ(sqlite::partial_index_condition("CREATE INDEX ix ON t(a)\nWHERE\n(b = ' WHERE ')  "),
            std::optional<std::string>("(b = ' WHERE ')"));
}

TEST(SqliteDdlText, TriggerTimingAndEventFromTheHeader) {
  struct Case {
    std::string sql;
    std::string timing, event;
  };
  // Only the header decides, never the statements in the body. Without a timing word the answer is
  // BEFORE, SQLite's default, even when the trigger is named [after]. Comments and quoted names
  // are passed over, and text that creates no trigger gives UNKNOWN for both parts.
  const std::vector<Case> cases = {
      {"CREATE TRIGGER t1 AFTER UPDATE ON x BEGIN INSERT INTO log VALUES (1); END", "AFTER", "UPDATE"},
      {"create temp trigger if not exists main.\"insert trigger\" before delete on x begin select 1; end", "BEFORE",
       "DELETE"},
      {"CREATE TRIGGER v INSTEAD OF INSERT ON v BEGIN UPDATE x SET a = 1; END", "INSTEAD OF", "INSERT"},
      {"CREATE TRIGGER [after] UPDATE OF a, b ON x BEGIN DELETE FROM y; END", "BEFORE", "UPDATE"},
      {"CREATE TRIGGER /* AFTER INSERT */ t2 AFTER DELETE ON x BEGIN SELECT 1; END", "AFTER", "DELETE"},
      {"", "UNKNOWN", "UNKNOWN"},
      {"CREATE TABLE insert_after(x)", "UNKNOWN", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto kind = sqlite::classify_trigger(c.sql);
    EXPECT_EQ(kind.timing, c.timing);
    EXPECT_EQ(kind.event, c.event);
  }
}

}  // namespace
}  // namespace korvanest::testing
