// Explicit transactions and switching databases.
#include <gtest/gtest.h>

#include "pg_test_support.hpp"

namespace korvanest::testing::pg {
namespace {

// Each test gets its own temporary database with an empty items table and a provider connected to
// it. Statements sent through provider_ run on the open transaction's connection, while count()
// asks through psql, a separate session that sees committed rows only; comparing the two shows
// what a begin, commit or rollback really did. The failure tests go through error_of and check the
// error code, then ask the provider again whether a transaction is still open. The last test moves
// the same provider between two databases.
class PgTransaction : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TempDatabase>("kv_tx");
    psql(db_->name(), "CREATE TABLE items (id int PRIMARY KEY, name text)");
    provider_ = connect(db_->name());
  }
  // The provider goes first: PostgreSQL refuses a plain DROP DATABASE while a session is still
  // connected to it.
  void TearDown() override {
    run(provider_->disconnect());
    provider_.reset();
    db_.reset();
  }
  // Returns the text psql prints, so callers compare with strings such as "1".
  std::string count() { return psql(db_->name(), "SELECT count(*) FROM items"); }
  std::unique_ptr<TempDatabase> db_;
  std::shared_ptr<PostgresProvider> provider_;
};

TEST_F(PgTransaction, CommitAndRollback) {
  EXPECT_FALSE(run(provider_->transaction_state()));
  run(provider_->begin_transaction());
  EXPECT_TRUE(run(provider_->transaction_state()));
  run(provider_->execute_write("INSERT INTO items VALUES (1, 'a')", {}));
  // Statements see the transaction's own changes; others do not yet.
  EXPECT_EQ(run(provider_->execute_read("SELECT count(*)::int AS n FROM items", {})).rows[0][0], 1);
  EXPECT_EQ(count(), "0");
  run(provider_->commit_transaction());
  EXPECT_FALSE(run(provider_->transaction_state()));
  EXPECT_EQ(count(), "1");

  // Row 1 is committed by now, so the count must stay "1" after the rollback; a "2" would mean
  // that row 2 had leaked out.
  run(provider_->begin_transaction());
  run(provider_->execute_write("INSERT INTO items VALUES (2, 'b')", {}));
  run(provider_->rollback_transaction());
  EXPECT_EQ(count(), "1");
}

TEST_F(PgTransaction, CommitAfterFailedStatementIsNotSuccess) {
  run(provider_->begin_transaction());
  run(provider_->execute_write("INSERT INTO items VALUES (10, 'kept?')", {}));
  // The repeated key 10 puts the server's transaction into its aborted state. The provider still
  // counts it as open, because only a commit or rollback ends it.
  auto failed = error_of([&]() -> Task<void> { co_await provider_->execute_write("INSERT INTO items VALUES (10, 'dup')", {}); });
  EXPECT_EQ(failed.code(), "QUERY_004");
  EXPECT_TRUE(run(provider_->transaction_state()));
  // PostgreSQL answers COMMIT on an aborted transaction with a ROLLBACK and no error, so the
  // provider has to notice this and raise TX_003 itself.
  auto e = error_of([&]() -> Task<void> { co_await provider_->commit_transaction(); });
  EXPECT_EQ(e.code(), "TX_003");
  EXPECT_EQ(e.message().rfind("Failed to commit transaction: ", 0), 0u) << e.message();
  // The failed commit still frees the slot, so the next commit finds no transaction and gets
  // TX_005 instead of TX_003.
  EXPECT_FALSE(run(provider_->transaction_state()));
  EXPECT_EQ(count(), "0");
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await provider_->commit_transaction(); }).code(), "TX_005");
}

TEST_F(PgTransaction, SlotRules) {
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await provider_->commit_transaction(); }).message(), "No active transaction");
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await provider_->rollback_transaction(); }).code(), "TX_005");
  run(provider_->begin_transaction());
  // The refused second begin leaves the first transaction intact: the insert below runs in it and
  // is committed later.
  auto twice = error_of([&]() -> Task<void> { co_await provider_->begin_transaction(); });
  EXPECT_EQ(twice.code(), "TX_002");
  EXPECT_EQ(twice.message(), "A transaction is already active");
  run(provider_->execute_write("INSERT INTO items VALUES (3, 'c')", {}));
  // The transaction survives a disconnect and can still be committed.
  run(provider_->disconnect());
  // Statements still run on the transaction's own connection.
  EXPECT_EQ(run(provider_->execute_read("SELECT 1 AS one", {})).rows[0][0], 1);
  run(provider_->commit_transaction());
  EXPECT_EQ(count(), "1");
  // With the transaction ended and the provider disconnected, a new begin has no connection to run
  // on.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await provider_->begin_transaction(); }).code(), "CONN_008");
  run(provider_->connect(db_->url()));
}

TEST_F(PgTransaction, StreamInsideTransactionIsOneBatch) {
  run(provider_->begin_transaction());
  run(provider_->execute_write("INSERT INTO items SELECT g, 'x' FROM generate_series(1, 300) g", {}));
  std::vector<std::size_t> sizes;
  // Outside a transaction, 300 rows in chunks of 50 would come as 25, five times 50, and 25. Here
  // the chunk size does not split the result.
  run(provider_->execute_read_streaming(
      "SELECT * FROM items", {}, 50,
      [&](domain::QueryResult batch) -> Task<void> {
        sizes.push_back(batch.rows.size());
        co_return;
      },
      std::string("in-tx")));
  EXPECT_EQ(sizes, std::vector<std::size_t>{300});
  run(provider_->rollback_transaction());
}

TEST_F(PgTransaction, SwitchDatabase) {
  TempDatabase other("kv_tx_other");
  psql(other.name(), "CREATE TABLE only_here (x int)");
  run(provider_->switch_database(other.name()));
  EXPECT_EQ(run(provider_->current_database()), other.name());
  // A failed switch keeps the provider on the database it had.
  auto e = error_of([&]() -> Task<void> { co_await provider_->switch_database("no_such_db_x"); });
  EXPECT_EQ(e.code(), "SCHEMA_004");
  EXPECT_EQ(e.message().rfind("Failed to switch to database 'no_such_db_x': Failed to create connection pool: ", 0),
            0u)
      << e.message();
  EXPECT_TRUE(run(provider_->is_connected()));
  EXPECT_EQ(run(provider_->current_database()), other.name());
  // Refused while a transaction is open.
  run(provider_->begin_transaction());
  // The target database exists, so the refusal can only be due to the open transaction.
  auto refused = error_of([&]() -> Task<void> { co_await provider_->switch_database(db_->name()); });
  EXPECT_EQ(refused.code(), "SCHEMA_004");
  EXPECT_EQ(run(provider_->current_database()), other.name());
  run(provider_->rollback_transaction());
  // Moves off `other`, a local that is destroyed at the end of the body, before TearDown runs.
  run(provider_->switch_database(db_->name()));
  EXPECT_EQ(run(provider_->current_database()), db_->name());
  run(provider_->disconnect());
}

}  // namespace
}  // namespace korvanest::testing::pg
