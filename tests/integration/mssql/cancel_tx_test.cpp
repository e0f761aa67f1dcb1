// Cancelling running statements (attention on the statement's own session)
// and transactions held on one session.
#include <gtest/gtest.h>

#include <future>

#include "ms_test_support.hpp"

namespace korvanest::testing::ms {
namespace {

using domain::DbValue;

std::future<std::optional<AppError>> start_tracked(std::shared_ptr<MssqlProvider> provider, std::string id, std::string sql) {
  auto task = [](std::shared_ptr<MssqlProvider> p, std::string id, std::string sql) -> Task<std::optional<AppError>> {
    std::optional<AppError> failure;
    try {
      co_await p->execute_read_tracked(std::move(id), std::move(sql), std::vector<DbValue>());
    } catch (const AppError& e) {
      failure = e;
    }
    co_return failure;
  };
  return asio::co_spawn(asio::make_strand(Runtime::global().executor()), task(provider, id, sql), asio::use_future);
}

std::size_t count_of(const std::vector<std::string>& all, const std::string& text) {
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
}

TEST(MssqlCancel, AttentionStopsARunningStatement) {
  Peer peer;
  auto provider = connect(peer);
  const std::string slow = "WAITFOR DELAY '00:00:30'";
  auto done = start_tracked(provider, "q1", slow);
  ASSERT_TRUE(wait_for([&] { return count_of(peer.standin().statements(), slow) == 1; }, std::chrono::seconds(10)));
  run(provider->cancel_query("q1"));
  // Well before the statement's own 30 s.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto failure = done.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), "QUERY_002");
  // db-lib may hand the cancel back before the peer has logged the attention
  // it reads (the peer looks every 50 ms).
  EXPECT_TRUE(wait_for([&] { return peer.standin().attentions() == 1u; }, std::chrono::seconds(5)));
  // No KILL went to the server, and the session serves the next statement.
  for (const auto& s : peer.standin().statements()) EXPECT_EQ(s.find("KILL"), std::string::npos) << s;
  EXPECT_EQ(run(provider->execute_read("SELECT 1", {})).rows.size(), 1u);
  EXPECT_EQ(provider->running_count(), 0u);
}

TEST(MssqlCancel, CancelBeforeTheStatementStartsSendsNothing) {
  Peer peer;
  auto config = domain::default_connection_config();
  config.pool.max_connections = 1;
  auto provider = connect(peer, config);
  const std::string slow = "WAITFOR DELAY '00:00:30'";
  auto holder = start_tracked(provider, "holder", slow);  // holds the only session
  ASSERT_TRUE(wait_for([&] { return count_of(peer.standin().statements(), slow) == 1; }, std::chrono::seconds(10)));
  auto waiting = start_tracked(provider, "waiting", "SELECT * FROM types");
  ASSERT_TRUE(wait_for([&] { return provider->running_count() == 2; }, std::chrono::seconds(10)));
  run(provider->cancel_query("waiting"));
  run(provider->cancel_query("holder"));
  auto w = waiting.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code(), "QUERY_002");
  EXPECT_EQ(w->message(), "Query cancelled before execution");
  EXPECT_TRUE(holder.get());
  EXPECT_EQ(count_of(peer.standin().statements(), "SELECT * FROM types"), 0u);
  // An unknown id is reported, not silently accepted.
  auto e = error_of([&]() -> Task<void> { co_await provider->cancel_query(std::string("nobody")); });
  EXPECT_EQ(e.code(), "QUERY_003");
}

// The session id a statement ran on, by its text.
std::uint16_t spid_of(Peer& peer, const std::string& sql) {
  for (const auto& r : peer.standin().received()) {
    if ((r.kind == tds::Request::Kind::Batch || r.kind == tds::Request::Kind::Rpc) && r.sql == sql) return r.spid;
  }
  return 0;
}

TEST(MssqlTransaction, StatementsRunOnTheTransactionsSession) {
  Peer peer;
  peer.handle([](const tds::Request& r) -> std::optional<tds::Reply> {
    if (r.sql.rfind("UPDATE", 0) == 0) return tds::Reply{{}, {1}, {}, {}, false};
    if (r.sql.rfind("SELECT * FROM types", 0) == 0) return tds::demo_types_reply();
    if (r.sql.rfind("BEGIN TRANSACTION", 0) == 0 || r.sql.rfind("ROLLBACK", 0) == 0 || r.sql.rfind("COMMIT", 0) == 0) {
      return tds::Reply{};
    }
    return std::nullopt;
  });
  auto provider = connect(peer);
  run(provider->begin_transaction());
  EXPECT_TRUE(run(provider->transaction_state()));
  run(provider->execute_write_tracked("w1", "UPDATE t SET a = 2 WHERE id = @P1", {DbValue(std::int32_t{7})}));
  run(provider->execute_read_with_pagination("SELECT * FROM types ORDER BY id", {}, 10, 0));
  run(provider->rollback_transaction());
  EXPECT_FALSE(run(provider->transaction_state()));
  const auto begin = spid_of(peer, "BEGIN TRANSACTION");
  ASSERT_NE(begin, 0);
  EXPECT_EQ(spid_of(peer, "UPDATE t SET a = 2 WHERE id = @P1"), begin);
  EXPECT_EQ(spid_of(peer, "SELECT * FROM types ORDER BY id\nOFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"), begin);
  EXPECT_EQ(spid_of(peer, "ROLLBACK TRANSACTION"), begin);
  auto e = error_of([&]() -> Task<void> { co_await provider->commit_transaction(); });
  EXPECT_EQ(e.code(), "TX_005");
}

TEST(MssqlTransaction, FailedCommitClosesItsSession) {
  Peer peer;
  peer.handle([](const tds::Request& r) -> std::optional<tds::Reply> {
    if (r.sql == "BEGIN TRANSACTION") return tds::Reply{};
    if (r.sql == "COMMIT TRANSACTION") {
      return tds::Reply{{}, {}, tds::ServerError{3902, 1, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."}, {}, false};
    }
    return std::nullopt;
  });
  auto provider = connect(peer);
  run(provider->begin_transaction());
  const auto open_before = peer.standin().open_connections();
  auto e = error_of([&]() -> Task<void> { co_await provider->commit_transaction(); });
  EXPECT_EQ(e.code(), "TX_003");
  EXPECT_NE(e.message().find("has no corresponding BEGIN TRANSACTION"), std::string::npos);
  EXPECT_FALSE(run(provider->transaction_state()));
  EXPECT_TRUE(wait_for([&] { return peer.standin().open_connections() == open_before - 1; }, std::chrono::seconds(10)));
}

TEST(MssqlTransaction, DisconnectDropsAnOpenTransaction) {
  Peer peer;
  peer.handle([](const tds::Request& r) -> std::optional<tds::Reply> {
    if (r.sql == "BEGIN TRANSACTION") return tds::Reply{};
    return std::nullopt;
  });
  auto provider = connect(peer);
  run(provider->begin_transaction());
  run(provider->disconnect());
  EXPECT_FALSE(run(provider->is_connected()));
  EXPECT_FALSE(run(provider->transaction_state()));
  EXPECT_EQ(count_of(peer.standin().statements(), "COMMIT TRANSACTION"), 0u);
}

}  // namespace
}  // namespace korvanest::testing::ms
