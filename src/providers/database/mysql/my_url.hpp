// Reading a "mysql://" connection URL into connection parameters, and the
// database switch's rewrite of it. Failures never echo the URL: it may hold
// a password.
#pragma once

#include <string>
#include <string_view>

#include "providers/database/mysql/my_connection.hpp"

namespace korvanest::providers::database::mysql {

// mysql://[user[:password]@]host[:port][/database][?ssl-mode=..&ssl-ca=..]
// User, password, database and parameter values are percent-decoded.
// Throws AppError CONN_001 "Invalid connection string: <what is wrong>".
MyConnectParams parse_mysql_url(std::string_view url);

// The URL with its database path replaced by `database` (percent-encoded as
// one segment), the query parameters kept. CONN_001 "Cannot parse connection
// string for database switch" without user information.
std::string url_with_database(std::string_view url, std::string_view database);

// "DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY".
std::string_view tls_mode_name(domain::TlsMode mode);

}  // namespace korvanest::providers::database::mysql
