// Events that services send to the front end outside any command call, and
// the interface through which they send them. Nothing below the app layer
// knows the shell: services hold an EventEmitter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/time.hpp"

namespace korvanest::domain {

using json = nlohmann::ordered_json;

// Runtime state of a live connection; the values are written as these names.
enum class ConnectionState : std::uint8_t { Idle, Connecting, Connected, Reconnecting, Error, Disconnected };
std::string_view connection_state_name(ConnectionState state);

enum class StatusOrigin : std::uint8_t { System, User, Api, Scheduler, HealthCheck };
std::string_view status_origin_name(StatusOrigin origin);

enum class StatementType : std::uint8_t { Query, Update, Ddl, Transaction, Other };
std::string_view statement_type_name(StatementType type);

struct ConnectionStatusEvent {
  std::string connection_id;
  ConnectionState state = ConnectionState::Idle;
  std::uint64_t state_version = 0;
  std::optional<SystemTime> lease_expiry;
  std::uint32_t attempt = 0;
  StatusOrigin origin = StatusOrigin::System;
  SystemTime ts{};
  std::optional<std::string> error_message;
  std::optional<json> metadata;
};

struct ExecutionLogEvent {
  std::string id;
  std::string connection_id;
  std::optional<std::string> tab_id;
  std::string statement;
  StatementType statement_type = StatementType::Other;
  std::optional<std::string> database;
  bool is_error = false;
  std::optional<std::uint64_t> execution_time_ms;
  std::optional<std::uint64_t> row_count;
  std::optional<std::uint64_t> rows_affected;
  // The server's own words about a write (QueryResult::info).
  std::optional<std::string> info;
  std::optional<std::string> error_message;
  SystemTime timestamp{};
};

struct HistoryUpdatedEvent {};

struct PubSubMessage {
  std::string subscription_id;
  std::string connection_id;
  std::optional<std::string> channel;
  std::optional<std::string> pattern;
  std::optional<std::string> payload;
  bool closed = false;
  std::optional<std::string> error;
  SystemTime timestamp{};
};

struct RedisPubSubEvent {
  std::vector<PubSubMessage> messages;
};

using AppEvent = std::variant<ConnectionStatusEvent, ExecutionLogEvent, HistoryUpdatedEvent, RedisPubSubEvent>;

// The event name of a variant ("conn://status", ...) and its JSON payload.
std::string_view app_event_name(const AppEvent& event);
json app_event_payload(const AppEvent& event);

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Both return whether the event was delivered; neither ever throws.
  virtual bool emit_app_event(AppEvent event) = 0;
  virtual bool emit_json_event(std::string_view name, const json& payload) = 0;
};

}  // namespace korvanest::domain
