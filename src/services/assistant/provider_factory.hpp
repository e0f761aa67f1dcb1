// Makes the model client that fits a stored provider configuration.
#pragma once

#include <memory>

#include "domain/ai/ai_provider.hpp"
#include "providers/ai/copilot/copilot_provider.hpp"
#include "providers/ai/http/http_client.hpp"
#include "repositories/store/ai_provider_configs.hpp"

namespace korvanest::services::assistant {

// What the clients are built with besides the configuration; tests shorten
// the time-outs and move the Copilot clock.
struct ProviderEnvironment {
  providers::ai::http::HttpTimeouts timeouts;
  std::shared_ptr<const providers::ai::CopilotClock> copilot_clock;
};

// `config.api_key` must hold the plain key. Never fails: custom headers that
// are not valid are left out.
std::shared_ptr<domain::ai::AiProvider> build_ai_provider(const repositories::store::AiProviderConfig& config,
                                                          const ProviderEnvironment& env = {});

// The custom headers that a custom configuration's client sends: valid
// names and values only, a later name replacing an earlier one.
providers::ai::http::HeaderPairs usable_custom_headers(const repositories::store::HeaderList& headers);

}  // namespace korvanest::services::assistant
