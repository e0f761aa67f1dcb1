#include "providers/ai/service_roots.hpp"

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
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
    return host == "[::1]";
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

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
