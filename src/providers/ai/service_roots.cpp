/*
 * Decides which base addresses the model clients talk to. Each service has a root fixed at build
 * time, which a macro definition can replace, and an environment variable that can override it at
 * run time, but only with a loopback address. A separate check examines a base URL and returns
 * either a message to show or nothing. Both paths share is_loopback_url, so a change to what
 * counts as this computer affects the override and the plain http rule alike.
 */
#include "providers/ai/service_roots.hpp"

#include <cctype>

#include <cstdlib>

#ifndef KORVANEST_AI_OPENAI_ROOT
#define KORVANEST_AI_OPENAI_ROOT "https://api.openai.com"
#endif
#ifndef KORVANEST_AI_OPENROUTER_ROOT
#define KORVANEST_AI_OPENROUTER_ROOT "https://openrouter.ai"
#endif
#ifndef KORVANEST_AI_DEEPSEEK_ROOT
#define KORVANEST_AI_DEEPSEEK_ROOT "https://api.deepseek.com"
#endif
#ifndef KORVANEST_AI_ANTHROPIC_ROOT
#define KORVANEST_AI_ANTHROPIC_ROOT "https://api.anthropic.com"
#endif
#ifndef KORVANEST_AI_GEMINI_ROOT
#define KORVANEST_AI_GEMINI_ROOT "https://generativelanguage.googleapis.com"
#endif
#ifndef KORVANEST_AI_COPILOT_API_ROOT
#define KORVANEST_AI_COPILOT_API_ROOT "https://api.github.com"
#endif
#ifndef KORVANEST_AI_COPILOT_CHAT_ROOT
#define KORVANEST_AI_COPILOT_CHAT_ROOT "https://api.githubcopilot.com"
#endif
#ifndef KORVANEST_AI_GITHUB_LOGIN_ROOT
#define KORVANEST_AI_GITHUB_LOGIN_ROOT "https://github.com"
#endif
#ifndef KORVANEST_GITHUB_CLIENT_ID
#define KORVANEST_GITHUB_CLIENT_ID ""
#endif
#ifndef KORVANEST_PROGRAM_VERSION
#define KORVANEST_PROGRAM_VERSION "0.0.0"
#endif

namespace korvanest::providers::ai {
namespace {

struct Root {
  const char* fixed;
  const char* env;
};

Root root_of(ServiceRoot which) {
  switch (which) {
    case ServiceRoot::OpenAi: return {KORVANEST_AI_OPENAI_ROOT, "KORVANEST_AI_OPENAI_URL"};
    case ServiceRoot::OpenRouter: return {KORVANEST_AI_OPENROUTER_ROOT, "KORVANEST_AI_OPENROUTER_URL"};
    case ServiceRoot::DeepSeek: return {KORVANEST_AI_DEEPSEEK_ROOT, "KORVANEST_AI_DEEPSEEK_URL"};
    case ServiceRoot::Anthropic: return {KORVANEST_AI_ANTHROPIC_ROOT, "KORVANEST_AI_ANTHROPIC_URL"};
    case ServiceRoot::Gemini: return {KORVANEST_AI_GEMINI_ROOT, "KORVANEST_AI_GEMINI_URL"};
    case ServiceRoot::CopilotApi: return {KORVANEST_AI_COPILOT_API_ROOT, "KORVANEST_AI_COPILOT_API_URL"};
    case ServiceRoot::CopilotChat: return {KORVANEST_AI_COPILOT_CHAT_ROOT, "KORVANEST_AI_COPILOT_CHAT_URL"};
    case ServiceRoot::GithubLogin: return {KORVANEST_AI_GITHUB_LOGIN_ROOT, "KORVANEST_AI_GITHUB_LOGIN_URL"};
  }
  // Reached only when the value matches none of the cases above.
  return {"", ""};
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

bool is_loopback_url(std::string_view url) {
  std::string_view rest;
  if (url.rfind("http://", 0) == 0) rest = url.substr(7);
  else if (url.rfind("https://", 0) == 0) rest = url.substr(8);
  else return false;
  // Without a path, query or fragment this is npos, and substr then takes the whole rest.
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed host has colons of its own, so it must be handled before the cut at the first
    // colon.
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
    return host == "[::1]";
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  if (host.rfind("127.", 0) != 0) return false;
  // The digit test rejects names that merely begin like an address, such as "127.example.com".
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// Returns the message for the first problem found, or nothing when the URL is accepted. With
// `plain_http_anywhere` set, http is allowed to any host; the form checks still apply.
std::optional<std::string> base_url_problem(std::string_view url, bool plain_http_anywhere) {
  // Only the first 200 characters are quoted, which bounds the length of the message.
  const std::string shown = "\"" + std::string(url.substr(0, 200)) + "\"";
  const std::string form = "Base URL " + shown +
                           " is not a valid address: use https://host[:port][/path] (or http:// for a service on "
                           "this computer).";
  std::string_view rest;
  bool plain = false;
  if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
    plain = true;
  } else {
    return form;
  }
  // Covers the whole URL, path included: control characters, spaces, DEL and backslashes are
  // refused.
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\') return form;
  }
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) {
    return "Base URL " + shown + " holds a user name or password; put the key in the API Key field instead.";
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    // The opening bracket is at 0, so a close below 3 means fewer than two characters inside;
    // "[::]" has its close at 3 and is the shortest form let through.
    if (close == std::string_view::npos || close < 3) return form;
    for (char c : host.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return form;
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return form;
      port = after.substr(1);
      if (port.empty()) return form;
    }
    host = host.substr(0, close + 1);
  } else {
    // Splits at the first colon, so "host:80:90" yields the port "80:90", which the digit check
    // below refuses.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return form;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '-') return form;
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return form;
    }
  }
  // At most five digits reach std::stoul, so it cannot go out of range; 65535 passes and 65536 is
  // refused. An empty port here means none was given.
  if (port.size() > 5) return form;
  for (char c : port) {
    if (c < '0' || c > '9') return form;
  }
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return form;
  // Comes last, so the host and port are already known to be well formed.
  if (plain && !plain_http_anywhere && !is_loopback_url(url)) {
    return "Base URL " + shown +
           " uses plain http to a host that is not this computer: the API key and the conversation would travel "
           "unencrypted. Use https://.";
  }
  return std::nullopt;
}

// Reads the environment on each call, so nothing is cached. An override that is unset, empty or
// not loopback is ignored without an error, and the built-in root is used.
std::string service_root(ServiceRoot which) {
  const Root root = root_of(which);
  if (const char* env = std::getenv(root.env); env && *env && is_loopback_url(env)) {
    return without_trailing_slash(env);
  }
  return without_trailing_slash(root.fixed);
}

std::string program_name() { return "Korvanest"; }
std::string program_version() { return KORVANEST_PROGRAM_VERSION; }
std::string github_client_id() {
  return KORVANEST_GITHUB_CLIENT_ID;
}

}  // namespace korvanest::providers::ai
