/*
 * Obtains the list of tool releases and picks the one that fits the running platform. A fetch
 * answers from the cache while it is fresh; otherwise it downloads the manifest and its detached
 * signature, verifies the signature over the raw bytes, and only then parses and caches them. The
 * parsing helpers report faults as std::runtime_error, which the fetch turns into BACKUP_010.
 * Lookups work on the nested lists type, major, platform and answer with copies, or with nothing
 * when no entry fits.
 */
#include "providers/backup_restore/utils/tool_manifest.hpp"

#include <openssl/evp.h>

#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "support/app_error.hpp"

namespace korvanest::providers::backup_restore {
namespace {

namespace http = ai::http;
constexpr auto kCacheLifetime = std::chrono::seconds(300);

[[noreturn]] void manifest_fail(std::string message) { throw AppError(ErrorCode::BACKUP_010, std::move(message)); }

// Names the kind of a JSON value for error texts. Floats are tested before is_number, which is
// true for them as well, so 1.5 is reported as floating point and 15 as integer.
std::string describe(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_number()) return "integer `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

[[noreturn]] void bad_type(const json& v, const std::string& expected) {
  throw std::runtime_error("invalid type: " + describe(v) + ", expected " + expected);
}

// Answers a reference into `obj`, so the parsed document must outlive it. A key that is present
// with a null value passes here and is refused by the caller's type check.
const json& field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::runtime_error(std::string("missing field `") + key + "`");
  return *it;
}

const json& as_map(const json& v, const std::string& what) {
  if (!v.is_object()) bad_type(v, what);
  return v;
}

std::string as_text(const json& v) {
  if (!v.is_string()) bad_type(v, "a string");
  return v.get<std::string>();
}

ToolRelease read_release(const json& v) {
  // The shape is checked before any field is looked up, so a list or a number is reported as a
  // wrong type, not as a missing field.
  as_map(v, "struct ToolRelease");
  ToolRelease r;
  r.url = as_text(field(v, "url"));
  r.sha256 = as_text(field(v, "sha256"));
  const std::string format = as_text(field(v, "format"));
  if (format == "zip") r.format = ToolArchiveFormat::Zip;
  else if (format == "tgz") r.format = ToolArchiveFormat::Tgz;
  else throw std::runtime_error("unknown variant `" + format + "`, expected `zip` or `tgz`");
  const json& size = field(v, "sizeMb");
  if (!size.is_number()) bad_type(size, "f64");
  r.size_mb = size.get<double>();
  const json& bins = field(v, "binaries");
  if (!bins.is_array()) bad_type(bins, "a sequence");
  for (const json& b : bins) r.binaries.push_back(as_text(b));
  return r;
}

// A parse that refuses a key given twice in any object: the library itself
// would silently keep the last one.
json parse_strict(const std::string& bytes) {
  // One set of seen keys per object still open, innermost last. Siblings may therefore share a
  // key: {"a":{"x":1},"b":{"x":2}} passes, while {"x":1,"x":2} is refused.
  std::vector<std::set<std::string>> open;
  auto cb = [&open](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    else if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    else if (event == json::parse_event_t::key && !open.empty()) {
      const std::string key = parsed.get<std::string>();
      if (!open.back().insert(key).second) throw std::runtime_error("duplicate field `" + key + "`");
    }
    return true;
  };
  try {
    return json::parse(bytes, cb);
  } catch (const json::parse_error& e) {
    // The library's parse_error does not derive from std::runtime_error, the type the fetch
    // catches, so it is rethrown as one. The duplicate-key error already has that type and passes
    // through.
    throw std::runtime_error(e.what());
  }
}

// "+17" and "17" are 17; empty, signs, letters and overflow are none.
std::optional<std::uint32_t> parse_major_key(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the 64-bit value never exceeds ten times the 32-bit maximum
    // plus nine and cannot wrap. "4294967295" passes; "4294967296" ends here on its last digit.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The pointer leads into `m` and is valid only while that manifest lives unchanged; null means the
// type is not listed.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, ToolRelease>>>>* majors_of(
    const ToolManifest& m, const std::string& type) {
  for (const auto& [name, majors] : m.tools) {
    if (name == type) return &majors;
  }
  return nullptr;
}

const ToolRelease* platform_release(const std::vector<std::pair<std::string, ToolRelease>>& platforms) {
  for (const auto& [key, release] : platforms) {
    if (key == tool_platform_key()) return &release;
  }
  return nullptr;
}

}  // namespace

