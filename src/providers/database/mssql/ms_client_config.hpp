// FreeTDS reads its settings per login from a configuration file; it has no
// per-login TLS switch. Each distinct set of settings (host, port, encryption,
// certificate trust) gets a section of its own in one private file of ours,
// and a login names its section. The file holds no secrets (the password
// travels in the login record), is created 0600 and replaced atomically.
#pragma once

#include <string>

#include "providers/database/mssql/ms_url.hpp"

namespace korvanest::providers::database::mssql {

// The section's lines for these parameters, without its [name] header.
// Encryption on or required gives "require" (the whole session, a server
// that cannot is refused); off gives "request", so the login itself is still
// encrypted by a server that offers TLS. A CA file is verified against; a
// trusted server certificate is verified against nothing; otherwise the
// system store and the host name are checked. The protocol version is fixed
// at 7.4: FreeTDS's automatic choice may fall back to logins that carry the
// password in clear. Throws CONN_001 for a host or path with a line break.
std::string client_config_section(const SqlServerConnectParams& params);

// The name of the section for these parameters in the process's file,
// writing the file first when the section is new. Throws CONN_001 when the
// file cannot be written.
std::string ensure_client_config_section(const SqlServerConnectParams& params);

// The path of the process's file (created on first use).
std::string client_config_path();

// A short description of the trust mode, for the connection's details:
// "require, verify CA file", "request, certificate not verified", ...
std::string client_tls_mode(const SqlServerConnectParams& params);

}  // namespace korvanest::providers::database::mssql
