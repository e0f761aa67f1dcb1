// The streaming phase of a chat turn: one plain stream, or the tool loop of
// at most kMaxToolLoopIterations provider steps. Both are raced against the
// turn's cancellation token; a cancellation ends them normally with stop
// reason cancelled and what had arrived so far.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/ai/ai_provider.hpp"
#include "services/assistant/tool_dispatch.hpp"
#include "support/async_event.hpp"

namespace korvanest::services::assistant {

inline constexpr unsigned kMaxToolLoopIterations = 8;

// Sends one provider event to the front end (done events are not passed).
using EventForwarder = std::function<void(const domain::ai::AssistantStreamEvent&)>;
// Diagnostics of the tool loop when the debug switch is on; never stored or sent.
using DebugSink = std::function<void(std::string_view what, std::string_view text)>;

struct StreamOutcome {
  std::string text;  // every step's text, joined without separator
  std::optional<domain::ai::TokenUsage> usage;
  std::optional<domain::ai::StopReason> stop_reason;
  std::vector<domain::ai::ChatMessage> appended;  // the loop's messages, in order
};

struct StreamSetup {
  std::shared_ptr<const domain::ai::AiProvider> provider;
  std::vector<domain::ai::ChatMessage> messages;
  std::string model;
  std::optional<std::uint32_t> max_tokens;
  CancellationSignal token;
  EventForwarder forward;
};

struct ToolSetup {
  std::shared_ptr<const ToolDispatcher> dispatcher;  // may be null: no tools
  std::vector<domain::ai::ToolDefinition> definitions;
  ToolScope scope;
  DebugSink debug;  // empty when the switch is off
  // When present, no tool runs before it has fired.
  std::optional<AsyncEvent> ready;
};

// Absent running usage takes the step's; two present add up, total = sum of both parts.
std::optional<domain::ai::TokenUsage> merge_usage(std::optional<domain::ai::TokenUsage> running,
                                                  const std::optional<domain::ai::TokenUsage>& step);

Task<StreamOutcome> run_plain_stream(StreamSetup setup);
// AI_005 after the eighth step still asks for tools, or when a step stops for
// tools without any; AI_009 for a client without tool support.
Task<StreamOutcome> run_tool_loop(StreamSetup setup, ToolSetup tools);

}  // namespace korvanest::services::assistant
