/*
 * Splits a connection string into its parts and decodes them into SqlServerConnectParams. The
 * string is cut from the outside in: first the query at "?", then the credentials at "@", then the
 * settings at ";", and last the port at ":". Decoding comes after the cutting, so a
 * percent-encoded separator inside a name or password does not split anything. A wrong prefix, a
 * bad port or a missing host throws; unknown settings and query keys are passed over.
 */
#include "providers/database/mssql/ms_url.hpp"

#include <algorithm>
#include <cctype>

#include "support/app_error.hpp"

namespace korvanest::providers::database::mssql {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string valid_utf8(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte asks for: 0 to 3, or -1 for a byte that
    // cannot start a sequence.
    int need = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // Lead bytes 0xC0 and 0xC1 could only begin overlong forms, and those above 0xF4 would lie
    // beyond U+10FFFF.
    if (need < 0 || (need == 1 && c < 0xC2) || (need == 3 && c > 0xF4)) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= static_cast<std::size_t>(need); ++k) {
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) break;
    }
    bool ok = k == static_cast<std::size_t>(need) + 1;
    if (ok && need == 2) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xE0 a low second byte is an overlong form; after 0xED a high one is a surrogate,
      // which UTF-8 excludes.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && need == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // The same for four bytes: 0xF0 with a low second byte is overlong, 0xF4 with a high one
      // exceeds U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // For E2 82 41, k is 2: one U+FFFD replaces the first two bytes and the "A" is read afresh.
      i += k;  // the lead byte and the continuation bytes that fitted
      continue;
    }
    out.append(s, i, static_cast<std::size_t>(need) + 1);
    i += static_cast<std::size_t>(need) + 1;
  }
  return out;
}

std::string lower_trimmed(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  std::string out(v.substr(b, e - b));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

AppError parse_error(const char* message) { return AppError(ErrorCode::CONN_001, message); }

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%" or "%4" at the end stays as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return valid_utf8(bytes);
}

SqlServerConnectParams parse_sqlserver_url(std::string_view url, CertificateDefault absent) {
  constexpr std::string_view prefix = "sqlserver://";
  if (url.substr(0, prefix.size()) != prefix) throw parse_error("MSSQL connection string must start with sqlserver://");
  std::string_view rest = url.substr(prefix.size());
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  SqlServerConnectParams p;
  p.trust_server_certificate = absent == CertificateDefault::Trust;
  // The last "@" ends the credentials, so a password may hold a plain "@". The first ":" ends the
  // user name, so a password may hold that too, but a user name needs it encoded.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (const auto colon = info.find(':'); colon != std::string_view::npos) {
      p.user = percent_decode(info.substr(0, colon));
      p.password = percent_decode(info.substr(colon + 1));
    } else {
      p.user = percent_decode(info);
    }
  }
  std::string_view address = rest;
  std::string_view settings;
  if (const auto semi = rest.find(';'); semi != std::string_view::npos) {
    address = rest.substr(0, semi);
    settings = rest.substr(semi + 1);
  }
  if (const auto colon = address.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = address.substr(colon + 1);
    address = address.substr(0, colon);
    if (!port.empty() && port[0] == '+') port.remove_prefix(1);
    // The limit of five digits keeps std::stoul from overflowing; the range is checked afterwards,
    // so 70000 passes here and fails below.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw parse_error("MSSQL connection string has an invalid port");
    }
    const unsigned long value = std::stoul(std::string(port));
    if (value > 65535) throw parse_error("MSSQL connection string has an invalid port");
    p.port = static_cast<std::uint16_t>(value);
  }
  if (address.empty()) throw parse_error("MSSQL connection string is missing a host");
  p.host = std::string(address);
  while (!settings.empty()) {
    const auto semi = settings.find(';');
    const std::string_view item = settings.substr(0, semi);
    // The key is matched exactly, case included, and the first match ends the search.
    if (item.substr(0, 9) == "database=") {
      p.database = percent_decode(item.substr(9));
      break;
    }
    if (semi == std::string_view::npos) break;
    settings = settings.substr(semi + 1);
  }
  // Unlike the settings above, a key given twice takes its last value.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key == "trustServerCertificate") {
      const std::string v = lower_trimmed(value);
      // Once the key is present its value decides alone: anything but these three words means no
      // trust, even where `absent` is Trust.
      p.trust_server_certificate = v == "1" || v == "yes" || v == "true";
    } else if (key == "trustCertCA") {
      p.ca_file = percent_decode(value);
    } else if (key == "encrypt") {
      const std::string v = lower_trimmed(value);
      // An unrecognized value, an empty one included, gives On; without the key the struct's
      // default, Required, stays.
      p.encryption = (v == "0" || v == "no" || v == "off" || v == "false") ? EncryptionMode::Off
                     : v == "required"                                     ? EncryptionMode::Required
                                                                           : EncryptionMode::On;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return p;
}

}  // namespace korvanest::providers::database::mssql
