// How a connection authenticates. Eight secrets (password, apiKey, token,
// certificate, privateKey, credentials, secretAccessKey, sessionToken) are
// encrypted at rest and replaced by their has-flags toward the front end;
// flags sent back by the front end are not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connection/json_reader.hpp"

namespace korvanest::domain::connection {

enum class AuthType : std::uint8_t { Password, ApiKey, Iam, Oauth, Certificate, None };

std::string_view auth_type_name(AuthType type);

struct AuthConfig {
  AuthType type = AuthType::None;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> api_key;
  std::optional<std::string> token;
  std::optional<std::string> certificate;
  std::optional<std::string> private_key;
  std::optional<json> credentials;  // any value but null, verbatim
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> profile;
  bool has_password = false;
  bool has_api_key = false;
  bool has_token = false;
  bool has_private_key = false;
  bool has_certificate = false;
  bool has_secret_access_key = false;
  bool has_session_token = false;
  bool has_credentials = false;

  bool operator==(const AuthConfig&) const = default;
};

AuthConfig read_auth_config(JsonReader& reader);
void write_auth_config(std::string& out, const AuthConfig& config);

}  // namespace korvanest::domain::connection
