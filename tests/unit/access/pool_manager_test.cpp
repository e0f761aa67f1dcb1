#include <gtest/gtest.h>

#include <thread>

#include "pool_fixture.hpp"
#include "providers/database/factory/provider_factory.hpp"
#include "support/wait_all.hpp"

namespace korvanest::testing {
namespace {

using providers::database::ReopenedTransport;
using providers::database::TransportReopener;

class PoolManagerTest : public PoolFixture {};

std::string error_code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST_F(PoolManagerTest, TenConcurrentLookupsOfAStoredConnectionConnectOnce) {
  script->connect_delay = std::chrono::milliseconds(50);
  pool->insert_stored_connection("c1", entry());
  auto lookups = [](std::shared_ptr<ConnectionPoolManager> p) -> Task<std::vector<ProviderHandle>> {
    auto handles = std::make_shared<std::vector<ProviderHandle>>(10);
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 10; ++i) {
      tasks.push_back([](std::shared_ptr<ConnectionPoolManager> p, std::shared_ptr<std::vector<ProviderHandle>> out,
                         int i) -> Task<void> { (*out)[i] = co_await p->get_connection_provider("c1"); }(p, handles, i));
    }
    co_await wait_all(std::move(tasks));
    co_return *handles;
  };
  auto handles = run_task(lookups(pool));
  EXPECT_EQ(script->connect_calls.load(), 1);
  for (const auto& h : handles) EXPECT_EQ(h, handles[0]);
  EXPECT_EQ(record("c1").state, State::Connected);
  EXPECT_EQ(record("c1").attempt_count, 1u);
}

TEST_F(PoolManagerTest, AProviderWithoutARecordIsServedWithoutAPing) {
  auto handle = run_task(pool->create_and_connect_provider(std::nullopt, "t", domain::DatabaseType::Postgresql));
  pool->insert_provider("c1", handle);
  EXPECT_EQ(run_task(pool->get_connection_provider("c1")), handle);
  EXPECT_EQ(script->ping_calls.load(), 0);
}

TEST_F(PoolManagerTest, AnErrorRecordWhoseProviderStillAnswersIsRevalidatedInPlace) {
  auto handle = connect("c1");
  pool->set_connection_error("c1", "probe said so");
  EXPECT_EQ(run_task(pool->get_connection_provider("c1")), handle);
  EXPECT_EQ(script->providers_made.load(), 1) << "no rebuild";
  EXPECT_EQ(record("c1").state, State::Connected);
}

TEST_F(PoolManagerTest, ABuildFailureKeepsTheOldProviderAndRecordsTheRedactedMessage) {
  auto handle = connect("c1");
  pool->set_connection_state("c1", State::Disconnected, domain::ConnectionStateOrigin::System);
  script->push_pings({false});
  script->connects.push_back(AppError(ErrorCode::CONN_001, "could not connect to fake://admin:s3cret@db:5432/app"));

  EXPECT_EQ(run_task(pool->get_connection_provider("c1")), handle) << "the old provider is still in the map";
  auto r = record("c1");
  EXPECT_EQ(r.state, State::Error);
  ASSERT_TRUE(r.error_message.has_value());
  EXPECT_EQ(r.error_message->rfind("Failed to create provider: [CONN_001] Failed to create provider: [CONN_001] ", 0),
            0u)
      << *r.error_message;
  EXPECT_EQ(r.error_message->find("s3cret"), std::string::npos) << *r.error_message;
  for (const auto& e : sink->statuses()) {
    if (e.error_message) {
      EXPECT_EQ(e.error_message->find("s3cret"), std::string::npos);
    }
  }
}

TEST_F(PoolManagerTest, WithNeitherProviderNorStoredEntryTheLookupFails) {
  EXPECT_EQ(error_code_of([&] { run_task(pool->get_connection_provider("nope")); }),
            "CONN_002 Connection not found");
}

TEST_F(PoolManagerTest, TheStoredDatabaseIsReappliedAndItsFailureIgnored) {
  auto e = entry();
  e.database = "analytics";
  pool->insert_stored_connection("c1", e);
  script->switch_error = AppError(ErrorCode::SCHEMA_001, "no such database");
  EXPECT_TRUE(run_task(pool->get_or_create_provider("c1")));
  EXPECT_TRUE(pool->find_provider("c1").has_value());
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->switch_log, std::vector<std::string>{"analytics"});
}

