/*
 * Builds the tool download settings from build-time macros, then lets environment variables
 * replace them when the address they carry names a loopback host. It also holds the URL checks and
 * the platform names that go with those settings. Addresses are split by libcurl's own URL parser
 * instead of by text matching, so the checks judge the host curl reads. In
 * from_build_and_environment the build values have to be set first, because an override replaces
 * only some of them.
 */
#include "providers/backup_restore/utils/tool_settings.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#ifndef KORVANEST_CLI_TOOLS_URL
#define KORVANEST_CLI_TOOLS_URL ""
#endif
#ifndef KORVANEST_CLI_TOOLS_PUBLIC_KEY
#define KORVANEST_CLI_TOOLS_PUBLIC_KEY ""
#endif
#ifndef KORVANEST_MONGODB_TOOLS_URL
#define KORVANEST_MONGODB_TOOLS_URL ""
#endif
#ifndef KORVANEST_MONGODB_TOOLS_SHA256
#define KORVANEST_MONGODB_TOOLS_SHA256 ""
#endif

namespace korvanest::providers::backup_restore {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Leaves out untouched unless curl parses the address and finds both parts. With flags 0 curl
// refuses an address that has no scheme, such as "example.org/x".
bool url_parts(std::string_view url, UrlParts& out) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return false;
  // The copy into std::string supplies the terminating NUL that a string_view does not promise.
  if (curl_url_set(h.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(h.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    out.scheme = scheme;
    out.host = host;
  }
  // Both texts are freed whatever the result: the scheme may have been read before the host
  // failed. A pointer that was never filled is still null, which curl_free accepts.
  curl_free(scheme);
  curl_free(host);
  return ok;
}

// An unset variable and an empty one read the same, so callers need only test empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// 64 hexadecimal digits to 32 bytes; anything else gives an empty text,
// which the manifest source refuses as an invalid key.
std::string hex_to_bytes(std::string_view hex) {
  if (hex.size() != 64) return {};
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // The first digit is the high half: "aF" gives 10 * 16 + 15 = 175.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

bool is_loopback_address(std::string_view url) {
  UrlParts p;
  if (!url_parts(url, p) || (p.scheme != "http" && p.scheme != "https")) return false;
  // The IPv6 form is accepted with or without its URL brackets.
  if (p.host == "localhost" || p.host == "[::1]" || p.host == "::1") return true;
  // 127.0.0.0/8 in dotted form only: curl has already normalised the host.
  if (p.host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : p.host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool is_allowed_download_address(std::string_view url) {
  UrlParts p;
  if (!url_parts(url, p)) return false;
  if (p.scheme == "https") return true;
  return p.scheme == "http" && is_loopback_address(url);
}

std::string_view tool_platform_key() {
#if defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::string_view tool_platform_label() {
#if defined(__aarch64__)
  return "linux aarch64";
#else
  return "linux x86_64";
#endif
}

ToolServiceSettings ToolServiceSettings::from_build_and_environment() {
  ToolServiceSettings s;
  s.base_url = without_trailing_slash(KORVANEST_CLI_TOOLS_URL);
  s.public_key = hex_to_bytes(KORVANEST_CLI_TOOLS_PUBLIC_KEY);
  // A test key only counts together with a test server: a key alone must
  // never make the real service's address trust other manifests.
  if (std::string url = env("KORVANEST_CLI_TOOLS_URL"); !url.empty() && is_loopback_address(url)) {
    // An address given without a key keeps the build's public key.
    s.base_url = without_trailing_slash(url);
    // A key that is not 64 hexadecimal digits empties public_key; it does not fall back to the
    // build's key.
    if (std::string key = env("KORVANEST_CLI_TOOLS_PUBLIC_KEY"); !key.empty()) s.public_key = hex_to_bytes(key);
  }
  s.mongodb_url = KORVANEST_MONGODB_TOOLS_URL;
  s.mongodb_sha256 = KORVANEST_MONGODB_TOOLS_SHA256;
  if (std::string url = env("KORVANEST_MONGODB_TOOLS_URL"); !url.empty() && is_loopback_address(url)) {
    s.mongodb_url = url;
    // The checksum is replaced together with the address even when its variable is unset, so the
    // build's checksum is never paired with another archive.
    s.mongodb_sha256 = env("KORVANEST_MONGODB_TOOLS_SHA256");
  }
  s.manifest_timeouts.connect = std::chrono::seconds(15);
  s.manifest_timeouts.exchange = std::chrono::seconds(15);
  // Downloads are bounded by a stall, not by a total: a slow line must not
  // fail a large archive that is still arriving.
  s.download_timeouts.connect = std::chrono::seconds(30);
  s.download_timeouts.stream_idle = std::chrono::seconds(60);
  s.download_timeouts.low_speed_bytes_per_second = 1024;
  s.download_timeouts.low_speed_window = std::chrono::seconds(60);
  return s;
}

}  // namespace korvanest::providers::backup_restore
