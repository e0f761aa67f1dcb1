/*
 * Sends batches of DDL to the structures_apply_changes command on a real PostgreSQL database and
 * checks that a batch either commits whole or leaves no trace. The tests compare up to three views
 * of one batch: the command's JSON answer, the columns that pg::psql reads back from the database,
 * and the execution-log events. The fixture gives every test a fresh shop database and its own
 * program, so tests may change tables freely. Where events are expected, the test clears old ones
 * first and waits with eventually before indexing into the list.
 */
#include "providers/database/pool/connection_pool_manager.hpp"
#include "schema_test_support.hpp"

namespace korvanest::testing::schema {
namespace {

class ApplyChanges : public ::testing::Test {
 protected:
  // Declared before q, so it is destroyed after it: the program goes first, then the database it
  // was connected to.
  pg::TempDatabase db{"ks_apply"};
  QueryApp q;
  void SetUp() override {
    pg::psql(db.name(), kShopFixture);
    q.add_pg_connection("pg", db.name());
    q.add_pg_connection("ro", db.name(), true);
  }

  // A batch that fails still counts as an answered call here: q.ok takes the reply and the test
  // reads success from it. The table argument stays orders even where the statements touch extra
  // or audit_log.
  json apply(const std::string& connection, json statements) {
    return q.ok("structures_apply_changes", {{"connectionId", connection},
                                             {"databaseName", db.name()},
                                             {"table", "orders"},
                                             {"statements", std::move(statements)}});
  }
  // Not filtered by schema, and the name is pasted into the SQL text, so pass a plain table name
  // without quotes.
  std::string columns(const std::string& table) {
    return pg::psql(db.name(), "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                               "information_schema.columns WHERE table_name = '" + table + "'");
  }
  // Sessions of the test database left inside a transaction.
  int idle_in_transaction() {
    // The trailing % also matches the state idle in transaction (aborted), which a failed
    // statement without a rollback would leave.
    return std::stoi(pg::psql(db.name(), "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                         "AND state LIKE 'idle in transaction%'"));
  }
};

TEST_F(ApplyChanges, AllStatementsCommitAndTheCachedSchemaIsCleared) {
  // This first read fills the cache; without it the later lastUpdated comparison would prove
  // nothing about clearing.
  auto before = q.ok("schemas_get", {{"connectionId", "pg"}, {"database", db.name()}});
  q.app.shell.clear_events();
  auto r = apply("pg", {"ALTER TABLE orders ADD COLUMN shipped bool", "-- a comment\nCREATE TABLE extra (id int)"});
  EXPECT_EQ(r.dump(), R"({"success":true,"statementsExecuted":2,"statementsTotal":2,"failedStatementIndex":null,"error":null,)"
                      R"("rolledBack":false})");
  EXPECT_EQ(columns("orders"), "id,customer_id,total,note,placed_at,shipped");
  ASSERT_TRUE(eventually([&] { return execution_logs(q).size() >= 2; }));
  auto logs = execution_logs(q);
  EXPECT_EQ(logs[1]["statement"], "-- a comment\nCREATE TABLE extra (id int)");
  EXPECT_EQ(logs[0]["statementType"], "DDL");
  // The tree shows the change at once, not 300 s later.
  auto after = q.ok("schemas_get", {{"connectionId", "pg"}, {"database", db.name()}});
  EXPECT_NE(after["lastUpdated"], before["lastUpdated"]);
  bool extra = false;
  for (const auto& t : after["tables"]) extra = extra || t["name"] == "extra";
  EXPECT_TRUE(extra);
}

TEST_F(ApplyChanges, TheSecondStatementFailsAndTheFirstIsRolledBack) {
  q.app.shell.clear_events();
  auto r = apply("pg", {"ALTER TABLE orders ADD COLUMN shipped bool", "ALTER TABLE orders ADD COLUMN bad nosuchtype",
                        "ALTER TABLE orders ADD COLUMN never int"});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["statementsExecuted"], 1);
  EXPECT_EQ(r["statementsTotal"], 3);
  EXPECT_EQ(r["failedStatementIndex"], 1);
  // The one statement that ran was undone with the rest: the answer says so.
  EXPECT_EQ(r["rolledBack"], true);
  // rfind with position 0 is a starts-with test: the error text has to begin with an opening
  // bracket.
  EXPECT_EQ(r["error"].get<std::string>().rfind("[", 0), 0u) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("nosuchtype"), std::string::npos) << r.dump();
  EXPECT_EQ(columns("orders"), "id,customer_id,total,note,placed_at");
  ASSERT_TRUE(eventually([&] { return execution_logs(q).size() >= 2; }));
  auto logs = execution_logs(q);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0]["isError"], false);
  EXPECT_EQ(logs[1]["isError"], true);
  EXPECT_EQ(idle_in_transaction(), 0);
  // Non-runnable statements before the failure still count in its index.
  r = apply("pg", {"", "ALTER TABLE orders ADD COLUMN bad nosuchtype"});
  EXPECT_EQ(r["failedStatementIndex"], 1);
  EXPECT_EQ(r["statementsExecuted"], 0);
}

// A COMMIT inside the batch would keep what came before it although the
// answer says the batch was rolled back: such batches run nothing.
TEST_F(ApplyChanges, TransactionControlIsRefusedBeforeAnythingRuns) {
  // Each batch is paired with the zero-based index of the entry that has to be blamed. The third
  // batch hides its COMMIT inside a single string, so the index is 0; END is PostgreSQL's other
  // word for COMMIT, and the lower-case entries show that case does not matter.
  const std::vector<std::pair<json, std::size_t>> cases = {
      {{"ALTER TABLE orders ADD COLUMN shipped bool", "commit", "ALTER TABLE orders ADD COLUMN bad nosuchtype"}, 1},
      {{"ALTER TABLE orders ADD COLUMN shipped bool", "END"}, 1},
      {{"ALTER TABLE orders ADD COLUMN shipped bool; COMMIT; ALTER TABLE orders ADD COLUMN bad nosuchtype"}, 0},
      {{"BEGIN", "ALTER TABLE orders ADD COLUMN shipped bool"}, 0},
      {{"ALTER TABLE orders ADD COLUMN shipped bool", "savepoint s"}, 1},
  };
  for (const auto& [statements, index] : cases) {
    SCOPED_TRACE(statements.dump());
    auto r = apply("pg", statements);
    EXPECT_EQ(r["success"], false);
    // Zero even where a valid ALTER comes first, as in the batch with commit at index 1: the check
    // covers the batch before the first statement is sent.
    EXPECT_EQ(r["statementsExecuted"], 0);
    EXPECT_EQ(r["failedStatementIndex"], index);
    EXPECT_EQ(r["error"].get<std::string>().rfind("Transaction control statements cannot run", 0), 0u) << r.dump();
    EXPECT_EQ(columns("orders"), "id,customer_id,total,note,placed_at");
  }
  // A routine body's BEGIN ... END is not transaction control.
  auto r = apply("pg", {"CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$"});
  EXPECT_EQ(r["success"], true) << r.dump();
}

TEST_F(ApplyChanges, BlankAndCommentOnlyStatementsAreSkipped) {
  q.app.shell.clear_events();
  auto r = apply("pg", {"", "   ", "-- nothing to do"});
  // Nothing failed, so the index is null, yet success is false; the total still counts the three
  // skipped entries.
  EXPECT_EQ(r.dump(), R"({"success":false,"statementsExecuted":0,"statementsTotal":3,"failedStatementIndex":null,)"
                      R"("error":"No runnable statements to apply","rolledBack":false})");
  EXPECT_TRUE(execution_logs(q).empty());
  EXPECT_EQ(idle_in_transaction(), 0);
  // An empty list does not even look the connection up.
  r = q.ok("structures_apply_changes",
           {{"connectionId", "nobody"}, {"databaseName", "x"}, {"table", "t"}, {"statements", json::array()}});
  EXPECT_EQ(r["statementsTotal"], 0);
  EXPECT_EQ(r["error"], "No runnable statements to apply");
  // Blanks around a real statement are skipped, the statement runs.
  r = apply("pg", {"\n", "ALTER TABLE audit_log ADD COLUMN who text", "--"});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["statementsExecuted"], 1);
  EXPECT_EQ(columns("audit_log"), "entry,at,who");
}

