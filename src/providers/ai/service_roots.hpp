// The fixed addresses of the public model services and of the code host's
// sign-in, and this program's own name for the identity headers. Each root
// is a build setting; the environment variable KORVANEST_AI_<NAME>_URL
// replaces it only when it points at a loopback address (it exists so that
// tests can talk to a local fake service). Any other override is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanest::providers::ai {

enum class ServiceRoot { OpenAi, OpenRouter, DeepSeek, Anthropic, Gemini, CopilotApi, CopilotChat, GithubLogin };

// The root without a trailing slash, e.g. "https://api.openai.com".
std::string service_root(ServiceRoot which);
// True for http(s)://127.x.x.x, [::1] or localhost, with any port and path.
bool is_loopback_url(std::string_view url);

// Why a base URL typed for a model service cannot be used, or nothing: it
// must be a well-formed http(s) address (a host, an optional port, no user
// name or password in it), and plain http is accepted only for a loopback
// host, as the tool downloads and the maker service do; anything else must
// be https (certificates are always checked). `plain_http_anywhere` lets a
// service that is sent no key or header of the user's (Ollama) use plain
// http on the local network.
std::optional<std::string> base_url_problem(std::string_view url, bool plain_http_anywhere = false);

// "Korvanest/0.10.0" and its parts, for the identity headers.
std::string program_name();
std::string program_version();
// The OAuth client id of the sign-in; empty when the build sets none.
std::string github_client_id();

}  // namespace korvanest::providers::ai
