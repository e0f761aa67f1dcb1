#include "support/redact.hpp"

#include <algorithm>

namespace korvanest {
namespace {

// Byte length of the Unicode white-space character at i, or 0.
std::size_t space_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) -> unsigned char { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(i + 1) == 0x80) {
    const unsigned char d = b(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
         c == '-';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "%" belongs to a key: URL query keys are percent-decoded by the drivers.
bool is_key_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '%';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_secret_key(std::string_view key) {
  const std::string k = lower(percent_decode(key));
  for (std::string_view suffix : {"password", "passwd", "pwd", "secret", "token"}) {
    if (ends_with(k, suffix)) return true;
  }
  return false;
}

struct KeyValue {
  std::string_view key;
  std::size_t value_begin;
  std::size_t value_end;  // exclusive
  char quote;
};

// Every key=value pair (spaces allowed around "="), in order, without overlap.
// A key is a run of letters, digits, "_", "." and "-"; the value runs to white
// space (to ";" as well when `semicolon_ends` is set, and to "&" or "#" inside
// a URL query), or is quoted.
template <class Accept>
std::vector<KeyValue> scan_key_values(std::string_view s, Accept&& accept, bool semicolon_ends) {
  std::vector<KeyValue> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t eq = s.find('=', pos);
    if (eq == std::string_view::npos) break;
    std::size_t key_end = eq;
    while (key_end > pos && (s[key_end - 1] == ' ' || s[key_end - 1] == '\t')) --key_end;
    std::size_t key_begin = key_end;
    while (key_begin > pos && is_key_char(s[key_begin - 1])) --key_begin;
    // Two-word keys of some drivers ("Data Source", "User Id").
    if (key_begin > pos + 1 && s[key_begin - 1] == ' ') {
      std::size_t first = key_begin - 1;
      while (first > pos && is_key_char(s[first - 1])) --first;
      const std::string two = lower(s.substr(first, key_end - first));
      if (two == "data source" || two == "user id") key_begin = first;
    }
    const std::string_view key = s.substr(key_begin, key_end - key_begin);
    if (key.empty() || !accept(key)) {
      pos = eq + 1;
      continue;
    }
    std::size_t v = eq + 1;
    while (v < s.size() && (s[v] == ' ' || s[v] == '\t')) ++v;
    KeyValue kv{key, v, v, 0};
    if (v < s.size() && (s[v] == '\'' || s[v] == '"')) {
      // A quoted value ends at its unescaped closing quote, as the drivers
      // read it (a backslash escapes the next character).
      kv.quote = s[v];
      kv.value_begin = v + 1;
      std::size_t close = v + 1;
      while (close < s.size() && s[close] != kv.quote) close += s[close] == '\\' ? 2 : 1;
      if (close > s.size()) close = s.size();
      kv.value_end = close;
      pos = close >= s.size() ? s.size() : close + 1;
    } else {
      // In a URL query only "&" and "#" end a value (white space is part of
      // it there); elsewhere white space ends it and "&", "#" may belong to it.
      // A backslash escapes the next character, white space included.
      const bool query = key_begin > 0 && (s[key_begin - 1] == '?' || s[key_begin - 1] == '&');
      std::size_t e = v;
      while (e < s.size()) {
        if (query ? (s[e] == '&' || s[e] == '#') : space_len(s, e) != 0) break;
        if (semicolon_ends && s[e] == ';') break;
        e += s[e] == '\\' ? 2 : 1;
      }
      if (e > s.size()) e = s.size();
      kv.value_end = e;
      pos = std::max(e, eq + 1);
    }
    out.push_back(kv);
  }
  return out;
}

}  // namespace

bool userinfo_is_password_only(std::string_view scheme) {
  const std::string s = lower(scheme);
  return s == "redis" || s == "rediss";
}

std::string redact_userinfo(std::string_view scheme, std::string_view userinfo) {
  const auto colon = userinfo.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    return std::string(userinfo.substr(0, colon)) + ":" + std::string(kRedactionMarker);
  }
  if (colon == 0) return std::string(kRedactionMarker);
  if (!userinfo.empty() && userinfo_is_password_only(scheme)) return std::string(kRedactionMarker);
  return std::string(userinfo);
}

