// "sqlserver://" connection strings: user:password@host:port;database=name
// followed by ?key=value settings (encryption and certificate trust).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanest::providers::database::mssql {

enum class EncryptionMode { Off, On, Required };

struct SqlServerConnectParams {
  std::string host;
  std::uint16_t port = 1433;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  bool trust_server_certificate = false;
  std::optional<std::string> ca_file;
  EncryptionMode encryption = EncryptionMode::Required;
};

// "%" and two hexadecimal digits become that byte; any other "%" stays. The
// bytes are read as UTF-8, invalid sequences becoming U+FFFD.
std::string percent_decode(std::string_view text);

// What a string without "trustServerCertificate" means. The connection
// form's strings always carry it; a string the user typed, or one of
// another origin, verifies the server's certificate unless it says otherwise.
enum class CertificateDefault { Trust, Verify };

// Throws AppError CONN_001 with the parser's message.
SqlServerConnectParams parse_sqlserver_url(std::string_view url, CertificateDefault absent = CertificateDefault::Verify);

}  // namespace korvanest::providers::database::mssql
