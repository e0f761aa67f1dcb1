#include "services/assistant/provider_config_service.hpp"

#include <stdexcept>

#include "providers/ai/http/line_framer.hpp"
#include "providers/ai/service_roots.hpp"
#include "repositories/store/credential_cipher.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace korvanest::services::assistant {
namespace {

namespace http = providers::ai::http;
using domain::ai::provider_type_name;

constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kGooglePrefix = "AIza";
constexpr std::string_view kOpenAiPrefix = "sk-";
constexpr std::string_view kGithubOAuthPrefix = "gho_";
constexpr std::string_view kGithubAppPrefix = "ghu_";
constexpr std::string_view kGithubClassicPat = "ghp_";
constexpr std::string_view kGithubFineGrainedPat = "github_pat_";

bool starts(std::string_view key, std::string_view prefix) { return key.rfind(prefix, 0) == 0; }

[[noreturn]] void key_form_failure(ProviderType type, std::string_view looks, std::string_view detected,
                                   std::string_view expected) {
  throw AppError(ErrorCode::AI_011, "This key looks like " + std::string(looks) + " (" + std::string(detected) +
                                        ") but you're configuring " + std::string(provider_type_name(type)) +
                                        ". Expected format: " + std::string(expected) + ". If you meant to add a " +
                                        std::string(looks) + " key, switch to its tab.");
}

std::string form_text(std::string_view prefix) { return std::string(prefix) + "..."; }

std::string trim(const std::optional<std::string>& text) {
  return text ? std::string(http::trim_unicode_space(*text)) : std::string();
}

std::optional<std::string> optional_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

store::AiProviderConfig new_config(const AiProviderConfigFormData& form, std::string key, SystemTime now) {
  store::AiProviderConfig c;
  c.id = new_uuid_string();
  c.provider_type = form.provider_type;
  c.display_name = form.display_name.value_or("");
  c.api_key = std::move(key);
  c.base_url = form.base_url.value_or("");
  c.default_model = form.default_model.value_or("");
  c.custom_headers = form.custom_headers.value_or(store::HeaderList{});
  c.models = form.models.value_or(std::vector<std::string>{});
  c.is_connected = form.provider_type == ProviderType::Ollama;
  c.created_at = c.updated_at = now;
  return c;
}

}  // namespace

AiProviderConfigFormData form_from_json(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("invalid type: expected an object");
  AiProviderConfigFormData form;
  auto type = value.find("provider_type");
  if (type == value.end() || type->is_null()) throw std::invalid_argument("missing field `provider_type`");
  form.provider_type = domain::ai::provider_type_from_json(*type);
  form.id = optional_string(value, "id");
  form.display_name = optional_string(value, "display_name");
  form.api_key = optional_string(value, "api_key");
  form.base_url = optional_string(value, "base_url");
  form.default_model = optional_string(value, "default_model");
  if (auto h = value.find("custom_headers"); h != value.end() && !h->is_null()) {
    if (!h->is_object()) throw std::invalid_argument("invalid type for `custom_headers`: expected an object");
    store::HeaderList headers;
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_string()) throw std::invalid_argument("invalid type for a custom header: expected a string");
      headers.emplace_back(it.key(), it.value().get<std::string>());
    }
    form.custom_headers = std::move(headers);
  }
  if (auto m = value.find("models"); m != value.end() && !m->is_null()) {
    if (!m->is_array()) throw std::invalid_argument("invalid type for `models`: expected an array");
    std::vector<std::string> models;
    for (const auto& v : *m) {
      if (!v.is_string()) throw std::invalid_argument("invalid type for a model: expected a string");
      models.push_back(v.get<std::string>());
    }
    form.models = std::move(models);
  }
  return form;
}

// A typed base URL that could not carry the key safely is refused at once.
void validate_base_url(const AiProviderConfigFormData& form) {
  if (!form.base_url) return;
  const std::string base = trim(*form.base_url);
  if (base.empty()) return;
  if (auto problem = providers::ai::base_url_problem(base, form.provider_type == ProviderType::Ollama)) {
    throw AppError(ErrorCode::VALID_007, *problem);
  }
}

