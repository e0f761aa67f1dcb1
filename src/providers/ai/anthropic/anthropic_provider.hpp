// The client of the Anthropic Messages API.
#pragma once

#include "domain/ai/ai_provider.hpp"
#include "providers/ai/http/http_client.hpp"

namespace korvanest::providers::ai {

namespace dai = domain::ai;

// Used by both the streaming and the one-shot request when the caller sets no limit.
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 2048;
// Sent as the anthropic-version header with chat and model-list requests alike.
inline constexpr const char* kAnthropicVersion = "2023-06-01";
inline constexpr const char* kAnthropicTestModel = "claude-haiku-4-5-20251001";

struct AnthropicMessages {
  json messages = json::array();
  std::optional<std::string> system;  // the last system message's text
};
// Pure conversion with no network access; its result is what the body builder below takes by value
// and consumes.
AnthropicMessages anthropic_convert_messages(const std::vector<dai::ChatMessage>& messages);
json anthropic_build_request_body(const std::string& model, AnthropicMessages converted,
                                  std::optional<std::uint32_t> max_tokens,
                                  const std::vector<dai::ToolDefinition>& tools);

// The event-stream state machine, one line at a time.
class AnthropicSseParser {
 public:
  // Keeps a reference, not a copy: the sink must outlive the parser.
  explicit AnthropicSseParser(dai::StreamEventSink& sink) : sink_(sink) {}
  void handle_line(std::string_view line);

 private:
  // One tool call between its start and stop events. The input is raw JSON text, usually
  // incomplete until the block stops.
  struct PendingToolUse {
    std::string id, name, input_json;
  };
  void merge_usage(const json& usage);
  dai::StreamEventSink& sink_;
  // Open tool calls by block index, at most one per index. Lookups scan the vector.
  std::vector<std::pair<std::uint64_t, PendingToolUse>> open_;
  std::optional<std::string> message_id_;
  // Unset until some event brings at least one count, so Done can tell "no usage reported" from
  // zero tokens.
  std::optional<dai::TokenUsage> usage_;
  std::optional<dai::StopReason> stop_reason_;
};

// Holds only the key, the base URL and the client. The calls are const and keep their stream state
// in a parser of their own, so one stream's events do not leak into another.
class AnthropicProvider final : public dai::AiProvider {
 public:
  AnthropicProvider(std::string api_key, std::string base_url, http::HttpClient client)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {}

  Task<dai::CompletionResult> complete(std::vector<dai::ChatMessage> messages, std::string model,
                                       std::optional<std::uint32_t> max_tokens) const override;
  Task<void> stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                         std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const override;
  Task<dai::ProviderTestResult> check_connection() const override;
  Task<std::vector<std::string>> list_models() const override;
  dai::ProviderType provider_kind() const override { return dai::ProviderType::Anthropic; }
  bool supports_tools() const override { return true; }
  Task<void> stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                    std::optional<std::uint32_t> max_tokens, std::vector<dai::ToolDefinition> tools,
                                    dai::StreamEventSink sink) const override;

 private:
  // Shared by streaming, completion and the connection check; adds the key and version headers.
  http::HttpRequest post(const json& body) const;
  std::string api_key_;
  std::string base_url_;
  http::HttpClient client_;
};

}  // namespace korvanest::providers::ai
