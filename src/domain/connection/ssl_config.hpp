// TLS settings of a connection. Secrets: clientKeyPassword and clientKey (the
// client's private key, whether its text or its file); both are encrypted at
// rest and replaced by their has-flags toward the front end. caCert and
// clientCert are public and travel as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/connection/json_reader.hpp"

namespace korvanest::domain::connection {

// In order of strictness; the URL builders compare against VerifyCa.
enum class SslMode : std::uint8_t { Disable, Prefer, Require, VerifyCa, VerifyFull };

std::string_view ssl_mode_name(SslMode mode);

struct SslConfig {
  SslMode mode = SslMode::Disable;
  std::optional<std::string> ca_cert;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  std::optional<std::string> client_key_password;
  bool has_client_key_password = false;
  bool has_client_key = false;

  bool operator==(const SslConfig&) const = default;
};

SslConfig read_ssl_config(JsonReader& reader);
void write_ssl_config(std::string& out, const SslConfig& config);

}  // namespace korvanest::domain::connection
