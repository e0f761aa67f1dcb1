// Transactions: on a one-member replica set of the stand-in, refused by a
// standalone one, and a transaction holding the pool's only client.
#include <algorithm>
#include <future>

#include "provider_test_fixture.hpp"

namespace korvanest::tests::mongodb_provider {
namespace {

// The pool's one client is held by a transaction: reads of a fork wait for
// it without a thread of the shared pool, and give up with a clear error.
TEST(MongoTransactions, AnExhaustedPoolIsWaitedForWithoutAThreadAndBounded) {
  peerns::MongoPeer peer({"rs0"});
  peer.start();
  korvanest::domain::ProviderConfig config;
  config.pool.max_connections = 1;
  config.pool.acquire_timeout = std::chrono::seconds(2);
  auto p = std::make_shared<mongo::MongodbProvider>(config);
  run(p->connect_with_config(peer.uri() + "/bank?replicaSet=rs0", config));
  auto fork = p->fork_with_shared_pool();
  run(p->begin_transaction());
  // More waiting reads than the shared pool has threads.
  std::vector<std::future<void>> reads;
  for (int i = 0; i < 24; ++i) {
    // The provider travels as an argument: a coroutine keeps its arguments, not a lambda's captures.
    auto read = [](std::shared_ptr<korvanest::domain::ports::DatabaseProvider> f) -> Task<void> {
      co_await f->execute_read("db.accounts.find()", {});
    };
    reads.push_back(asio::co_spawn(asio::make_strand(Runtime::global().executor()), read(fork), asio::use_future));
  }
  // Other work still gets a thread while they wait.
  auto other = []() -> Task<int> { co_return co_await korvanest::run_blocking([] { return 7; }); };
  EXPECT_EQ(run(other()), 7);
  EXPECT_EQ(reads.front().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  for (auto& r : reads) {
    const AppError e = error_of([&] { r.get(); });
    EXPECT_EQ(e.code(), "CONN_005");
    EXPECT_NE(e.message().find("pool (1) is in use"), std::string::npos) << e.message();
  }
  // The client back, the fork reads again.
  run(p->rollback_transaction());
  EXPECT_EQ(run(fork->execute_read("db.accounts.find()", {})).rows.size(), 0u);
  fork.reset();
  p.reset();
  peer.stop();
}

TEST(MongoTransactions, StandaloneServersRefuseThem) {
  peerns::MongoPeer peer;
  peer.start();
  auto p = std::make_shared<mongo::MongodbProvider>(korvanest::domain::ProviderConfig{});
  run(p->connect(peer.uri() + "/bank"));
  EXPECT_FALSE(p->supports_transactions());
  const AppError e = error_of([&] { run(p->begin_transaction()); });
  EXPECT_EQ(e.code(), "RES_003");
  EXPECT_EQ(e.message(),
            "Transactions require a MongoDB replica set or sharded cluster. Standalone instances do not support "
            "transactions.");
  EXPECT_FALSE(run(p->transaction_state()));
  p.reset();
  peer.stop();
}

TEST(MongoTransactions, RollbackUnseenCommitSeenAndAForkStaysOutside) {
  peerns::MongoPeer peer({"rs0"});
  peer.start();
  auto p = std::make_shared<mongo::MongodbProvider>(korvanest::domain::ProviderConfig{});
  run(p->connect(peer.uri() + "/bank?replicaSet=rs0"));
  ASSERT_TRUE(p->supports_transactions());
  auto fork = p->fork_with_shared_pool();

  run(p->begin_transaction());
  EXPECT_TRUE(run(p->transaction_state()));
  EXPECT_FALSE(run(fork->transaction_state()));
  EXPECT_EQ(error_of([&] { run(p->begin_transaction()); }).code(), "TX_002");
  run(p->execute_write("db.accounts.insertOne({_id: 'a'})", {}));
  // Inside, the write is seen; the fork reads outside the transaction.
  EXPECT_EQ(run(p->execute_read("db.accounts.find()", {})).rows.size(), 1u);
  EXPECT_EQ(run(fork->execute_read("db.accounts.find()", {})).rows.size(), 0u);
  run(p->rollback_transaction());
  EXPECT_EQ(run(p->execute_read("db.accounts.find()", {})).rows.size(), 0u);

  run(p->begin_transaction());
  run(p->execute_write("db.accounts.insertOne({_id: 'b'})", {}));
  run(p->commit_transaction());
  EXPECT_EQ(run(fork->execute_read("db.accounts.find()", {})).rows.size(), 1u);
  EXPECT_EQ(error_of([&] { run(p->commit_transaction()); }).code(), "TX_005");
  EXPECT_EQ(error_of([&] { run(p->rollback_transaction()); }).code(), "TX_005");
  const auto names = peer.command_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "commitTransaction"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "abortTransaction"), names.end());

  // Disconnecting aborts an open transaction.
  run(p->begin_transaction());
  run(p->execute_write("db.accounts.insertOne({_id: 'c'})", {}));
  run(p->disconnect());
  EXPECT_EQ(run(fork->execute_read("db.accounts.find()", {})).rows.size(), 1u);
  fork.reset();
  p.reset();
  peer.stop();
}

}  // namespace
}  // namespace korvanest::tests::mongodb_provider
