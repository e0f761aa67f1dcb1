/*
 * Maps provider types to their stored and debug names and back, and shapes the outcome and timing
 * of a connection test. One table serves both directions: naming a type indexes it by enumerator
 * value, reading a name scans its text. The readers share one lookup that answers none for an
 * unknown name, and the throwing forms differ in their messages.
 */
#include "domain/ai/ai_provider.hpp"

#include <stdexcept>

namespace korvanest::domain::ai {
namespace {

struct Names {
  ProviderType type;
  std::string_view name;
  std::string_view debug;
};

// Rows must stand in enumerator order, because the name functions index by value: GoogleAi is 2
// and so must be the third row. A misplaced row would still parse but would be named wrongly.
constexpr Names kNames[] = {
    {ProviderType::OpenAi, "openai", "OpenAi"},
    {ProviderType::Anthropic, "anthropic", "Anthropic"},
    {ProviderType::GoogleAi, "google_ai", "GoogleAi"},
    {ProviderType::OpenRouter, "openrouter", "OpenRouter"},
    {ProviderType::DeepSeek, "deepseek", "DeepSeek"},
    {ProviderType::GithubCopilot, "github_copilot", "GithubCopilot"},
    {ProviderType::Ollama, "ollama", "Ollama"},
    {ProviderType::Custom, "custom", "Custom"},
};

}  // namespace

std::string_view provider_type_name(ProviderType type) { return kNames[static_cast<std::size_t>(type)].name; }
std::string_view provider_type_debug_name(ProviderType type) { return kNames[static_cast<std::size_t>(type)].debug; }

std::optional<ProviderType> find_provider_type(std::string_view name) {
  for (const auto& n : kNames) {
    if (n.name == name) return n.type;
  }
  return std::nullopt;
}

ProviderType parse_provider_type(std::string_view name) {
  if (auto t = find_provider_type(name)) return *t;
  throw std::invalid_argument("Unknown provider type: " + std::string(name));
}

ProviderType provider_type_from_json(const json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto t = find_provider_type(text)) return *t;
    throw std::invalid_argument("unknown variant `" + text + "`");
  }
  // Accepts {"openai": null} as well as "openai". The size test comes first, so begin() has a
  // member to point at; {"openai": {}} falls through to the invalid type error.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    if (auto t = find_provider_type(value.begin().key())) return *t;
    throw std::invalid_argument("unknown variant `" + value.begin().key() + "`");
  }
  throw std::invalid_argument("invalid type: expected a provider type name");
}

json provider_test_result_to_json(const ProviderTestResult& r) {
  return json{{"success", r.success},
              {"response_time_ms", r.response_time_ms},
              {"error", r.error ? json(*r.error) : json(nullptr)}};
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  // The cast truncates, so 1999 microseconds count as 1.
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace korvanest::domain::ai
