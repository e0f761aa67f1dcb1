/*
 * Drives the pool's heartbeat, mostly one pass at a time, and checks what the passes leave in the
 * runtime record, the sink's status events and the script's counters. A typical test connects an
 * id, queues ping results, runs passes and reads the record back. Three failures in a row turn a
 * connected connection into a lost one, which is then either scheduled for a reconnect or retired.
 * The fixture's script serves the providers of several ids, so a test with more than one
 * connection must keep their pings apart.
 */
#include <gtest/gtest.h>

#include "pool_fixture.hpp"

namespace korvanest::testing {
namespace {

class HeartbeatTest : public PoolFixture {};

TEST_F(HeartbeatTest, ThreeFalsePingsMarkTheConnectionLostAndScheduleAReconnect) {
  connect("c1");
  // Exactly three steps: they are used up by the three passes, so the ping of the later reconnect
  // gets the default answer, true.
  script->push_pings({false, false, false});
  // Drops the events of connecting, so that the counts below cover the heartbeat alone.
  sink->clear();

  run_task(pool->heartbeat_pass());
  run_task(pool->heartbeat_pass());
  auto after_two = record("c1");
  EXPECT_EQ(after_two.state, State::Connected);
  EXPECT_EQ(after_two.consecutive_failures, 2u);
  EXPECT_TRUE(sink->statuses().empty()) << "the first two failures are silent";

  const auto version_before = after_two.state_version;
  run_task(pool->heartbeat_pass());
  auto lost = record("c1");
  EXPECT_EQ(lost.state, State::Reconnecting);
  EXPECT_EQ(lost.error_message, "Ping returned false");
  // The count already includes the attempt being scheduled, while the delay checked below is still
  // the first, undoubled one.
  EXPECT_EQ(lost.retry_count, 1u);
  EXPECT_EQ(lost.state_version, version_before + 2) << "error, then reconnecting";
  ASSERT_TRUE(lost.next_retry_at.has_value());
  // An exact comparison works only because the pool and the test read the same clock, and it must
  // not advance between the pass and this line.
  EXPECT_EQ(*lost.next_retry_at - clock->now(), std::chrono::milliseconds(1000));

  auto events = sink->statuses();
  ASSERT_EQ(events.size(), 1u) << "only the error is announced";
  EXPECT_EQ(events[0].state, State::Error);
  EXPECT_EQ(events[0].error_message, "Ping returned false");

  // About a second later the scheduled reconnect runs; the provider answers
  // its ping again, so it is kept rather than rebuilt.
  EXPECT_TRUE(wait_until([&] { return record("c1").state == State::Connected; }, std::chrono::seconds(5)));
  EXPECT_EQ(record("c1").retry_count, 0u);
  EXPECT_EQ(script->providers_made.load(), 1);
}

// The local end of a tunnel accepts while its session is gone, so the
// tunnel is asked: one failed probe is a lost connection.
TEST_F(HeartbeatTest, ATunnelThatNoLongerAnswersIsLostAtTheFirstPass) {
  // The listener reports itself as alive, so only the failed probe can make the pool give the
  // connection up.
  struct Tunnel : providers::database::TunnelHandle {
    bool listener_finished() const override { return false; }
    Task<bool> probe(std::chrono::milliseconds) const override { co_return false; }
  };
  connect("c1");
  pool->insert_tunnel("c1", std::make_shared<Tunnel>());
  sink->clear();
  run_task(pool->heartbeat_pass());
  auto lost = record("c1");
  EXPECT_EQ(lost.state, State::Reconnecting);
  EXPECT_EQ(lost.error_message, std::string(providers::database::kTunnelLostMessage));
  EXPECT_EQ(script->ping_calls.load(), 0) << "the provider behind a dead tunnel is not pinged";
  auto events = sink->statuses();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, State::Error);
}

TEST_F(HeartbeatTest, PingFailureMessagesNameTheCause) {
  struct Case {
    PingStep step;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false, "Ping returned false"},
      {AppError(ErrorCode::CONN_001, "socket closed"), "Ping failed: [CONN_001] socket closed"},
      {PingDelay{std::chrono::milliseconds(2000), true}, "Ping timeout (300ms)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    connect(id);
    // Three copies, because the message is checked after the third failure. The slow case has to
    // stay last: its 2000 ms ping outlasts three passes bounded at 300 ms each, no second ping
    // starts beside it, and its two unused steps would be answered to a following case.
    script->push_pings({c.step, c.step, c.step});
    for (int i = 0; i < 3; ++i) run_task(pool->heartbeat_pass());
    EXPECT_EQ(record(id).error_message, c.message);
    // Leave the other connections of this loop alone.
    run_task(pool->close_connection_pool(id));
  }
}

TEST_F(HeartbeatTest, WithoutAutoReconnectTheLostConnectionIsRetired) {
  auto settings = quick_settings();
  settings.auto_reconnect = false;
  // Comes before connect, so that the connection lives in the pool that has the changed settings.
  make_pool(settings);
  connect("c1");
  script->push_pings({false, false, false});
  for (int i = 0; i < 3; ++i) run_task(pool->heartbeat_pass());

  auto r = record("c1");
  EXPECT_EQ(r.state, State::Disconnected);
  EXPECT_EQ(r.error_message, "Connection lost, auto-reconnect disabled");
  EXPECT_FALSE(pool->find_provider("c1").has_value());
  EXPECT_EQ(script->disconnect_calls.load(), 1);
  // Caught by hand rather than with EXPECT_THROW, because both the code and the message are
  // checked.
  try {
    run_task(pool->get_connection_provider("c1"));
    FAIL() << "expected CONN_002";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_002");
    EXPECT_EQ(e.message(), "Connection not found");
  }
}

TEST_F(HeartbeatTest, TheSixthLossRetiresInsteadOfScheduling) {
  connect("c1");
  // Writes the count of five earlier attempts straight into the record instead of playing through
  // five reconnects. The next loss is then the sixth.
  pool->runtime_records_map().update("c1", [](domain::ConnectionRuntimeInfo& r) {
    r.retry_count = 5;
    return true;
  });
  script->push_pings({false, false, false});
  for (int i = 0; i < 3; ++i) run_task(pool->heartbeat_pass());
  auto r = record("c1");
  EXPECT_EQ(r.state, State::Disconnected);
  // Retirement after too many losses keeps the cause of the last one, whereas with auto-reconnect
  // disabled a message of its own replaces it.
  EXPECT_EQ(r.error_message, "Ping returned false");
  EXPECT_EQ(pool->pending_reconnects(), 0u);
  EXPECT_FALSE(pool->stored_connection("c1").has_value());
}

TEST_F(HeartbeatTest, BackOffDoublesUpToTheCap) {
  // Delays long enough that the reconnect has not run yet when the record is
  // read, however slowly this machine gets there (with 4 ms it sometimes had,
  // and had cleared its time).
  auto settings = quick_settings();
  settings.initial_delay_ms = 400;
  settings.max_delay_ms = 1000;
  make_pool(settings);
  // Pairs of retry count and expected delay, from 400 ms doubled per retry: 400, then 800, then
  // 1600 cut to 1000. Four retries would give 6400, which is cut to 1000 as well.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {{0, 400}, {1, 800}, {2, 1000}, {4, 1000}};
  for (const auto& [retries, expected_ms] : cases) {
    const std::string id = "b" + std::to_string(retries);
    connect(id);
    pool->runtime_records_map().update(id, [r = retries](domain::ConnectionRuntimeInfo& rec) {
      rec.retry_count = r;
      return true;
    });
    script->push_pings({false, false, false});
    for (int i = 0; i < 3; ++i) run_task(pool->heartbeat_pass());
    auto rec = record(id);
    ASSERT_TRUE(rec.next_retry_at.has_value()) << id;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*rec.next_retry_at - clock->now()).count(),
              expected_ms)
        << "retryCount " << retries;
    EXPECT_EQ(rec.retry_count, retries + 1);
    // Let its reconnect run and close it, so that the next case's pings
    // (one script for all providers) are its own.
    ASSERT_TRUE(wait_until([&] { return pool->pending_reconnects() == 0; }));
    run_task(pool->close_connection_pool(id));
  }
}

