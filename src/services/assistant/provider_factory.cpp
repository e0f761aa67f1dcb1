#include "services/assistant/provider_factory.hpp"

#include "providers/ai/anthropic/anthropic_provider.hpp"
#include "providers/ai/google/gemini_provider.hpp"
#include "providers/ai/http/line_framer.hpp"
#include "providers/ai/ollama/ollama_provider.hpp"
#include "providers/ai/openai/openai_provider.hpp"
#include "providers/ai/service_roots.hpp"

namespace korvanest::services::assistant {
namespace {

namespace ai_providers = providers::ai;
namespace http = providers::ai::http;
using domain::ai::ProviderType;

std::string trimmed(const std::string& text) { return std::string(http::trim_unicode_space(text)); }

// The typed base URL when there is one, else the service's own root; a URL
// that may not carry the key (malformed, or plain http off this computer)
// stops here, before anything is sent.
std::string base_or(const repositories::store::AiProviderConfig& config, std::string fallback) {
  const std::string base = trimmed(config.base_url);
  if (base.empty()) return fallback;
  if (auto problem = ai_providers::base_url_problem(base, config.provider_type == ProviderType::Ollama)) {
    throw AppError(ErrorCode::VALID_007, *problem);
  }
  return base;
}

}  // namespace

http::HeaderPairs usable_custom_headers(const repositories::store::HeaderList& headers) {
  http::HeaderPairs out;
  for (const auto& [name, value] : headers) {
    if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) continue;
    bool replaced = false;
    for (auto& [n, v] : out) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) out.emplace_back(name, value);
  }
  return out;
}

std::shared_ptr<domain::ai::AiProvider> build_ai_provider(const repositories::store::AiProviderConfig& config,
                                                          const ProviderEnvironment& env) {
  const http::HttpClient plain(env.timeouts);
  switch (config.provider_type) {
    case ProviderType::OpenAi:
      return std::make_shared<ai_providers::OpenAiCompatibleProvider>(
          config.api_key, base_or(config, ai_providers::service_root(ai_providers::ServiceRoot::OpenAi) + "/v1"), plain,
          ProviderType::OpenAi);
    case ProviderType::OpenRouter:
      return std::make_shared<ai_providers::OpenAiCompatibleProvider>(
          config.api_key, base_or(config, ai_providers::service_root(ai_providers::ServiceRoot::OpenRouter) + "/api/v1"),
          plain, ProviderType::OpenAi);
    case ProviderType::DeepSeek:
      return std::make_shared<ai_providers::OpenAiCompatibleProvider>(
          config.api_key, base_or(config, ai_providers::service_root(ai_providers::ServiceRoot::DeepSeek) + "/v1"), plain,
          ProviderType::OpenAi);
    case ProviderType::Anthropic:
      return std::make_shared<ai_providers::AnthropicProvider>(
          trimmed(config.api_key), base_or(config, ai_providers::service_root(ai_providers::ServiceRoot::Anthropic)), plain);
    case ProviderType::GoogleAi:
      return std::make_shared<ai_providers::GeminiProvider>(config.api_key, ai_providers::service_root(ai_providers::ServiceRoot::Gemini), plain);
    case ProviderType::GithubCopilot:
      return std::make_shared<ai_providers::CopilotProvider>(config.api_key, ai_providers::service_root(ai_providers::ServiceRoot::CopilotApi),
                                                   ai_providers::service_root(ai_providers::ServiceRoot::CopilotChat), plain,
                                                   http::HttpClient(env.timeouts), env.copilot_clock);
    case ProviderType::Ollama:
      return std::make_shared<ai_providers::OllamaProvider>(
          base_or(config, std::string(ai_providers::kOllamaDefaultBaseUrl)), plain);
    case ProviderType::Custom: {
      http::HttpClient client = plain;
      try {
        client = http::HttpClient::with_default_headers(usable_custom_headers(config.custom_headers), env.timeouts);
      } catch (const http::HttpFailure&) {
        client = plain;
      }
      return std::make_shared<ai_providers::OpenAiCompatibleProvider>(
          config.api_key, base_or(config, ai_providers::service_root(ai_providers::ServiceRoot::OpenAi) + "/v1"), client,
          ProviderType::Custom);
    }
  }
  return nullptr;
}

}  // namespace korvanest::services::assistant
