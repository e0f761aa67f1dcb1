/*
 * Supplies the service's addresses and host names from build-time macros, with defaults when a
 * build sets none. The API address is worked out on each call: override_url() reads the
 * environment and keeps the value only if is_loopback_http_url() accepts it, otherwise the https
 * address is built from the macro.
 */
#include "support/maker_service.hpp"

#include <cstdlib>

#ifndef KORVANEST_MAKER_API_HOST
#define KORVANEST_MAKER_API_HOST "api.korvanest.app"
#endif
#ifndef KORVANEST_MAKER_WEB_HOST
#define KORVANEST_MAKER_WEB_HOST "korvanest.app"
#endif
#ifndef KORVANEST_REPOSITORY_URL
#define KORVANEST_REPOSITORY_URL "https://github.com/korvanest/korvanest"
#endif

namespace korvanest {

// Isolates the authority, strips the port and compares the host. Scheme and "localhost" match in
// lower case only.
bool is_loopback_http_url(std::string_view url) {
  std::string_view rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else {
    return false;
  }
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Text before an '@' is user info and the real host follows it, so the prefix checks below would
  // judge the wrong part.
  if (authority.find_first_of("@\\ ") != std::string_view::npos) return false;
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

namespace {

// Returns an empty string when the variable is unset or refused, which both callers read as no
// override.
std::string override_url() {
  const char* value = std::getenv("KORVANEST_MAKER_API_URL");
  if (!value || !is_loopback_http_url(value)) return {};
  std::string url = value;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string maker_api_base_url() {
  std::string url = override_url();
  if (!url.empty()) return url;
  return std::string("https://") + KORVANEST_MAKER_API_HOST;
}

bool maker_api_is_loopback_override() { return !override_url().empty(); }

std::string_view maker_web_host() { return KORVANEST_MAKER_WEB_HOST; }
std::string_view code_host_web_host() { return "github.com"; }
std::string_view maker_repository_url() { return KORVANEST_REPOSITORY_URL; }

}  // namespace korvanest
