/*
 * Runs tables of SQL text through classify_sql_statement and classify_sql_for_auto_limit, and pins
 * whether each text only reads, what kind of statement it is, and whether a row limit may be
 * added. Every table goes through check(), which repeats a row for each dialect the row lists, so
 * a dialect left out of a row is untested, not expected to differ. The answers are separate: a
 * locking SELECT is not read-only, yet it is a Read that may be limited. Assertions beside the
 * tables call the parser and the narrower predicates directly, to pin details the three answers do
 * not show.
 */
#include "sql/sql_classifier.hpp"

#include <initializer_list>
#include <vector>

#include "sql_test_support.hpp"

namespace korvanest::sql {
namespace {

using namespace testing;
using K = StatementKind;
using D = AutoLimitDecision;

// Rows fill this by position, so the field order is part of every table below. The kind alone does
// not say that a statement is harmless: INSERT ... RETURNING is expected as Read because it gives
// back rows, and only read_only = false shows that it changes data.
struct Case {
  // A view, not a copy: the rows use string literals, which live as long as the program. A row
  // built from a temporary std::string would dangle before check() reads it.
  std::string_view sql;
  std::vector<ParserDialect> dialects;
  bool read_only;
  StatementKind kind;
  AutoLimitDecision decision;
};

// Adding a dialect here extends every row that uses the list, so each of those expectations must
// hold for the new dialect too.
const std::vector<ParserDialect> kAll = {kPg, kMy, kLite, kMs};
const std::vector<ParserDialect> kLimitDialects = {kPg, kMy, kLite};  // SQL Server has no LIMIT

// Uses EXPECT and not ASSERT, so one wrong row does not hide the rows after it. The same
// expectations apply to all dialects of a row; where dialects disagree, the text stands in two
// rows.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (const ParserDialect d : c.dialects) {
      // All rows fail at the same source lines below, so only this trace tells which dialect and
      // text went wrong.
      SCOPED_TRACE(std::string(name_of(d)) + ": " + std::string(c.sql));
      const Classification got = classify_sql_statement(c.sql, d);
      EXPECT_EQ(got.read_only, c.read_only);
      EXPECT_EQ(got.kind, c.kind);
      // This call gets the raw text, not the classification above, so the two can answer
      // differently: for "SELECT 1 LIMIT 1; SELECT 2" the kind is Unknown while the decision is
      // AlreadyLimited.
      EXPECT_EQ(classify_sql_for_auto_limit(c.sql, d), c.decision);
    }
  }
}

