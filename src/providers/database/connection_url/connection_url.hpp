// The single connection URL of a saved connection's configuration, as the
// drivers and the command-line tools take it. Pure: reads no store, opens no
// socket, keeps no state.
//
// User names, passwords, database names (the URL path) and the values of query
// parameters are percent-encoded, so that no field can move the host or add
// parameters; a host is written as it is unless it holds a URL delimiter, and
// an IPv6 address is put in brackets. A connection string given by the user is
// passed on unchanged (PostgreSQL and MySQL families; MongoDB with its TLS
// parameters replaced).
#pragma once

#include <string>

#include "domain/connection/connection_config.hpp"

namespace korvanest::providers::database::connection_url {

// Throws AppError: VALID_007 ("Host is required", "Database is required",
// "SQLite file path is required"); the code "INVALID_CONFIG" for SQL Server
// and Redis without host or SQL Server without database; RES_003
// "Connection string not implemented for {display name}" for engines without
// a URL form.
std::string build_connection_url(const domain::connection::ConnectionConfig& config);

}  // namespace korvanest::providers::database::connection_url
