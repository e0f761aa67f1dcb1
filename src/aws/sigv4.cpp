/*
 * Computes the query parameters that presign a request with AWS Signature Version 4. presign_query
 * checks its input, gathers the parameters, hashes the canonical request and signs a text holding
 * that hash with a key derived from the secret. One timestamp supplies the date parameter, the
 * scope and the key's date, so the three agree. Invalid parameters and OpenSSL failures surface as
 * exceptions.
 */
#include "aws/sigv4.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace korvanest::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Clearing alone would only reset the length and leave the bytes in memory, so the whole capacity
// is overwritten first.
void wipe(std::string& text) noexcept {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

AwsCredentials::AwsCredentials(std::string access_key_id, std::string secret_access_key,
                               std::optional<std::string> session_token)
    : access_key_id_(std::move(access_key_id)),
      secret_access_key_(std::move(secret_access_key)),
      session_token_(std::move(session_token)) {}

// The access key id is not wiped: it is no secret and travels in X-Amz-Credential.
AwsCredentials::~AwsCredentials() {
  wipe(secret_access_key_);
  if (session_token_) wipe(*session_token_);
}

// Keeps only the unreserved characters, so "a b/c" becomes "a%20b%2Fc".
std::string uri_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

std::string canonical_query_string(const QueryPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(pairs.size());
  for (const auto& [k, v] : pairs) encoded.emplace_back(uri_encode(k), uri_encode(v));
  // Sorted after encoding, because that can change the order: ':' comes after '5', but its encoded
  // form "%3A" comes before it. Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Returns the 32 raw bytes rather than hex, since the result serves as the key of the next step.
// They may include zero bytes, so the length is passed along explicitly.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  std::string out(reinterpret_cast<const char*>(mac), len);
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

// Each HMAC result is the key for the next, which ties the final key to one date, region and
// service. The intermediate keys are wiped here; the returned one is the caller's to wipe, as
// presign_query does.
std::string derive_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                               std::string_view service) {
  std::string seed = "AWS4";
  seed.append(secret);
  std::string k_date = hmac_sha256(seed, date);
  std::string k_region = hmac_sha256(k_date, region);
  std::string k_service = hmac_sha256(k_region, service);
  std::string k_signing = hmac_sha256(k_service, "aws4_request");
  wipe(seed);
  wipe(k_date);
  wipe(k_region);
  wipe(k_service);
  return k_signing;
}

// Formats in UTC, as the trailing Z states, for example "20240102T030405Z". presign_query relies
// on the first eight characters being the date.
std::string amz_date(SystemTime time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

QueryPairs presign_query(const PresignRequest& request, const AwsCredentials& credentials,
                         const PresignParams& params) {
  if (params.region.empty()) throw std::invalid_argument("the signing region is empty");
  if (params.service.empty()) throw std::invalid_argument("the signing name is empty");
  // The upper limit is seven days: 7 * 86400 = 604800.
  if (params.expires.count() < 1 || params.expires.count() > 604800) {
    throw std::invalid_argument("a presigned request expires after 1 to 604800 seconds");
  }
  const std::string timestamp = amz_date(params.time);
  const std::string date = timestamp.substr(0, 8);
  const std::string scope = date + "/" + params.region + "/" + params.service + "/aws4_request";

  QueryPairs added;
  added.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  added.emplace_back("X-Amz-Credential", credentials.access_key_id() + "/" + scope);
  added.emplace_back("X-Amz-Date", timestamp);
  added.emplace_back("X-Amz-Expires", std::to_string(params.expires.count()));
  added.emplace_back("X-Amz-SignedHeaders", "host");
  // The token must be in place before signing, so that the signature covers it.
  if (credentials.session_token()) added.emplace_back("X-Amz-Security-Token", *credentials.session_token());

  // The request's own pairs are signed as well but not returned; the caller has to send them
  // unchanged beside the added ones.
  QueryPairs all = request.query;
  all.insert(all.end(), added.begin(), added.end());
  // The empty line ends the header block, and the "host" after it must match X-Amz-SignedHeaders.
  // Path and payload hash go in exactly as given.
  std::string canonical = request.method + "\n" + request.path + "\n" + canonical_query_string(all) + "\n" +
                          "host:" + request.host + "\n\n" + "host\n" + request.payload_hash;
  const std::string to_sign =
      std::string(kAlgorithm) + "\n" + timestamp + "\n" + scope + "\n" + sha256_hex(canonical);
  std::string key = derive_signing_key(credentials.secret_access_key(), date, params.region, params.service);
  // Added last, because the signature cannot be part of the query it signs.
  added.emplace_back("X-Amz-Signature", hex(hmac_sha256(key, to_sign)));
  wipe(key);
  return added;
}

}  // namespace korvanest::aws
