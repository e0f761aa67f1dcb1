// Where a backup tool is pointed: the tool URL with the chosen database put
// in, and the structured PostgreSQL target (host, port, user, database as
// separate arguments, the password only in the environment).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connection/connection_config.hpp"

namespace korvanest::domain::backup_restore {

using ToolEnv = std::map<std::string, std::string>;

// The URL with its database replaced by `database`, percent-encoded so that
// "?", "#", "/" or ";" in a name stay part of the name. Path form
// (scheme://auth@host/db?query) and semicolon form (…;database=db;…).
// A text without "://" comes back unchanged. Never fails.
std::string build_tool_connection_url(std::string_view url, std::string_view database);

// Unreserved characters (A-Z a-z 0-9 - . _ ~) stay, every other byte is %XX.
std::string percent_encode_component(std::string_view text);
// "%XX" becomes the byte; any other "%" stays.
std::string percent_decode_bytes(std::string_view text);

struct PostgresToolTarget {
  std::string host;
  std::string user;
  std::string database;
  std::uint16_t port = 5432;
};

// Throws BACKUP_001 for a connection without a host.
PostgresToolTarget postgres_tool_target(const connection::ConnectionConfig& config,
                                        const std::optional<std::string>& database);
// "-h" host "-p" port ["-U" user] ["-d" "dbname='…'"]: the database travels as
// a keyword value so that libpq never reads it as a connection string.
std::vector<std::string> postgres_target_args(const PostgresToolTarget& target);
// dbname='…' with "\" and "'" escaped by a backslash.
std::string postgres_dbname_conninfo(std::string_view database);
ToolEnv postgres_tool_env(const connection::ConnectionConfig& config);
// At most PGPASSWORD, decoded from the URL's user information.
ToolEnv postgres_url_env(std::string_view url);
// The URL with ":password" removed from its user information.
std::string url_without_password(std::string_view url);

}  // namespace korvanest::domain::backup_restore
