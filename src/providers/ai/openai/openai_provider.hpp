// The client of every service that speaks the OpenAI chat-completions format:
// OpenAI, OpenRouter, DeepSeek and custom endpoints. Copilot reuses the body,
// the message conversions and the stream reader.
#pragma once

#include "domain/ai/ai_provider.hpp"
#include "providers/ai/http/http_client.hpp"

namespace korvanest::providers::ai {

namespace dai = domain::ai;

json openai_convert_messages(const std::vector<dai::ChatMessage>& messages);
json openai_convert_text_messages(const std::vector<dai::ChatMessage>& messages);
json openai_build_request_body(const std::string& model, json messages, std::optional<std::uint32_t> max_tokens,
                               const std::vector<dai::ToolDefinition>& tools);

// Reads a chat-completions event stream into events. Throws AI_005.
Task<void> openai_read_sse_stream(const http::HttpClient& client, std::string url, std::string bearer,
                                  http::HeaderPairs extra_headers, json body, dai::StreamEventSink sink);

// The reader's state machine, one line at a time (exposed for tests and the
// benchmark). `handle_line` returns false once the reply is finished.
class OpenAiSseParser {
 public:
  explicit OpenAiSseParser(dai::StreamEventSink& sink) : sink_(sink) {}
  bool handle_line(std::string_view line);
  // Completes the pending tool calls and sends Done (once).
  void finish();

 private:
  struct PendingToolCall {
    std::string id, name, arguments;
    std::uint32_t index = 0;
    bool started = false;
  };
  void handle_tool_call(const json& element);
  dai::StreamEventSink& sink_;
  std::vector<PendingToolCall> pending_;
  std::optional<std::string> message_id_;
  std::optional<dai::TokenUsage> usage_;
  std::optional<dai::StopReason> stop_reason_;
  bool finished_ = false;
};

class OpenAiCompatibleProvider final : public dai::AiProvider {
 public:
  OpenAiCompatibleProvider(std::string api_key, std::string base_url, http::HttpClient client,
                           dai::ProviderType kind)
      : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)), kind_(kind) {}

  Task<dai::CompletionResult> complete(std::vector<dai::ChatMessage> messages, std::string model,
                                       std::optional<std::uint32_t> max_tokens) const override;
  Task<void> stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                         std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const override;
  Task<dai::ProviderTestResult> check_connection() const override;
  Task<std::vector<std::string>> list_models() const override;
  dai::ProviderType provider_kind() const override { return kind_; }
  bool supports_tools() const override { return true; }
  Task<void> stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                    std::optional<std::uint32_t> max_tokens, std::vector<dai::ToolDefinition> tools,
                                    dai::StreamEventSink sink) const override;

 private:
  std::string api_key_;
  std::string base_url_;
  http::HttpClient client_;
  dai::ProviderType kind_;
};

}  // namespace korvanest::providers::ai