TEST_F(HeartbeatTest, ARecoveryFromErrorSendsExactlyOneEvent) {
  connect("c1");
  // Puts the record into the error state without any failed ping; the clear after it leaves only
  // the recovery event to be counted.
  pool->set_connection_error("c1", "earlier failure");
  sink->clear();
  run_task(pool->heartbeat_pass());
  auto events = sink->statuses();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].state, State::Connected);
  EXPECT_FALSE(events[0].error_message.has_value());
  auto r = record("c1");
  EXPECT_EQ(r.state, State::Connected);
  EXPECT_EQ(r.error_message, "earlier failure") << "the message is kept after a recovery";
  EXPECT_TRUE(r.lease_expiry.has_value());
  EXPECT_TRUE(r.last_ping.has_value());
}

TEST_F(HeartbeatTest, ASuccessfulPingOfAConnectedConnectionIsSilent) {
  connect("c1");
  sink->clear();
  run_task(pool->heartbeat_pass());
  EXPECT_TRUE(sink->statuses().empty());
  // Shows that the pass did ping, so the empty event list does not come from a skipped connection.
  EXPECT_TRUE(record("c1").last_ping.has_value());
}

TEST_F(HeartbeatTest, AFailureWhileInErrorIsNotCounted) {
  connect("c1");
  pool->set_connection_error("c1", "x");
  // One step more than the three that lose a connected connection, to show that passing that
  // number changes nothing in the error state.
  script->push_pings({false, false, false, false});
  for (int i = 0; i < 4; ++i) run_task(pool->heartbeat_pass());
  auto r = record("c1");
  EXPECT_EQ(r.state, State::Error);
  EXPECT_EQ(r.consecutive_failures, 0u);
  EXPECT_EQ(pool->pending_reconnects(), 0u);
}