void validate_api_key_format(ProviderType type, std::string_view key) {
  if (key.empty()) return;
  switch (type) {
    case ProviderType::Ollama:
    case ProviderType::Custom: return;
    case ProviderType::Anthropic:
      if (key.size() > 6 && starts(key, kAnthropicPrefix)) return;
      key_form_failure(type, "a different provider", form_text(kAnthropicPrefix), form_text(kAnthropicPrefix));
    case ProviderType::GoogleAi:
      if (key.size() > 3 && starts(key, kGooglePrefix)) return;
      key_form_failure(type, "a different provider", form_text(kGooglePrefix), form_text(kGooglePrefix));
    case ProviderType::OpenAi:
    case ProviderType::OpenRouter:
    case ProviderType::DeepSeek:
      if (key.size() > 6 && starts(key, kAnthropicPrefix)) {
        key_form_failure(type, "Anthropic", form_text(kAnthropicPrefix),
                         form_text(kOpenAiPrefix) + " (without " +
                             std::string(kAnthropicPrefix.substr(kOpenAiPrefix.size())) + " prefix)");
      }
      if (key.size() >= 4 && starts(key, kGooglePrefix)) {
        key_form_failure(type, "Google AI", form_text(kGooglePrefix), form_text(kOpenAiPrefix));
      }
      return;
    case ProviderType::GithubCopilot: {
      if ((key.size() > 3 && starts(key, kGithubClassicPat)) || (key.size() > 10 && starts(key, kGithubFineGrainedPat))) {
        key_form_failure(type, "a GitHub Personal Access Token",
                         form_text(kGithubClassicPat) + " / " + form_text(kGithubFineGrainedPat),
                         "Use 'Sign in with GitHub' — Copilot's API does not accept PATs");
      }
      if (key.size() > 3 && (starts(key, kGithubOAuthPrefix) || starts(key, kGithubAppPrefix))) return;
      key_form_failure(type, "a different provider", "GitHub OAuth/App token",
                       form_text(kGithubOAuthPrefix) + " or " + form_text(kGithubAppPrefix) +
                           " (issued by the Sign-in with GitHub flow)");
    }
  }
}

std::optional<std::string> api_key_fingerprint(std::string_view key) {
  std::vector<std::size_t> starts_at;
  for (std::size_t i = 0; i < key.size();) {
    starts_at.push_back(i);
    const std::size_t n = utf8_sequence_length(key, i);
    i += n == 0 ? 1 : n;
  }
  if (starts_at.size() <= 4) return std::nullopt;
  return std::string(key.substr(starts_at[starts_at.size() - 4]));
}

std::string ProviderConfigService::decrypt_stored_secret(const std::string& stored) const {
  const auto& cipher = storage_->cipher();
  if (!cipher) return stored;
  return cipher->decrypt_credential(stored);
}

std::string ProviderConfigService::encrypt_key(const std::string& plain) const {
  if (plain.empty()) return plain;
  const auto& cipher = storage_->cipher();
  if (!cipher) {
    throw AppError(ErrorCode::ENC_003, "credential encryption unavailable; refusing to persist secrets in plaintext");
  }
  return cipher->encrypt_credential(plain);
}

store::AiProviderConfig ProviderConfigService::with_decrypted_api_key(store::AiProviderConfig config) const {
  config.api_key = decrypt_stored_secret(config.api_key);
  return config;
}

store::AiProviderConfig ProviderConfigService::redact(store::AiProviderConfig config) const {
  std::optional<std::string> fingerprint;
  try {
    const std::string plain = decrypt_stored_secret(config.api_key);
    if (!plain.empty()) fingerprint = api_key_fingerprint(plain);
  } catch (const AppError&) {
    fingerprint.reset();
  }
  config.api_key.clear();
  config.api_key_fingerprint = std::move(fingerprint);
  return config;
}

std::optional<store::AiProviderConfig> ProviderConfigService::find(const std::optional<std::string>& id,
                                                                   ProviderType type) const {
  if (id) return store::get_ai_provider_config(*storage_, *id);
  if (type == ProviderType::Custom) return std::nullopt;
  return store::get_ai_provider_config_by_type(*storage_, type);
}

