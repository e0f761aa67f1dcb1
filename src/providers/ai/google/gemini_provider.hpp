// The client of the Google Gemini API (v1beta generateContent and
// streamGenerateContent). The key travels in the x-goog-api-key header, never
// in the address, and is masked in every failure text all the same.
#pragma once

#include "domain/ai/ai_provider.hpp"
#include "providers/ai/http/http_client.hpp"

namespace korvanest::providers::ai {

namespace dai = domain::ai;

// Returned by list_models() when the service answers with an error status. The names are in the
// form the name filter produces, so callers see one format from either source.
inline const std::vector<std::string> kGeminiFallbackModels = {"gemini-2.0-flash", "gemini-1.5-pro",
                                                               "gemini-1.5-flash"};

// The next four functions hold no state and do no input or output, so they can be tested without a
// client. A body is built from one converter's turns plus the system instruction of the same
// messages.
json gemini_convert_messages_with_tools(const std::vector<dai::ChatMessage>& messages);
json gemini_convert_text_messages(const std::vector<dai::ChatMessage>& messages);
std::optional<json> gemini_system_instruction(const std::vector<dai::ChatMessage>& messages);
json gemini_build_request_body(json contents, std::optional<json> system, std::optional<std::uint32_t> max_tokens,
                               const std::vector<dai::ToolDefinition>& tools);
// Keeps names beginning with "gemini", without their "models/" prefix.
std::optional<std::string> gemini_model_name_filter(const std::string& name);

// Serves a single stream: pass the lines in the order received, then call finish() once after the
// last. What it stores is not reset, so a new stream needs a new parser.
class GeminiSseParser {
 public:
  explicit GeminiSseParser(dai::StreamEventSink& sink) : sink_(sink) {}
  void handle_line(std::string_view line);
  void finish();

 private:
  void function_call(const json& call);
  // Borrowed, not owned: the sink must live as long as the parser.
  dai::StreamEventSink& sink_;
  std::optional<std::string> response_id_;
  std::optional<dai::TokenUsage> usage_;
  std::optional<std::string> finish_reason_;
  // Stays true once a call was seen and then decides the stop reason in finish().
  bool saw_function_call_ = false;
  std::uint32_t call_counter_ = 0;
  bool done_sent_ = false;
};

// Holds nothing that changes after construction. The tasks take their arguments by value, as a
// coroutine may run on after its caller's variables are gone, but they still use the provider
// itself, which must outlive them.
class GeminiProvider final : public dai::AiProvider {
 public:
  GeminiProvider(std::string api_key, std::string root, http::HttpClient client)
      : api_key_(std::move(api_key)), root_(std::move(root)), client_(std::move(client)) {}

  Task<dai::CompletionResult> complete(std::vector<dai::ChatMessage> messages, std::string model,
                                       std::optional<std::uint32_t> max_tokens) const override;
  Task<void> stream_chat(std::vector<dai::ChatMessage> messages, std::string model,
                         std::optional<std::uint32_t> max_tokens, dai::StreamEventSink sink) const override;
  Task<dai::ProviderTestResult> check_connection() const override;
  Task<std::vector<std::string>> list_models() const override;
  dai::ProviderType provider_kind() const override { return dai::ProviderType::GoogleAi; }
  bool supports_tools() const override { return true; }
  Task<void> stream_chat_with_tools(std::vector<dai::ChatMessage> messages, std::string model,
                                    std::optional<std::uint32_t> max_tokens, std::vector<dai::ToolDefinition> tools,
                                    dai::StreamEventSink sink) const override;

 private:
  http::HttpRequest request(http::Method method, const std::string& path) const;
  std::string mask(std::string text) const;
  Task<void> stream(json body, std::string model, dai::StreamEventSink sink) const;
  std::string api_key_;
  // Joined directly with paths that begin with "/", so it should carry no slash at its end.
  std::string root_;
  http::HttpClient client_;
};

}  // namespace korvanest::providers::ai
