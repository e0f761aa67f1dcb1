/*
 * Compares the SQL that the table builders return with exact expected strings, covering cell
 * updates, truncation, drops and renames in several dialects. Most cases only build text; the
 * truncation plan is also run through a callback that records the statements or throws in place of
 * a server. That shows in which order the plan touches the session and what a caller learns when a
 * step fails. Targets are written as database, schema and table, where an empty part is left out
 * or replaced by the dialect's default.
 */
#include "sql/table_builders.hpp"

#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using testing::expect_app_error;
using testing::name_of;

// The new value is bound first and the key columns follow in the given order, so the parameters
// must line up with the placeholders. With one key column the value is $1 and the key is $2.
TEST(UpdateCell, EveryKeyColumnIdentifiesTheRow) {
  const auto pg = build_update_cell_query(Pg, {"", "", "t"}, "c", json("v"), {{"id", json(7)}});
  EXPECT_EQ(pg.sql, "UPDATE \"t\" SET \"c\" = $1 WHERE \"id\" = $2");
  // An ASSERT ends the test here on a wrong count, which keeps the indexing below within range.
  ASSERT_EQ(pg.params.size(), 2u);
  EXPECT_EQ(pg.params[0].name, "value");
  EXPECT_EQ(pg.params[0].value, json("v"));
  EXPECT_EQ(pg.params[1].name, "id");
  EXPECT_EQ(pg.params[1].value, json(7));

  // Both columns are needed to pick one row, so they are joined with AND. The numbering goes on
  // after the value: @P1 is the value, @P2 the tenant and @P3 the number.
  const std::vector<KeyColumn> key = {{"tenant", json("a")}, {"no", json(2)}};
  EXPECT_EQ(build_update_cell_query(Ms, {"d", "s", "t"}, "c", json(1), key).sql,
            "UPDATE [d].[s].[t] SET [c] = @P1 WHERE [tenant] = @P2 AND [no] = @P3");
  EXPECT_EQ(build_update_cell_query(My, {"db", "", "t"}, "c", json(1), key).sql,
            "UPDATE `db`.`t` SET `c` = ? WHERE `tenant` = ? AND `no` = ?");
  EXPECT_EQ(build_update_cell_query(Lite, {"", "", "t"}, "c", json(1), key).sql,
            "UPDATE \"t\" SET \"c\" = ? WHERE \"tenant\" = ? AND \"no\" = ?");
  // Names are data, never SQL.
  EXPECT_EQ(build_update_cell_query(Pg, {"", "", "t\" ; DROP TABLE x; --"}, "c\"", json(1), {{"k\"", json(1)}}).sql,
            "UPDATE \"t\"\" ; DROP TABLE x; --\" SET \"c\"\"\" = $1 WHERE \"k\"\"\" = $2");
}

// An update must hit exactly one row. Without key columns there would be no condition at all, an
// equality test against NULL matches nothing in SQL, and a column given twice leaves it open which
// value counts.
TEST(UpdateCell, RefusesRowsItCannotIdentify) {
  expect_app_error([] { build_update_cell_query(Pg, {"", "", "t"}, "c", json(1), {}); }, ErrorCode::VALID_001,
                   "no primary key");
  expect_app_error([] { build_update_cell_query(Pg, {"", "", "t"}, "c", json(1), {{"id", json(nullptr)}}); },
                   ErrorCode::VALID_001, "has no value");
  expect_app_error(
      [] { build_update_cell_query(Pg, {"", "", "t"}, "c", json(1), {{"id", json(1)}, {"id", json(2)}}); },
      ErrorCode::VALID_001, "given twice");
  // This check takes the number of updated rows: 1 passes, while 0 and 3 are refused with
  // different messages under the same error code.
  EXPECT_NO_THROW(require_single_row_updated(1));
  expect_app_error([] { require_single_row_updated(0); }, ErrorCode::QUERY_004, "not found");
  expect_app_error([] { require_single_row_updated(3); }, ErrorCode::QUERY_004, "matched 3 rows");
}

