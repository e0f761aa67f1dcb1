// AWS RDS IAM authentication: a presigned "connect" request for the database
// user, signed for the "rds-db" service and valid for 900 seconds, sent to the
// server as the password of one connection attempt. Nothing is cached: each
// attempt signs afresh with the current time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/connection/connection_config.hpp"
#include "support/app_error.hpp"
#include "support/time.hpp"

namespace korvanest::services::lifecycle {

// A named profile of the shared credentials file (already trimmed).
struct IamProfile {
  std::string name;
};
// Keys stored with the connection, exactly as stored.
struct IamAccessKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};
using IamCredentialSource = std::variant<IamProfile, IamAccessKeys>;

struct IamTokenRequest {
  std::string host;  // as configured, before any tunnel rewrite
  std::uint16_t port = 0;
  std::string user;    // trimmed
  std::string region;  // trimmed
  IamCredentialSource source;
};

// IAM_001 with the message; every failure of IAM authentication is one.
AppError iam_error(std::string_view message);

// 1 to 64 bytes of lower-case ASCII letters, digits and hyphens; IAM_001 otherwise.
void validate_aws_region(std::string_view region);

// The inputs of a token from a configuration whose authentication type is
// "iam", checked in order (region, its form, user, host, port); IAM_001.
IamTokenRequest iam_request_from_config(const domain::connection::ConnectionConfig& config);

// The token: host[:port]/?Action=connect&DBUser=...&X-Amz-... (form-encoded).
// IAM_001 on any failure; messages name the profile, path, host and port,
// never a key.
std::string generate_rds_iam_token(const IamTokenRequest& request, SystemTime now = now_utc());

// The TLS section of the configuration copy that carries a token. The token
// is a credential, so it never goes out unencrypted or to an unverified peer
// when the user gave the means to verify it:
// - with a CA certificate and a mode below verify-ca: verify-full (through
//   an SSH tunnel too on PostgreSQL, whose driver checks the saved host), or
//   verify-ca through a tunnel on the other engines (their driver would
//   check 127.0.0.1);
// - without a CA: no section, "disable" or "prefer" become "require" (no
//   client certificates kept for "disable" or no section);
// - verify-ca and verify-full stay as they are.
void require_tls_for_iam(domain::connection::ConnectionConfig& config, bool tunnelled);

}  // namespace korvanest::services::lifecycle