TEST_F(ApplyChanges, AReadOnlyConnectionIsRefusedBeforeAnythingIsSent) {
  q.app.shell.clear_events();
  auto r = q.rejected("structures_apply_changes", {{"connectionId", "ro"}, {"databaseName", db.name()},
                                                   {"table", "orders"},
                                                   {"statements", {"ALTER TABLE orders ADD COLUMN x int"}}});
  EXPECT_EQ(code_of(r), "QUERY_010");
  EXPECT_EQ(error_message(r), "Connection 'ro' is in read-only mode. Changing table structure is not allowed.");
  EXPECT_EQ(columns("orders"), "id,customer_id,total,note,placed_at");
  EXPECT_TRUE(execution_logs(q).empty());
  // Not even a connection was opened for it.
  EXPECT_EQ(q.services()->pool_manager->find_provider("ro"), std::nullopt);
}

TEST_F(ApplyChanges, AFailedCommitIsRolledBackAndTheConnectionGoesOn) {
  // A deferred foreign key is checked at commit: both statements succeed,
  // the commit fails.
  pg::psql(db.name(), "CREATE TABLE child (customer_id int REFERENCES customers(id) DEFERRABLE INITIALLY DEFERRED)");
  // The fixture has customers 1 and 2 only, so 999 breaks the foreign key. The failure at commit
  // belongs to no single statement and comes back as a rejected call, not as an answer with
  // success false.
  auto r = q.rejected("structures_apply_changes",
                      {{"connectionId", "pg"}, {"databaseName", db.name()}, {"table", "child"},
                       {"statements", {"ALTER TABLE child ADD COLUMN note text", "INSERT INTO child VALUES (999)"}}});
  EXPECT_NE(error_message(r).find("foreign key"), std::string::npos) << r.dump();
  EXPECT_EQ(columns("child"), "customer_id");
  EXPECT_EQ(idle_in_transaction(), 0);
  // Nothing is left open: the next change runs and stays, and a plain write
  // afterwards is not swallowed by a transaction.
  auto next = apply("pg", {"ALTER TABLE child ADD COLUMN later int"});
  EXPECT_EQ(next["success"], true);
  // Customer 1 exists, so this row is valid. Were a transaction still open, the insert would stay
  // invisible to the psql count below.
  q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query", "INSERT INTO child VALUES (1, 5)"}});
  EXPECT_EQ(columns("child"), "customer_id,later");
  EXPECT_EQ(pg::psql(db.name(), "SELECT count(*) FROM child"), "1");
}

TEST_F(ApplyChanges, ATransactionAlreadyOpenOnTheConnectionIsRefused) {
  // Opens the pool first: find_provider has no value for a connection that was not used yet, and
  // the next line dereferences its result.
  q.ok("db_queries_execute", {{"connectionId", "pg"}, {"query", "SELECT 1"}});
  auto handle = *q.services()->pool_manager->find_provider("pg");
  // The transaction has to outlive this coroutine: begin_transaction runs under shared access that
  // ends with the scope, and the next command then meets it on the same connection.
  pg::run([handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->begin_transaction();
  }());
  auto r = apply("pg", {"ALTER TABLE orders ADD COLUMN x int", ""});
  EXPECT_EQ(r["statementsTotal"], 2);
  EXPECT_EQ(r["statementsExecuted"], 0);
  EXPECT_EQ(r["error"], "A transaction is already open on this connection; commit or roll it back before applying "
                        "structure changes");
  pg::run([handle]() -> Task<void> {
    auto access = co_await handle->shared();
    co_await access->rollback_transaction();
  }());
  EXPECT_EQ(columns("orders"), "id,customer_id,total,note,placed_at");
}

}  // namespace
}  // namespace korvanest::testing::schema