TEST(Truncate, StatementsPerDialect) {
  const TruncateOptions none;
  TruncateOptions fk;
  fk.disable_fk_checks = true;
  TruncateOptions all;
  all.disable_fk_checks = all.restart_identity = all.cascade = true;
  TruncateOptions pg_both;
  pg_both.restart_identity = pg_both.cascade = true;

  // The old setting is saved before the switch to 0, because afterwards it could no longer be
  // read. The last statement puts back the saved value rather than a fixed 1, so a session that
  // already had the checks off keeps them off.
  const TruncatePlan my = build_truncate_sql(My, {"db", "", "t"}, fk);
  EXPECT_EQ(my.statements(), (std::vector<std::string>{"SET @korvanest_fk_checks = @@SESSION.foreign_key_checks",
                                                       "SET FOREIGN_KEY_CHECKS=0", "TRUNCATE TABLE `db`.`t`",
                                                       "SET FOREIGN_KEY_CHECKS=@korvanest_fk_checks"}));
  // The user variable and the switch both belong to one MySQL session, so the statements must
  // share a connection. Without the option there is a single statement and no such need.
  EXPECT_TRUE(my.needs_pinned_session());
  EXPECT_EQ(build_truncate_sql(My, {"db", "", "t"}, none).statements(),
            std::vector<std::string>{"TRUNCATE TABLE `db`.`t`"});
  EXPECT_FALSE(build_truncate_sql(My, {"db", "", "t"}, none).needs_pinned_session());

  EXPECT_EQ(build_truncate_sql(Pg, {"", "s", "t"}, pg_both).statement,
            "TRUNCATE TABLE \"s\".\"t\" RESTART IDENTITY CASCADE");
  // The foreign key option adds nothing to the PostgreSQL text.
  EXPECT_EQ(build_truncate_sql(Pg, {"", "", "t"}, fk).statements(), std::vector<std::string>{"TRUNCATE TABLE \"t\""});
  // SQLite has no TRUNCATE statement, so a DELETE without a condition stands in, and none of the
  // three options changes it.
  EXPECT_EQ(build_truncate_sql(Lite, {"", "", "t"}, all).statements(), std::vector<std::string>{"DELETE FROM \"t\""});
  // A database without a schema gets dbo in between, since a two-part name would be read as schema
  // and table.
  EXPECT_EQ(build_truncate_sql(Ms, {"d", "", "t"}, all).statements(),
            std::vector<std::string>{"TRUNCATE TABLE [d].[dbo].[t]"});
  EXPECT_EQ(build_truncate_sql(Gen, {"", "", "t"}, none).statement, "TRUNCATE TABLE [t]");
}

// Uses one plan three times: with every statement succeeding, with the truncation failing, and
// with the restoring statement failing.
TEST(Truncate, RestoresTheSessionOnEveryPath) {
  TruncateOptions fk;
  fk.disable_fk_checks = true;
  const TruncatePlan plan = build_truncate_sql(My, {"db", "", "t"}, fk);

  std::vector<std::string> ran;
  run_truncate_plan(plan, [&](const std::string& sql) { ran.push_back(sql); });
  EXPECT_EQ(ran, plan.statements());

  // The truncation fails: the switch is still restored, the failure reported.
  ran.clear();
  try {
    run_truncate_plan(plan, [&](const std::string& sql) {
      ran.push_back(sql);
      if (sql.starts_with("TRUNCATE")) throw AppError::from_message(ErrorCode::QUERY_001, "table is locked");
    });
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "table is locked");
    // No context is attached when the switch was restored, so the caller sees just the original
    // error.
    EXPECT_FALSE(e.context().has_value());
  }
  EXPECT_EQ(ran.back(), "SET FOREIGN_KEY_CHECKS=@korvanest_fk_checks");

  // Restoring fails: the session must not be reused.
  try {
    run_truncate_plan(plan, [&](const std::string& sql) {
      // Both conditions are needed to hit only the restoring statement: the saving one also holds
      // the variable but starts with SET @, and the one that sets 0 starts the same way but lacks
      // the variable.
      if (sql.find("@korvanest_fk_checks") != std::string::npos && sql.starts_with("SET FOREIGN")) {
        throw AppError::from_message(ErrorCode::QUERY_001, "connection lost");
      }
    });
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    ASSERT_TRUE(e.context().has_value());
    // The context entry tells the caller to drop the connection, whose foreign key checks may
    // still be off.
    EXPECT_EQ(e.context()->at("discard_session"), "true");
    EXPECT_NE(e.message().find("connection lost"), std::string::npos);
  }
}

TEST(Drop, StatementsPerDialect) {
  using K = DropObjectKind;
  EXPECT_EQ(build_drop_sql(Pg, {"", "sales", "orders"}, K::View),
            std::vector<std::string>{"DROP VIEW IF EXISTS \"sales\".\"orders\""});
  // The database part is left out for PostgreSQL, and the empty schema becomes public.
  EXPECT_EQ(build_drop_sql(Pg, {"db", "", "orders"}, K::Table),
            std::vector<std::string>{"DROP TABLE IF EXISTS \"public\".\"orders\""});
  // Dots inside a name do not split it: the whole text is quoted as one identifier.
  EXPECT_EQ(build_drop_sql(Pg, {"", "", "a.b.c"}, K::MaterializedView),
            std::vector<std::string>{"DROP MATERIALIZED VIEW IF EXISTS \"public\".\"a.b.c\""});
  EXPECT_EQ(build_drop_sql(Ms, {"d", "", "p"}, K::Procedure),
            std::vector<std::string>{"DROP PROCEDURE IF EXISTS [d].[dbo].[p]"});
  EXPECT_EQ(build_drop_sql(Ms, {"", "s", "f"}, K::Function),
            std::vector<std::string>{"DROP FUNCTION IF EXISTS [s].[f]"});
  EXPECT_EQ(build_drop_sql(My, {"db", "", "t`x"}, K::Table),
            std::vector<std::string>{"DROP TABLE IF EXISTS `db`.`t``x`"});
  EXPECT_EQ(build_drop_sql(My, {"", "", "t"}, K::View), std::vector<std::string>{"DROP VIEW IF EXISTS `t`"});
  EXPECT_EQ(build_drop_sql(Lite, {"", "", "t\"x"}, K::Table),
            std::vector<std::string>{"DROP TABLE IF EXISTS \"t\"\"x\""});
  expect_app_error([] { build_drop_sql(Pg, {"", "", "c"}, K::Collection); }, ErrorCode::VALID_001,
                   "'collection' is not a SQL object kind");
}

