// The argument and the answer of a chat turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/ai/ai_provider.hpp"
#include "services/assistant/schema_context.hpp"

namespace korvanest::services::assistant {

struct ChatRequest {
  std::optional<std::string> conversation_id;
  std::string stream_id;
  domain::ai::ProviderType provider_type = domain::ai::ProviderType::OpenAi;
  std::optional<std::string> provider_config_id;
  std::string model;
  std::string message;
  std::optional<SchemaContext> context;
  std::optional<std::string> system_prompt;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> connection_id;
  std::optional<std::string> database;
};
// snake_case keys; unknown keys ignored; null counts as absent for the
// optional ones. std::invalid_argument with the reason otherwise.
ChatRequest chat_request_from_json(const json& value);

struct ChatResponse {
  std::string conversation_id;
  std::string message_id;
  std::string content;
  std::string model;
  std::optional<domain::ai::TokenUsage> usage;
};
json chat_response_to_json(const ChatResponse& response);

}  // namespace korvanest::services::assistant
