// From a connection URL and the provider's configuration to the options of
// every connection a pool (or a transaction) opens.
//
// The URL supplies server, credentials, database and TLS mode and CA; the
// configuration's TLS section supplies the client certificate and key. An
// encrypted client key is handed to libpq as its file with the pass phrase
// (sslkey + sslpassword): libpq decrypts it in memory, and no decrypted key
// is ever written to disk. The key is decoded here first so that a wrong
// pass phrase or a key in another format is reported with a clear message
// before any connection is tried.
//
// Every sslmode keeps libpq's meaning. When both the URL and the
// configuration name a mode, the stricter one applies: a mode that promises
// verification is never weakened.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/provider_config.hpp"
#include "providers/database/postgres/connect_params.hpp"

namespace korvanest::providers::database::postgres {

struct ConnectTarget {
  ConnectParams params;
  // Statements run on each new connection (session settings).
  std::vector<std::string> session_setup;
  // When set, every session follows it (PgConnection::follow_read_only).
  std::shared_ptr<const std::atomic<bool>> read_only;
};

// Throws AppError: CONN_001 "Invalid connection string: " + libpq's text
// (with secrets masked); SYS_001 when the client key cannot be read;
// VALID_007 from pg_client_key_material.
ConnectTarget pg_connect_options(std::string_view url, const domain::ProviderConfig& config);

// Decrypts an encrypted PKCS #8 key (PEM "ENCRYPTED PRIVATE KEY", PBES2)
// and returns it as PEM "PRIVATE KEY". The caller wipes the result. Throws
// AppError VALID_007 with the message naming what went wrong.
std::string pg_client_key_material(std::string_view key_file, std::string_view passphrase);

// The URL with its last path segment (the database) replaced, query kept.
// Throws CONN_001 "Cannot parse connection string for database switch" when
// there is no "/".
std::string url_with_database(std::string_view url, std::string_view database);

// Percent-encodes one path segment (unreserved characters stay).
std::string percent_encode_segment(std::string_view text);

}  // namespace korvanest::providers::database::postgres
