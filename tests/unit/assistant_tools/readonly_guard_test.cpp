// The read-only guard's decisions, one table of cases per dialect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/assistant/validators/readonly_guard.hpp"

namespace korvanest::services::assistant::validators {
namespace {

using domain::DatabaseType;
using K = ReadOnlyVerdict::Kind;

// run_table compares reasons in full, so these constants must match the guard's text byte for
// byte, em dash included. This one also covers EXPLAIN DELETE FROM t, because a plain EXPLAIN
// takes the verdict of the statement under it.
const std::string kP1 = "Write statement (DML). Propose as text — user will confirm and run via UI.";
const std::string kB0 = "Statement type not recognised by AI assistant classifier. Blocked (fail-closed).";
const std::string kB1 = "DDL statement. Blocked.";
const std::string kB2 = "ANALYZE writes statistics. Blocked.";
// CALL p() expects this in the common table, whereas EXEC sp_who in the SQL Server table falls
// through to kB0.
const std::string kB3 = "Stored procedure call. Side effects unknown — blocked.";
// The longer wording is expected from Postgres, MariaDB and SQL Server, and kB5 from SQLite. That
// difference keeps SET rows out of kCommon, where one text has to fit every dialect.
const std::string kB4 = "Session state mutation (SET/USE). Blocked — would pollute connection.";
const std::string kB5 = "Session state mutation (SET/USE). Blocked.";
// Expected from Postgres and MariaDB, while SQLite answers GRANT with the shorter kB7.
const std::string kB6 = "Privilege statement (GRANT/REVOKE). Blocked.";
const std::string kB7 = "Privilege statement. Blocked.";
const std::string kB8 = "Transaction control statement. Tool calls must be self-contained.";
// The target makes no difference: COPY to STDOUT and COPY to a path on the server both expect this
// text.
const std::string kB9 = "COPY is file I/O on the server. Blocked.";
const std::string kB10 = "ATTACH DATABASE accesses the file system. Blocked.";
const std::string kB11 = "PRAGMA statements are blocked. Use get_table_schema for read-only schema access.";
// Covers both ways a CTE can meet a write: a reading CTE that feeds an outer INSERT, and a DELETE
// with RETURNING inside the CTE under an outer SELECT. The second would pass as a read if only the
// outermost statement were looked at.
const std::string kCte =
    "CTE contains or drives a write (INSERT/UPDATE/DELETE). Propose as text — user will confirm and run via UI.";
// Also expected when the INTO sits in the second arm of a UNION, and for MariaDB's SELECT 1 INTO
// @v. INTO OUTFILE and INTO DUMPFILE have a reason of their own and are Blocked instead of
// proposed.
const std::string kInto =
    "SELECT … INTO creates and populates a table (a write). Propose as text — user will confirm and run via UI.";
// EXPLAIN ANALYZE runs the statement it explains, so a DELETE that is only ProposeAsText under a
// plain EXPLAIN becomes Blocked here.
const std::string kAnalyze = "EXPLAIN ANALYZE on non-read statement actually executes it. Blocked.";
// A single trailing semicolon does not count as a second statement: "SELECT 1;" is Allowed,
// "SELECT 1; SELECT 2" gets this reason.
const std::string kMulti = "Multi-statement input not allowed. Send one statement per tool call.";

// The name must be given as the guard reports it: in the spelling of the query, but without schema
// or quotes. So pg_catalog.PG_SLEEP(1) expects fn("PG_SLEEP"), and the double-quoted "pg_sleep"(1)
// expects fn("pg_sleep").
std::string fn(const std::string& name) {
  return "Function '" + name + "' is blocked: side effect or DoS risk. See safe_functions for the full list.";
}

// Rows are brace-initialised in field order. Kind and reason are checked separately, so a
// statement blocked for the wrong reason still fails its row.
struct Case {
  std::string sql;
  K kind;
  std::string reason;  // exact; a trailing "*" only checks the prefix
};

// One guard instance classifies every row of the table. The checks are EXPECT, not ASSERT, so a
// failing row is reported and the remaining rows still run.
void run_table(DatabaseType type, const std::vector<Case>& cases) {
  auto guard = readonly_guard_for(type);
  for (const auto& c : cases) {
    const auto verdict = guard->classify_readonly_statement(c.sql);
    EXPECT_EQ(verdict.kind, c.kind) << c.sql << " -> " << verdict.reason;
    // The empty test has to come first, since back() on an empty string is undefined. A reason
    // that really ended in a star could not be checked exactly, because the star would be taken as
    // the prefix marker.
    if (!c.reason.empty() && c.reason.back() == '*') {
      const std::string prefix = c.reason.substr(0, c.reason.size() - 1);
      // With a start position of 0, rfind can match only at the beginning, so the result is 0 for
      // a matching prefix and npos otherwise. "Parse error: *" becomes the 13 characters "Parse
      // error: ", which leaves the parser's own detail free to vary.
      EXPECT_EQ(verdict.reason.rfind(prefix, 0), 0u) << c.sql << " -> " << verdict.reason;
    } else {
      EXPECT_EQ(verdict.reason, c.reason) << c.sql;
    }
  }
}

// Cases whose verdict is the same in every dialect.
const std::vector<Case> kCommon = {
    {"  \n \n ", K::Blocked, "Empty statement."},
    {";", K::Blocked, "Empty statement after parse."},
    {"SELECT 1; SELECT 2", K::Blocked, kMulti},
    {"SELECT 1;", K::Allowed, ""},
    {"SELECT 1 UNION SELECT 2", K::Allowed, ""},
    {"WITH x AS (SELECT 1) SELECT * FROM x", K::Allowed, ""},
    {"VALUES (1), (2)", K::Allowed, ""},
    {"SELECT 'unclosed", K::Blocked, "Parse error: *"},
    {"SELECT (1", K::Blocked, "Parse error: *"},
    {"INSERT INTO t VALUES (1)", K::ProposeAsText, kP1},
    {"UPDATE t SET a = 1", K::ProposeAsText, kP1},
    {"DELETE FROM t", K::ProposeAsText, kP1},
    {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", K::ProposeAsText, kCte},
    {"SELECT * INTO t2 FROM t", K::ProposeAsText, kInto},
    {"(SELECT 1) UNION (SELECT * INTO t3 FROM t)", K::ProposeAsText, kInto},
    {"CREATE TABLE t (a int)", K::Blocked, kB1},
    {"CREATE VIEW v AS SELECT 1", K::Blocked, kB1},
    {"CREATE INDEX i ON t (a)", K::Blocked, kB1},
    {"ALTER TABLE t ADD COLUMN b int", K::Blocked, kB1},
    {"DROP TABLE t", K::Blocked, kB1},
    {"DROP FUNCTION f", K::Blocked, kB1},
    {"TRUNCATE TABLE t", K::Blocked, kB1},
    {"ANALYZE t", K::Blocked, kB2},
    {"CALL p()", K::Blocked, kB3},
    {"COMMIT", K::Blocked, kB8},
    {"ROLLBACK", K::Blocked, kB8},
    {"SAVEPOINT s", K::Blocked, kB8},
    {"RELEASE SAVEPOINT s", K::Blocked, kB8},
    {"EXPLAIN DELETE FROM t", K::ProposeAsText, kP1},
    {"EXPLAIN DROP TABLE t", K::Blocked, kB1},
};

// A row belongs in kCommon only if kind and text agree for all four types listed here. Blank input
// and a lone semicolon are separate rows because they expect different reasons, one for text with
// nothing in it and one for text that parses to no statement.
TEST(ReadOnlyGuard, SameInEveryDialect) {
  for (auto type : {DatabaseType::Postgresql, DatabaseType::Mysql, DatabaseType::Sqlite, DatabaseType::Mssql}) {
    // The failure messages in run_table carry the SQL and the reason but not the dialect, so the
    // trace adds it.
    SCOPED_TRACE(std::string(domain::database_type_wire_name(type)));
    run_table(type, kCommon);
  }
}

// The first rows place a blocked function in a subquery, ORDER BY, FROM, a CTE, EXISTS and a UNION
// arm, because the check has to reach calls anywhere in the statement. pg_some_future_function is
// expected to be Blocked as well: a name the guard does not know is refused, so a new harmless
// function needs to be made known before it passes.
TEST(ReadOnlyGuard, Postgres) {
  // Blocked outranks ProposeAsText: INSERT INTO t SELECT pg_sleep(5) expects the function's
  // reason, not kP1. ANALYZE must be recognised both as a bare word and as a parenthesised EXPLAIN
  // option, and a write hidden in a CTE counts there too. SHOW with a named setting passes, but
  // SHOW ALL does not.
  run_table(DatabaseType::Postgresql,
            {
                {"SELECT pg_catalog.PG_SLEEP(1)", K::Blocked, fn("PG_SLEEP")},
                {"SELECT * FROM (SELECT pg_sleep(1)) s", K::Blocked, fn("pg_sleep")},
                {"SELECT 1 ORDER BY pg_sleep(1)", K::Blocked, fn("pg_sleep")},
                {"SELECT * FROM pg_sleep(1)", K::Blocked, fn("pg_sleep")},
                {"WITH a AS (SELECT nextval('s')) SELECT * FROM a", K::Blocked, fn("nextval")},
                {"SELECT 1 WHERE EXISTS (SELECT pg_advisory_lock(1))", K::Blocked, fn("pg_advisory_lock")},
                {"SELECT 1 UNION SELECT setval('s', 5)", K::Blocked, fn("setval")},
                {"SELECT \"pg_sleep\"(1)", K::Blocked, fn("pg_sleep")},
                // Outside the transaction: statistics, WAL, slots, origins, signals, dblink.
                {"SELECT pg_stat_reset()", K::Blocked, fn("pg_stat_reset")},
                {"SELECT pg_switch_wal()", K::Blocked, fn("pg_switch_wal")},
                {"SELECT pg_create_restore_point('x')", K::Blocked, fn("pg_create_restore_point")},
                {"SELECT pg_replication_origin_create('o')", K::Blocked, fn("pg_replication_origin_create")},
                {"SELECT * FROM pg_logical_slot_get_changes('s', NULL, NULL)", K::Blocked,
                 fn("pg_logical_slot_get_changes")},
                {"SELECT pg_signal_backend(1, 15)", K::Blocked, fn("pg_signal_backend")},
                {"SELECT dblink_exec('c', 'DROP TABLE t')", K::Blocked, fn("dblink_exec")},
                {"SELECT * FROM dblink('c', 'SELECT 1') AS t(a int)", K::Blocked, fn("dblink")},
                {"SELECT lo_get(1)", K::Blocked, fn("lo_get")},
                {"SELECT pg_some_future_function()", K::Blocked, fn("pg_some_future_function")},
                // Known readers pass.
                {"SELECT pg_size_pretty(pg_total_relation_size('t')), pg_typeof(1)", K::Allowed, ""},
                {"SELECT count(*), lower(name), now() FROM users WHERE id IN (1, 2)", K::Allowed, ""},
                {"INSERT INTO t SELECT pg_sleep(5)", K::Blocked, fn("pg_sleep")},
                {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", K::ProposeAsText, kCte},
                {"SELECT * FROM t FOR UPDATE", K::Blocked,
                 "Locking read (FOR UPDATE/FOR SHARE/LOCK IN SHARE MODE) takes a pessimistic lock that blocks other "
                 "work. Blocked — remove the locking clause."},
                {"EXPLAIN ANALYZE DELETE FROM t", K::Blocked, kAnalyze},
                {"EXPLAIN (ANALYZE) WITH d AS (DELETE FROM t RETURNING 1) SELECT * FROM d", K::Blocked, kAnalyze},
                {"EXPLAIN ANALYZE SELECT 1", K::Allowed, ""},
                {"EXPLAIN EXPLAIN SELECT 1", K::Allowed, ""},
                {"EXPLAIN SELECT pg_sleep(1)", K::Blocked, fn("pg_sleep")},
                {"SHOW search_path", K::Allowed, ""},
                {"SHOW ALL", K::Blocked, kB0},
                {"SET search_path = x", K::Blocked, kB4},
                {"SET ROLE admin", K::Blocked, kB4},
                {"GRANT SELECT ON t TO u", K::Blocked, kB6},
                {"BEGIN", K::Blocked, kB8},
                {"START TRANSACTION READ WRITE", K::Blocked, kB8},
                {"COPY t TO STDOUT", K::Blocked, kB9},
                {"COPY t TO '/tmp/x'", K::Blocked, kB9},
                {"PRAGMA table_info(t)", K::Blocked, kB0},
                {"ATTACH DATABASE 'x.db' AS x", K::Blocked, kB0},
                {"LISTEN ch", K::Blocked, kB0},
                {"NOTIFY ch", K::Blocked, kB0},
                {"DO $$ BEGIN DELETE FROM t; END $$", K::Blocked, kB0},
                {"PREPARE p AS DELETE FROM t", K::Blocked, kB0},
                {"LOCK TABLE t", K::Blocked, kB0},
                {"VACUUM t", K::Blocked, kB0},
                {"COMMENT ON TABLE t IS 'x'", K::Blocked, kB0},
            });
}

TEST(ReadOnlyGuard, MySql) {
  // This table runs against Mariadb and kCommon against Mysql, so each enumerator is exercised by
  // one of the two. ANALYZE has two meanings here: before a table name it gathers statistics (kB2
  // in kCommon), before a statement it executes it, so ANALYZE SELECT passes and ANALYZE DELETE
  // expects kAnalyze.
  run_table(DatabaseType::Mariadb,
            {
                {"SHOW TABLES", K::Allowed, ""},
                {"SHOW FULL COLUMNS FROM t", K::Allowed, ""},
                {"SHOW CREATE TABLE t", K::Allowed, ""},
                // The answer holds the account's password hash.
                {"SHOW CREATE USER 'app'@'%'", K::Blocked,
                 "SHOW CREATE USER answers with the account's password hash, which the tools never send. Blocked."},
                {"show create /* x */ user current_user", K::Blocked, "SHOW CREATE USER *"},
                // Read-shaped, yet each advances a sequence.
                {"SELECT NEXTVAL(s)", K::ProposeAsText, "NEXTVAL, SETVAL and NEXT VALUE FOR advance a sequence*"},
                {"SELECT id, NEXT VALUE FOR s FROM t", K::ProposeAsText, "NEXTVAL, SETVAL and NEXT VALUE FOR *"},
                {"SELECT LASTVAL(s)", K::Allowed, ""},
                {"SHOW STATUS", K::Allowed, ""},
                {"SHOW FUNCTIONS", K::Allowed, ""},
                {"SHOW DATABASES", K::Blocked, kB0},
                {"SHOW VARIABLES", K::Blocked, kB0},
                {"DESCRIBE t", K::Allowed, ""},
                {"EXPLAIN t", K::Allowed, ""},
                {"INSERT INTO t SELECT sleep(5)", K::Blocked, fn("sleep")},
                {"SELECT SLEEP (5)", K::Blocked, fn("SLEEP")},
                {"SELECT BENCHMARK(1000000, md5('a'))", K::Blocked, fn("BENCHMARK")},
                {"SELECT GET_LOCK('l', 1)", K::Blocked, fn("GET_LOCK")},
                {"SELECT LOAD_FILE('/etc/passwd')", K::Blocked, fn("LOAD_FILE")},
                {"SELECT * FROM t INTO OUTFILE '/tmp/x'", K::Blocked,
                 "SELECT … INTO OUTFILE/DUMPFILE writes a file on the database server. Blocked."},
                {"SELECT a INTO DUMPFILE '/tmp/x' FROM t", K::Blocked,
                 "SELECT … INTO OUTFILE/DUMPFILE writes a file on the database server. Blocked."},
                {"SELECT 1 /*! ; DROP TABLE t */", K::Blocked, "Parse error: *"},
                {"SELECT /*!50000 1 */", K::Blocked, "Parse error: *"},
                {"SELECT 1 INTO @v", K::ProposeAsText, kInto},
                {"REPLACE INTO t VALUES (1)", K::ProposeAsText, kP1},
                {"SELECT * FROM t LOCK IN SHARE MODE", K::Blocked,
                 "Locking read (FOR UPDATE/FOR SHARE/LOCK IN SHARE MODE) takes a pessimistic lock that blocks other "
                 "work. Blocked — remove the locking clause."},
                {"SET @a = 1", K::Blocked, kB4},
                {"SET NAMES utf8mb4", K::Blocked, kB4},
                {"USE db", K::Blocked, kB4},
                {"GRANT ALL ON *.* TO u", K::Blocked, kB6},
                {"START TRANSACTION", K::Blocked, kB8},
                {"COPY t TO STDOUT", K::Blocked, kB0},
                {"LOCK TABLES t WRITE", K::Blocked, kB0},
                {"KILL 5", K::Blocked, kB0},
                {"HANDLER t OPEN", K::Blocked, kB0},
                {"LOAD DATA INFILE '/tmp/x' INTO TABLE t", K::Blocked, kB0},
                {"ANALYZE SELECT * FROM t", K::Allowed, ""},
                {"ANALYZE DELETE FROM t", K::Blocked, kAnalyze},
                {"DO sleep(5)", K::Blocked, kB0},
                {"SELECT `select` FROM `from`", K::Allowed, ""},
            });
}

TEST(ReadOnlyGuard, Sqlite) {
  run_table(DatabaseType::Sqlite,
            {
                {"PRAGMA table_info(t)", K::Blocked, kB11},
                {"PRAGMA query_only = 0", K::Blocked, kB11},
                {"ATTACH DATABASE 'x.db' AS x", K::Blocked, kB10},
                {"SET x = 1", K::Blocked, kB5},
                {"GRANT SELECT ON t TO u", K::Blocked, kB7},
                {"BEGIN", K::Blocked, kB8},
                {"SELECT load_extension('x')", K::Blocked, fn("load_extension")},
                {"SELECT writefile('/tmp/x', 'y')", K::Blocked, fn("writefile")},
                {"SELECT * FROM [my table]", K::Allowed, ""},
                {"SELECT * FROM pragma_table_info('t')", K::Allowed, ""},
                {"CREATE VIRTUAL TABLE v USING fts5(a)", K::Blocked, kB0},
                {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t; END", K::Blocked, kMulti},
                {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1 END", K::Blocked, kB0},
                {"VACUUM INTO '/tmp/copy.db'", K::Blocked, kB0},
                {"DETACH x", K::Blocked, kB0},
                {"REINDEX t", K::Blocked, kB0},
                {"COPY t TO STDOUT", K::Blocked, kB0},
                {"EXPLAIN QUERY PLAN SELECT * FROM t", K::Allowed, ""},
                {"EXPLAIN QUERY PLAN DELETE FROM t", K::ProposeAsText, kP1},
                {"INSERT OR REPLACE INTO t VALUES (1)", K::ProposeAsText, kP1},
            });
}

TEST(ReadOnlyGuard, Mssql) {
  // Shared by three rows: the hint alone, the hint after a harmless NOLOCK, and the older form
  // without WITH. The whole hint list must therefore be examined, not just its first entry. The
  // hint is quoted as the query spells it, which is why the xlock row needs its own lower-case
  // text.
  const std::string updlock =
      "Table hint 'UPDLOCK' takes a pessimistic lock that blocks other work. Blocked — remove the WITH (...) locking "
      "hint.";
  // T-SQL needs no semicolon between statements, so "SELECT 1 SELECT 2" and a WAITFOR after a
  // SELECT must still be counted as two.
  run_table(DatabaseType::Mssql,
            {
                {"SELECT * FROM t WITH (NOLOCK)", K::Allowed, ""},
                {"SELECT * FROM t WITH (UPDLOCK)", K::Blocked, updlock},
                {"SELECT * FROM t WITH (NOLOCK, UPDLOCK)", K::Blocked, updlock},
                {"SELECT * FROM a JOIN b WITH (xlock) ON a.id = b.id", K::Blocked,
                 "Table hint 'xlock' takes a pessimistic lock that blocks other work. Blocked — remove the WITH (...) "
                 "locking hint."},
                {"SELECT * FROM (SELECT * FROM t WITH (HOLDLOCK)) s", K::Blocked,
                 "Table hint 'HOLDLOCK' takes a pessimistic lock that blocks other work. Blocked — remove the WITH "
                 "(...) locking hint."},
                {"SELECT * FROM t (UPDLOCK)", K::Blocked, updlock},
                {"SELECT TOP 5 * FROM [dbo].[t]", K::Allowed, ""},
                {"SELECT SCOPE_IDENTITY()", K::Blocked, fn("SCOPE_IDENTITY")},
                {"SELECT * FROM OPENROWSET('SQLNCLI', 'x', 'SELECT 1')", K::Blocked, fn("OPENROWSET")},
                {"SELECT 1 SELECT 2", K::Blocked, kMulti},
                {"SELECT 1 WAITFOR DELAY '00:00:10'", K::Blocked, kMulti},
                {"EXEC sp_who", K::Blocked, kB0},
                {"BEGIN TRAN", K::Blocked, kB8},
                {"USE master", K::Blocked, kB4},
                {"SET NOCOUNT ON", K::Blocked, kB4},
                {"MERGE t USING s ON t.a = s.a WHEN MATCHED THEN DELETE;", K::ProposeAsText, kP1},
            });
}

// For these types readonly_guard_for still returns a guard that can be called, and its answer is a
// refusal even for a plain read such as SELECT 1 FROM dual.
TEST(ReadOnlyGuard, UnsupportedTypesRefuseEverything) {
  EXPECT_EQ(readonly_guard_for(DatabaseType::Oracle)->classify_readonly_statement("SELECT 1 FROM dual"),
            ReadOnlyVerdict::blocked("AI assistant does not yet support database type 'oracle'. Tool execution "
                                     "disabled. Use propose-only flow."));
  // Only the kind is compared, so the Clickhouse wording is not pinned by this test.
  EXPECT_EQ(readonly_guard_for(DatabaseType::Clickhouse)->classify_readonly_statement("").kind, K::Blocked);
}

}  // namespace
}  // namespace korvanest::services::assistant::validators