TEST_F(PoolManagerTest, AFailedTransportReopenLeavesTheRecordInErrorNotReconnecting) {
  auto e = entry();
  auto calls = std::make_shared<std::atomic<int>>(0);
  e.transport_reopener = std::make_shared<const TransportReopener>([calls]() -> Task<ReopenedTransport> {
    ++*calls;
    throw AppError(ErrorCode::SSH_001, "SSH tunnel could not be established: ssh://bob:hunter2@bastion:22 refused");
    co_return ReopenedTransport{};
  });
  pool->insert_stored_connection("c1", e);
  EXPECT_EQ(error_code_of([&] { run_task(pool->get_or_create_provider("c1")); }).substr(0, 7), "SSH_001");
  auto r = record("c1");
  EXPECT_EQ(r.state, State::Error);
  ASSERT_TRUE(r.error_message.has_value());
  EXPECT_EQ(r.error_message->find("hunter2"), std::string::npos) << *r.error_message;
  // In error the next use tries again.
  EXPECT_EQ(error_code_of([&] { run_task(pool->get_connection_provider("c1")); }).substr(0, 7), "SSH_001");
  EXPECT_EQ(calls->load(), 2);
}

TEST_F(PoolManagerTest, AReopenedTunnelReplacesTheStoredTarget) {
  struct Tunnel : providers::database::TunnelHandle {
    bool listener_finished() const override { return false; }
  };
  auto e = entry("fake://u:p@db:5432/app");
  e.transport_reopener = std::make_shared<const TransportReopener>([]() -> Task<ReopenedTransport> {
    co_return ReopenedTransport{"fake://u:p@127.0.0.1:40001/app", std::make_shared<Tunnel>()};
  });
  pool->insert_stored_connection("c1", e);
  EXPECT_TRUE(run_task(pool->get_or_create_provider("c1")));
  EXPECT_EQ(pool->stored_connection("c1")->target, "fake://u:p@127.0.0.1:40001/app");
  // A live tunnel is reused: the next build does not reopen it.
  script->push_pings({false});
  pool->set_connection_error("c1", "x");
  EXPECT_TRUE(run_task(pool->get_or_create_provider("c1")));
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->connect_targets.back(), "fake://u:p@127.0.0.1:40001/app");
}

// A tunnel the pool can stop and watch being released.
struct WatchedTunnel : providers::database::TunnelHandle {
  explicit WatchedTunnel(std::shared_ptr<std::atomic<int>> released) : released(std::move(released)) {}
  ~WatchedTunnel() override { ++*released; }
  bool listener_finished() const override { return finished.load(); }
  Task<bool> probe(std::chrono::milliseconds) const override { co_return !finished.load() && answers.load(); }
  std::atomic<bool> finished{false};
  std::atomic<bool> answers{true};
  std::shared_ptr<std::atomic<int>> released;
};

TEST_F(PoolManagerTest, AStoppedTunnelIsReplacedAndItsPortHeldUntilTheOldProviderIsClosed) {
  auto released = std::make_shared<std::atomic<int>>(0);
  auto old_tunnel = std::make_shared<WatchedTunnel>(released);
  auto ports = std::make_shared<std::atomic<int>>(40001);
  auto e = entry("fake://u:p@127.0.0.1:40000/app");
  e.transport_reopener = std::make_shared<const TransportReopener>([ports, released]() -> Task<ReopenedTransport> {
    co_return ReopenedTransport{"fake://u:p@127.0.0.1:" + std::to_string((*ports)++) + "/app",
                                std::make_shared<WatchedTunnel>(released)};
  });
  auto old_provider = connect("c1");
  pool->insert_stored_connection("c1", e);  // connect() stored an entry without the reopener
  pool->insert_tunnel("c1", old_tunnel);
  const std::weak_ptr<providers::database::TunnelHandle> watch = old_tunnel;
  old_tunnel.reset();

  // The listener stopped although the old provider would still answer: the
  // tunnel is replaced, not the ping believed.
  std::static_pointer_cast<WatchedTunnel>(watch.lock())->finished = true;
  {
    std::lock_guard lock(script->mutex);
    script->connects.push_back(AppError(ErrorCode::CONN_001, "refused"));
  }
  EXPECT_FALSE(run_task(pool->get_or_create_provider("c1")));
  EXPECT_FALSE(pool->find_provider("c1")) << "the provider of the old port is not handed out, not even after a failed build";
  EXPECT_EQ(pool->stored_connection("c1")->target, "fake://u:p@127.0.0.1:40001/app");
  EXPECT_TRUE(wait_until([&] { return released->load() == 1; })) << "the old port goes once its provider is closed";
  EXPECT_GE(script->disconnect_calls.load(), 1);

  old_provider.reset();
  EXPECT_TRUE(run_task(pool->get_connection_provider("c1")));
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->connect_targets.back(), "fake://u:p@127.0.0.1:40001/app");
}

