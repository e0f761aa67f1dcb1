/*
 * Checks a connection's settings and throws a coded error at the first rule that fails. The form
 * check tests the name, picks a settings rule by database type, and then looks at the TLS mode
 * together with the SSH tunnel. The rules are plain functions without state, so they can be handed
 * out as pointers and used apart from a form. The text rules share one blank test, which decodes
 * UTF-8 by hand.
 */
#include "services/connections/connection_validation.hpp"

#include <cstdint>

#include "support/app_error.hpp"

namespace korvanest::services::connections {
namespace {

// Matches the Unicode White_Space property. The zero-width space U+200B is outside it, so a name
// made only of that character counts as filled in.
bool is_unicode_space_code(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// An absent value and one of white space alone are treated alike.
bool blank(const std::optional<std::string>& text) { return !text || is_blank_text(*text); }

void file_rule(const ConnectionConfig& config) {
  if (blank(config.file_path)) {
    throw AppError::from_message(ErrorCode::VALID_005, "File path is required for SQLite");
  }
}

// Either setting is enough; the error comes only when both are blank.
void mongodb_rule(const ConnectionConfig& config) {
  if (blank(config.connection_string) && blank(config.host)) {
    throw AppError::from_message(ErrorCode::VALID_007, "MongoDB requires either a connection string or host");
  }
}

}  // namespace

bool is_blank_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length. A stray continuation byte (0x80 to 0xBF) gives 0,
    // which the next line takes as content.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;  // not UTF-8: content
    // The mask drops the length bits of the lead byte. For 0xC2 0xA0 the length is 2, the mask is
    // 0x1F and cp starts at 2; the loop then makes (2 << 6) | 0x20 = 0xA0, the no-break space.
    std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (!is_unicode_space_code(cp)) return false;
    i += length;
  }
  return true;
}

void check_host_rule(const ConnectionConfig& config) {
  if (blank(config.host)) throw AppError::from_message(ErrorCode::VALID_006, "Host is required");
}

ConfigValidator validator_for_database_type(DatabaseType type) {
  switch (type) {
    case DatabaseType::Postgresql:
    case DatabaseType::Cockroachdb:
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb:
    case DatabaseType::Mssql:
    case DatabaseType::Redis: return check_host_rule;
    case DatabaseType::Sqlite: return file_rule;
    case DatabaseType::Mongodb: return mongodb_rule;
    default: return nullptr;
  }
}

void check_ssl_mode_with_ssh_tunnel(const ConnectionConfig& config) {
  if (!config.ssl || !config.ssh_tunnel || !config.ssh_tunnel->enabled) return;
  // The placeholder only fills the error text, for a configuration saved without a host.
  const std::string host = config.host.value_or("<host>");
  using domain::connection::SslMode;
  // libpq is given the saved host for the certificate check and the
  // tunnel's address apart, so verify-full holds through a tunnel there.
  const bool keeps_host_name = config.type == DatabaseType::Postgresql || config.type == DatabaseType::Cockroachdb;
  if (config.ssl->mode == SslMode::VerifyFull && !keeps_host_name) {
    throw AppError::from_message(
        ErrorCode::VALID_007,
        "Can't use SSL mode 'verify-full' with an SSH tunnel. The tunnel forwards the connection through 127.0.0.1, "
        "so verify-full checks the certificate's hostname against 127.0.0.1 instead of the real host '" +
            host +
            "' and the handshake fails. Switch to SSL mode 'verify-ca' - it still validates the certificate against "
            "your CA, and the SSH tunnel already secures the network path to the host - or connect without the SSH "
            "tunnel.");
  }
  // Goes by the numeric order of the enum: verify-ca is refused for the types declared after
  // Mariadb. Adding or moving a DatabaseType value therefore decides by its position whether this
  // rule applies to it.
  if (config.ssl->mode == SslMode::VerifyCa && static_cast<int>(config.type) > static_cast<int>(DatabaseType::Mariadb)) {
    throw AppError::from_message(
        ErrorCode::VALID_007,
        "Can't use SSL mode 'verify-ca' with an SSH tunnel on this engine. The tunnel forwards the connection through "
        "127.0.0.1, and this engine's driver still checks the certificate hostname under verify-ca - so it validates "
        "against 127.0.0.1 instead of the real host '" +
            host +
            "' and the handshake fails. Switch to SSL mode 'require' (still encrypted; the SSH tunnel already secures "
            "the network path to the host), or connect without the SSH tunnel.");
  }
}

void validate_connection_form(const repositories::connection::ConnectionFormData& form) {
  if (is_blank_text(form.name)) {
    throw AppError::from_message(ErrorCode::VALID_004, "Connection name cannot be empty");
  }
  // A null validator means the type has no rule of its own; the host rule then stands in, so each
  // type gets some settings check.
  const ConfigValidator validate = validator_for_database_type(form.database_type);
  (validate ? validate : check_host_rule)(form.config);
  check_ssl_mode_with_ssh_tunnel(form.config);
}

}  // namespace korvanest::services::connections
