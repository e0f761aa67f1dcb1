// The values that pass between the model clients, the chat turn, the store and
// the front end: message content blocks, the events of a streamed reply, token
// counts and stop reasons, each with its JSON form.
//
// Writing keeps the keys in a fixed order and never fails. Reading (blocks
// only) finds "kind" anywhere, ignores unknown keys and refuses a missing
// known key; failures are std::invalid_argument with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::domain::ai {

struct ToolUse {
  std::string id;
  std::string name;
  json input;
  bool operator==(const ToolUse&) const = default;
};

// A tool's outcome: text, or any JSON value kept as JSON.
struct ToolResultContent {
  enum class Kind { Text, Json } kind = Kind::Text;
  std::string text;
  json value;
  static ToolResultContent of_text(std::string t) { return {Kind::Text, std::move(t), nullptr}; }
  static ToolResultContent of_json(json v) { return {Kind::Json, {}, std::move(v)}; }
  bool operator==(const ToolResultContent&) const = default;
};

struct ToolResult {
  std::string tool_use_id;
  ToolResultContent content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};

using ContentBlock = std::variant<TextBlock, ToolUse, ToolResult>;

json content_block_to_json(const ContentBlock& block);
ContentBlock content_block_from_json(const json& value);
json tool_result_content_to_json(const ToolResultContent& content);
ToolResultContent tool_result_content_from_json(const json& value);

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};
json token_usage_to_json(const TokenUsage& usage);

enum class StopReason : std::uint8_t { EndTurn, MaxTokens, ToolUse, StopSequence, Cancelled };
std::string_view stop_reason_name(StopReason reason);

struct TextDelta {
  std::string content;
  bool operator==(const TextDelta&) const = default;
};
struct ToolUseStart {
  std::string id;
  std::string name;
  bool operator==(const ToolUseStart&) const = default;
};
struct ToolUseInputDelta {
  std::string id;
  std::string partial_json;
  bool operator==(const ToolUseInputDelta&) const = default;
};
struct ToolUseComplete {
  std::string id;
  std::string name;
  json input;
  bool operator==(const ToolUseComplete&) const = default;
};
struct Done {
  std::string message_id;
  std::optional<TokenUsage> usage;
  std::optional<StopReason> stop_reason;
  bool operator==(const Done&) const = default;
};
struct ErrorEvent {
  std::string message;
  bool operator==(const ErrorEvent&) const = default;
};

using AssistantStreamEvent = std::variant<TextDelta, ToolUseStart, ToolUseInputDelta, ToolUseComplete, Done, ErrorEvent>;

json stream_event_to_json(const AssistantStreamEvent& event);

}  // namespace korvanest::domain::ai