TEST_F(PoolManagerTest, TheFactoryNamesUnsupportedTypesAndTypesWithoutAnEngine) {
  using providers::database::create_provider;
  EXPECT_EQ(error_code_of([] { create_provider(domain::DatabaseType::Influxdb, domain::default_connection_config()); }),
            "SCHEMA_011 Database type 'influxdb' is not yet supported");
  EXPECT_EQ(error_code_of([] { create_provider(domain::DatabaseType::Oracle, domain::default_connection_config()); }),
            "SCHEMA_011 Database type 'oracle' is not yet supported");

  auto real = ConnectionPoolManager::create();
  EXPECT_EQ(error_code_of([&] {
              run_task(real->create_and_connect_provider(std::nullopt, "x", domain::DatabaseType::Influxdb));
            }),
            "SCHEMA_011 Failed to create provider: [SCHEMA_011] Database type 'influxdb' is not yet supported");
  if (!providers::database::builtin_provider_registry().has_engine(domain::DatabaseType::Mssql)) {
    EXPECT_EQ(error_code_of([&] {
                run_task(real->create_and_connect_provider(std::nullopt, "x", domain::DatabaseType::Mssql)).reset();
              }).substr(0, 8),
              "CONN_009");
  }
}

TEST_F(PoolManagerTest, DefaultConfigurationHasThePoolBounds) {
  auto c = domain::default_connection_config();
  EXPECT_EQ(c.pool.min_connections, 1u);
  EXPECT_EQ(c.pool.max_connections, 10u);
  EXPECT_EQ(c.pool.idle_timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.pool.max_lifetime, std::chrono::seconds(1800));
  EXPECT_TRUE(c.options.empty());
  EXPECT_FALSE(c.tls.has_value());
}

TEST_F(PoolManagerTest, ClosingAConnectionRemovesItsEntriesAndIsNotUndoneByTheNextLookup) {
  connect("c1");
  pool->session_bindings().insert_or_assign("c1", "session-1");
  run_task(pool->close_connection_pool("c1"));
  EXPECT_EQ(record("c1").state, State::Disconnected);
  EXPECT_FALSE(pool->find_provider("c1").has_value());
  EXPECT_FALSE(pool->stored_connection("c1").has_value());
  EXPECT_FALSE(pool->session_bindings().contains("c1"));
  EXPECT_EQ(script->disconnect_calls.load(), 1);
  EXPECT_FALSE(run_task(pool->is_connection_active("c1")));
  EXPECT_EQ(error_code_of([&] { run_task(pool->get_connection_provider("c1")); }).substr(0, 8), "CONN_002");
  // A connection that was never connected closes without effect.
  run_task(pool->close_connection_pool("never"));
  EXPECT_FALSE(pool->runtime_record("never").has_value());
}

