/*
 * Checks which already split statements an import turns away: transaction control, session
 * settings that change how strings or quoted names are read, and batch separator lines.
 * sql_import_preflight takes the list with its dialect and either returns or throws IMPORT_003 at
 * the first refused entry, so order decides which message comes out. set_assignment_values, tested
 * on its own, pulls the values assigned to one variable out of a SET text. The last test splits a
 * text first and hands the result on, with the same dialect for both steps.
 */
#include "sql/script_preflight.hpp"

#include <string>
#include <vector>

#include "sql/script_splitter.hpp"
#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using testing::expect_app_error;
using testing::name_of;


struct PreflightCase {
  SqlDialect dialect;
  std::string_view statement;
  // The single quotes are part of the expected text: with its closing quote, 'COMMIT' cannot be
  // mistaken for 'COMMIT PREPARED'.
  std::string_view refusal;  // empty: passes
};

TEST(ScriptPreflight, CasesPerDialect) {
  // A word is judged by dialect and position, not by its mere presence: END is refused under Pg
  // and passes under Ms, and BEGIN inside a string or after a CREATE FUNCTION head passes. A mode
  // list is matched entry by entry, so 'TRADITIONAL,NO_BACKSLASH_ESCAPES' is refused for its
  // second entry, while 'postgresql' and 'oracle' are reported as ANSI_QUOTES, a mode they
  // include.
  const std::vector<PreflightCase> cases = {
      // transaction control, after leading comments too
      {Pg, "BEGIN", "'BEGIN'"},
      {My, "begin work", "'BEGIN'"},
      {Lite, "BEGIN IMMEDIATE", "'BEGIN'"},
      {Pg, "/* c */ -- x\n COMMIT", "'COMMIT'"},
      {Pg, "COMMIT PREPARED 'x'", "'COMMIT PREPARED'"},
      {Pg, "ROLLBACK PREPARED 'x'", "'ROLLBACK PREPARED'"},
      {Pg, "PREPARE TRANSACTION 'x'", "'PREPARE TRANSACTION'"},
      {Pg, "END", "'END'"},
      {Pg, "START TRANSACTION", "'START'"},
      {Pg, "set transaction isolation level serializable", "'SET TRANSACTION'"},
      {My, "XA START 'x'", "'XA'"},
      {My, "SAVEPOINT a", "'SAVEPOINT'"},
      {Gen, "RELEASE SAVEPOINT a", "'RELEASE'"},
      {Ms, "BEGIN TRY SELECT 1 END TRY BEGIN CATCH END CATCH", "'BEGIN'"},
      {Ms, "BEGIN SELECT 1 END", "'BEGIN'"},
      {Ms, "SAVE TRAN x", "'SAVE TRAN'"},
      {Ms, "SAVE TRANSACTION x", "'SAVE TRANSACTION'"},
      {Ms, "END", ""},
      {Ms, "SAVEPOINT x", ""},
      {Pg, "SELECT 'BEGIN'", ""},
      {Pg, "ENDING_TABLE", ""},
      {Pg, "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END", ""},
      // MySQL session modes
      {My, "SET sql_mode = 'ANSI_QUOTES,STRICT_ALL_TABLES'", "'ANSI_QUOTES'"},
      {My, "SET SESSION sql_mode := 'postgresql'", "'ANSI_QUOTES'"},
      {My, "SET NAMES utf8, sql_mode = 'NO_BACKSLASH_ESCAPES'", "'NO_BACKSLASH_ESCAPES'"},
      {My, "SET @@SESSION.sql_mode = 'TRADITIONAL,NO_BACKSLASH_ESCAPES'", "'NO_BACKSLASH_ESCAPES'"},
      {My, "SET sql_mode = 'STRICT_TRANS_TABLES'", ""},
      {My, "SET @old = @@sql_mode", ""},
      {My, "SET sql_mode = CONCAT(@@sql_mode, ',STRICT_ALL_TABLES'), names = 'x'", ""},
      {Gen, "SET sql_mode = 'oracle'", "'ANSI_QUOTES'"},
      // executable comments are examined as the code they run
      {My, "/*!40101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */", "'NO_BACKSLASH_ESCAPES'"},
      {My, "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */", ""},
      {My, "/*!40000 START TRANSACTION */", "'START'"},
      {My, "/*M!100100 COMMIT */", "'COMMIT'"},
      {My, "/* plain COMMIT */ SELECT 1", ""},
      {My, "/*!50001 CREATE VIEW v AS SELECT 'BEGIN' */", ""},
      // PostgreSQL string mode
      {Pg, "SET standard_conforming_strings = off", "'standard_conforming_strings = off'"},
      {Pg, "SET standard_conforming_strings = 'off'", "'standard_conforming_strings = off'"},
      {Pg, "set STANDARD_CONFORMING_STRINGS = false", "'standard_conforming_strings = off'"},
      {Pg, "SET standard_conforming_strings = 0", "'standard_conforming_strings = off'"},
      {Pg, "SET SESSION standard_conforming_strings = \"no\"", "'standard_conforming_strings = off'"},
      {Pg, "SET standard_conforming_strings = on", ""},
      {Pg, "SET standard_conforming_strings TO off", ""},
      {Pg, "SET client_encoding = 'UTF8'", ""},
      // SQL Server quoting and GO lines
      {Ms, "SET QUOTED_IDENTIFIER OFF", "'QUOTED_IDENTIFIER OFF'"},
      {Ms, "SET QUOTED_IDENTIFIER ON", ""},
      {Ms, "CREATE TABLE t (a int)\nGO\nSELECT 1", "'GO' batch separator"},
      {Ms, "SELECT 1\n  go 10\nSELECT 2", "'GO' batch separator"},
      {Ms, "SELECT 1\nGO  \r\nSELECT 2", "'GO' batch separator"},
      {Ms, "SELECT 1\nGOTO x", ""},
      {Ms, "SELECT 1\nGO -- comment", ""},
      {Ms, "SELECT 1 /*\nGO\n*/", ""},
      {Ms, "SELECT '\nGO\n'", ""},
      {Ms, "SELECT [x\nGO\n]", ""},
      {Lite, "SET x = 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.dialect)) + ": " + std::string(c.statement));
    // A list of one ties the outcome to this row alone. The strings are copied because the case
    // holds only views and the check takes std::string.
    const std::vector<std::string> statements{std::string(c.statement)};
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(sql_import_preflight(statements, c.dialect));
    } else {
      expect_app_error([&] { sql_import_preflight(statements, c.dialect); }, ErrorCode::IMPORT_003, c.refusal);
    }
  }
}

