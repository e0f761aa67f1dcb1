// Stored AI provider configurations (table ai_provider_configs). The key is
// kept in the credential cipher's stored form ("enc:v2:..."), or empty; this
// layer never encrypts or decrypts it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/ai/ai_provider.hpp"
#include "repositories/store/storage.hpp"

namespace korvanest::repositories::store {

// Header name → value, in the order given; names are unique.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct AiProviderConfig {
  std::string id;
  domain::ai::ProviderType provider_type = domain::ai::ProviderType::OpenAi;
  std::string display_name;
  std::string api_key;  // stored form, or plain only in a decrypted copy
  std::string base_url;
  std::string default_model;
  HeaderList custom_headers;
  std::vector<std::string> models;
  bool is_connected = false;
  SystemTime created_at;
  SystemTime updated_at;
  std::optional<std::string> api_key_fingerprint;  // never stored
};

// The JSON form sent to the front end (callers redact first).
json ai_provider_config_to_json(const AiProviderConfig& config);

// A JSON object of strings as a header list; anything else gives an empty list.
HeaderList header_list_from_json(const json& value);
json header_list_to_json(const HeaderList& headers);

// RES_007 "Unknown provider type: {name}" for a row of an unknown type;
// other failures are store errors.
std::optional<AiProviderConfig> get_ai_provider_config(const Storage& storage, std::string_view id);
std::optional<AiProviderConfig> get_ai_provider_config_by_type(const Storage& storage, domain::ai::ProviderType type);
// Ordered by created_at, oldest first.
std::vector<AiProviderConfig> list_ai_provider_configs(const Storage& storage);
// Each in a transaction of its own.
void insert_ai_provider_config(const Storage& storage, const AiProviderConfig& config);
void update_ai_provider_config(const Storage& storage, const AiProviderConfig& config);
void delete_ai_provider_config(const Storage& storage, std::string_view id);

}  // namespace korvanest::repositories::store
