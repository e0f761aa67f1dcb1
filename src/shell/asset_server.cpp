// The rules by which the web view's requests to the application origin are
// answered from the packed set.
#include <algorithm>
#include <array>
#include <utility>

#include "shell/asset_kinds.hpp"
#include "shell/assets.hpp"

namespace korvanest::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The second digit must still lie inside the text, so "%4" at the very end is copied unchanged
    // while "%41" becomes "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own step passes the third character. Decoded output is not read again, so
        // "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The request path as the lookup sees it, without its leading "/".
std::string normalize_request_path(std::string_view request_path) {
  // Cut before decoding, so that an encoded "%3F" or "%23" stays part of the path instead of
  // starting a query or fragment.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  // Both "" and "/" are empty by now, the latter because its slash was dropped as a trailing one.
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

// The result is a view into the argument and lives no longer than the text behind it.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\f\r";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Only a is folded, so b must be given in lower case. With equal sizes the suffix test covers the
// whole text.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ends_with_ascii_nocase(a, b);
}

struct Directive {
  std::string name;
  std::string value;  // the sources, space separated; may be empty
};

// Keeps the directives in their written order and spelling, repeated names included. Empty parts,
// as from ";;" or a final ";", are dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const std::size_t end = policy.find(';');
    const std::string_view part = trim(policy.substr(0, end));
    // The last part needs its own case: npos + 1 wraps to 0, which would start the same text over
    // and never end.
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    if (part.empty()) continue;
    const std::size_t gap = part.find_first_of(" \t\n\f\r");
    Directive d;
    d.name = std::string(part.substr(0, gap));
    if (gap != std::string_view::npos) d.value = std::string(trim(part.substr(gap)));
    directives.push_back(std::move(d));
  }
  return directives;
}

// Returns the first match, which is also the one a browser obeys when a directive is repeated. The
// pointer is into the vector and does not survive a push_back.
Directive* find_directive(std::vector<Directive>& directives, std::string_view name) {
  for (Directive& d : directives) {
    if (equals_ascii_nocase(d.name, name)) return &d;
  }
  return nullptr;
}

// Compares whole sources, not substrings, and with case, because Base64 digests differ by case.
bool has_source(std::string_view value, std::string_view source) {
  constexpr std::string_view kBlank = " \t\n\f\r";
  for (std::size_t at = value.find_first_not_of(kBlank); at != std::string_view::npos;
       at = value.find_first_not_of(kBlank, at)) {
    // The last source has no blank after it; min turns npos into the end of the text.
    const std::size_t end = std::min(value.find_first_of(kBlank, at), value.size());
    if (value.substr(at, end - at) == source) return true;
    at = end;
  }
  return false;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, CspDigestKind kind,
                 std::span<const CspDigest> digests) {
  Directive* target = nullptr;
  for (const CspDigest& digest : digests) {
    if (digest.kind != kind) continue;
    // Looked up at the first digest of this kind, so a policy without such digests gains no
    // directive.
    if (!target) target = find_directive(directives, name);
    if (!target) {
      // Without the directive the page falls back to default-src; copy it so
      // that the new directive only adds the hashes. Without either nothing is
      // restricted and a hash is not needed.
      const Directive* fallback = find_directive(directives, "default-src");
      if (!fallback) return;
      // The fallback's value is copied into the new element before the vector can reallocate;
      // fallback must not be used afterwards, and target is taken from the grown vector.
      directives.push_back(Directive{std::string(name), fallback->value});
      target = &directives.back();
    }
    // The global and page digests may name the same script, and the policy may already list it.
    if (has_source(target->value, digest.source)) continue;
    if (!target->value.empty()) target->value += ' ';
    target->value += digest.source;
  }
}

}  // namespace

// Rebuilds the text from the parsed parts, so spacing comes out uniform. For example "default-src
// 'self';" with one script digest becomes "default-src 'self'; script-src 'self' " followed by
// that digest.
std::string extend_content_security_policy(std::string_view policy, std::span<const CspDigest> digests) {
  std::vector<Directive> directives = parse_policy(policy);
  add_sources(directives, "script-src", CspDigestKind::script, digests);
  add_sources(directives, "style-src", CspDigestKind::style, digests);
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.value.empty()) out += ' ' + d.value;
  }
  return out;
}

std::string_view asset_mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain"},
      {".xml", "application/xml"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
  }};
  // Each extension includes its dot, so ".mjs" does not match ".js" and the order of the table
  // does not affect the result.
  for (const auto& [extension, type] : kTypes) {
    if (ends_with_ascii_nocase(path, extension)) return type;
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const EmbeddedAssetSet& assets, std::string_view request_path, std::string_view base_csp) {
  const std::string path = normalize_request_path(request_path);
  const std::string absolute = "/" + path;
  // For "docs/intro" these are "/docs/intro", "/docs/intro.html", "/docs/intro/index.html" and
  // "/index.html". The order matters, as the first packed one wins; the last lets the page answer
  // addresses that name no file.
  const std::array<std::string, 4> candidates{absolute, absolute + ".html", absolute + "/index.html", "/index.html"};

  for (const std::string& candidate : candidates) {
    const AssetEntry* entry = assets.find(candidate);
    if (!entry) continue;
    std::optional<std::string> body = decode_asset_stream(entry->stream);
    if (!body) {
      // Never fall through to another file: the page would get HTML for a module.
      return AssetResponse{500, "text/plain", "asset could not be decoded: " + candidate, std::nullopt};
    }
    AssetResponse response{200, std::string(asset_mime_type(candidate)), std::move(*body), std::nullopt};
    // Type and policy follow the file found, not the address asked for: "/settings" answered by
    // "/settings.html" needs that page's digests.
    if (is_page_path(candidate)) {
      response.content_security_policy =
          extend_content_security_policy(base_csp, assets.csp_digests(candidate));
    }
    return response;
  }
  return AssetResponse{404, "text/plain", "asset not found: " + path, std::nullopt};
}

}  // namespace korvanest::shell
