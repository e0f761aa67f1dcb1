// AWS Signature Version 4, the presigned (query-string) form: the request is
// signed over its canonical form and the signature travels as query
// parameters, so the whole signed request is one URL. Only what presigned
// GET requests need is here: one signed header (host), a fixed payload hash.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/time.hpp"

namespace korvanest::aws {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Access keys; the secret texts are overwritten with zeros when released.
class AwsCredentials {
 public:
  AwsCredentials(std::string access_key_id, std::string secret_access_key,
                 std::optional<std::string> session_token = std::nullopt);
  AwsCredentials(const AwsCredentials&) = delete;
  AwsCredentials& operator=(const AwsCredentials&) = delete;
  ~AwsCredentials();

  const std::string& access_key_id() const noexcept { return access_key_id_; }
  const std::string& secret_access_key() const noexcept { return secret_access_key_; }
  const std::optional<std::string>& session_token() const noexcept { return session_token_; }

 private:
  std::string access_key_id_;
  std::string secret_access_key_;
  std::optional<std::string> session_token_;
};

// SHA-256 of the empty body, the payload hash of a GET without body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct PresignRequest {
  std::string method = "GET";
  // The Host header as sent: the host, and ":port" when not the scheme's default.
  std::string host;
  std::string path = "/";  // already URI-encoded
  QueryPairs query;        // the request's own parameters, unencoded
  std::string payload_hash = std::string(kEmptyPayloadHash);
};

struct PresignParams {
  std::string region;
  std::string service;
  SystemTime time{};
  std::chrono::seconds expires{900};
};

// The parameters to add to the request's query, in this order:
// X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date, X-Amz-Expires,
// X-Amz-SignedHeaders, X-Amz-Security-Token (with a session token, even an
// empty one), X-Amz-Signature. Values unencoded. Throws std::invalid_argument
// for an empty region or service or an expiry outside 1..604800 seconds.
QueryPairs presign_query(const PresignRequest& request, const AwsCredentials& credentials,
                         const PresignParams& params);

// The steps, exposed for checking against published examples.
std::string uri_encode(std::string_view text);  // RFC 3986 unreserved kept, %XX upper-case
std::string canonical_query_string(const QueryPairs& pairs);
std::string sha256_hex(std::string_view data);
std::string hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view data);
// kSigning of the secret, the date (YYYYMMDD), region and service.
std::string derive_signing_key(std::string_view secret, std::string_view date, std::string_view region,
                               std::string_view service);
std::string amz_date(SystemTime time);  // YYYYMMDDTHHMMSSZ

}  // namespace korvanest::aws
