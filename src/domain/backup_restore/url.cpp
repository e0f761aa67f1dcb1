/*
 * Prepares what a backup tool needs to reach its database, by two routes. One is a connection URL,
 * into which build_tool_connection_url puts the chosen database. The other is for PostgreSQL:
 * postgres_tool_target picks the values, postgres_target_args lays them out as arguments, and
 * postgres_tool_env carries the password and the TLS settings. For a PostgreSQL URL,
 * postgres_url_env and url_without_password belong together: one lifts the password out, the other
 * gives the URL without it. Nothing is kept between calls.
 */
#include "domain/backup_restore/url.hpp"

#include "support/app_error.hpp"

namespace korvanest::domain::backup_restore {

// Works byte by byte, so UTF-8 text needs no decoding first: "é" (C3 A9) becomes "%C3%A9". The
// loop variable is unsigned because a signed char of 0x80 or above would give a negative index
// into kHex.
std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {
// Gives -1 for a character that is no hex digit, which makes percent_decode_bytes keep the "%" as
// it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" passes and becomes "A", while a trailing "%4"
    // fails the bound and is copied through.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string build_tool_connection_url(std::string_view url, std::string_view database) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::string_view prefix = url.substr(0, scheme_end + 3);
  std::string_view rest = url.substr(scheme_end + 3);
  auto q = rest.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q);
  std::string_view middle = rest.substr(0, q);
  // The last "@" ends the user information, so an unencoded "@" in a password stays with it.
  // userinfo keeps that "@", so the parts can be joined again without adding one.
  auto at = middle.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view{} : middle.substr(0, at + 1);
  std::string_view host = at == std::string_view::npos ? middle : middle.substr(at + 1);
  const std::string encoded = percent_encode_component(database);

  std::string new_host;
  auto semi = host.find(';');
  auto slash = host.find('/');
  // The semicolon form needs a ";" ahead of the first "/". With the name "b c",
  // "h:1433;Database=a;k=v" gives "h:1433;database=b%20c;k=v", but "h/a;k=v" counts as the path
  // form and gives "h/b%20c", as everything from the slash on is replaced.
  if (semi != std::string_view::npos && (slash == std::string_view::npos || slash > semi)) {
    bool replaced = false;
    std::size_t start = 0;
    bool first = true;
    while (true) {
      auto end = host.find(';', start);
      std::string_view piece = host.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!first) new_host.push_back(';');
      auto eq = piece.find('=');
      // The first piece is the host and is never matched as a setting. A repeated database key is
      // replaced each time, so no old name is left behind.
      if (!first && iequals(piece.substr(0, eq), "database")) {
        new_host += "database=" + encoded;
        replaced = true;
      } else {
        new_host += piece;
      }
      first = false;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (!replaced) new_host += ";database=" + encoded;
  } else {
    new_host = std::string(host.substr(0, slash)) + "/" + encoded;
  }
  return std::string(prefix) + std::string(userinfo) + new_host + std::string(query);
}

PostgresToolTarget postgres_tool_target(const connection::ConnectionConfig& config,
                                        const std::optional<std::string>& database) {
  if (!config.host || config.host->empty()) {
    throw AppError(ErrorCode::BACKUP_001,
                   "PostgreSQL backup requires a structured host/port; a raw connection_string is not supported");
  }
  PostgresToolTarget t;
  t.host = *config.host;
  t.port = config.port.value_or(5432);
  if (config.auth && config.auth->username) t.user = *config.auth->username;
  // A database passed in wins even when it is an empty string; postgres_target_args then leaves
  // out "-d" instead of using the configured name.
  if (database) t.database = *database;
  else if (config.database) t.database = *config.database;
  return t;
}

std::string postgres_dbname_conninfo(std::string_view database) {
  std::string out = "dbname='";
  // Inside the quotes only these two characters are special to libpq: o'b\c becomes
  // dbname='o\'b\\c'.
  for (char c : database) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::vector<std::string> postgres_target_args(const PostgresToolTarget& target) {
  std::vector<std::string> args = {"-h", target.host, "-p", std::to_string(target.port)};
  if (!target.user.empty()) {
    args.push_back("-U");
    args.push_back(target.user);
  }
  if (!target.database.empty()) {
    args.push_back("-d");
    args.push_back(postgres_dbname_conninfo(target.database));
  }
  return args;
}

ToolEnv postgres_tool_env(const connection::ConnectionConfig& config) {
  ToolEnv env;
  if (config.auth && config.auth->password && !config.auth->password->empty()) {
    env["PGPASSWORD"] = *config.auth->password;
  }
  // Without an ssl record no PGSSL variable is put in the map. libpq takes the certificate and key
  // variables as file paths; the configured values are passed on unchanged.
  if (config.ssl) {
    env["PGSSLMODE"] = std::string(connection::ssl_mode_name(config.ssl->mode));
    if (config.ssl->ca_cert) env["PGSSLROOTCERT"] = *config.ssl->ca_cert;
    if (config.ssl->client_cert) env["PGSSLCERT"] = *config.ssl->client_cert;
    if (config.ssl->client_key) env["PGSSLKEY"] = *config.ssl->client_key;
  }
  return env;
}

namespace {
// The user information of a postgresql:// URL (between "://" and the last "@").
std::optional<std::pair<std::size_t, std::size_t>> pg_userinfo_span(std::string_view url) {
  // The span is half open: begin is the length of the scheme prefix (13 or 11), and the second
  // number is the position of the "@", which is not part of the user information.
  std::size_t begin = 0;
  if (url.rfind("postgresql://", 0) == 0) begin = 13;
  else if (url.rfind("postgres://", 0) == 0) begin = 11;
  else return std::nullopt;
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return std::make_pair(begin, at);
}
}  // namespace

ToolEnv postgres_url_env(std::string_view url) {
  ToolEnv env;
  auto span = pg_userinfo_span(url);
  if (!span) return env;
  std::string_view info = url.substr(span->first, span->second - span->first);
  auto colon = info.find(':');
  if (colon == std::string_view::npos) return env;
  // Only the first colon separates, so the password may hold more of them: "u:p%40:x" gives
  // "p@:x". Decoding is needed because libpq takes PGPASSWORD literally.
  std::string_view password = info.substr(colon + 1);
  if (!password.empty()) env["PGPASSWORD"] = percent_decode_bytes(password);
  return env;
}

std::string url_without_password(std::string_view url) {
  auto span = pg_userinfo_span(url);
  if (!span) return std::string(url);
  std::string_view info = url.substr(span->first, span->second - span->first);
  auto colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, span->first + colon)) + std::string(url.substr(span->second));
}

}  // namespace korvanest::domain::backup_restore
