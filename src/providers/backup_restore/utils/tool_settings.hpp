// Where the program gets its command-line tool downloads from: the signed
// tool manifest's base address and public key, and the one MongoDB release.
// Each is a build setting; the environment variables KORVANEST_CLI_TOOLS_URL,
// KORVANEST_CLI_TOOLS_PUBLIC_KEY, KORVANEST_MONGODB_TOOLS_URL and
// KORVANEST_MONGODB_TOOLS_SHA256 replace them, but only when the address they
// come with points at a loopback host (they exist for tests with a local
// server and a test key). An empty address means nothing to download.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "providers/ai/http/http_client.hpp"

namespace korvanest::providers::backup_restore {

struct ToolServiceSettings {
  std::string base_url;      // without trailing "/"; empty: no manifest
  std::string public_key;    // 32 raw bytes; anything else fails to open
  std::string mongodb_url;   // empty: MongoDB tools are not downloadable
  std::string mongodb_sha256;
  ai::http::HttpTimeouts manifest_timeouts;
  ai::http::HttpTimeouts download_timeouts;

  // The build's values with the loopback-only environment overrides applied.
  static ToolServiceSettings from_build_and_environment();
};

// "linux-x86_64" or "linux-aarch64": the manifest key of this build's platform.
std::string_view tool_platform_key();
// "linux x86_64": the same, as the user reads it.
std::string_view tool_platform_label();

// True for http(s) addresses whose host is 127.x.x.x, ::1 or localhost.
bool is_loopback_address(std::string_view url);
// Plain http only to a loopback host; everything else must be https.
bool is_allowed_download_address(std::string_view url);

}  // namespace korvanest::providers::backup_restore
