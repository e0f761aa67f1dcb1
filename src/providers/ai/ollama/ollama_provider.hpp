// The client of a local Ollama server (/api/chat as NDJSON, /api/tags).
#pragma once

#include "domain/ai/ai_provider.hpp"
#include "providers/ai/http/http_client.hpp"

namespace korvanest::providers::ai {

namespace dai = domain::ai;

// Has no trailing slash, because the provider appends paths that begin with one.
inline constexpr const char* kOllamaDefaultBaseUrl = "http://127.0.0.1:11434";

json ollama_convert_text_messages(const std::vector<dai::ChatMessage>& messages);
// Also carries tool calls and tool results, which the text-only converter leaves out.
json ollama_convert_messages_with_tools(const std::vector<dai::ChatMessage>& messages);
json ollama_build_request_body(const std::string& model, json messages, bool stream,
                               std::optional<std::uint32_t> max_tokens, const std::vector<dai::ToolDefinition>& tools);

// Holds the state of one streamed reply, so each stream needs a new parser. Events go to the sink
// synchronously, from within handle_line and finish.
class OllamaLineParser {
 public:
  // Keeps a reference, so the sink must outlive the parser.
  explicit OllamaLineParser(dai::StreamEventSink& sink) : sink_(sink) {}
  // False once a "done" line has finished the reply.
  bool handle_line(std::string_view line);
  // Sends Done once; later calls do nothing, and handle_line then ignores further lines.
  void finish();

 private:
  dai::StreamEventSink& sink_;
  // Stays empty unless the "done" line brings a non-zero count.
  std::optional<dai::TokenUsage> usage_;
  // Makes Done report ToolUse instead of EndTurn.
  bool saw_tool_calls_ = false;
  bool done_sent_ = false;
  // Advances only for calls that arrive without a string id.
  std::uint32_t call_counter_ = 0;
};

// Its methods are const and keep per-reply state in local variables, so calls share only the base
// URL and the client.
class OllamaProvider final : public dai::AiProvider {
 public:
  OllamaProvider(std::string base_url, http::HttpClient client)
      : base_url_(std::move(base_url)), client_(std::move(client)) {}

  Task<dai::CompletionResult> complete(std::vector<dai::ChatMessage> messages, std::string model,
                                       std::optional<std::uint32_t> max_tokens) const override;
  Task<void> stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                         std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const override;
  Task<dai::ProviderTestResult> check_connection() const override;
  Task<std::vector<std::string>> list_models() const override;
  dai::ProviderType provider_kind() const override { return dai::ProviderType::Ollama; }
  bool supports_tools() const override { return true; }
  Task<void> stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                    std::optional<std::uint32_t> max_tokens, std::vector<dai::ToolDefinition> tools,
                                    dai::StreamEventSink sink) const override;

 private:
  // Shared by both streaming calls, which differ only in the body they build.
  Task<void> stream(json body, dai::StreamEventSink sink) const;
  std::string base_url_;
  http::HttpClient client_;
};

}  // namespace korvanest::providers::ai
