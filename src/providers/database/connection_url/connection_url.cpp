/*
 * Turns a connection configuration into one URL, with a builder chosen by database type. The
 * builders join the same small pieces: user info, host with port, and a list of query parameters
 * that join_query strings together. Values are encoded before they are joined, because afterwards
 * a delimiter inside a value could not be told from one that separates parts. A missing required
 * field is thrown as an AppError, so a caller never receives a partial URL.
 */
#include "providers/database/connection_url/connection_url.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest::providers::database::connection_url {
namespace {

using domain::DatabaseType;
using domain::connection::ConnectionConfig;
using domain::connection::SslConfig;
using domain::connection::SslMode;

// The four bytes hold "%", two hexadecimal digits and the NUL. Taking an unsigned char keeps bytes
// above 0x7F at two digits; a sign-extended value would print eight.
void append_escape(std::string& out, unsigned char c) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%%%02X", c);
  out += buf;
}

// These are the reserved characters of RFC 3986 plus space and "%". The percent sign has to be
// here so that a literal one survives decoding: "50%41" is written "50%2541" and reads back as
// "50%41", not "50A".
bool is_component_delimiter(unsigned char c) {
  switch (c) {
    case ' ': case '!': case '#': case '$': case '%': case '&': case '\'': case '(': case ')': case '*':
    case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@': case '[': case ']':
      return true;
    default:
      return false;
  }
}

// Every character that has a meaning inside a URL, as %XX; all others
// (non-ASCII UTF-8 bytes included) are copied.
std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_component_delimiter(c)) {
      append_escape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// A host keeps its letters, digits, dots, dashes and commas (MongoDB host
// lists); what would end the authority or start a path, query or fragment is
// encoded. An IPv6 literal (it holds ":") is bracketed; "%" before its zone
// index is written %25.
std::string url_host(std::string_view host) {
  // Brackets already present are taken off and written again at the end, so "::1" and "[::1]" both
  // give "[::1]".
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  // A colon is read as the mark of an IPv6 literal, so a port has to come from its own field and
  // not from the host text.
  const bool ipv6 = bracketed || inner.find(':') != std::string_view::npos;
  std::string out;
  if (ipv6) out += '[';
  for (char ch : inner) {
    const auto c = static_cast<unsigned char>(ch);
    // The colon is tested first because the general rule would encode it. The limits 0x20 and 0x7F
    // remove control characters and the space, while bytes from 0x80 up are kept, so UTF-8 host
    // names pass unchanged.
    const bool keep = (ipv6 && c == ':') || (c > 0x20 && c != 0x7F && c != '/' && c != '?' && c != '#' &&
                                             c != '@' && c != '[' && c != ']' && c != '%' && c != '\\' && c != ':');
    if (keep) {
      out += ch;
    } else {
      append_escape(out, c);
    }
  }
  if (ipv6) out += ']';
  return out;
}

AppError invalid_config_error(std::string message) {
  return AppError::with_raw_code("INVALID_CONFIG", std::move(message));
}

AppError required(const char* message) { return AppError::from_message(ErrorCode::VALID_007, message); }

// A user name that is present but empty still counts as given.
bool has_user(const ConnectionConfig& config) { return config.auth && config.auth->username.has_value(); }

// "user[:password]@" when a user name is given; nothing otherwise.
std::string user_info(const ConnectionConfig& config) {
  if (!has_user(config)) return {};
  std::string out = percent_encode_component(*config.auth->username);
  // The ":" and "@" written here are the only raw ones: user "a:b" with password "c@d" gives
  // "a%3Ab:c%40d@". A password without a user name is not written, since the function has already
  // returned.
  if (config.auth->password) out += ":" + percent_encode_component(*config.auth->password);
  out += '@';
  return out;
}

// The host must be set: it is dereferenced without a test, so each builder checks it before
// calling.
std::string host_port(const ConnectionConfig& config, std::uint16_t default_port) {
  return url_host(*config.host) + ":" + std::to_string(config.port.value_or(default_port));
}

// Expects entries that are already encoded, and leaves the leading "?" to the caller.
std::string join_query(const std::vector<std::string>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += '&';
    out += params[i];
  }
  return out;
}

// The key brings its own "=". An absent value adds nothing, but a present empty one adds the key
// with nothing after it.
void add_encoded(std::vector<std::string>& params, const char* key, const std::optional<std::string>& value) {
  if (value) params.push_back(key + percent_encode_component(*value));
}

std::string build_postgres_url(const ConnectionConfig& config) {
  // The user's string wins over all other fields, so the TLS settings of the record are not
  // applied to it.
  if (config.connection_string) return *config.connection_string;
  if (!config.host) throw required("Host is required");
  const std::uint16_t port = config.type == DatabaseType::Cockroachdb ? 26257 : 5432;
  if (!config.database) throw required("Database is required");
  std::string url = "postgresql://" + user_info(config) + host_port(config, port) + "/" +
                    percent_encode_component(*config.database);
  std::vector<std::string> params;
  if (!config.ssl) {
    params.emplace_back("sslmode=prefer");
  } else {
    params.push_back("sslmode=" + std::string(domain::connection::ssl_mode_name(config.ssl->mode)));
    add_encoded(params, "sslrootcert=", config.ssl->ca_cert);
    add_encoded(params, "sslcert=", config.ssl->client_cert);
    add_encoded(params, "sslkey=", config.ssl->client_key);
  }
  return url + "?" + join_query(params);
}

