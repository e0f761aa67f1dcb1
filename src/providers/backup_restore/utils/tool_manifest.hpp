// The signed tool manifest: which archive to download for a database type,
// a major version and this platform. "manifest.json" is trusted only after
// its raw Ed25519 signature ("manifest.json.sig", exactly 64 bytes) checks
// out over the exact bytes served; nothing is parsed before that.
//
// Every failure is AppError BACKUP_010 with the messages of fetch_tool_manifest.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "providers/backup_restore/utils/tool_settings.hpp"
#include "support/runtime.hpp"

namespace korvanest::providers::backup_restore {

enum class ToolArchiveFormat { Zip, Tgz };

struct ToolRelease {
  std::string url;
  std::string sha256;
  ToolArchiveFormat format = ToolArchiveFormat::Zip;
  double size_mb = 0;
  std::vector<std::string> binaries;
};

// tools → database type → major text → platform key → release. Keys are
// kept as written; the maps keep the manifest's order.
struct ToolManifest {
  std::uint32_t schema_version = 0;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::vector<std::pair<std::string, ToolRelease>>>>>>
      tools;
};

// Parses verified manifest bytes. Throws std::runtime_error with the reader's
// reason (missing field `url`, duplicate field `tools`, ...).
ToolManifest parse_tool_manifest(const std::string& bytes);

// True when `signature` (64 raw bytes) is a valid Ed25519 signature by the
// 32-byte `public_key` over `message`.
bool verify_ed25519(const std::string& public_key, const std::string& message, const std::string& signature);

// The most either file may hold; a longer answer is refused as it arrives.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxSignatureBytes = 1024;

class ToolManifestSource {
 public:
  // Throws BACKUP_010 "Invalid CLI-tools public key" when the key is not 32
  // bytes of a valid Ed25519 public key.
  explicit ToolManifestSource(const ToolServiceSettings& settings);

  // A verified manifest, from the cache when it is younger than 300 s.
  Task<ToolManifest> fetch();

 private:
  Task<std::string> fetch_file(const std::string& name, std::size_t max_bytes);

  ToolServiceSettings settings_;
  std::shared_mutex cache_lock_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, ToolManifest>> cache_;
};

// The release for exactly this major (written in plain decimal) and platform.
std::optional<ToolRelease> find_release_for_major(const ToolManifest& manifest, const std::string& database_type,
                                                  std::uint32_t major);
// The highest major with a release for this platform; major keys that are not
// plain unsigned decimals are skipped.
std::optional<std::pair<std::uint32_t, ToolRelease>> find_latest_in(const ToolManifest& manifest,
                                                                    const std::string& database_type);
// Opens a source and fetches; any failure answers none.
Task<std::optional<std::pair<std::uint32_t, ToolRelease>>> find_latest_release(const ToolServiceSettings& settings,
                                                                               const std::string& database_type);

}  // namespace korvanest::providers::backup_restore