// Kinds that an engine does not have are refused with a message naming the engine and the kind,
// while an empty message in the table marks a combination that must pass.
TEST(Drop, EngineRefusals) {
  using K = DropObjectKind;
  struct Case {
    SqlDialect dialect;
    DropObjectKind kind;
    std::string_view message;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {Pg, K::Collection, "PostgreSQL cannot drop object of type 'collection'"},
      {Pg, K::MaterializedView, ""},
      {My, K::MaterializedView, "MySQL cannot drop object of type 'materialized_view'"},
      {My, K::Collection, "MySQL cannot drop object of type 'collection'"},
      {My, K::Procedure, ""},
      {Ms, K::MaterializedView, "MSSQL cannot drop object of type 'materialized_view'"},
      {Ms, K::Collection, "MSSQL cannot drop object of type 'collection'"},
      {Lite, K::Function, "SQLite can only drop tables and views, not 'function'"},
      {Lite, K::MaterializedView, "SQLite can only drop tables and views, not 'materialized_view'"},
      {Lite, K::View, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.dialect)) + " " + std::string(c.message));
    if (c.message.empty()) {
      EXPECT_NO_THROW(require_droppable_kind(c.dialect, c.kind));
    } else {
      expect_app_error([&] { require_droppable_kind(c.dialect, c.kind); }, ErrorCode::VALID_001, c.message);
    }
  }
}

TEST(Rename, StatementsPerDialect) {
  EXPECT_EQ(rename_table_sql(Pg, {"db", "s", "old"}, "new\"x"), "ALTER TABLE \"s\".\"old\" RENAME TO \"new\"\"x\"");
  // MySQL gets the database on both sides, because an unqualified new name would be resolved
  // against the current database and could move the table there.
  EXPECT_EQ(rename_table_sql(My, {"db", "", "o`ld"}, "new"), "RENAME TABLE `db`.`o``ld` TO `db`.`new`");
  EXPECT_EQ(rename_table_sql(Gen, {"db", "", "old"}, "new"), "RENAME TABLE \"db\".\"old\" TO \"db\".\"new\"");
  EXPECT_EQ(rename_table_sql(Lite, {"", "main", "old"}, "n.ew"), "ALTER TABLE \"main\".\"old\" RENAME TO \"n.ew\"");
  expect_app_error([] { rename_table_sql(Pg, {"", "", "t"}, ""); }, ErrorCode::VALID_004, "empty");
}

// SQL Server is not installable here; its texts are checked as golden strings.
TEST(SqlServerGolden, BuilderTexts) {
  // The procedure takes both names as string literals. The old one is a bracketed identifier
  // inside its literal, but the new one is bare, since sp_rename would make brackets part of the
  // name.
  EXPECT_EQ(rename_table_sql(Ms, {"", "", "old"}, "new"), "EXEC sp_rename N'[old]', N'new'");
  // Two layers of escaping apply. The bracket in the name is doubled and then closed, giving three
  // in a row, and after that each single quote is doubled for the string literal.
  EXPECT_EQ(rename_table_sql(Ms, {"", "sales", "o'ld]"}, "n'ew"), "EXEC sp_rename N'[sales].[o''ld]]]', N'n''ew'");
  // With a database given, the procedure is called through that database, and the old name inside
  // the literal keeps only schema and table.
  EXPECT_EQ(rename_table_sql(Ms, {"Shop", "dbo", "old"}, "\xC3\xA9t\xC3\xA9"),
            "EXEC [Shop].sys.sp_rename N'[dbo].[old]', N'\xC3\xA9t\xC3\xA9'");
  EXPECT_EQ(build_update_cell_query(Ms, {"", "", "users"}, "name", json("x"), {{"id", json(1)}}).sql,
            "UPDATE [users] SET [name] = @P1 WHERE [id] = @P2");
  EXPECT_EQ(build_truncate_sql(Ms, {"", "s", "t"}, {}).statement, "TRUNCATE TABLE [s].[t]");
  EXPECT_EQ(build_drop_sql(Ms, {"d", "", "v]x"}, DropObjectKind::View),
            std::vector<std::string>{"DROP VIEW IF EXISTS [d].[dbo].[v]]x]"});
}

}  // namespace
}  // namespace korvanest::sql
