// The checks of a promotion's texts, end time and link.
#include <cctype>
#include <string>
#include <vector>

#include "providers/ai/http/line_framer.hpp"
#include "services/promo/client.hpp"
#include "support/time.hpp"

namespace korvanest::services::promo {
namespace {

using providers::ai::http::trim_unicode_space;

// Decodes UTF-8 (already valid: it came from the JSON reader).
std::vector<char32_t> code_points(std::string_view text) {
  // The lead byte gives the sequence length and the following bytes add six bits each: C3 A9 gives
  // 3, then 3 * 64 + 0x29 = 0xE9.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Clips a sequence cut off at the end, so the loop below never reads past the text.
    if (i + n > text.size()) n = text.size() - i;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Encodes blanks, controls, non-ASCII bytes and the characters in `extra`. "%" itself passes
// unless listed there, so existing escapes such as "%20" are not encoded twice.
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

// Percent-encoded dots count as dots, so "%2e%2e" climbs a level just as ".." does.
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

std::string_view trim_white_space(std::string_view text) { return trim_unicode_space(text); }

std::optional<std::string> clean_promo_text(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = trim_unicode_space(text);
  // The limit counts code points, not bytes: "é" takes two bytes but counts as one.
  const auto characters = code_points(trimmed);
  if (trimmed.empty() || characters.size() > limit) return std::nullopt;
  for (char32_t c : characters) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view raw) {
  // Only a UTC stamp with its "T": "Z", "+00:00" or "-00:00" at the end.
  const std::string_view s = trim_unicode_space(raw);
  // The shortest accepted form, "2030-01-01T00:00:00Z", has 20 characters, and index 10 is its
  // separator. The length test also keeps that index in range.
  if (s.size() < 20 || s[10] == ' ') return std::nullopt;
  if (!s.ends_with('Z') && !s.ends_with('z') && !s.ends_with("+00:00") && !s.ends_with("-00:00")) return std::nullopt;
  return parse_rfc3339_seconds(s);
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

  // A backslash ends the authority as a slash does; otherwise the host compared here could differ
  // from the one a browser would open.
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
    // A bare colon with no port after it, as in "host:/path", is accepted and dropped.
    if (port + 1 != authority.size()) return std::nullopt;
    host_part = authority.substr(0, port);
  }
  std::string parsed_host;
  for (std::size_t i = 0; i < host_part.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host_part[i]);
    if (c == '%') {
      // An escape needs two hex digits within the host: "%65" gives 6 * 16 + 5 = 101, the letter
      // "e". Decoding comes before the comparison, so an escaped spelling of the host still
      // matches.
      const int hi = i + 2 < host_part.size() ? hex_value(host_part[i + 1]) : -1;
      const int lo = hi >= 0 ? hex_value(host_part[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (c >= 0x80) return std::nullopt;  // not mapped here: cannot be the maker's host
    parsed_host.push_back(static_cast<char>(std::tolower(c)));
  }
  // The parsed host is in lower case and `host` is compared as given, so callers must pass it in
  // lower case. Subdomains do not match.
  if (parsed_host != host) return std::nullopt;

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path.size());
  std::string_view query, fragment;
  bool has_query = false, has_fragment = false;
  if (!rest.empty() && rest.front() == '?') {
    has_query = true;
    // The length is the position of "#" less one for the skipped "?": in "?a=1#x" the "#" is at 4,
    // which leaves the three characters "a=1".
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
    // A ".." at the root has nothing to remove and is ignored. A dot segment in last place leaves
    // an empty segment, which keeps the closing slash: "/a/b/.." becomes "/a/".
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

  // The link is put together from the checked parts and not from the raw text, so what is returned
  // is what was compared.
  std::string out = "https://" + parsed_host;
  for (const auto& seg : segments) out += "/" + seg;
  if (segments.empty()) out += "/";
  // The flag, not the text, decides here, so an empty query keeps its "?". The fragment works the
  // same way, and each part has its own set of characters to encode.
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
