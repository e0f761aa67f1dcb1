/*
 * Checks which statements are reported as ending an open transaction by themselves. Under MySQL
 * the answer follows from the leading keywords once blanks and plain comments are skipped, so DDL
 * words inside a string literal or an ordinary comment do not count. The other dialects answer
 * false even for DDL.
 */
#include "sql/implicit_commit.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace korvanest::sql {
namespace {

TEST(ImplicitCommit, MysqlStatementsThatEndTheTransaction) {
  // The first keyword alone does not settle the answer: ANALYZE TABLE commits but ANALYZE SELECT
  // does not, and LOAD INDEX and SET PASSWORD differ from LOAD DATA and SET NAMES. TEMPORARY must
  // also be found behind OR REPLACE.
  const struct {
    std::string_view statement;
    bool commits;
  } cases[] = {
      {"CREATE TABLE t (id INT)", true},
      {"  /* note */ -- x\n create index i on t (id)", true},
      {"DROP TABLE IF EXISTS t", true},
      {"ALTER TABLE t ADD c INT", true},
      {"RENAME TABLE a TO b", true},
      {"TRUNCATE t", true},
      {"CREATE OR REPLACE VIEW v AS SELECT 1", true},
      {"CREATE USER 'u'@'%'", true},
      {"GRANT SELECT ON *.* TO u", true},
      {"LOCK TABLES t WRITE", true},
      {"UNLOCK TABLES", true},
      {"ANALYZE TABLE t", true},
      {"OPTIMIZE TABLE t", true},
      {"CHECK TABLE t", true},
      {"LOAD INDEX INTO CACHE t", true},
      {"SET PASSWORD = PASSWORD('x')", true},
      {"FLUSH PRIVILEGES", true},
      // A dump's executable comments are the code the server runs.
      {"/*!50001 DROP VIEW IF EXISTS `v` */", true},
      {"/*M!100100 CREATE TABLE x (id INT) */", true},
      // Temporary tables live in the session alone.
      {"CREATE TEMPORARY TABLE tmp (id INT)", false},
      {"create or replace temporary table tmp (id int)", false},
      {"DROP TEMPORARY TABLE tmp", false},
      // Data statements and MariaDB's ANALYZE of a statement.
      {"INSERT INTO t VALUES (1)", false},
      {"ANALYZE SELECT * FROM t", false},
      {"CHECKSUM TABLE t", false},
      {"LOAD DATA INFILE 'x' INTO TABLE t", false},
      {"SET NAMES utf8mb4", false},
      {"SELECT 'CREATE TABLE x'", false},
      {"-- CREATE TABLE x\nSELECT 1", false},
      {"/* DROP TABLE t */ SELECT 1", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(causes_implicit_commit(c.statement, SqlDialect::Mysql), c.commits) << c.statement;
  }
}

TEST(ImplicitCommit, OtherDialectsKeepDdlInTheTransaction) {
  // The MySQL table above expects true for the same kinds of statement, so here the dialect
  // argument alone turns the answer to false.
  for (auto dialect : {SqlDialect::Postgresql, SqlDialect::Sqlite, SqlDialect::Mssql, SqlDialect::Generic}) {
    EXPECT_FALSE(causes_implicit_commit("CREATE TABLE t (id int)", dialect));
    EXPECT_FALSE(causes_implicit_commit("DROP TABLE t", dialect));
  }
}

}  // namespace
}  // namespace korvanest::sql
