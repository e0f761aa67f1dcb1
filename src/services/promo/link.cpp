// The checks of a promotion's texts, end time and link.
#include <cctype>
#include <string>
#include <vector>

#include "services/promo/client.hpp"

namespace korvanest::services::promo {
namespace {

// Decodes UTF-8 (already valid: it came from the JSON reader).
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > text.size()) n = text.size() - i;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::size_t utf8_width(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text, std::size_t* count = nullptr) {
  const auto cps = code_points(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  std::size_t byte_begin = 0, byte_len = 0;
  for (std::size_t i = 0; i < begin; ++i) byte_begin += utf8_width(cps[i]);
  for (std::size_t i = begin; i < end; ++i) byte_len += utf8_width(cps[i]);
  if (count) *count = end - begin;
  return text.substr(byte_begin, byte_len);
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void percent_encode_into(std::string& out, std::string_view part, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : part) {
    if (c <= 0x20 || c > 0x7E || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim_unicode(text); }

std::optional<std::string> clean_promo_text(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  const std::string_view trimmed = trim_unicode(text, &count);
  if (trimmed.empty() || count > limit) return std::nullopt;
  for (char32_t c : code_points(trimmed)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view raw) {
  const std::string_view s = trim_unicode(raw);
  int year, month, day, hour, minute, second;
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return std::nullopt;
  const int month_days = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  const std::string_view offset = s.substr(pos);
  if (offset != "Z" && offset != "z" && offset != "+00:00" && offset != "-00:00") return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

std::optional<std::string> checked_promo_link(std::string_view raw, std::string_view host) {
  // Blanks and controls around the address, and tabs and line breaks in it,
  // are dropped, as browsers do.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  const auto colon = input.find(':');
  if (colon == std::string::npos || !iequals(std::string_view(input).substr(0, colon), "https")) return std::nullopt;
  std::string_view rest = std::string_view(input).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const auto authority_end = rest.find_first_of("/\\?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // A user name or password, an IPv6 literal or an explicit port: refused
  // (the opener only opens "https://<host>/…").
  if (authority.find('@') != std::string_view::npos || authority.find('[') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host_part = authority;
  if (auto port = authority.find(':'); port != std::string_view::npos) {
    if (port + 1 != authority.size()) return std::nullopt;
    host_part = authority.substr(0, port);
  }
  std::string parsed_host;
  for (std::size_t i = 0; i < host_part.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host_part[i]);
    if (c == '%') {
      const int hi = i + 2 < host_part.size() ? hex_value(host_part[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_value(host_part[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (c >= 0x80) return std::nullopt;  // not mapped here: cannot be the maker's host
    parsed_host.push_back(static_cast<char>(std::tolower(c)));
  }
  if (parsed_host != host) return std::nullopt;

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path.size());
  std::string_view query, fragment;
  bool has_query = false, has_fragment = false;
  if (!rest.empty() && rest.front() == '?') {
    has_query = true;
    query = rest.substr(1, rest.find('#') == std::string_view::npos ? std::string_view::npos : rest.find('#') - 1);
    rest.remove_prefix(1 + query.size());
  }
  if (!rest.empty() && rest.front() == '#') {
    has_fragment = true;
    fragment = rest.substr(1);
  }

  std::vector<std::string> segments;
  if (!path.empty()) path.remove_prefix(1);  // the slash after the host
  for (std::size_t start = 0;;) {
    const auto end = path.find_first_of("/\\", start);
    const std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode_into(encoded, seg, "\"#<>?^`{}");
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }

  std::string out = "https://" + parsed_host;
  for (const auto& seg : segments) out += "/" + seg;
  if (segments.empty()) out += "/";
  if (has_query) {
    out.push_back('?');
    percent_encode_into(out, query, "\"#<>'");
  }
  if (has_fragment) {
    out.push_back('#');
    percent_encode_into(out, fragment, "\"<>`");
  }
  return out;
}

}  // namespace korvanest::services::promo
