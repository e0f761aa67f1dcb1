// The user's AI provider configurations: save (with the key form check, the
// encrypted key and a first connection check), list, delete, the connection
// test of a form and the model list of a stored configuration.
//
// Keys never leave this service towards the front end: records carry an
// empty key and, for a key of more than four characters, its last four as a
// fingerprint. A stored key is only ever sent to the base URL and with the
// headers it was stored with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repositories/store/ai_provider_configs.hpp"
#include "services/assistant/provider_factory.hpp"
#include "support/runtime.hpp"

namespace korvanest::services::assistant {

namespace store = repositories::store;
using domain::ai::ProviderType;

// The form the settings dialog sends; every field but the type is optional.
struct AiProviderConfigFormData {
  std::optional<std::string> id;
  ProviderType provider_type = ProviderType::OpenAi;
  std::optional<std::string> display_name;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> default_model;
  std::optional<store::HeaderList> custom_headers;
  std::optional<std::vector<std::string>> models;
};
// Throws std::invalid_argument with the reason when the JSON does not fit.
AiProviderConfigFormData form_from_json(const json& value);

// AI_011 with the explanation when the key has the form of another service.
void validate_api_key_format(ProviderType type, std::string_view key);
// The last four characters of a key longer than four; none otherwise.
std::optional<std::string> api_key_fingerprint(std::string_view plain_key);

class ProviderConfigService {
 public:
  explicit ProviderConfigService(std::shared_ptr<store::Storage> storage, ProviderEnvironment env = {})
      : storage_(std::move(storage)), env_(std::move(env)) {}

  Task<store::AiProviderConfig> save(AiProviderConfigFormData form) const;
  Task<std::vector<store::AiProviderConfig>> list() const;
  Task<void> remove(std::string id) const;
  Task<domain::ai::ProviderTestResult> test_connection(AiProviderConfigFormData form) const;
  Task<std::vector<std::string>> list_models(ProviderType type, std::optional<std::string> config_id) const;

  // Plain text of a stored secret (unchanged without a cipher).
  std::string decrypt_stored_secret(const std::string& stored) const;
  store::AiProviderConfig with_decrypted_api_key(store::AiProviderConfig config) const;
  // The record for the front end: empty key, fingerprint when one exists.
  store::AiProviderConfig redact(store::AiProviderConfig config) const;
  std::optional<store::AiProviderConfig> find(const std::optional<std::string>& id, ProviderType type) const;

 private:
  std::string encrypt_key(const std::string& plain) const;
  std::shared_ptr<store::Storage> storage_;
  ProviderEnvironment env_;
};

}  // namespace korvanest::services::assistant
