#include "providers/database/mysql/my_url.hpp"

#include <charconv>

#include "support/app_error.hpp"

namespace korvanest::providers::database::mysql {

namespace {

[[noreturn]] void invalid(std::string_view what) {
  throw AppError(ErrorCode::CONN_001, "Invalid connection string: " + std::string(what));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each %XX by its byte: "%2F" gives 2 * 16 + 15 = 47, a slash. A '+' stays a plus. A
// sequence cut off by the end of the text counts as bad, and `part` only names the place in the
// error.
std::string decode(std::string_view text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) invalid("bad percent-encoding in the " + std::string(part));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Works on bytes, so a UTF-8 character becomes several escapes, and "a b/c" becomes "a%20b%2Fc".
// The loop variable is unsigned because a negative char would give a wrong index into kHex after
// the shift.
std::string encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

domain::TlsMode parse_mode(std::string_view value) {
  using domain::TlsMode;
  std::string upper;
  // Upper-cases ASCII letters only, independent of the locale. The whole name must match, so an
  // ssl-mode without a value is refused too.
  for (char c : value) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (upper == "DISABLED") return TlsMode::Disable;
  if (upper == "PREFERRED") return TlsMode::Prefer;
  if (upper == "REQUIRED") return TlsMode::Require;
  if (upper == "VERIFY_CA") return TlsMode::VerifyCa;
  if (upper == "VERIFY_IDENTITY") return TlsMode::VerifyFull;
  invalid("unknown ssl-mode value");
}

// Sets only what the text gives; an absent host or port keeps the default in `out`. "[::1]:3307"
// gives host "::1" and port 3307. An IPv6 address needs the brackets, since otherwise its last
// colon would start the port.
void read_host_port(std::string_view text, MyConnectParams& out) {
  if (text.empty()) return;  // the client's default host
  std::string_view host = text;
  std::string_view port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) invalid("unclosed IPv6 address");
    host = text.substr(1, close - 1);
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') invalid("unexpected text after the IPv6 address");
      port = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!host.empty()) out.host = decode(host, "host");
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The number must use up the whole text, so "33x" is refused as well as 65536.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) invalid("invalid port number");
    out.port = value;
  }
}

void read_query(std::string_view query, MyConnectParams& out) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Without an '&' the count is npos and the pair is the whole remainder. A key given twice
    // keeps its last value.
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = pair.substr(0, eq);
    const std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1), "parameters");
    if (key == "ssl-mode" || key == "sslmode") out.tls_mode = parse_mode(value);
    else if (key == "ssl-ca") out.ssl_ca = value;
    else if (key == "ssl-cert") out.ssl_cert = value;
    else if (key == "ssl-key") out.ssl_key = value;
    // Other parameters are the client's own tuning; none is needed here.
  }
}

}  // namespace

MyConnectParams parse_mysql_url(std::string_view url) {
  constexpr std::string_view kScheme = "mysql://";
  if (url.substr(0, kScheme.size()) != kScheme) invalid("the URL must start with mysql://");
  std::string_view rest = url.substr(kScheme.size());
  MyConnectParams out;
  std::string_view query;
  // The query goes first, so that a slash or '@' in a parameter, as in ssl-ca=/etc/ca.pem, is not
  // taken for the path or the user information. A '?' in a password must therefore be written %3F.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The last '@' ends the user information and the first colon in it ends the user name:
  // "root:a:b@c@db" gives user "root", password "a:b@c" and host "db".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    const auto colon = userinfo.find(':');
    out.user = decode(userinfo.substr(0, colon), "user name");
    if (colon != std::string_view::npos) out.password = decode(userinfo.substr(colon + 1), "password");
  }
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  read_host_port(rest, out);
  if (!path.empty()) out.database = decode(path, "database name");
  read_query(query, out);
  return out;
}

std::string url_with_database(std::string_view url, std::string_view database) {
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) {
    throw AppError(ErrorCode::CONN_001, "Cannot parse connection string for database switch");
  }
  const std::string_view head = url.substr(0, at + 1);
  const std::string_view tail = url.substr(at + 1);
  const std::string db = encode_segment(database);
  const auto slash = tail.find('/');
  const auto question = tail.find('?');
  // A slash counts as the start of the path only before the '?'; a later one belongs to a
  // parameter value. With database "new db", "h:3306/old?x=1" after the '@' becomes
  // "h:3306/new%20db?x=1".
  if (slash != std::string_view::npos && (question == std::string_view::npos || slash < question)) {
    std::string out = std::string(head) + std::string(tail.substr(0, slash)) + "/" + db;
    if (question != std::string_view::npos) out += "?" + std::string(tail.substr(question + 1));
    return out;
  }
  if (question != std::string_view::npos) {
    return std::string(head) + std::string(tail.substr(0, question)) + "/" + db + "?" +
           std::string(tail.substr(question + 1));
  }
  return std::string(url) + "/" + db;
}

// The names are those parse_mode accepts, so a mode written with this function reads back as the
// same mode.
std::string_view tls_mode_name(domain::TlsMode mode) {
  switch (mode) {
    case domain::TlsMode::Disable: return "DISABLED";
    case domain::TlsMode::Prefer: return "PREFERRED";
    case domain::TlsMode::Require: return "REQUIRED";
    case domain::TlsMode::VerifyCa: return "VERIFY_CA";
    case domain::TlsMode::VerifyFull: return "VERIFY_IDENTITY";
  }
  return "PREFERRED";
}

}  // namespace korvanest::providers::database::mysql
