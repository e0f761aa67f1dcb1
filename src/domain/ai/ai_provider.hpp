// The contract between the chat turn and the clients of the model services:
// the kinds of provider, the chat model handed to a client, and the seven
// operations every client implements.
//
// Clients are immutable after construction (the Copilot token cache aside)
// and may serve several calls at once. A streaming call hands its events to
// the sink in order, on the task that runs the call, and never after the call
// has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ai/chat_types.hpp"
#include "support/runtime.hpp"

namespace korvanest::domain::ai {

enum class ProviderType : std::uint8_t { OpenAi, Anthropic, GoogleAi, OpenRouter, DeepSeek, GithubCopilot, Ollama, Custom };

inline constexpr ProviderType kAllProviderTypes[] = {
    ProviderType::OpenAi,        ProviderType::Anthropic, ProviderType::GoogleAi, ProviderType::OpenRouter,
    ProviderType::DeepSeek,      ProviderType::GithubCopilot, ProviderType::Ollama, ProviderType::Custom};

// "openai", "anthropic", "google_ai", ... as stored and sent.
std::string_view provider_type_name(ProviderType type);
// The enumerator name ("GoogleAi"), for diagnostics.
std::string_view provider_type_debug_name(ProviderType type);
// Exact match; std::invalid_argument "Unknown provider type: {name}" otherwise.
ProviderType parse_provider_type(std::string_view name);
std::optional<ProviderType> find_provider_type(std::string_view name);
// A JSON string, or an object with one member named after the type whose
// value is null; std::invalid_argument otherwise.
ProviderType provider_type_from_json(const json& value);

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  std::optional<std::vector<ContentBlock>> blocks;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  json input_schema;
};

using StreamEventSink = std::function<void(AssistantStreamEvent)>;

struct CompletionResult {
  std::string content;
  std::string model;
  std::optional<TokenUsage> usage;
};

struct ProviderTestResult {
  bool success = false;
  std::uint64_t response_time_ms = 0;
  std::optional<std::string> error;
};
json provider_test_result_to_json(const ProviderTestResult& result);

// Whole milliseconds since `start` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

class AiProvider {
 public:
  virtual ~AiProvider() = default;
  virtual Task<CompletionResult> complete(std::vector<ChatMessage> messages, std::string model,
                                          std::optional<std::uint32_t> max_tokens) const = 0;
  virtual Task<void> stream_chat(std::vector<ChatMessage> messages, std::string model,
                                 std::optional<std::uint32_t> max_tokens, StreamEventSink sink) const = 0;
  // Never throws: every failure is reported inside the result.
  virtual Task<ProviderTestResult> check_connection() const = 0;
  virtual Task<std::vector<std::string>> list_models() const = 0;
  virtual ProviderType provider_kind() const = 0;
  virtual bool supports_tools() const = 0;
  virtual Task<void> stream_chat_with_tools(std::vector<ChatMessage> messages, std::string model,
                                            std::optional<std::uint32_t> max_tokens,
                                            std::vector<ToolDefinition> tools, StreamEventSink sink) const = 0;
};

}  // namespace korvanest::domain::ai
