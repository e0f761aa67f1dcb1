// Masking of secrets inside free text (connection strings, driver errors, tool
// output) before it is shown, sent to the front end or kept in a history.
//
// Two passes, the second over the output of the first:
//  1. URLs of any scheme: "scheme://user:pass@" becomes "scheme://user:***@";
//     the user-info ends at the last "@" of the authority (which ends at the
//     first "/", "?" or "#"), so a password holding "@", white space or
//     quotes is masked whole. An empty user (":pass@") and a Redis user-info
//     without ":" (the password alone) become "***@". A user name without a
//     password is left as written.
//  2. key=value pairs whose key, percent-decoded, ends in password, passwd,
//     pwd, secret or token (any letter case, spaces allowed around "="): the
//     value up to white space (inside a URL query: up to "&" or "#"; a
//     backslash escapes the next character), or a quoted value up to its
//     unescaped closing quote, becomes "***".
// In free text the masking errs on the side of hiding too much.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.hpp"

namespace korvanest {

inline constexpr std::string_view kRedactionMarker = "***";

std::string redact_secrets(std::string_view text);

// The secret literals of SQL statements that set a password, each written
// as '***' (its quotes kept): `IDENTIFIED BY|AS|USING '…'` (CREATE/ALTER
// USER, GRANT), `PASSWORD '…'` and `PASSWORD = '…'` in statements about
// users, roles and logins (CREATE/ALTER USER|ROLE|GROUP|LOGIN, CREATE USER
// MAPPING, SET PASSWORD, GRANT) and after BY/WITH/ENCRYPTED (SQL Server
// keys), `PASSWORD('…')` anywhere, the `REPLACE '…'` of the old password,
// `MASTER_PASSWORD` / `SOURCE_PASSWORD` of replication set-up and the
// `PASSWORD` of START SLAVE|REPLICA; after IDENTIFIED BY|AS|USING and those
// names an unquoted word counts as the secret too.
// Strings, quoted names, dollar quotes and comments are read as such, so a
// word inside them is no keyword; a statement that is not about a password
// (`UPDATE t SET password = '…'`) is left as written. redact_secrets applies
// it too, so stored SQL and error texts are masked alike.
std::string mask_sql_secret_literals(std::string_view sql);

// The byte ranges mask_sql_secret_literals replaces, in order (they may
// overlap); with `inside_literals` also the passwords of URLs and
// password-like key=value pairs inside any string literal.
std::vector<std::pair<std::size_t, std::size_t>> sql_secret_literal_spans(std::string_view sql, bool inside_literals);

// A URL with a user-info, as the first pass finds it.
struct UrlCredential {
  std::size_t scheme_begin = 0;
  std::string_view scheme;
  std::size_t userinfo_begin = 0;  // first byte after "://"
  std::string_view userinfo;       // up to (not including) the "@"
  std::string_view host;           // after the "@" up to "/", "?", "#", white space or the end
};
std::vector<UrlCredential> find_url_credentials(std::string_view text);

// The user-info as the first pass writes it.
std::string redact_userinfo(std::string_view scheme, std::string_view userinfo);
// Whether the scheme's single user-info part is a password (redis, rediss).
bool userinfo_is_password_only(std::string_view scheme);

// A password-like key=value pair, as the second pass finds it.
struct KeyValueSecret {
  std::string_view key;    // the whole key as written (e.g. "db.password")
  std::size_t value_begin = 0;
  std::string_view value;  // inside the quotes when quoted
  char quote = 0;          // '\'' or '"' when quoted
};
std::vector<KeyValueSecret> find_key_value_secrets(std::string_view text);

// Where a connection string points: scheme, user and host of each URL, and
// the host, port and user keys of key=value forms, lower-cased where case
// does not matter. Two strings with equal targets reach the same account.
std::vector<std::string> connection_target(std::string_view text);

// A failure to reach a PostgreSQL or MySQL server, as the drivers report it.
struct ConnectFailure {
  enum class Kind { Tls, Server, Other };
  Kind kind = Kind::Other;
  std::string display_text;
  std::optional<std::string> sqlstate;  // server errors
};

// CONN_012 for an authorisation failure (SQLSTATE class 28), CONN_001 with a
// TLS hint for TLS failures, CONN_001 otherwise; the message is redacted.
AppError connect_error_to_app_error(std::string_view context, const ConnectFailure& failure);

inline constexpr std::string_view kTlsHint =
    " - TLS could not be established. If the server does not support TLS, set the SSL mode to 'disable' or "
    "'prefer'; otherwise check the CA certificate and verify mode.";

}  // namespace korvanest