TEST_F(PoolManagerTest, AFailedDisconnectIsReportedRedactedAndTheEntriesStayRemoved) {
  connect("c1");
  script->disconnect_error = AppError(ErrorCode::CONN_001, "close failed for fake://root:topsecret@db/app");
  try {
    run_task(pool->close_connection_pool("c1"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_001");
    EXPECT_EQ(e.message().find("topsecret"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(pool->find_provider("c1").has_value());
  EXPECT_EQ(record("c1").state, State::Connected) << "the state is left as it was";
}

TEST_F(PoolManagerTest, CloseWaitsBoundedlyForARunningOperationAndFiresTheClosingSignal) {
  auto handle = connect("c1");
  asio::co_spawn(
      test_strand(),
      [handle]() -> Task<void> {
        auto access = co_await handle->shared();
        co_await access->execute_read("SELECT 1", {});
      },
      asio::detached);
  ASSERT_TRUE(wait_until([&] { return script->read_started.is_set(); }));
  run_task(pool->close_connection_pool("c1"));
  EXPECT_TRUE(handle->closing_signal().fired());
  EXPECT_EQ(script->disconnect_calls.load(), 1);
  EXPECT_EQ(error_code_of([&] { run_task(handle->shared()).release(); }), "CONN_008 Not connected to database");
}

TEST_F(PoolManagerTest, ExclusiveAccessWaitsForSharedHoldersAndSharedWaitsBehindAQueuedWriter) {
  auto handle = connect("c1");
  auto reader = handle->try_shared();
  ASSERT_TRUE(reader.has_value());
  auto order = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto note = [order, mutex](std::string s) {
    std::lock_guard lock(*mutex);
    order->push_back(std::move(s));
  };
  asio::co_spawn(
      test_strand(),
      [handle, note]() -> Task<void> {
        auto w = co_await handle->exclusive();
        note("writer");
      },
      asio::detached);
  ASSERT_TRUE(wait_until([&] { return handle->lock().status().queued == 1; }));
  EXPECT_FALSE(handle->try_shared().has_value()) << "a reader arriving after a queued writer waits";
  asio::co_spawn(
      test_strand(),
      [handle, note]() -> Task<void> {
        auto r = co_await handle->shared();
        note("reader");
      },
      asio::detached);
  ASSERT_TRUE(wait_until([&] { return handle->lock().status().queued == 2; }));
  reader.reset();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(*mutex);
    return order->size() == 2;
  }));
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*order, (std::vector<std::string>{"writer", "reader"}));
}

TEST_F(PoolManagerTest, DisconnectAllClosesEveryProvider) {
  connect("a");
  connect("b");
  connect("c");
  run_task(pool->disconnect_all());
  EXPECT_EQ(script->disconnect_calls.load(), 3);
}

TEST_F(PoolManagerTest, RecordOperationsFollowTheirRules) {
  // The same state again: an event with the unchanged version.
  pool->set_connection_state("r", State::Connecting, domain::ConnectionStateOrigin::User);
  pool->set_connection_state("r", State::Connecting, domain::ConnectionStateOrigin::User);
  auto events = sink->statuses();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].state_version, events[1].state_version);
  EXPECT_EQ(events[0].origin, domain::ConnectionStateOrigin::User);

  // Two errors in a row: two versions, two events.
  sink->clear();
  pool->set_connection_error("r", "one");
  pool->set_connection_error("r", "two");
  EXPECT_EQ(record("r").state_version, events[1].state_version + 2);
  EXPECT_EQ(sink->statuses().size(), 2u);

  // touch without a record creates one in connected, version 1, no lease.
  pool->touch_connection("t");
  EXPECT_EQ(record("t").state, State::Connected);
  EXPECT_EQ(record("t").state_version, 1u);
  EXPECT_FALSE(record("t").lease_expiry.has_value());

  // Unreachable only moves a connected record.
  pool->mark_connection_unreachable("t", "gone");
  EXPECT_EQ(record("t").state, State::Error);
  const auto v = record("t").state_version;
  pool->mark_connection_unreachable("t", "again");
  EXPECT_EQ(record("t").state_version, v);
  pool->mark_connection_unreachable("absent", "x");
  EXPECT_FALSE(pool->runtime_record("absent").has_value());
}

TEST_F(PoolManagerTest, ARebuildTellsTheResetListener) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  pool->set_reset_listener([seen, mutex](const std::string& id) {
    std::lock_guard lock(*mutex);
    seen->push_back(id);
  });
  pool->insert_stored_connection("c1", entry());
  run_task(pool->get_connection_provider("c1"));
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*seen, std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace korvanest::testing