ToolManifest parse_tool_manifest(const std::string& bytes) {
  const json doc = parse_strict(bytes);
  as_map(doc, "struct ToolManifest");
  ToolManifest m;
  const json& version = field(doc, "schemaVersion");
  if (!version.is_number_integer() || version.is_number_float()) bad_type(version, "u32");
  // The parser stores non-negative integers as unsigned, so what is refused here is a negative
  // number such as -1. A value written as 1.0 is a float and already failed above.
  if (version.is_number_integer() && !version.is_number_unsigned()) bad_type(version, "u32");
  // Compared at 64 bits first, because reading 4294967296 straight into 32 bits would silently
  // give 0.
  if (version.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("invalid value: integer `" + version.dump() + "`, expected u32");
  }
  m.schema_version = version.get<std::uint32_t>();
  // Type, major and platform keys are kept as plain text, so a major named "abc" does not fail the
  // parse; find_latest_in skips it later. The loops hold references into `doc`, which stays alive
  // until the return.
  for (const auto& [type, majors] : as_map(field(doc, "tools"), "a map").items()) {
    auto& type_entry = m.tools.emplace_back(type, decltype(m.tools)::value_type::second_type{});
    for (const auto& [major, platforms] : as_map(majors, "a map").items()) {
      auto& major_entry = type_entry.second.emplace_back(major, std::vector<std::pair<std::string, ToolRelease>>{});
      for (const auto& [platform, release] : as_map(platforms, "a map").items()) {
        // Releases of all platforms are read, so one malformed entry fails the whole manifest even
        // when it is for another platform.
        major_entry.second.emplace_back(platform, read_release(release));
      }
    }
  }
  return m;
}

bool verify_ed25519(const std::string& public_key, const std::string& message, const std::string& signature) {
  // The lengths are checked first because the key is passed to OpenSSL as a bare pointer with a
  // fixed length of 32.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument must be null and the message is verified
  // in one call. Only 1 means a match; OpenSSL reports other errors with different values, hence
  // the comparison instead of a truth test.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

ToolManifestSource::ToolManifestSource(const ToolServiceSettings& settings) : settings_(settings) {
  // Decoding the key up front refuses an unusable build setting before any request.
  EVP_PKEY* key = settings_.public_key.size() == 32
                      ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                    reinterpret_cast<const unsigned char*>(settings_.public_key.data()),
                                                    32)
                      : nullptr;
  if (!key) manifest_fail("Invalid CLI-tools public key");
  EVP_PKEY_free(key);
}

Task<std::string> ToolManifestSource::fetch_file(const std::string& name, std::size_t max_bytes) {
  if (settings_.base_url.empty()) manifest_fail("Manifest fetch failed: no tool-download service is configured");
  // Trailing slashes are dropped so that a base ending in "/tools//" still gives
  // "/tools/manifest.json".
  std::string base = settings_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + name;
  if (!is_allowed_download_address(url)) manifest_fail("Manifest fetch failed: refusing a non-https address: " + url);
  http::HttpClient client(settings_.manifest_timeouts);
  std::optional<http::HttpResponse> response;
  try {
    response.emplace(co_await client.send(client.request(http::Method::Get, url)));
  } catch (const http::HttpFailure& e) {
    manifest_fail(std::string("Manifest fetch failed: ") + e.what());
  }
  if (!response->is_success()) manifest_fail("Manifest fetch failed with status: " + http::status_text(response->status()));
  // Read only up to its bound: the signature is checked over the whole
  // text, so nothing larger is ever held for it.
  std::string body;
  try {
    while (auto chunk = co_await response->next_chunk()) {
      // The body never exceeds max_bytes, so the subtraction cannot wrap. With a bound of 100 and
      // 60 bytes held, a chunk of 40 is taken and one of 41 is refused before it is appended.
      if (chunk->size() > max_bytes - body.size()) {
        manifest_fail("Manifest fetch failed: " + name + " is larger than " + std::to_string(max_bytes) + " bytes");
      }
      body += *chunk;
    }
  } catch (const http::HttpFailure& e) {
    manifest_fail(std::string("Manifest read failed: ") + e.what());
  }
  co_return body;
}

