/*
 * Checks how domain events become the name and JSON payload that the shell receives. Time stamps
 * are tested first, since the payloads embed them; then payloads are built directly from event
 * structs and compared as dumped text, member order included. The last tests send events through
 * the shell emitter, which checks names before passing them on and must be detached before its
 * shell is destroyed.
 */
#include <gtest/gtest.h>

#include "app/application.hpp"
#include "domain/events.hpp"
#include "shell/headless/headless_shell.hpp"

namespace korvanest {
namespace {

using namespace std::chrono;
using domain::AppEvent;
using json = domain::json;

// The nanoseconds are added to the seconds, also before 1970: at(-1, 500'000'000) is half a second
// before the epoch. The cast goes to the clock's own tick, so the one-nanosecond case below needs
// a clock that fine.
SystemTime at(long long secs, long long nanos = 0) {
  return SystemTime(duration_cast<SystemTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(Events, TimeStampFractions) {
  const long long base = 1714564800;  // 2024-05-01T12:00:00Z
  EXPECT_EQ(format_rfc3339_z(at(base)), "2024-05-01T12:00:00Z");
  // The fraction takes three, six or nine digits, the fewest that lose nothing: 250 ms gives .250,
  // 250.5 ms gives .250500 and 1 ns needs all nine. A whole second has none.
  EXPECT_EQ(format_rfc3339_z(at(base, 250'000'000)), "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(format_rfc3339_z(at(base, 250'500'000)), "2024-05-01T12:00:00.250500Z");
  EXPECT_EQ(format_rfc3339_z(at(base, 1)), "2024-05-01T12:00:00.000000001Z");
  EXPECT_EQ(format_datetime_rfc3339(at(base)), "2024-05-01T12:00:00+00:00");
  // The offset is taken off to reach UTC: 14:00 at +02:00 is 12:00.
  EXPECT_EQ(parse_rfc3339("2024-05-01T14:00:00.250+02:00"), at(base, 250'000'000));
  EXPECT_FALSE(parse_rfc3339("2024-05-01 12:00:00").has_value());
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z"), at(-1, 500'000'000));
  // Beyond the reach of nanosecond ticks: refused, not wrapped round.
  EXPECT_FALSE(parse_rfc3339("9999-12-31T23:59:59Z").has_value());
  EXPECT_FALSE(parse_rfc3339("1000-01-01T00:00:00Z").has_value());
  // Whole seconds reach years that nanosecond ticks cannot, and the fraction is dropped.
  EXPECT_EQ(parse_rfc3339_seconds("9999-12-31T23:59:59.999Z"), 253402300799);
  // Midnight at +01:00 is an hour earlier in UTC, so the result is 3600 below the -62167219200 of
  // year 0 itself.
  EXPECT_EQ(parse_rfc3339_seconds("0000-01-01T00:00:00+01:00"), -62167222800);
  // Rounds down, not towards zero: -0.5 becomes -1.
  EXPECT_EQ(parse_rfc3339_seconds("1969-12-31T23:59:59.5Z"), -1);
}

TEST(Events, ConnectionStatusOmitsAbsentMembers) {
  domain::ConnectionStatusEvent e;
  e.connection_id = "c1";
  e.state = domain::ConnectionState::Connected;
  e.state_version = 3;
  e.origin = domain::StatusOrigin::HealthCheck;
  e.ts = at(1714564800);
  // Unset optional members are left out altogether, while attempt is written even at 0.
  EXPECT_EQ(domain::app_event_payload(AppEvent{e}).dump(),
            R"({"connectionId":"c1","state":"connected","stateVersion":3,"attempt":0,"origin":"health-check","ts":"2024-05-01T12:00:00Z"})");
  e.lease_expiry = at(1714564801);
  e.error_message = "boom";
  e.metadata = json{{"a", 1}};
  EXPECT_EQ(domain::app_event_payload(AppEvent{e}).dump(),
            R"({"connectionId":"c1","state":"connected","stateVersion":3,"leaseExpiry":"2024-05-01T12:00:01Z","attempt":0,"origin":"health-check","ts":"2024-05-01T12:00:00Z","errorMessage":"boom","metadata":{"a":1}})");
}

TEST(Events, ExecutionLogHasTwelveMembersWithNulls) {
  domain::ExecutionLogEvent e;
  e.id = "l1";
  e.connection_id = "c1";
  e.statement = "SELECT 1";
  e.statement_type = domain::StatementType::Query;
  e.timestamp = at(1714564800);
  const auto payload = domain::app_event_payload(AppEvent{e});
  EXPECT_EQ(payload.size(), 12u);
  // Unlike the connection status, this event writes its unset members as null, so a reader finds
  // the same twelve keys whatever was filled in.
  EXPECT_EQ(payload.dump(),
            R"({"id":"l1","connectionId":"c1","tabId":null,"statement":"SELECT 1","statementType":"QUERY","database":null,"isError":false,"executionTimeMs":null,"rowCount":null,"rowsAffected":null,"errorMessage":null,"timestamp":"2024-05-01T12:00:00Z"})");
}

TEST(Events, PubSubIsOneEventWithAnArray) {
  domain::RedisPubSubEvent e;
  e.messages.resize(2);
  e.messages[0].subscription_id = "s";
  e.messages[0].connection_id = "c";
  e.messages[0].channel = "news";
  e.messages[0].payload = "hi";
  e.messages[1] = e.messages[0];
  e.messages[1].closed = true;
  const auto payload = domain::app_event_payload(AppEvent{e});
  ASSERT_TRUE(payload.is_array());
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[0].size(), 8u);
  EXPECT_EQ(domain::app_event_name(AppEvent{e}), "redis://pubsub");
  // An event without data has a null payload, not an empty object.
  EXPECT_TRUE(domain::app_event_payload(AppEvent{domain::HistoryUpdatedEvent{}}).is_null());
}

TEST(Events, NamesAreCheckedAndBadOnesDropped) {
  shell::HeadlessShell shell;
  auto emitter = app::make_shell_event_emitter(shell);
  EXPECT_TRUE(emitter->emit_json_event("export://progress", json{{"p", 1}}));
  EXPECT_TRUE(emitter->emit_json_event("assistant://stream/abc-1_2:x", nullptr));
  EXPECT_FALSE(emitter->emit_json_event("bad name", nullptr));
  EXPECT_FALSE(emitter->emit_json_event("", nullptr));
  EXPECT_FALSE(emitter->emit_json_event("é", nullptr));
  EXPECT_TRUE(emitter->emit_app_event(AppEvent{domain::HistoryUpdatedEvent{}}));
  auto events = shell.events();
  // The three refused names left nothing behind, so the app event, sent last, stands at index 2.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].name, "history-updated");
}

// Work that outlives the window (a connect still waiting for its server) may
// emit after the shell is gone: once detached, the emitter touches nothing.
TEST(Events, ADetachedEmitterOutlivesItsShell) {
  // Declared outside the block so that it lives on after the shell is destroyed.
  std::shared_ptr<app::ShellEmitter> emitter;
  {
    shell::HeadlessShell shell;
    emitter = app::make_shell_event_emitter(shell);
    EXPECT_TRUE(emitter->emit_json_event("export://progress", nullptr));
    emitter->detach();
  }
  EXPECT_FALSE(emitter->emit_json_event("export://progress", json{{"p", 1}}));
  EXPECT_FALSE(emitter->emit_app_event(AppEvent{domain::HistoryUpdatedEvent{}}));
}

}  // namespace
}  // namespace korvanest