std::vector<UrlCredential> find_url_credentials(std::string_view s) {
  std::vector<UrlCredential> out;
  std::size_t prev_end = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t p = s.find("://", pos);
    if (p == std::string_view::npos) break;
    std::size_t b = p;
    while (b > prev_end && is_scheme_char(s[b - 1])) --b;
    // The scheme must start the text or follow a character that cannot be
    // part of it, and that character must not belong to the previous match.
    const bool lead_ok = b == 0 || b > prev_end;
    if (b == p || !is_alpha(s[b]) || !lead_ok) {
      pos = p + 1;
      continue;
    }
    // The authority runs to the first "/", "?" or "#"; its user-info to
    // the last "@" inside it, white space and all (a password may hold it).
    const std::size_t u = p + 3;
    std::size_t last_at = std::string_view::npos;
    for (std::size_t i = u; i < s.size(); ++i) {
      if (s[i] == '/' || s[i] == '?' || s[i] == '#') break;
      if (s[i] == '@') last_at = i;
    }
    if (last_at == std::string_view::npos) {
      pos = p + 1;
      continue;
    }
    std::size_t h = last_at + 1;
    while (h < s.size() && s[h] != '/' && s[h] != '?' && s[h] != '#' && space_len(s, h) == 0) ++h;
    out.push_back(UrlCredential{b, s.substr(b, p - b), u, s.substr(u, last_at - u),
                                s.substr(last_at + 1, h - last_at - 1)});
    prev_end = last_at + 1;
    pos = prev_end;
  }
  return out;
}

std::vector<KeyValueSecret> find_key_value_secrets(std::string_view s) {
  std::vector<KeyValueSecret> out;
  for (const KeyValue& kv : scan_key_values(s, is_secret_key, false)) {
    out.push_back(KeyValueSecret{kv.key, kv.value_begin, s.substr(kv.value_begin, kv.value_end - kv.value_begin),
                                 kv.quote});
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  std::string first;
  first.reserve(text.size());
  std::size_t last = 0;
  for (const UrlCredential& c : find_url_credentials(text)) {
    first.append(text.substr(last, c.userinfo_begin - last));
    first += redact_userinfo(c.scheme, c.userinfo);
    last = c.userinfo_begin + c.userinfo.size();
  }
  first.append(text.substr(last));

  std::string out;
  out.reserve(first.size());
  last = 0;
  for (const KeyValueSecret& kv : find_key_value_secrets(first)) {
    out.append(first, last, kv.value_begin - last);
    out += kRedactionMarker;
    last = kv.value_begin + kv.value.size();
  }
  out.append(first, last, std::string::npos);
  return out;
}

std::vector<std::string> connection_target(std::string_view text) {
  std::vector<std::string> out;
  for (const UrlCredential& c : find_url_credentials(text)) {
    const auto colon = c.userinfo.find(':');
    std::string_view user = colon != std::string_view::npos  ? c.userinfo.substr(0, colon)
                            : userinfo_is_password_only(c.scheme) ? std::string_view()
                                                                  : c.userinfo;
    out.push_back("url " + lower(c.scheme) + " " + std::string(user) + " " + lower(c.host));
  }
  static constexpr std::string_view kHostKeys[] = {"host", "hostaddr", "server", "address", "addr",
                                                   "data source", "port"};
  static constexpr std::string_view kUserKeys[] = {"user", "username", "user id", "uid"};
  const auto is_target = [](std::string_view key) {
    const std::string k = lower(key);
    for (auto t : kHostKeys) {
      if (k == t) return true;
    }
    for (auto t : kUserKeys) {
      if (k == t) return true;
    }
    return false;
  };
  for (const KeyValue& kv : scan_key_values(text, is_target, true)) {
    const std::string k = lower(kv.key);
    const std::string_view v = text.substr(kv.value_begin, kv.value_end - kv.value_begin);
    const bool user_key = std::find(std::begin(kUserKeys), std::end(kUserKeys), k) != std::end(kUserKeys);
    out.push_back("key " + k + "=" + (user_key ? std::string(v) : lower(v)));
  }
  return out;
}

AppError connect_error_to_app_error(std::string_view context, const ConnectFailure& failure) {
  std::string message = std::string(context) + ": " + failure.display_text;
  ErrorCode code = ErrorCode::CONN_001;
  if (failure.kind == ConnectFailure::Kind::Tls) {
    message += kTlsHint;
  } else if (failure.kind == ConnectFailure::Kind::Server && failure.sqlstate && failure.sqlstate->size() >= 2 &&
             failure.sqlstate->compare(0, 2, "28") == 0) {
    code = ErrorCode::CONN_012;
  }
  return AppError(code, redact_secrets(message));
}

}  // namespace korvanest