Task<ToolManifest> ToolManifestSource::fetch() {
  {
    // The lock ends with this block, before the first co_await: a coroutine may resume on another
    // thread, and a mutex must be released by the thread that took it. Callers that find the cache
    // stale together may each download.
    std::shared_lock lock(cache_lock_);
    if (cache_ && std::chrono::steady_clock::now() - cache_->first < kCacheLifetime) co_return cache_->second;
  }
  const std::string manifest = co_await fetch_file("manifest.json", kMaxManifestBytes);
  const std::string signature = co_await fetch_file("manifest.json.sig", kMaxSignatureBytes);
  // The signature file holds the 64 raw bytes, not a text encoding, so even a trailing newline
  // makes it malformed.
  if (signature.size() != 64) manifest_fail("Malformed manifest signature");
  if (!verify_ed25519(settings_.public_key, manifest, signature)) manifest_fail("Manifest signature verification failed");
  ToolManifest parsed;
  try {
    parsed = parse_tool_manifest(manifest);
  } catch (const std::runtime_error& e) {
    manifest_fail(std::string("Malformed manifest JSON: ") + e.what());
  }
  {
    std::unique_lock lock(cache_lock_);
    // Reached only after verification and parsing succeed, so a failed fetch leaves the earlier
    // entry untouched.
    cache_.emplace(std::chrono::steady_clock::now(), parsed);
  }
  co_return parsed;
}

std::optional<ToolRelease> find_release_for_major(const ToolManifest& m, const std::string& type, std::uint32_t major) {
  const auto* majors = majors_of(m, type);
  if (!majors) return std::nullopt;
  // Keys are compared as plain decimal text: major 17 matches "17" but not "017".
  const std::string key = std::to_string(major);
  for (const auto& [name, platforms] : *majors) {
    if (name != key) continue;
    if (const ToolRelease* r = platform_release(platforms)) return *r;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, ToolRelease>> find_latest_in(const ToolManifest& m, const std::string& type) {
  const auto* majors = majors_of(m, type);
  if (!majors) return std::nullopt;
  std::optional<std::pair<std::uint32_t, ToolRelease>> best;
  for (const auto& [name, platforms] : *majors) {
    auto n = parse_major_key(name);
    const ToolRelease* r = n ? platform_release(platforms) : nullptr;
    // Majors are compared as numbers, so 17 beats 9. One without a release for this platform is
    // passed over: with 16, 17 and 18 listed and 18 lacking this platform, the answer is 17. On
    // equal numbers the later entry wins.
    if (r && (!best || *n >= best->first)) best.emplace(*n, *r);
  }
  return best;
}

Task<std::optional<std::pair<std::uint32_t, ToolRelease>>> find_latest_release(const ToolServiceSettings& settings,
                                                                               const std::string& type) {
  std::optional<ToolManifest> manifest;
  try {
    // Built inside the try because the constructor also throws when the public key is unusable.
    // Any AppError becomes an empty answer, so callers cannot tell a failed fetch from a type
    // without releases.
    ToolManifestSource source(settings);
    manifest = co_await source.fetch();
  } catch (const AppError&) {
    co_return std::nullopt;
  }
  co_return find_latest_in(*manifest, type);
}

}  // namespace korvanest::providers::backup_restore
