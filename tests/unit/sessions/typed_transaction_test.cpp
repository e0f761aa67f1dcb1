/*
 * Checks how a piece of SQL text is classed as transaction control under each parser dialect. One
 * table pairs a text with the dialects to try and the class expected from all of them, and a
 * double loop runs typed_transaction_control on each pair. The classes separate plain openings and
 * ends from openings with modes, ends that chain or release, and two-phase forms. Text that merely
 * contains such words, or holds more than one statement, must come out as None.
 */
#include "services/sessions/typed_transaction.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace korvanest::services::sessions {
namespace {

using domain::ports::ParserDialect;
using T = TypedTransaction;

constexpr ParserDialect kPg = ParserDialect::Postgresql;
constexpr ParserDialect kMy = ParserDialect::Mysql;
constexpr ParserDialect kLite = ParserDialect::Sqlite;
constexpr ParserDialect kMs = ParserDialect::Mssql;
// With no dialect known, the forms of several servers are accepted side by side: T-SQL's BEGIN
// TRAN as well as MySQL's WITH CONSISTENT SNAPSHOT. SQLite's BEGIN IMMEDIATE is still None here.
constexpr ParserDialect kNone = ParserDialect::None;

// The whole text has to fit one form. "begin work ;" is Begin, as letter case, spaces, comments
// and one closing semicolon do not count, but "BEGIN;;" and "BEGIN; SELECT 1" are None. The
// outcome of an end counts, not its length: "COMMIT AND NO CHAIN" is a plain Commit, while "COMMIT
// AND CHAIN" is ChainedEnd.
TEST(TypedTransaction, WholeStatementsByDialect) {
  const struct {
    const char* sql;
    // A dialect missing from a row is not tested, which does not mean that it gives another
    // result. Where the results differ the text has a second row, as "BEGIN IMMEDIATE TRANSACTION"
    // style openings do between SQLite and the rest.
    std::initializer_list<ParserDialect> dialects;
    // None is a result to be proved like the others, so a form that must not be recognised needs a
    // row too.
    TypedTransaction expected;
  } cases[] = {
      // Bare openings and ends, everywhere.
      {"BEGIN", {kPg, kMy, kLite, kMs, kNone}, T::Begin},
      {"  begin work ;", {kPg, kMy, kLite, kMs, kNone}, T::Begin},
      {"/* c */ BEGIN TRANSACTION -- x", {kPg, kMy, kLite, kMs, kNone}, T::Begin},
      {"BEGIN TRAN", {kPg, kMs, kNone}, T::Begin},
      {"start transaction", {kPg, kMy, kLite, kNone}, T::Begin},
      {"COMMIT", {kPg, kMy, kLite, kMs, kNone}, T::Commit},
      {"commit work;", {kPg, kMy, kNone}, T::Commit},
      {"END", {kPg, kLite, kNone}, T::Commit},
      {"end transaction", {kPg, kLite, kNone}, T::Commit},
      {"ROLLBACK", {kPg, kMy, kLite, kMs, kNone}, T::Rollback},
      {"rollback tran", {kPg, kMs, kNone}, T::Rollback},
      {"# note\nROLLBACK", {kMy}, T::Rollback},

      // Openings with modes.
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", {kPg, kMy, kNone}, T::BeginWithModes},
      {"START TRANSACTION READ WRITE", {kPg, kMy, kNone}, T::BeginWithModes},
      {"BEGIN TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY", {kPg, kNone}, T::BeginWithModes},
      {"begin work isolation level read committed read write not deferrable;", {kPg}, T::BeginWithModes},
      {"START TRANSACTION ISOLATION LEVEL READ UNCOMMITTED, DEFERRABLE", {kPg}, T::BeginWithModes},
      {"START TRANSACTION WITH CONSISTENT SNAPSHOT", {kMy, kNone}, T::BeginWithModes},
      {"start transaction with consistent snapshot, read only -- x", {kMy}, T::BeginWithModes},
      {"BEGIN /* why */ READ ONLY", {kPg, kMy}, T::BeginWithModes},
      {"BEGIN DEFERRED", {kLite}, T::BeginWithModes},
      {"begin immediate transaction;", {kLite}, T::BeginWithModes},
      {"BEGIN EXCLUSIVE", {kLite}, T::BeginWithModes},
      // SQLite's behaviours are SQLite's alone; SQLite and T-SQL read no modes.
      {"BEGIN IMMEDIATE", {kPg, kMy, kMs, kNone}, T::None},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", {kLite, kMs}, T::None},
      {"BEGIN IMMEDIATE READ ONLY", {kLite}, T::None},
      {"START TRANSACTION READ ONLY", {kLite}, T::None},
      // Half a mode, a dangling comma, a word that is no mode.
      {"BEGIN ISOLATION LEVEL", {kPg, kMy}, T::None},
      {"BEGIN ISOLATION LEVEL REPEATABLE", {kPg}, T::None},
      {"BEGIN READ ONLY,", {kPg}, T::None},
      {"BEGIN , READ ONLY", {kPg}, T::None},
      {"BEGIN READ", {kPg}, T::None},
      {"START TRANSACTION WITH SNAPSHOT", {kMy}, T::None},
      {"BEGIN NOT ATOMIC SELECT 1; END", {kMy}, T::None},

      // Ends that also chain or drop the connection; their plain forms.
      {"COMMIT AND CHAIN", {kPg, kMy, kNone}, T::ChainedEnd},
      {"rollback work and chain;", {kPg, kMy}, T::ChainedEnd},
      {"END AND CHAIN", {kPg}, T::ChainedEnd},
      {"COMMIT RELEASE", {kMy}, T::ChainedEnd},
      {"COMMIT AND NO CHAIN RELEASE", {kMy}, T::ChainedEnd},
      {"COMMIT AND NO CHAIN", {kPg, kMy}, T::Commit},
      {"ROLLBACK AND NO CHAIN NO RELEASE", {kMy}, T::Rollback},
      {"end transaction and no chain", {kPg}, T::Commit},
      {"COMMIT AND", {kPg, kMy}, T::None},
      {"COMMIT NO", {kMy}, T::None},
      {"END RELEASE", {kPg}, T::None},

      // Two-phase forms, whatever names the transaction.
      {"XA START 'x'", {kMy}, T::TwoPhase},
      {"xa commit 'x', 'b' ;", {kMy}, T::TwoPhase},
      {"/* c */ XA RECOVER", {kMy}, T::TwoPhase},
      {"PREPARE TRANSACTION 'x'", {kPg}, T::TwoPhase},
      {"commit prepared 'x'", {kPg}, T::TwoPhase},
      {"ROLLBACK PREPARED 'x'", {kPg}, T::TwoPhase},
      {"PREPARE p AS SELECT 1", {kPg}, T::None},
      {"SELECT 'XA START'", {kMy}, T::None},

      // Not an opening or an end of the session's transaction.
      {"ROLLBACK TO SAVEPOINT a", {kPg, kMy, kLite, kNone}, T::None},
      {"rollback to a", {kPg, kMy, kLite}, T::None},
      {"ROLLBACK TRANSACTION TO SAVEPOINT a", {kLite}, T::None},
      {"ROLLBACK TRANSACTION name", {kMs}, T::None},
      {"BEGIN TRAN name", {kMs}, T::None},
      {"BEGIN SELECT 1 END", {kMs, kNone}, T::None},
      {"BEGIN TRY SELECT 1 END TRY BEGIN CATCH END CATCH", {kMs, kNone}, T::None},
      {"BEGIN DISTRIBUTED TRANSACTION", {kMs}, T::None},
      {"BEGIN; SELECT 1", {kPg, kMy, kLite, kMs, kNone}, T::None},
      {"COMMIT; SELECT 1", {kPg, kMy, kLite, kMs, kNone}, T::None},
      {"BEGIN;;", {kPg}, T::None},
      {"START", {kPg, kMy}, T::None},
      {"END LOOP", {kPg}, T::None},
      {"SELECT 'BEGIN'", {kPg, kMy}, T::None},
      {"'BEGIN'", {kPg, kMy}, T::None},
      {"\"BEGIN\"", {kPg}, T::None},
      {"BEGIN /* unclosed", {kPg}, T::None},
      {"/*!40101 BEGIN */", {kMy}, T::None},
      {"", {kPg, kNone}, T::None},
      {";", {kPg, kNone}, T::None},
  };
  // The rows are read by reference from the local array. An initializer_list does not own its
  // elements, so rows copied into a container that outlives their braces would be left with
  // dangling lists.
  for (const auto& c : cases) {
    for (ParserDialect d : c.dialects) {
      // A row is reused for several dialects, so the message adds the dialect's number. EXPECT
      // lets the remaining pairs run after a mismatch.
      EXPECT_EQ(typed_transaction_control(c.sql, d), c.expected)
          << c.sql << " (dialect " << static_cast<int>(d) << ")";
    }
  }
}

}  // namespace
}  // namespace korvanest::services::sessions