TEST_F(HeartbeatTest, OnlyConnectedAndErrorConnectionsArePinged) {
  const std::vector<State> skipped = {State::Idle, State::Connecting, State::Reconnecting, State::Disconnected};
  int n = 0;
  for (auto state : skipped) {
    const std::string id = "s" + std::to_string(n++);
    // Each id is first connected properly and then forced into its state, so that only the state
    // can explain a missing ping.
    connect(id);
    pool->set_connection_state(id, state, domain::ConnectionStateOrigin::System);
  }
  pool->insert_provider("no-record", run_task(pool->create_and_connect_provider(std::nullopt, "x",
                                                                               domain::DatabaseType::Postgresql)));
  // Read after the set-up, so that pings made while connecting would not distort the comparison.
  const int before = script->ping_calls.load();
  run_task(pool->heartbeat_pass());
  EXPECT_EQ(script->ping_calls.load(), before);
}

TEST_F(HeartbeatTest, AHangingProviderHoldsUpNeitherTheOthersNorTheNextPass) {
  // A script of its own keeps the hanging default away from the other connection, which uses the
  // fixture's script.
  auto hung = std::make_shared<Script>();
  hung->default_ping = PingHang{};
  pool->insert_stored_connection("hung", entry());
  pool->insert_provider("hung", providers::database::make_provider_handle(
                                    std::make_shared<FakeProvider>(hung, domain::ProviderConfig{})));
  // The provider was inserted directly, without connect, so the state is set by hand; a pass pings
  // only connected and error records.
  pool->set_connection_state("hung", State::Connected, domain::ConnectionStateOrigin::User);
  connect("ok");
  // Changed only after connecting, so that the failing answer meets the passes and not the set-up.
  script->default_ping = false;

  // The pass ends although the hanging ping never returns.
  run_task(pool->heartbeat_pass());
  EXPECT_EQ(hung->pings_running.load(), 1);
  EXPECT_EQ(record("ok").consecutive_failures, 1u);
  EXPECT_EQ(record("hung").consecutive_failures, 1u);

  // While the first ping still hangs no second one is started; the pass
  // counts as another time-out, and the third makes the connection lost.
  run_task(pool->heartbeat_pass());
  run_task(pool->heartbeat_pass());
  // One ping call stands for three counted failures: the first pass timed out on it, and the next
  // two found it still running.
  EXPECT_EQ(hung->ping_calls.load(), 1);
  EXPECT_EQ(record("hung").state, State::Reconnecting);
  EXPECT_EQ(record("hung").error_message, "Ping timeout (300ms)");
  EXPECT_EQ(record("ok").state, State::Reconnecting);
  // Lets the suspended ping finish, which also ends its wait on the event.
  hung->release_hangs.set();
}

TEST_F(HeartbeatTest, APingIsNotHeldUpByALongReadOnTheSameProvider) {
  auto handle = connect("c1");
  // The lambda is passed uncalled, so asio keeps the closure, and the handle captured in it, alive
  // while the coroutine runs. Calling it here would leave the coroutine with a destroyed closure.
  asio::co_spawn(
      test_strand(),
      [handle]() -> Task<void> {
        // The shared access is held across the whole read, so a ping that needed exclusive access
        // would be stuck behind it.
        auto access = co_await handle->shared();
        co_await access->execute_read("SELECT pg_sleep(600)", {});
      },
      asio::detached);
  // Without this wait the pass could ping before the read has begun, and the test would prove
  // nothing.
  ASSERT_TRUE(wait_until([&] { return script->read_started.is_set(); }));
  run_task(pool->heartbeat_pass());
  EXPECT_TRUE(record("c1").last_ping.has_value()) << "the ping ran beside the read";
  EXPECT_EQ(record("c1").consecutive_failures, 0u);
}

TEST_F(HeartbeatTest, ThePeriodicLoopStartsAfterTheDelayAndKeepsPinging) {
  connect("c1");
  pool->schedule_pool_heartbeat(std::chrono::milliseconds(10));
  pool->schedule_pool_heartbeat(std::chrono::milliseconds(10));  // ignored
  // Waits for a number of pings rather than a fixed time, so a slow machine only makes the test
  // longer.
  EXPECT_TRUE(wait_until([&] { return script->ping_calls.load() >= 3; }));
  pool->stop_heartbeat();
}

}  // namespace
}  // namespace korvanest::testing