Task<store::AiProviderConfig> ProviderConfigService::save(AiProviderConfigFormData form) const {
  auto storage = storage_;
  auto self = this;
  auto write = [storage, self, form]() -> store::AiProviderConfig {
    const SystemTime now = now_utc();
    const std::string key = trim(form.api_key);
    validate_api_key_format(form.provider_type, key);
    validate_base_url(form);
    const std::string encrypted = self->encrypt_key(key);
    std::optional<store::AiProviderConfig> stored;
    if (form.id) stored = store::get_ai_provider_config(*storage, *form.id);
    if (!stored && form.provider_type != ProviderType::Custom) {
      stored = store::get_ai_provider_config_by_type(*storage, form.provider_type);
    }
    if (!stored) {
      auto created = new_config(form, encrypted, now);
      store::insert_ai_provider_config(*storage, created);
      return created;
    }
    // Merge the form into the stored configuration.
    store::AiProviderConfig merged = *stored;
    const std::string stored_plain = self->decrypt_stored_secret(stored->api_key);
    const bool ollama = form.provider_type == ProviderType::Ollama;
    if (!key.empty()) {
      merged.api_key = encrypted;
      merged.is_connected = ollama || (key == stored_plain && stored->is_connected);
    } else {
      merged.is_connected = ollama || stored->is_connected;
    }
    merged.provider_type = form.provider_type;
    if (form.display_name) merged.display_name = *form.display_name;
    if (form.base_url) merged.base_url = *form.base_url;
    if (form.default_model) merged.default_model = *form.default_model;
    if (form.custom_headers) merged.custom_headers = *form.custom_headers;
    if (form.models) merged.models = *form.models;
    // A kept key is never sent to a new address or with new headers: a
    // changed destination without the key again is not connected.
    if (key.empty() && (merged.base_url != stored->base_url || merged.custom_headers != stored->custom_headers) &&
        !stored_plain.empty() && !ollama) {
      throw AppError(ErrorCode::VALID_007,
                     "Enter the API key again to use it with a different base URL or different headers");
    }
    merged.updated_at = now;
    merged.api_key_fingerprint.reset();
    store::update_ai_provider_config(*storage, merged);
    return merged;
  };
  store::AiProviderConfig saved = co_await run_blocking(std::move(write));
  if (!saved.is_connected && !saved.api_key.empty()) {
    auto decrypt = [self, saved] { return self->with_decrypted_api_key(saved); };
    const store::AiProviderConfig plain = co_await run_blocking(std::move(decrypt));
    auto provider = build_ai_provider(plain, env_);
    bool connected = false;
    try {
      connected = (co_await provider->check_connection()).success;
    } catch (const AppError&) {
      connected = false;
    }
    if (connected) {
      saved.is_connected = true;
      saved.updated_at = now_utc();
      auto update = [storage, saved] { store::update_ai_provider_config(*storage, saved); };
      co_await run_blocking(std::move(update));
    }
  }
  co_return redact(std::move(saved));
}

Task<std::vector<store::AiProviderConfig>> ProviderConfigService::list() const {
  auto storage = storage_;
  auto read = [storage] { return store::list_ai_provider_configs(*storage); };
  auto configs = co_await run_blocking(std::move(read));
  for (auto& c : configs) c = redact(std::move(c));
  co_return configs;
}

Task<void> ProviderConfigService::remove(std::string id) const {
  auto storage = storage_;
  auto erase = [storage, id] { store::delete_ai_provider_config(*storage, id); };
  co_await run_blocking(std::move(erase));
}

Task<domain::ai::ProviderTestResult> ProviderConfigService::test_connection(AiProviderConfigFormData form) const {
  auto self = this;
  auto prepare = [self, form]() {
    std::string key = trim(form.api_key);
    std::optional<store::AiProviderConfig> stored = self->find(form.id, form.provider_type);
    store::AiProviderConfig temp = new_config(form, key, now_utc());
    temp.is_connected = false;
    if (key.empty() && stored) {
      // The stored key goes only where it was stored for.
      temp.api_key = self->decrypt_stored_secret(stored->api_key);
      temp.base_url = stored->base_url;
      temp.custom_headers = stored->custom_headers;
    }
    validate_api_key_format(form.provider_type, temp.api_key);
    validate_base_url(form);
    // Connected only when exactly the stored destination and key were tried.
    bool matches_stored = false;
    if (stored) {
      matches_stored = temp.api_key == self->decrypt_stored_secret(stored->api_key) &&
                       temp.base_url == stored->base_url && temp.custom_headers == stored->custom_headers &&
                       temp.provider_type == stored->provider_type;
    }
    return std::make_pair(temp, matches_stored);
  };
  auto [temp, matches_stored] = co_await run_blocking(std::move(prepare));
  auto provider = build_ai_provider(temp, env_);
  domain::ai::ProviderTestResult result = co_await provider->check_connection();
  if (result.success && matches_stored) {
    auto storage = storage_;
    auto mark = [self, storage, form] {
      auto stored = self->find(form.id, form.provider_type);
      if (!stored) return;
      stored->is_connected = true;
      stored->updated_at = now_utc();
      store::update_ai_provider_config(*storage, *stored);
    };
    co_await run_blocking(std::move(mark));
  }
  co_return result;
}

Task<std::vector<std::string>> ProviderConfigService::list_models(ProviderType type,
                                                                  std::optional<std::string> config_id) const {
  auto storage = storage_;
  auto self = this;
  auto read = [storage, self, type, config_id] {
    std::optional<store::AiProviderConfig> c = config_id ? store::get_ai_provider_config(*storage, *config_id)
                                                         : store::get_ai_provider_config_by_type(*storage, type);
    if (!c) {
      throw AppError(ErrorCode::AI_001, "No config found for provider: " + std::string(provider_type_name(type)));
    }
    return self->with_decrypted_api_key(*c);
  };
  const store::AiProviderConfig plain = co_await run_blocking(std::move(read));
  auto provider = build_ai_provider(plain, env_);
  co_return co_await provider->list_models();
}

}  // namespace korvanest::services::assistant