TEST(ScriptPreflight, StopsAtTheFirstRefusalAndPassesEmpty) {
  EXPECT_NO_THROW(sql_import_preflight({}, Pg));
  // The second and third entries would each be refused on their own; the message must name
  // ROLLBACK, which shows that the list is read in order and left at the first hit.
  expect_app_error([] { sql_import_preflight({"SELECT 1", "ROLLBACK", "SET standard_conforming_strings = off"}, Pg); },
                   ErrorCode::IMPORT_003, "transaction-control statement 'ROLLBACK' is not allowed in a SQL Dump import");
  // The name in the message is the mode that matters, not the one written: 'ansi' brings
  // ANSI_QUOTES with it.
  expect_app_error([] { sql_import_preflight({"SET sql_mode='ansi'"}, My); }, ErrorCode::IMPORT_003,
                   "session mode 'ANSI_QUOTES' changes SQL string lexing");
}

TEST(ScriptPreflight, AssignmentValuesAreRawSlices) {
  const auto& my = sql_dialect_rules(My);
  using Values = std::vector<std::string_view>;
  // A comma inside quotes or parentheses does not end a value. The first value keeps the blank
  // after `=`, giving " 'A,B'"; the (1, 2) of x is passed over whole; the second match follows
  // `:=` directly and has no blank. The name matches in any letter case, and a variable set twice
  // gives two values in text order.
  EXPECT_EQ(set_assignment_values("SET sql_mode = 'A,B', x = (1, 2), sql_mode:=f(1,2)", "SQL_MODE", my),
            (Values{" 'A,B'", "f(1,2)"}));
  // The name counts only as an assignment target, so neither the comment nor the string content
  // yields a value.
  EXPECT_EQ(set_assignment_values("SET /* sql_mode = 'x' */ y = 'sql_mode = z'", "sql_mode", my), Values{});
  // A name with no assignment after it gives an empty list, not an empty value.
  EXPECT_EQ(set_assignment_values("SET sql_mode", "sql_mode", my), Values{});
  // The whole word has to match: sql_mode is only the beginning of sql_modes.
  EXPECT_EQ(set_assignment_values("SET sql_modes = 1", "sql_mode", my), Values{});
}

// A dump's head as a whole: split, then checked.
TEST(ScriptPreflight, MysqlDumpHeadPasses) {
  const std::string dump =
      "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
      "/*!40101 SET NAMES utf8mb4 */;\n"
      "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
      "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
      "CREATE TABLE `t` (`a` int);\n"
      "INSERT INTO `t` VALUES (1),(2);\n"
      "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n";
  // Seven `;` give seven statements, since executable comments are kept as statements. If they
  // were dropped, only CREATE TABLE and INSERT would reach the check and the last expectation
  // would prove little.
  const auto statements = split_sql_statements(dump, My);
  EXPECT_EQ(statements.size(), 7u);
  // Two of the seven assign SQL_MODE: one the literal NO_AUTO_VALUE_ON_ZERO, which leaves string
  // reading as it is, the other a user variable. Both have to pass.
  EXPECT_NO_THROW(sql_import_preflight(statements, My));
}

}  // namespace
}  // namespace korvanest::sql
