#include "domain/connection/connection_secrets.hpp"

#include "support/redact.hpp"

namespace korvanest::domain::connection {
namespace {

// Whether the secret is there, then removes it.
bool take_secret(std::optional<std::string>& secret) {
  const bool present = secret && !secret->empty();
  secret.reset();
  return present;
}

}  // namespace

bool is_inline_key_material(std::string_view key) {
  return key.find("-----BEGIN") != std::string_view::npos || key.find('\n') != std::string_view::npos;
}

void replace_secrets_with_flags(ConnectionConfig& config) {
  if (config.auth) {
    auto& a = *config.auth;
    a.has_password = take_secret(a.password);
    a.has_api_key = take_secret(a.api_key);
    a.has_token = take_secret(a.token);
    a.has_private_key = take_secret(a.private_key);
    a.has_certificate = take_secret(a.certificate);
    a.has_secret_access_key = take_secret(a.secret_access_key);
    a.has_session_token = take_secret(a.session_token);
    a.has_credentials = a.credentials.has_value();
    a.credentials.reset();
  }
  if (config.ssh_tunnel) {
    auto& s = *config.ssh_tunnel;
    s.has_password = take_secret(s.password);
    s.has_private_key = take_secret(s.private_key);
    s.has_passphrase = take_secret(s.passphrase);
  }
  if (config.ssl) {
    auto& s = *config.ssl;
    s.has_client_key_password = take_secret(s.client_key_password);
    // A key given as a file path is no secret and the form shows it; key
    // material itself only says that it is there.
    if (s.client_key && is_inline_key_material(*s.client_key)) {
      s.has_client_key = take_secret(s.client_key);
    } else {
      s.has_client_key = false;
    }
  }
}

void redact_connection_secrets(SavedConnection& connection) {
  replace_secrets_with_flags(connection.config);
  auto& text = connection.config.connection_string;
  if (text) text = redact_secrets(*text);
}

}  // namespace korvanest::domain::connection
