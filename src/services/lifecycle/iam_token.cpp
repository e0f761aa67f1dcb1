/*
 * Turns a saved connection's settings into a short-lived signed token that serves as the database
 * password. iam_request_from_config checks and trims the settings and chooses the credential
 * source; generate_rds_iam_token then resolves the keys, signs a "connect" query and writes it out
 * as text. require_tls_for_iam is a separate step on the configuration that will carry the token,
 * raising its TLS mode where it is too low. Nothing is kept between calls, so a changed
 * credentials file counts from the next token on.
 */
#include "services/lifecycle/iam_token.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "aws/credentials_file.hpp"
#include "aws/endpoint.hpp"
#include "aws/sigv4.hpp"
#include "services/connections/connection_validation.hpp"

namespace korvanest::services::lifecycle {
namespace aws = korvanest::aws;
using domain::connection::ConnectionConfig;
using domain::connection::SslConfig;
using domain::connection::SslMode;

namespace {

// A fixed ASCII set, so the result does not depend on the process locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Text made only of white space comes back empty, which the callers below treat the same as a
// missing value.
std::string trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::unique_ptr<aws::AwsCredentials> profile_credentials(const std::string& profile) {
  const auto file = aws::shared_credentials_file();
  if (!file) throw iam_error("could not locate the home directory for ~/.aws/credentials");
  std::ifstream in(*file, std::ios::binary);
  if (!in) throw iam_error("failed to read " + file->string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw iam_error("failed to read " + file->string() + ": " + std::strerror(errno));
  std::string content = text.str();
  auto found = aws::parse_credentials_profile(content, profile);
  std::fill(content.begin(), content.end(), '\0');
  // The session token is not checked, because long-term keys have none; it is passed on as an
  // optional value.
  if (!found.access_key_id || !found.secret_access_key) {
    throw iam_error("AWS profile '" + profile +
                    "' is missing aws_access_key_id / aws_secret_access_key in ~/.aws/credentials");
  }
  return std::make_unique<aws::AwsCredentials>(*found.access_key_id, *found.secret_access_key,
                                               found.session_token);
}

// The profile is tried first; the variant has just two alternatives, so the std::get after it
// finds the stored keys. Blank keys are refused here and not in iam_request_from_config, which
// lets them through. Keys that pass are used untrimmed.
std::unique_ptr<aws::AwsCredentials> resolve_credentials(const IamCredentialSource& source) {
  if (const auto* profile = std::get_if<IamProfile>(&source)) return profile_credentials(profile->name);
  const auto& keys = std::get<IamAccessKeys>(source);
  if (connections::is_blank_text(keys.access_key_id) || connections::is_blank_text(keys.secret_access_key)) {
    throw iam_error("AWS access key id and secret access key are required");
  }
  return std::make_unique<aws::AwsCredentials>(keys.access_key_id, keys.secret_access_key, keys.session_token);
}

}  // namespace

AppError iam_error(std::string_view message) { return AppError::from_message(ErrorCode::IAM_001, message); }

void validate_aws_region(std::string_view region) {
  bool ok = !region.empty() && region.size() <= 64;
  // "eu-west-1" passes, while "EU-west-1" fails at its first letter and "eu_west_1" at the
  // underscore.
  for (const char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) ok = false;
  }
  if (!ok) {
    throw iam_error("invalid AWS region for IAM authentication: expected lowercase letters, digits and hyphens (1-64 chars)");
  }
}

IamTokenRequest iam_request_from_config(const ConnectionConfig& config) {
  // Stands in for a missing auth section, so that case fails with the same "region is required"
  // message as an empty region.
  static const domain::connection::AuthConfig kNoAuth;
  const auto& auth = config.auth ? *config.auth : kNoAuth;
  IamTokenRequest out;
  out.region = trimmed(auth.region.value_or(""));
  if (out.region.empty()) throw iam_error("AWS region is required for IAM authentication");
  validate_aws_region(out.region);
  out.user = trimmed(auth.username.value_or(""));
  if (out.user.empty()) throw iam_error("a database username is required for IAM authentication");
  if (!config.host) throw iam_error("a database host is required for IAM authentication");
  out.host = *config.host;
  if (!config.port) throw iam_error("a database port is required for IAM authentication");
  out.port = *config.port;
  // A profile name wins over stored keys, even when both are filled in; a blank name counts as
  // none.
  const std::string profile = trimmed(auth.profile.value_or(""));
  if (!profile.empty()) {
    out.source = IamProfile{profile};
  } else {
    out.source = IamAccessKeys{auth.access_key_id.value_or(""), auth.secret_access_key.value_or(""),
                               auth.session_token};
  }
  return out;
}

std::string generate_rds_iam_token(const IamTokenRequest& request, SystemTime now) {
  // Checked again because a request can also be built without iam_request_from_config.
  validate_aws_region(request.region);
  const auto credentials = resolve_credentials(request.source);

  aws::PresignParams params;
  params.region = request.region;
  params.service = "rds-db";
  params.time = now;
  params.expires = std::chrono::seconds(900);

  aws::PresignRequest signable;
  try {
    signable.host = aws::https_authority(request.host, request.port);
  } catch (const std::invalid_argument& e) {
    throw iam_error("invalid RDS endpoint " + request.host + ":" + std::to_string(request.port) + ": " + e.what());
  }
  // These pairs are both signed and written into the token below, so a change here reaches both
  // and they stay in step.
  signable.query = {{"Action", "connect"}, {"DBUser", request.user}};

  aws::QueryPairs signature;
  try {
    signature = aws::presign_query(signable, *credentials, params);
  } catch (const std::exception& e) {
    throw iam_error(std::string("failed to sign the RDS token: ") + e.what());
  }
  // Starts with the very authority that was signed; building it again from host and port could
  // give text that the signature does not cover.
  std::string token = signable.host + "/?";
  bool first = true;
  auto append = [&](const std::pair<std::string, std::string>& pair) {
    if (!first) token += '&';
    first = false;
    token += aws::form_urlencode(pair.first);
    token += '=';
    token += aws::form_urlencode(pair.second);
  };
  // The signed request's own pairs come first and the signature's follow, giving
  // "Action=connect&DBUser=app&" and then the signing fields for a user named app.
  for (const auto& pair : signable.query) append(pair);
  for (const auto& pair : signature) append(pair);
  return token;
}

void require_tls_for_iam(ConnectionConfig& config, bool tunnelled) {
  const bool has_ca = config.ssl && config.ssl->ca_cert && !config.ssl->ca_cert->empty();
  // A missing section counts as Disable, so it takes the same branch below as a section that turns
  // TLS off.
  const SslMode mode = config.ssl ? config.ssl->mode : SslMode::Disable;
  if (mode == SslMode::VerifyCa || mode == SslMode::VerifyFull) return;
  if (has_ca) {
    // Through a tunnel libpq still checks the saved host name; other drivers
    // would check 127.0.0.1 and can only verify the CA.
    const bool keeps_host_name =
        config.type == domain::DatabaseType::Postgresql || config.type == domain::DatabaseType::Cockroachdb;
    // With a CA and a tunnel, MySQL gets VerifyCa and PostgreSQL VerifyFull; without a tunnel both
    // get VerifyFull. has_ca implies that config.ssl is set.
    config.ssl->mode = tunnelled && !keeps_host_name ? SslMode::VerifyCa : SslMode::VerifyFull;
    return;
  }
  if (mode == SslMode::Disable) {
    SslConfig fresh;
    fresh.mode = SslMode::Require;
    config.ssl = fresh;
    return;
  }
  // config.ssl is set here, since a missing section has already returned through the Disable
  // branch.
  config.ssl->mode = SslMode::Require;  // "prefer" would fall back to plain text
}

}  // namespace korvanest::services::lifecycle
