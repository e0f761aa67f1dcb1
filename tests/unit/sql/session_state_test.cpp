/*
 * Checks two yes-or-no judgements on an SQL text under a parser dialect: whether it leaves
 * something changed on the connection, and whether it can lift a read-only default from
 * transactions. Both look at the whole text, so a later statement counts as much as the first, and
 * both have to tell real commands from the same words in strings, comments and column names. The
 * two tests share one case type, and each row is tried under every dialect it lists.
 */
#include "sql/session_state.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

using korvanest::sql::changes_session_state;
using korvanest::sql::lifts_read_only;
using korvanest::sql::ParserDialect;

constexpr auto kPg = ParserDialect::Postgresql;
constexpr auto kMy = ParserDialect::Mysql;
constexpr auto kLite = ParserDialect::Sqlite;

struct Case {
  std::string_view sql;
  // A row asserts nothing about a dialect that is not listed here, so a statement that means
  // something under one parser only is kept to that one.
  std::vector<ParserDialect> dialects;
  // The expected answer of whichever function the test calls; in the second test it stands for
  // lifting read-only, not for a change of state.
  bool changes;
};

// Doubt counts as a change. An unclosed string gives true although the text starts with SELECT,
// while an empty text, which does nothing, gives false. A wrong false would let an altered
// connection pass for an untouched one.
TEST(SessionState, StatementsThatLeaveStateOnTheConnection) {
  // Position decides, not the word. set_config counts when a parenthesis follows, whether it is
  // quoted, qualified or set off by a blank; as a bare column in SELECT "set_config" FROM t it
  // does not. TEMP counts as a modifier after CREATE, so CREATE TEMP TABLE t is true and CREATE
  // TABLE temp is false. In the same way `use` inside a WHERE clause is a column, not the command.
  const std::vector<Case> cases = {
      // Settings, roles, the current database.
      {"SET search_path = other", {kPg}, true},
      {"  set session_replication_role = replica;", {kPg}, true},
      {"SET NAMES latin1", {kMy}, true},
      {"set @@session.autocommit = 0", {kMy}, true},
      {"SET foreign_key_checks = 0", {kMy}, true},
      {"USE other_db", {kMy}, true},
      {"/* c */ RESET ALL", {kPg}, true},
      {"SET ROLE reader", {kPg}, true},
      {"PRAGMA foreign_keys = OFF", {kLite}, true},
      {"ATTACH DATABASE 'x.db' AS x", {kLite}, true},
      // Transactions, locks, server-side objects that outlive the statement.
      {"BEGIN", {kPg, kMy, kLite}, true},
      {"START TRANSACTION READ WRITE", {kPg, kMy}, true},
      {"SAVEPOINT a", {kPg, kMy, kLite}, true},
      {"XA START 'x'", {kMy}, true},
      {"LOCK TABLES t WRITE", {kMy}, true},
      {"PREPARE p AS SELECT 1", {kPg}, true},
      {"LISTEN chan", {kPg}, true},
      {"DECLARE c CURSOR WITH HOLD FOR SELECT 1", {kPg}, true},
      {"CREATE TEMP TABLE t (a int)", {kPg, kLite}, true},
      {"create global temporary table t (a int)", {kPg}, true},
      {"CREATE TEMPORARY TABLE t (a int)", {kMy}, true},
      {"CALL p()", {kPg, kMy}, true},
      {"DO $$ BEGIN PERFORM set_config('a.b', '1', false); END $$", {kPg}, true},
      // Functions and assignments inside a plain query.
      {"SELECT set_config('search_path', 'other', false)", {kPg}, true},
      {"select pg_catalog.set_config('x.y', '1', false)", {kPg}, true},
      {"SELECT \"set_config\"('search_path', 'other', false)", {kPg}, true},
      {"SELECT \"pg_catalog\".\"set_config\" ('x.y', '1', false)", {kPg}, true},
      {"SELECT `GET_LOCK`('a', 1)", {kMy}, true},
      {"SELECT pg_advisory_lock(1)", {kPg}, true},
      {"SELECT GET_LOCK('a', 1)", {kMy}, true},
      {"SELECT 1 INTO @x", {kMy}, true},
      {"SELECT @x := 1", {kMy}, true},
      // A later statement of the text counts as much as the first.
      {"SELECT 1; SET search_path = other", {kPg}, true},
      // What cannot be read is not taken for harmless.
      {"/*!40101 SET NAMES latin1 */", {kMy}, true},
      {"SELECT 'unclosed", {kPg, kMy}, true},

      // Plain statements leave nothing behind.
      {"SELECT * FROM t", {kPg, kMy, kLite}, false},
      {"INSERT INTO t VALUES ('SET search_path = x')", {kPg, kMy, kLite}, false},
      {"UPDATE t SET a = 1", {kPg, kMy, kLite}, false},
      {"DELETE FROM t WHERE use = 1", {kPg, kMy}, false},
      {"CREATE TABLE temp (a int)", {kPg, kMy, kLite}, false},
      {"CREATE TABLE t (temp int)", {kPg, kMy}, false},
      {"CREATE VIEW v AS SELECT temporary FROM t", {kPg}, false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", {kPg, kMy, kLite}, false},
      {"SELECT \"set_config\" FROM t", {kPg}, false},
      {"SELECT 'set_config(' FROM t", {kPg}, false},
      {"-- SET search_path = x\nSELECT 1", {kPg}, false},
      {"SHOW search_path", {kPg}, false},
      {"", {kPg, kMy, kLite}, false},
  };
  for (const auto& c : cases) {
    // One row can hold several claims, each tried by itself, so a failure under one dialect does
    // not hide the others.
    for (auto dialect : c.dialects) {
      // The enum is cast to int so that the message can show it as a number.
      EXPECT_EQ(changes_session_state(c.sql, dialect), c.changes)
          << c.sql << " (dialect " << static_cast<int>(dialect) << ")";
    }
  }
}

// READ WRITE counts only in a statement that begins a transaction or sets its mode. It may follow
// other options, and a comment may stand between the two words. In SELECT read write FROM t the
// same words are a column and its alias. A START TRANSACTION without a mode keeps the default in
// force and gives false.
TEST(SessionState, StatementsThatLiftTheReadOnlyDefault) {
  // For the read-only settings the value decides: 0, OFF, DEFAULT and 'false' lift the default,
  // while 1, on and 'true' keep it. The expression 1 - 1 also counts as lifting, although it is no
  // plain literal. RESET ALL and DISCARD ALL name no setting, yet they undo what the session had
  // set, so they give true; RESET search_path touches another setting and gives false.
  const std::vector<Case> cases = {
      {"START TRANSACTION READ WRITE", {kPg, kMy}, true},
      {"start transaction with consistent snapshot, read write", {kMy}, true},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE READ WRITE", {kPg}, true},
      {"begin transaction read  /* x */ write;", {kPg}, true},
      {"SET SESSION TRANSACTION READ WRITE", {kMy}, true},
      {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED, READ WRITE", {kPg, kMy}, true},
      {"SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", {kPg}, true},
      {"SET transaction_read_only = 0", {kMy}, true},
      {"set @@session.tx_read_only=OFF", {kMy}, true},
      {"SET @@transaction_read_only := 0", {kMy}, true},
      {"SET autocommit = 1, SESSION tx_read_only = DEFAULT", {kMy}, true},
      {"SET STATEMENT tx_read_only = 0 FOR INSERT INTO t VALUES (1)", {kMy}, true},
      {"SET default_transaction_read_only TO off", {kPg}, true},
      {"SET LOCAL transaction_read_only = 'false'", {kPg}, true},
      {"SET default_transaction_read_only = 1 - 1", {kPg}, true},
      {"RESET default_transaction_read_only", {kPg}, true},
      {"RESET ALL", {kPg}, true},
      {"DISCARD ALL", {kPg}, true},
      {"SELECT 1; START TRANSACTION READ WRITE", {kPg, kMy}, true},
      {"/*!80000 START TRANSACTION READ WRITE */", {kMy}, true},

      // What keeps transactions read-only, or does not touch it.
      {"START TRANSACTION", {kPg, kMy}, false},
      {"START TRANSACTION READ ONLY", {kPg, kMy}, false},
      {"BEGIN ISOLATION LEVEL READ COMMITTED", {kPg}, false},
      {"START TRANSACTION WITH CONSISTENT SNAPSHOT", {kMy}, false},
      {"SET SESSION TRANSACTION READ ONLY", {kMy}, false},
      {"SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED", {kMy}, false},
      {"SET tx_read_only = 1", {kMy}, false},
      {"SET default_transaction_read_only = on", {kPg}, false},
      {"SET transaction_read_only TO 'true'", {kPg}, false},
      {"SET search_path = other", {kPg}, false},
      {"RESET search_path", {kPg}, false},
      {"SELECT 'START TRANSACTION READ WRITE'", {kPg, kMy}, false},
      {"INSERT INTO log (read, write) VALUES (1, 2)", {kPg, kMy}, false},
      {"SELECT read write FROM t", {kPg, kMy}, false},
  };
  for (const auto& c : cases) {
    for (auto dialect : c.dialects) {
      // Many of these rows, such as SET tx_read_only = 1, do alter the session and are still false
      // here; the two functions answer different questions and cannot stand in for each other.
      EXPECT_EQ(lifts_read_only(c.sql, dialect), c.changes) << c.sql << " (dialect " << static_cast<int>(dialect) << ")";
    }
  }
}

}  // namespace
