// A pool manager over the fake provider, a manual clock and a recording sink.
#pragma once

#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "providers/database/pool/connection_pool_manager.hpp"
#include "support/clock.hpp"
#include "test_support.hpp"

namespace korvanest::testing {

using providers::database::ConnectionPoolManager;
using providers::database::PoolManagerSettings;
using providers::database::ProviderHandle;
using providers::database::StoredConnectionEntry;
using State = domain::ConnectionRuntimeState;

inline PoolManagerSettings quick_settings() {
  PoolManagerSettings s;
  s.ping_timeout = std::chrono::milliseconds(300);
  s.close_grace = std::chrono::milliseconds(300);
  s.heartbeat_interval = std::chrono::milliseconds(50);
  return s;
}

class PoolFixture : public ::testing::Test {
 protected:
  void make_pool(PoolManagerSettings settings = quick_settings()) {
    ConnectionPoolManager::Dependencies deps;
    auto s = script;
    deps.create_provider = [s](domain::DatabaseType, const domain::ProviderConfig& config) {
      return std::make_shared<FakeProvider>(s, config);
    };
    deps.clock = clock;
    pool = ConnectionPoolManager::create(settings, std::move(deps));
    pool->set_event_emitter(sink);
  }

  void SetUp() override { make_pool(); }

  void TearDown() override {
    script->release_hangs.set();
    if (pool) wait_until([&] { return pool->pending_reconnects() == 0; });
  }

  StoredConnectionEntry entry(std::string target = "fake://user:pw@127.0.0.1:5432/app") {
    StoredConnectionEntry e;
    e.target = std::move(target);
    e.database_type = domain::DatabaseType::Postgresql;
    return e;
  }

  // What the connection lifecycle does on connect.
  ProviderHandle connect(const std::string& id) {
    pool->insert_stored_connection(id, entry());
    pool->set_connection_state(id, State::Connecting, domain::ConnectionStateOrigin::User);
    auto handle = run_task(pool->create_and_connect_provider(std::nullopt, entry().target, domain::DatabaseType::Postgresql));
    pool->insert_provider(id, handle);
    pool->set_connection_state(id, State::Connected, domain::ConnectionStateOrigin::User);
    return handle;
  }

  domain::ConnectionRuntimeInfo record(const std::string& id) {
    auto r = pool->runtime_record(id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(domain::ConnectionRuntimeInfo{});
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<ConnectionPoolManager> pool;
};

}  // namespace korvanest::testing