TEST(SqlClassifier, EdgeCasesPerDialect) {
  check({
      {"   ", kAll, false, K::Unknown, D::NotAQuery},
      {"", kAll, false, K::Unknown, D::NotAQuery},
      {"select 1", kAll, true, K::Read, D::MayLimit},
      {"SELECT * FROM t LIMIT 10", kLimitDialects, true, K::Read, D::AlreadyLimited},
      {"SELECT * FROM t OFFSET 5", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT * FROM (SELECT * FROM t LIMIT 5) x", kLimitDialects, true, K::Read, D::MayLimit},
      {"SELECT 1; SELECT 2", kAll, false, K::Unknown, D::NotAQuery},
      {"SELECT 1 LIMIT 1; SELECT 2", kLimitDialects, false, K::Unknown, D::AlreadyLimited},
      {"SELECT * FROM t FOR UPDATE", {kPg, kMy}, false, K::Read, D::MayLimit},
      {"WITH x AS (INSERT INTO t VALUES (1) RETURNING *) SELECT * FROM x", {kPg}, false, K::Read, D::NotAQuery},
      {"INSERT INTO t VALUES (1) RETURNING id", {kPg, kLite}, false, K::Read, D::NotAQuery},
      {"INSERT INTO t VALUES (1)", kAll, false, K::Write, D::NotAQuery},
      {"EXPLAIN SELECT 1", {kPg, kMy, kLite}, true, K::Read, D::NotAQuery},
      {"EXPLAIN ANALYZE DELETE FROM t", {kPg, kMy}, false, K::Write, D::NotAQuery},
      {"EXPLAIN ANALYZE SELECT 1", {kPg, kMy}, true, K::Read, D::NotAQuery},
      {"PRAGMA user_version", {kLite}, true, K::Utility, D::NotAQuery},
      {"PRAGMA user_version = 5", {kLite}, false, K::Utility, D::NotAQuery},
      {"PRAGMA journal_mode = WAL", {kLite}, false, K::Utility, D::NotAQuery},
      {"PRAGMA table_info(users)", {kLite}, true, K::Utility, D::NotAQuery},
      {"PRAGMA main.INDEX_LIST(\"users\")", {kLite}, true, K::Utility, D::NotAQuery},
      {"PRAGMA cache_size(10)", {kLite}, false, K::Utility, D::NotAQuery},
      {"PRAGMA Main.USER_VERSION", {kLite}, true, K::Utility, D::NotAQuery},
      {"PRAGMA \"main\".\"user_version\"", {kLite}, true, K::Utility, D::NotAQuery},
      {"BEGIN", {kPg, kMy, kLite}, false, K::Tcl, D::NotAQuery},
      {"GRANT SELECT ON t TO u", kAll, false, K::Utility, D::NotAQuery},
      {"SHOW DATABASES", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW DATABASES", {kLite, kMs}, false, K::Unknown, D::NotAQuery},
  });
}

// A data-changing statement anywhere in a WITH clause makes the statement
// change data, DELETE included, and it is never wrapped for paging.
TEST(SqlClassifier, DataChangingWithClausesAreNotReadOnly) {
  // The changing statement stands second in the WITH list, in a nested WITH, in a derived table
  // and in a UNION arm, so looking only at the first entry of the top-level list would miss it.
  // The kind still comes from the final statement: a closing SELECT gives Read, DELETE FROM u
  // gives Write, and DELETE ... RETURNING gives Read again because it returns rows. The last rows
  // guard the other side: WITH clauses that only select stay read-only and can be limited.
  check({
      {"WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", {kPg}, false, K::Read, D::NotAQuery},
      {"WITH u AS (UPDATE t SET a = 1 RETURNING *) SELECT * FROM u", {kPg}, false, K::Read, D::NotAQuery},
      {"WITH m AS (MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE) SELECT 1", {kPg}, false, K::Read,
       D::NotAQuery},
      {"WITH a AS (SELECT 1), d AS (DELETE FROM t RETURNING id) SELECT * FROM a", {kPg}, false, K::Read, D::NotAQuery},
      {"WITH o AS (WITH d AS (DELETE FROM t RETURNING id) SELECT * FROM d) SELECT * FROM o", {kPg}, false, K::Read,
       D::NotAQuery},
      {"SELECT * FROM (WITH d AS (DELETE FROM t RETURNING id) SELECT * FROM d) s", {kPg}, false, K::Read,
       D::NotAQuery},
      {"SELECT 1 UNION SELECT * FROM (WITH d AS (DELETE FROM t RETURNING id) SELECT id FROM d) s", {kPg}, false,
       K::Read, D::NotAQuery},
      // An unknown body is taken as changing data.
      {"WITH c AS (CALL p()) SELECT 1", {kPg}, false, K::Read, D::NotAQuery},
      {"WITH d AS (DELETE FROM t RETURNING *) DELETE FROM u", {kPg}, false, K::Write, D::NotAQuery},
      {"WITH d AS (SELECT 1) DELETE FROM t RETURNING *", {kPg}, false, K::Read, D::NotAQuery},
      {"WITH x AS (SELECT 1) SELECT * FROM x", kAll, true, K::Read, D::MayLimit},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT * FROM r", kLimitDialects,
       true, K::Read, D::MayLimit},
      {"WITH x AS MATERIALIZED (SELECT 1) SELECT * FROM x LIMIT 1", {kPg}, true, K::Read, D::AlreadyLimited},
  });
  const auto st = parse_single_statement("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", kPg);
  // The lines below dereference both st and st->query, so the test has to stop here if either is
  // empty.
  ASSERT_TRUE(st && st->query);
  EXPECT_TRUE(query_has_modifying_cte(*st->query));
  // Checked with ASSERT because with[0] is indexed next, which is undefined on an empty list.
  ASSERT_EQ(st->query->with.size(), 1u);
  EXPECT_EQ(st->query->with[0].name, "d");
  // The outer statement is a SELECT; the DELETE is visible only in the body of the WITH entry,
  // which is why the check has to look inside each entry.
  EXPECT_EQ(st->query->with[0].query->body.kind, BodyKind::Delete);
  // Having a parsed query is not enough for this predicate: st->query was set for the same text,
  // and the answer is still false.
  EXPECT_FALSE(is_query_statement("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", kPg));
}

// SELECT ... INTO creates a table or writes a file: not read-only and never
// wrapped (the servers refuse INTO inside a derived table).
TEST(SqlClassifier, SelectIntoIsNotPaged) {
  // INTO may stand before FROM, at the very end, after LIMIT, in a later UNION arm or inside
  // parentheses, and each place must be noticed. With "LIMIT 1 INTO @v" the limit is reported
  // ahead of the INTO, so the decision is AlreadyLimited and not NotAQuery; neither of them allows
  // a limit to be added.
  check({
      {"SELECT * INTO new_t FROM t", {kPg, kMs}, false, K::Read, D::NotAQuery},
      {"SELECT * INTO #tmp FROM t", {kMs}, false, K::Read, D::NotAQuery},
      {"SELECT a INTO @v FROM t", {kMy}, false, K::Read, D::NotAQuery},
      {"SELECT * FROM t INTO OUTFILE '/tmp/x'", {kMy}, false, K::Read, D::NotAQuery},
      {"SELECT * FROM t LIMIT 1 INTO @v", {kMy}, false, K::Read, D::AlreadyLimited},
      {"SELECT 1 UNION SELECT a INTO x FROM t", {kPg}, false, K::Read, D::NotAQuery},
      {"(SELECT * INTO x FROM t)", {kPg}, false, K::Read, D::NotAQuery},
  });
  EXPECT_FALSE(is_query_statement("SELECT * INTO new_t FROM t", kPg));
}

TEST(SqlClassifier, LocksMakeQueriesNotReadOnly) {
  // A lock changes read_only but not the decision, and it counts inside a derived table as well.
  // LIMIT has to be found even when FOR UPDATE follows it. Among the SQL Server hints the name
  // decides: UPDLOCK locks, NOLOCK does not, so the mere presence of WITH (...) proves nothing.
  // The NEXT VALUE FOR rows vary case, spacing and line breaks, and then put the same words in a
  // string and in a comment, so a plain text search would fail in both directions.
  check({
      {"SELECT * FROM t FOR SHARE", {kPg, kMy}, false, K::Read, D::MayLimit},
      {"SELECT * FROM t FOR NO KEY UPDATE SKIP LOCKED", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT * FROM t LIMIT 1 FOR UPDATE", {kPg, kMy}, false, K::Read, D::AlreadyLimited},
      {"SELECT * FROM (SELECT * FROM t FOR UPDATE) s", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT * FROM t LOCK IN SHARE MODE", {kMy}, false, K::Read, D::MayLimit},
      {"SELECT * FROM t WITH (UPDLOCK, ROWLOCK)", {kMs}, false, K::Read, D::MayLimit},
      {"SELECT * FROM t WITH (NOLOCK)", {kMs}, true, K::Read, D::MayLimit},
      // A sequence's next value is a write, wherever it stands.
      {"SELECT NEXT VALUE FOR seq", {kMs}, false, K::Read, D::MayLimit},
      {"select a, next  value\nfor dbo.seq AS n FROM t", {kMs}, false, K::Read, D::MayLimit},
      {"SELECT 'NEXT VALUE FOR seq' AS text", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT 1 /* NEXT VALUE FOR seq */", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT [next] FROM t FOR XML AUTO", {kMs}, true, K::Read, D::MayLimit},
  });
}

// Text that SQL Server runs on a linked server (or through another provider)
// is classified as the statement itself: a write there is a write here, and
// a text that is not one plain literal cannot be known to read.
TEST(SqlClassifier, SqlServerPassThroughTextIsClassifiedToo) {
  // Each level of quoting has to be undone before the inner text is classified: ''DELETE FROM t''
  // inside the outer literal becomes 'DELETE FROM t', which the inner OPENQUERY then passes on, so
  // the check must repeat for the decoded text. In OPENROWSET the statement is the third argument;
  // an object name there, or the BULK form, carries no statement and stays a read. The decision
  // follows the outer SELECT and remains MayLimit even where the passed text deletes, so callers
  // must look at read_only for that.
  check({
      {"SELECT * FROM OPENQUERY(lnk, 'SELECT a FROM t')", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT * FROM OPENQUERY(lnk, 'DELETE FROM t')", {kMs}, false, K::Read, D::MayLimit},
      {"SELECT * FROM openquery([lnk], N'SELECT ''x'' AS a')", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT * FROM OPENQUERY(lnk, 'SELECT 1; DELETE FROM t')", {kMs}, false, K::Read, D::MayLimit},
      {"SELECT * FROM OPENQUERY(lnk, 'SELECT * INTO t2 FROM t')", {kMs}, false, K::Read, D::MayLimit},
      {"SELECT * FROM OPENQUERY(lnk, 'UPDATE t SET a = ''1''')", {kMs}, false, K::Read, D::MayLimit},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM OPENQUERY(lnk, 'EXEC p'))", {kMs}, false, K::Read, D::MayLimit},
      {"SELECT * FROM OPENQUERY(lnk, 'SELECT * FROM OPENQUERY(l2, ''DELETE FROM t'')')", {kMs}, false, K::Read,
       D::MayLimit},
      {"SELECT * FROM OPENROWSET('MSOLEDBSQL', 'Server=s;Trusted_Connection=yes;', 'DELETE t')", {kMs}, false,
       K::Read, D::MayLimit},
      // (Its older form's semicolons end the statement for the parser: the cautious answer.)
      {"SELECT * FROM OPENROWSET('MSOLEDBSQL', 's';'u';'p', 'SELECT a FROM db.dbo.t')", {kMs}, false, K::Unknown,
       D::NotAQuery},
      {"SELECT * FROM OPENROWSET('MSOLEDBSQL', 'Server=s;', 'SELECT a FROM db.dbo.t')", {kMs}, true, K::Read,
       D::MayLimit},
      {"SELECT * FROM OPENROWSET('MSOLEDBSQL', 'Server=s;', db.dbo.t)", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT * FROM OPENROWSET(BULK 'C:\\data.csv', SINGLE_CLOB) AS x", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT * FROM OPENDATASOURCE('MSOLEDBSQL', 'Server=s;').db.dbo.t", {kMs}, true, K::Read, D::MayLimit},
      {"EXEC ('SELECT a FROM t') AT lnk", {kMs}, true, K::Read, D::NotAQuery},
      {"EXECUTE (N'SELECT ?', 5) AT [lnk];", {kMs}, true, K::Read, D::NotAQuery},
      {"EXEC ('DELETE FROM t') AT lnk", {kMs}, false, K::Unknown, D::NotAQuery},
      {"EXEC (@sql) AT lnk", {kMs}, false, K::Unknown, D::NotAQuery},
      {"EXEC ('SELECT 1' + 'x') AT lnk", {kMs}, false, K::Unknown, D::NotAQuery},
      // Only a statement of SQL Server's own text runs elsewhere.
      {"SELECT 'OPENQUERY(lnk, ''DELETE FROM t'')' AS a", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT * FROM OPENQUERY(lnk, 'DELETE FROM t')", {kPg}, true, K::Read, D::MayLimit},
  });
}

// SQL Server needs no ";" between statements: a query ends at the next
// statement keyword, and a second statement makes the answer cautious.
TEST(SqlClassifier, SqlServerStatementsWithoutSemicolons) {
  // The split must come at real statement keywords only: CASE ... END, FOR JSON and the names
  // [select] and "delete" must not start a second statement. BEGIN TRAN is transaction control,
  // while BEGIN SELECT 1 END is a block and stays Unknown. OUTPUT sends rows back to the client
  // and makes the INSERT a Read; with INTO @ids the rows go to a table variable, so the kind is
  // Write.
  check({
      {"SELECT * FROM t DELETE FROM t", {kMs}, false, K::Unknown, D::NotAQuery},
      {"SELECT 1 SELECT 2", {kMs}, false, K::Unknown, D::NotAQuery},
      {"SELECT * FROM t ORDER BY a EXEC sp_who", {kMs}, false, K::Unknown, D::NotAQuery},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM u) UPDATE t SET a = 1", {kMs}, false, K::Unknown, D::NotAQuery},
      {"SELECT 1 WITH x AS (SELECT 2) SELECT * FROM x", {kMs}, false, K::Unknown, D::NotAQuery},
      {"SELECT TOP 5 * FROM t", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT * FROM t ORDER BY a OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY", {kMs}, true, K::Read, D::AlreadyLimited},
      {"SELECT * FROM t ORDER BY a OFFSET 10 ROWS", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT a FROM t FOR JSON PATH", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT CASE WHEN a = 1 THEN 'x' ELSE 'y' END FROM t", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT [select], \"delete\" FROM [from]", {kMs}, true, K::Read, D::MayLimit},
      {"BEGIN TRAN", {kMs}, false, K::Tcl, D::NotAQuery},
      {"BEGIN SELECT 1 END", {kMs}, false, K::Unknown, D::NotAQuery},
      {"SAVE TRANSACTION s", {kMs}, false, K::Tcl, D::NotAQuery},
      {"INSERT INTO t OUTPUT inserted.id VALUES (1)", {kMs}, false, K::Read, D::NotAQuery},
      {"INSERT INTO t OUTPUT inserted.id INTO @ids VALUES (1)", {kMs}, false, K::Write, D::NotAQuery},
  });
  // TOP is not reported by the auto-limit decision, which is MayLimit for "SELECT TOP 5 * FROM t"
  // above. These calls pin where it is reported: has_query_limit_or_top sees a TOP on the outer
  // query, also after DISTINCT, ignores one inside a derived table, and has_query_limit does not
  // count TOP at all.
  EXPECT_TRUE(has_query_limit_or_top("SELECT TOP 5 * FROM t", kMs));
  EXPECT_TRUE(has_query_limit_or_top("SELECT DISTINCT TOP (5) a FROM t", kMs));
  EXPECT_FALSE(has_query_limit_or_top("SELECT * FROM (SELECT TOP 5 * FROM t) x", kMs));
  EXPECT_FALSE(has_query_limit("SELECT TOP 5 * FROM t", kMs));
}

// Each dialect's own strings and comments decide where a statement ends.
TEST(SqlClassifier, QuotesAndCommentsPerDialect) {
  check({
      {"SELECT '\\'; DELETE FROM t; --'", {kMy}, true, K::Read, D::MayLimit},
      {"SELECT '\\'; DELETE FROM t; --'", {kPg, kLite, kMs}, false, K::Unknown, D::NotAQuery},
      {"SELECT E'\\'; DELETE FROM t; --'", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT $$; DELETE FROM t; $$", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT $f$ $$; $f$ FROM t", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT 1 /* a /* ; DELETE FROM t */ ; */", {kPg, kMs}, true, K::Read, D::MayLimit},
      {"SELECT 1 /* a /* ; DELETE FROM t */ ; */", {kMy, kLite}, false, K::Unknown, D::NotAQuery},
      {"SELECT 1 # ; DELETE FROM t", {kMy}, true, K::Read, D::MayLimit},
      {"SELECT \"a;b\" FROM t", kAll, true, K::Read, D::MayLimit},
      {"SELECT [a;b] FROM t", {kMs, kLite}, true, K::Read, D::MayLimit},
      {"SELECT 1 -- ; DELETE FROM t", kAll, true, K::Read, D::MayLimit},
      {"SELECT 'unclosed", kAll, false, K::Unknown, D::NotAQuery},
      {"SELECT 1 /* unclosed", kAll, false, K::Unknown, D::NotAQuery},
      {"SELECT (1", kAll, false, K::Unknown, D::NotAQuery},
      {"SELECT 1)", kAll, false, K::Unknown, D::NotAQuery},
      {"SELECT (1; DELETE FROM t)", kAll, false, K::Unknown, D::NotAQuery},
  });
}

// MySQL runs the text of /*! ... */ comments: doubt, so the cautious answer.
TEST(SqlClassifier, MysqlExecutableCommentsAreDoubt) {
  check({
      {"SELECT * FROM t /*! FOR UPDATE */", {kMy}, false, K::Unknown, D::NotAQuery},
      {"SELECT 1 /*!50000 INTO OUTFILE '/tmp/x' */", {kMy}, false, K::Unknown, D::NotAQuery},
      {"SELECT 1 /*M! , 2 */", {kMy}, false, K::Unknown, D::NotAQuery},
      {"SELECT /*+ MAX_EXECUTION_TIME(1000) */ * FROM t", {kMy}, true, K::Read, D::MayLimit},
      {"SELECT * FROM t /*! FOR UPDATE */", {kPg}, true, K::Read, D::MayLimit},
  });
}

// Unknown is a pinned answer here as much as the others: CREATE ROLE, DROP PROCEDURE, VACUUM and
// LOCK TABLES are expected to have it, so teaching the classifier one of them means changing its
// row as well.
TEST(SqlClassifier, StatementTypes) {
  // Plain EXPLAIN runs nothing and is a read whatever it explains; with ANALYZE the statement does
  // run, so the answer is that of the inner statement, unless the option is switched off as in
  // (ANALYZE false). LIMIT ALL and LIMIT -1 are written as limits but bound nothing, hence
  // MayLimit. Extra semicolons, as in "SELECT 1;;" or before WITH, do not make a second statement.
  // INSERT( and REPLACE( inside a select list are MySQL string functions, not writes.
  check({
      {"UPDATE t SET a = 1", kAll, false, K::Write, D::NotAQuery},
      {"DELETE FROM t WHERE a = 1 RETURNING *", {kPg, kLite}, false, K::Read, D::NotAQuery},
      {"REPLACE INTO t VALUES (1)", {kMy, kLite}, false, K::Write, D::NotAQuery},
      {"MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", {kPg, kMs}, false, K::Write, D::NotAQuery},
      {"COPY t TO STDOUT", {kPg}, false, K::Write, D::NotAQuery},
      {"TRUNCATE TABLE t", kAll, false, K::Ddl, D::NotAQuery},
      {"CREATE TABLE t (a int)", kAll, false, K::Ddl, D::NotAQuery},
      {"CREATE OR REPLACE VIEW v AS SELECT 1", {kPg, kMy}, false, K::Ddl, D::NotAQuery},
      {"CREATE UNIQUE INDEX i ON t (a)", kAll, false, K::Ddl, D::NotAQuery},
      {"CREATE EXTENSION IF NOT EXISTS pgcrypto", {kPg}, false, K::Ddl, D::NotAQuery},
      {"CREATE TEMP TABLE t AS SELECT 1", {kPg}, false, K::Ddl, D::NotAQuery},
      {"CREATE ROLE r", {kPg}, false, K::Unknown, D::NotAQuery},
      {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()", {kPg}, false, K::Unknown,
       D::NotAQuery},
      {"ALTER TABLE t ADD COLUMN b int", kAll, false, K::Ddl, D::NotAQuery},
      {"DROP TABLE t", kAll, false, K::Ddl, D::NotAQuery},
      {"DROP FUNCTION f", {kPg}, false, K::Ddl, D::NotAQuery},
      {"DROP PROCEDURE p", {kPg, kMy}, false, K::Unknown, D::NotAQuery},
      {"START TRANSACTION", {kPg, kMy}, false, K::Tcl, D::NotAQuery},
      {"COMMIT", kAll, false, K::Tcl, D::NotAQuery},
      {"ROLLBACK TO SAVEPOINT s", {kPg, kMy, kLite}, false, K::Tcl, D::NotAQuery},
      {"SAVEPOINT s", {kPg, kMy, kLite}, false, K::Tcl, D::NotAQuery},
      {"RELEASE SAVEPOINT s", {kPg, kMy, kLite}, false, K::Tcl, D::NotAQuery},
      {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", kAll, false, K::Tcl, D::NotAQuery},
      {"BEGIN NOT ATOMIC SELECT 1; END", {kMy}, false, K::Unknown, D::NotAQuery},
      {"SET search_path TO x", {kPg}, false, K::Utility, D::NotAQuery},
      {"USE db", {kMy, kMs}, false, K::Utility, D::NotAQuery},
      {"CALL p(1)", {kPg, kMy}, false, K::Utility, D::NotAQuery},
      {"ATTACH DATABASE 'x.db' AS x", {kLite}, false, K::Utility, D::NotAQuery},
      {"REVOKE ALL ON t FROM u", kAll, false, K::Utility, D::NotAQuery},
      {"ANALYZE TABLE t", {kMy}, true, K::Utility, D::NotAQuery},
      {"ANALYZE t", {kPg, kLite}, true, K::Utility, D::NotAQuery},
      // MariaDB's ANALYZE <statement> runs it, like EXPLAIN ANALYZE.
      {"ANALYZE SELECT * FROM t", {kMy}, true, K::Read, D::NotAQuery},
      {"ANALYZE DELETE FROM t", {kMy}, false, K::Write, D::NotAQuery},
      {"SHOW search_path", {kPg}, true, K::Read, D::NotAQuery},
      {"SHOW CREATE TABLE t", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW FULL COLUMNS FROM t", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW TABLES", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW GLOBAL VARIABLES LIKE 'x'", {kMy}, true, K::Read, D::NotAQuery},
      // Every SHOW of MySQL and MariaDB reads, whatever its form.
      {"SHOW PROCESSLIST", {kMy}, true, K::Read, D::NotAQuery},
      {"show full processlist", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW INDEX FROM t", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW GRANTS FOR CURRENT_USER()", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW GLOBAL STATUS LIKE 'Threads%'", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW ENGINE INNODB STATUS", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW WARNINGS LIMIT 5", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW TABLE STATUS FROM db WHERE Rows > 0", {kMy}, true, K::Read, D::NotAQuery},
      {"SHOW DATABASES; DROP TABLE t", {kMy}, false, K::Unknown, D::NotAQuery},
      {"SHOW", {kMy}, false, K::Unknown, D::NotAQuery},
      {"DESCRIBE t", {kMy}, true, K::Read, D::NotAQuery},
      {"DESC db.t", {kMy}, true, K::Read, D::NotAQuery},
      {"EXPLAIN t", {kMy}, true, K::Read, D::NotAQuery},
      {"EXPLAIN FORMAT=JSON SELECT 1", {kMy}, true, K::Read, D::NotAQuery},
      {"EXPLAIN (ANALYZE, BUFFERS) UPDATE t SET a = 1", {kPg}, false, K::Write, D::NotAQuery},
      {"EXPLAIN (ANALYZE false) UPDATE t SET a = 1", {kPg}, true, K::Read, D::NotAQuery},
      {"EXPLAIN QUERY PLAN SELECT 1", {kLite}, true, K::Read, D::NotAQuery},
      {"EXPLAIN SELECT 1; DELETE FROM t", {kPg}, false, K::Unknown, D::NotAQuery},
      {"VACUUM", {kPg, kLite}, false, K::Unknown, D::NotAQuery},
      {"DECLARE @a int", {kMs}, false, K::Unknown, D::NotAQuery},
      {"EXEC sp_who", {kMs}, false, K::Unknown, D::NotAQuery},
      {"LOCK TABLES t READ", {kMy}, false, K::Unknown, D::NotAQuery},
      {"SELECT 1;", kAll, true, K::Read, D::MayLimit},
      {"SELECT 1;;", kAll, true, K::Read, D::MayLimit},
      {"VALUES (1), (2)", {kPg, kLite}, true, K::Read, D::MayLimit},
      {"TABLE t", {kPg}, true, K::Read, D::MayLimit},
      {"(SELECT 1) UNION (SELECT 2) ORDER BY 1 LIMIT 1", {kPg, kMy}, true, K::Read, D::AlreadyLimited},
      {"SELECT 1 UNION ALL SELECT 2 LIMIT 1", kLimitDialects, true, K::Read, D::AlreadyLimited},
      {"SELECT * FROM t ORDER BY a FETCH FIRST 3 ROWS ONLY", {kPg}, true, K::Read, D::AlreadyLimited},
      {"SELECT * FROM t LIMIT ALL", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT * FROM t LIMIT -1 OFFSET 10", {kLite}, true, K::Read, D::MayLimit},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP LIMIT 5", {kMy}, true, K::Read, D::AlreadyLimited},
      {"SELECT row_number() OVER (ORDER BY a) FROM t FETCH FIRST ROW ONLY", {kPg}, true, K::Read,
       D::AlreadyLimited},
      {"SELECT * FROM OPENJSON(@j) WITH (id int '$.id')", {kMs}, true, K::Read, D::MayLimit},
      {";WITH x AS (SELECT 1 AS a) SELECT * FROM x ORDER BY a OFFSET 0 ROWS", {kMs}, true, K::Read, D::MayLimit},
      {"SELECT * FROM t LIMIT 1 OFFSET 2", kLimitDialects, true, K::Read, D::AlreadyLimited},
      {"SELECT * FROM t LIMIT 2, 1", {kMy}, true, K::Read, D::AlreadyLimited},
      {"SELECT 1 ORDER BY 1 UNION SELECT 2", kLimitDialects, false, K::Unknown, D::NotAQuery},
      {"SELECT array(SELECT 1), EXISTS (SELECT 1 FROM t WHERE a IN (1, 2))", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT INSERT('abc', 1, 1, 'x'), REPLACE(a, 'b', 'c') FROM t", {kMy}, true, K::Read, D::MayLimit},
  });
}

// Statements that look like reads but change data, or switch a read-only
// session back to writing, are not read-only on PostgreSQL.
TEST(SqlClassifier, PostgresWritesHiddenInReads) {
  // A set_config call can be judged only when the setting's name is one plain literal:
  // 'search_path' passes, while a name joined with || or given as $1 might be the read-only switch
  // and counts as a write. Function names must match when bare, schema-qualified or quoted, but
  // only as calls: lo_unlink without parentheses is a column. The last row keeps the list to
  // PostgreSQL, since the name means nothing special to the other dialects.
  check({
      {"EXPLAIN ANALYSE DELETE FROM t", {kPg}, false, K::Write, D::NotAQuery},
      {"explain (analyse) delete from t", {kPg}, false, K::Write, D::NotAQuery},
      {"EXPLAIN (ANALYSE off) DELETE FROM t", {kPg}, true, K::Read, D::NotAQuery},
      {"ANALYSE t", {kPg}, true, K::Utility, D::NotAQuery},
      {"select set_config('default_transaction_read_only', 'off', false)", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT SET_CONFIG('Transaction_Read_Only', 'off', true)", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT set_config('default_' || 'transaction_read_only', 'off', false)", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT set_config($1, 'off', false)", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT set_config('search_path', 'public', false)", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT lo_from_bytea(0, '\\x00')", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT pg_catalog.lo_unlink(16400)", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT \"lo_import\"('/etc/hosts')", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT pg_stat_reset()", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT pg_stat_reset_single_table_counters('t'::regclass)", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT pg_switch_wal()", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT pg_advisory_lock(1)", {kPg}, false, K::Read, D::MayLimit},
      {"SELECT pg_try_advisory_lock_shared(1, 2)", {kPg}, false, K::Read, D::MayLimit},
      // Transaction-level locks end with the transaction; names in text are not calls.
      {"SELECT pg_advisory_xact_lock(1)", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT 'lo_unlink(1)', lo_unlink FROM t", {kPg}, true, K::Read, D::MayLimit},
      {"SELECT lo_unlink(1)", {kMy, kLite}, true, K::Read, D::MayLimit},
  });
}

// Sequences advance inside a SELECT; reading their last value does not.
TEST(SqlClassifier, SequenceAdvancesAreNotReadOnly) {
  // Function names match in any letter case and only when called, so the alias nextval and the
  // quoted 'nextval(s)' stay reads.
  check({
      {"SELECT NEXT VALUE FOR s", {kMy, kMs}, false, K::Read, D::MayLimit},
      {"SELECT nextval(s), id FROM t", {kMy}, false, K::Read, D::MayLimit},
      {"SELECT SetVal(db.s, 10)", {kMy}, false, K::Read, D::MayLimit},
      {"SELECT PREVIOUS VALUE FOR s, lastval(s)", {kMy}, true, K::Read, D::MayLimit},
      {"SELECT 'nextval(s)' AS nextval FROM t", {kMy}, true, K::Read, D::MayLimit},
  });
}

TEST(SqlClassifier, ReadonlyPragmaNames) {
  // With no name there is nothing to look up, and the answer must be the cautious one.
  EXPECT_FALSE(is_readonly_pragma({}));
  const std::vector<std::string> names = {"main", "TABLE_LIST"};
  EXPECT_TRUE(is_readonly_pragma(names));
  const std::vector<std::string> writable = {"synchronous"};
  EXPECT_FALSE(is_readonly_pragma(writable));
}

TEST(SqlClassifier, FirstStatementAndLimits) {
  EXPECT_FALSE(parse_single_statement("  ", kPg).has_value());
  EXPECT_FALSE(parse_single_statement("SELECT 'x", kPg).has_value());
  // Despite its name, the parser accepts text with a second statement and returns the first, so
  // has_value() does not prove that the text holds only one.
  const auto first = parse_single_statement("SELECT 1 LIMIT 1; SELECT 2", kPg);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, StatementType::Query);
  EXPECT_EQ(first->begin, 0u);
  // The range is half-open: "SELECT 1 LIMIT 1" fills offsets 0 to 15, and 16 is the semicolon,
  // which is not included.
  EXPECT_EQ(first->end, 16u);
  EXPECT_TRUE(has_query_limit("SELECT 1 LIMIT 1; SELECT 2", kPg));
  EXPECT_FALSE(has_query_limit("SELECT * FROM t OFFSET 5", kPg));
  // The limit bounds only the rows of x; the outer query has none.
  EXPECT_FALSE(has_query_limit("WITH x AS (SELECT 1 LIMIT 1) SELECT * FROM x", kPg));
  EXPECT_FALSE(is_query_statement("SELECT 1; SELECT 2", kPg));
  // SHOW TABLES is classified as a Read, yet it is not a query in this sense, so the kind cannot
  // replace this check.
  EXPECT_FALSE(is_query_statement("SHOW TABLES", kMy));
  // Being a query says nothing about being read-only: the lock does not matter here, although it
  // clears read_only in the tables above.
  EXPECT_TRUE(is_query_statement("SELECT * FROM t FOR UPDATE", kPg));
}

// Text from outside can be arbitrarily deep or long: no stack exhaustion,
// and over-deep nesting gets the cautious answer.
TEST(SqlClassifier, DeepAndLongTextsStaySafe) {
  // The parentheses balance, so depth is the only thing that sets this text apart from a plain
  // "(SELECT 1)".
  std::string deep(5000, '(');
  deep += "SELECT 1";
  deep += std::string(5000, ')');
  EXPECT_EQ(classify_sql_statement(deep, kPg), Classification{});

  // This text is long but flat: 100001 SELECTs in about 1.5 million characters, and no
  // parentheses. It must get the true answer, not the cautious one, so the depth limit may not
  // count UNION arms. Code that recurses once per arm, even just to free the parsed tree, could
  // exhaust the stack here.
  std::string chain = "SELECT 1";
  for (int i = 0; i < 100000; ++i) chain += " UNION SELECT 1";
  EXPECT_EQ(classify_sql_statement(chain, kPg), (Classification{true, K::Read}));
  EXPECT_EQ(classify_sql_for_auto_limit(chain, kPg), D::MayLimit);
}

}  // namespace
}  // namespace korvanest::sql