std::string build_mysql_url(const ConnectionConfig& config) {
  // Indexed by the number of the SslMode value, so the table must follow the enum's order and have
  // an entry for each mode. A new or moved mode needs the same change here.
  static constexpr const char* kModes[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};
  if (config.connection_string) return *config.connection_string;
  if (!config.host) throw required("Host is required");
  if (!config.database) throw required("Database is required");
  std::string url = "mysql://" + user_info(config) + host_port(config, 3306) + "/" +
                    percent_encode_component(*config.database);
  std::vector<std::string> params;
  if (!config.ssl) {
    params.emplace_back("ssl-mode=PREFERRED");
  } else {
    params.push_back(std::string("ssl-mode=") + kModes[static_cast<std::size_t>(config.ssl->mode)]);
    add_encoded(params, "ssl-ca=", config.ssl->ca_cert);
    add_encoded(params, "ssl-cert=", config.ssl->client_cert);
    add_encoded(params, "ssl-key=", config.ssl->client_key);
  }
  return url + "?" + join_query(params);
}

std::string build_sqlite_url(const ConnectionConfig& config) {
  if (!config.file_path) throw required("SQLite file path is required");
  // The path keeps its slashes; only what would start a query or fragment
  // (or read as an escape) is encoded.
  std::string out = "sqlite://";
  for (char ch : *config.file_path) {
    if (ch == '?' || ch == '#' || ch == '%') {
      append_escape(out, static_cast<unsigned char>(ch));
    } else {
      out += ch;
    }
  }
  return out;
}

// Compares enum positions, so it holds only while SslMode is declared from the weakest mode to the
// strictest. The SQL Server, Redis and MongoDB builders use it to decide whether certificate
// checks are relaxed.
bool below_verify_ca(SslMode mode) { return mode < SslMode::VerifyCa; }

std::string build_mssql_url(const ConnectionConfig& config) {
  // A typed string as the user wrote it, when the record has no host of its
  // own (the form's fields win otherwise, as they always have); without
  // trustServerCertificate it verifies the server's certificate
  // (parse_sqlserver_url).
  if (config.connection_string && !config.host) return *config.connection_string;
  if (!config.host) throw invalid_config_error("Host is required");
  if (!config.database) throw invalid_config_error("Database is required");
  // The database is a ";" property here, not a path. Encoding ";" and "=" keeps a name from adding
  // properties of its own: "a;b" is written "a%3Bb".
  std::string url = "sqlserver://" + user_info(config) + host_port(config, 1433) +
                    ";database=" + percent_encode_component(*config.database);
  std::vector<std::string> params;
  if (!config.ssl) {
    // Records saved without TLS settings have always meant this; the editor
    // now writes every SQL Server connection's mode (verified by default).
    params.emplace_back("encrypt=required");
    params.emplace_back("trustServerCertificate=true");
  } else {
    const SslMode mode = config.ssl->mode;
    // Modes above Prefer all ask for "required"; what separates them is trustServerCertificate.
    // VerifyCa gives encrypt=required with false, a mode between Prefer and VerifyCa gives
    // required with true.
    const char* encrypt = mode == SslMode::Disable ? "off" : mode == SslMode::Prefer ? "on" : "required";
    params.push_back(std::string("encrypt=") + encrypt);
    params.push_back(std::string("trustServerCertificate=") + (below_verify_ca(mode) ? "true" : "false"));
    add_encoded(params, "trustCertCA=", config.ssl->ca_cert);
  }
  return url + "?" + join_query(params);
}

