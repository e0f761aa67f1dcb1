// The checks a connection form passes before it is created or saved, and
// the rules shared with the connection tests.
#pragma once

#include <string_view>

#include "domain/connection/connection_config.hpp"
#include "repositories/connection/connection_form.hpp"

namespace korvanest::services::connections {

using domain::DatabaseType;
using domain::connection::ConnectionConfig;

// Whether the text is empty after removing Unicode white space at both ends.
bool is_blank_text(std::string_view text);

using ConfigValidator = void (*)(const ConnectionConfig& config);

// The settings rule of a database type: the file rule for SQLite (VALID_005
// "File path is required for SQLite"), the connection-string-or-host rule
// for MongoDB (VALID_007), the host rule for the other engines with a
// provider (VALID_006 "Host is required"); null for the types without a
// provider, for which the caller applies the host rule.
ConfigValidator validator_for_database_type(DatabaseType type);

void check_host_rule(const ConnectionConfig& config);

// VALID_007 for a TLS mode whose certificate check cannot pass through an
// enabled SSH tunnel (verify-full on every engine; verify-ca on the engines
// whose driver checks the host name).
void check_ssl_mode_with_ssh_tunnel(const ConnectionConfig& config);

// The name (VALID_004 "Connection name cannot be empty"), the rule of the
// form's type, then the TLS and tunnel combination; the first failure wins.
void validate_connection_form(const repositories::connection::ConnectionFormData& form);

}  // namespace korvanest::services::connections
