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
  bool trust_server_certificate = true;
  std::optional<std::string> ca_file;
  EncryptionMode encryption = EncryptionMode::Required;
};

// "%" and two hexadecimal digits become that byte; any other "%" stays. The
// bytes are read as UTF-8, invalid sequences becoming U+FFFD.
std::string percent_decode(std::string_view text);

// What a string without "trustServerCertificate" means: the connection
// form's strings always carry it; the backup engines, which reach servers
// with strings of other origins too, verify unless told otherwise.
enum class CertificateDefault { Trust, Verify };

// Throws AppError CONN_001 with the parser's message.
SqlServerConnectParams parse_sqlserver_url(std::string_view url, CertificateDefault absent = CertificateDefault::Trust);

}  // namespace korvanest::providers::database::mssql