std::string build_redis_url(const ConnectionConfig& config) {
  if (!config.host) throw invalid_config_error("Host is required");
  const bool tls = config.ssl && config.ssl->mode != SslMode::Disable;
  std::string url = tls ? "rediss://" : "redis://";
  // Redis authenticates a user only together with a password (AUTH user pass),
  // so the user is written when a password is there to go with it.
  if (config.auth && config.auth->password) {
    if (config.auth->username) url += percent_encode_component(*config.auth->username);
    // Without a user name the part starts with the colon, as in ":secret@".
    url += ":" + percent_encode_component(*config.auth->password) + "@";
  }
  url += host_port(config, 6379);
  // The saved database (the editor's Database field, "5" or "db5") is the
  // logical database; the older options.db is read when there is none.
  std::optional<std::string> db;
  if (config.database) {
    std::string_view d = *config.database;
    // The length test leaves a bare "db" whole, and the digit test below then rejects it. "db5"
    // becomes "5".
    if (d.size() > 2 && d.starts_with("db")) d.remove_prefix(2);
    // Any number of up to 19 digits fits an unsigned 64-bit integer. A name that fails the test,
    // such as "cache", leaves db unset, so options.db is consulted.
    if (!d.empty() && d.size() <= 19 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      db = std::string(d);
    }
  }
  if (db) {
    url += "/" + *db;
  } else if (config.options && config.options->is_object()) {
    auto it = config.options->find("db");
    if (it != config.options->end()) {
      // The JSON value is written as its serialized text, so the number 3 gives "/3". The replace
      // handler keeps dump from throwing on invalid UTF-8.
      url += "/" + percent_encode_component(it->dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  if (tls && below_verify_ca(config.ssl->mode)) url += "#insecure";
  return url;
}

// Meant for modes other than Disable, which both callers rule out first, since tls=true is written
// unconditionally.
std::vector<std::string> mongodb_tls_params(const SslConfig& ssl) {
  std::vector<std::string> params{"tls=true"};
  add_encoded(params, "tlsCAFile=", ssl.ca_cert);
  // MongoDB takes the certificate and its private key from one file, so client_key has no
  // parameter here.
  add_encoded(params, "tlsCertificateKeyFile=", ssl.client_cert);
  // An empty password is left out, whereas add_encoded alone would write the parameter with an
  // empty value.
  if (ssl.client_key_password && !ssl.client_key_password->empty()) {
    add_encoded(params, "tlsCertificateKeyFilePassword=", ssl.client_key_password);
  }
  if (below_verify_ca(ssl.mode)) params.emplace_back("tlsAllowInvalidCertificates=true");
  return params;
}

// TLS settings of a user's query are replaced by ours.
bool is_non_tls_param(std::string_view param) {
  // Returns true for a TLS option, and the filter keeps the pieces that answer false. "SSL=true"
  // and "tlsCAFile=x" give true, "w=1" gives false. Without "=" the whole piece is the key.
  const std::string_view key = param.substr(0, param.find('='));
  std::string lowered;
  for (char c : key) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lowered.starts_with("tls") || lowered == "ssl";
}

std::vector<std::string> filter_non_tls_query_params(std::string_view query) {
  std::vector<std::string> kept;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty() && !is_non_tls_param(piece)) kept.emplace_back(piece);
    // The last piece must leave the loop here: npos + 1 wraps to 0, so remove_prefix would take
    // nothing away and the loop would not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return kept;
}

std::string build_mongodb_url(const ConnectionConfig& config) {
  const bool tls = config.ssl && config.ssl->mode != SslMode::Disable;
  if (config.connection_string) {
    const std::string& text = *config.connection_string;
    // With TLS off or not configured the string goes out as typed, including any TLS options it
    // holds.
    if (!tls) return text;
    const std::size_t question = text.find('?');
    const std::string base = text.substr(0, question);
    std::vector<std::string> params =
        filter_non_tls_query_params(question == std::string::npos ? std::string_view() : std::string_view(text).substr(question + 1));
    for (auto& p : mongodb_tls_params(*config.ssl)) params.push_back(std::move(p));
    return base + "?" + join_query(params);
  }
  if (!config.host) throw required("Host is required");
  // The slash is written even without a database, so that a query can follow it.
  std::string url = "mongodb://" + user_info(config) + host_port(config, 27017) + "/";
  if (config.database) url += percent_encode_component(*config.database);
  std::vector<std::string> params;
  if (config.auth_source) {
    params.push_back("authSource=" + percent_encode_component(*config.auth_source));
  } else if (has_user(config)) {
    // Without authSource, MongoDB would look the user up in the database named in the path, so
    // admin is stated explicitly.
    params.emplace_back("authSource=admin");
  }
  add_encoded(params, "replicaSet=", config.replica_set);
  if (config.direct_connection.value_or(false)) params.emplace_back("directConnection=true");
  if (tls) {
    for (auto& p : mongodb_tls_params(*config.ssl)) params.push_back(std::move(p));
  }
  // Unlike in the PostgreSQL, MySQL and SQL Server builders, the list can be empty here, and then
  // no "?" is written.
  if (!params.empty()) url += "?" + join_query(params);
  return url;
}

}  // namespace

// CockroachDB shares the PostgreSQL builder and differs only in its default port; MariaDB is
// treated exactly as MySQL.
std::string build_connection_url(const ConnectionConfig& config) {
  switch (config.type) {
    case DatabaseType::Postgresql:
    case DatabaseType::Cockroachdb: return build_postgres_url(config);
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb: return build_mysql_url(config);
    case DatabaseType::Sqlite: return build_sqlite_url(config);
    case DatabaseType::Mssql: return build_mssql_url(config);
    case DatabaseType::Redis: return build_redis_url(config);
    case DatabaseType::Mongodb: return build_mongodb_url(config);
    default:
      throw AppError::from_message(
          ErrorCode::RES_003,
          "Connection string not implemented for " + std::string(domain::database_type_display_name(config.type)));
  }
}

}  // namespace korvanest::providers::database::connection_url
