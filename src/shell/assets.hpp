// The front end's files, packed into the program at build time.
//
// The build step (tools/asset_packer) writes one EmbeddedAssetSet as constant
// data: every file as one Brotli stream, a perfect-hash index over the paths,
// and the script digests that pages need in their content security policy.
// Everything here is read-only and safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_index.hpp"

namespace korvanest::shell {

enum class CspDigestKind : std::uint8_t { script, style };

// A hash source ready for a policy directive: "'sha256-<Base64>'".
struct CspDigest {
  CspDigestKind kind = CspDigestKind::script;
  std::string_view source;
};

// path is absolute ("/..."), compared byte for byte. Byte-identical files
// point at the same stream.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> stream;
};

struct PageDigestEntry {
  std::string_view path;
  std::span<const CspDigest> digests;
};

// Page path -> digests of that page's inline scripts; same index construction
// as the asset index, with a key of its own.
struct PageDigestMap {
  std::uint64_t key = 0;
  std::span<const PhfDisplacement> displacements;
  std::span<const PageDigestEntry> entries;

  // Empty for a page the map does not hold.
  std::span<const CspDigest> find(std::string_view page_path) const;
};

struct EmbeddedAssetSet {
  std::uint64_t index_key = 0;
  std::span<const PhfDisplacement> displacements;
  std::span<const AssetEntry> entries;
  std::span<const CspDigest> global_digests;  // one per packed ".js" file
  PageDigestMap page_digests;

  // The entry stored under exactly this path, or null.
  const AssetEntry* find(std::string_view path) const;
  // Decoded bytes of the file; nothing when the path is not packed or its
  // stream does not decode. Decodes on every call: nothing is cached.
  std::optional<std::string> get(std::string_view path) const;
  // Global digests followed by the page's own.
  std::vector<CspDigest> csp_digests(std::string_view page_path) const;
};

// Decodes one complete Brotli stream; nothing when the stream is malformed,
// truncated or followed by extra bytes.
std::optional<std::string> decode_asset_stream(std::span<const std::uint8_t> stream);

// ---- Serving requests of the web view ----

struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::string body;
  // Set for HTML pages only.
  std::optional<std::string> content_security_policy;
};

// Answers one request of the web view for the application origin:
// the path without query or fragment, one trailing "/" dropped, percent-decoded;
// then tried as itself, with ".html", with "/index.html", and finally
// "index.html". 404 only when even the page is missing; 500 when the resolved
// file's stream does not decode (never answered with a different file).
AssetResponse serve_asset(const EmbeddedAssetSet& assets, std::string_view request_path, std::string_view base_csp);

// Media type by file extension (module scripts get "text/javascript").
std::string_view asset_mime_type(std::string_view path);

// The policy with each digest added to the directive of its kind
// ("script-src" or "style-src"). A missing directive is created from
// "default-src" so that adding hashes does not narrow what the page may load.
std::string extend_content_security_policy(std::string_view policy, std::span<const CspDigest> digests);

}  // namespace korvanest::shell
