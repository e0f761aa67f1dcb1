// The secret fields of a connection configuration in one place: what the
// store encrypts and decrypts, and what never reaches the front end.
//
// Text secrets: connectionString; auth password, apiKey, token, certificate,
// privateKey, secretAccessKey, sessionToken; sshTunnel password, privateKey,
// passphrase; ssl clientKeyPassword, clientKey. Beside them auth credentials,
// a JSON value (encrypted at rest as one string).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/connection/connection_config.hpp"
#include "domain/connection/saved_connection.hpp"

namespace korvanest::domain::connection {

// Calls fn(std::optional<std::string>&) for every text secret slot, present
// or not (const slots for a const configuration). Credentials are not a text.
template <typename Config, typename Fn>
  requires std::is_same_v<std::remove_const_t<Config>, ConnectionConfig>
void for_each_text_secret(Config& config, Fn&& fn) {
  fn(config.connection_string);
  if (config.auth) {
    auto& a = *config.auth;
    fn(a.password);
    fn(a.api_key);
    fn(a.token);
    fn(a.certificate);
    fn(a.private_key);
    fn(a.secret_access_key);
    fn(a.session_token);
  }
  if (config.ssh_tunnel) {
    auto& s = *config.ssh_tunnel;
    fn(s.password);
    fn(s.private_key);
    fn(s.passphrase);
  }
  if (config.ssl) {
    auto& s = *config.ssl;
    fn(s.client_key_password);
    fn(s.client_key);
  }
}

// Whether a TLS client key is the key itself (PEM text, or anything of more
// than one line) rather than the path of a key file.
bool is_inline_key_material(std::string_view key);

// Sets every has-flag from its secret (true when present and not empty;
// hasCredentials when present) and removes the secrets. The connection string
// is left to the caller, which masks it.
void replace_secrets_with_flags(ConnectionConfig& config);

// The front-end form of a record, made just before it is sent: secrets
// replaced by flags, and the connection string masked (redact_secrets: a URL
// password or a password-like key=value reads "***").
void redact_connection_secrets(SavedConnection& connection);

}  // namespace korvanest::domain::connection
