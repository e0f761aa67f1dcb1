/*
 * Checks and normalises a host for use in a URL authority, and encodes text for form queries. A
 * bracketed host goes through its own character check, any other is tested byte by byte; a
 * rejected character throws, so no partial result is returned.
 */
#include "aws/endpoint.hpp"

#include <stdexcept>

namespace korvanest::aws {
namespace {

// The forbidden domain code points of the URL Standard (ASCII part).
bool forbidden_in_domain(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects both brackets to be present, which keeps the length subtraction from wrapping.
// "[FE80::1]" becomes "[fe80::1]".
std::string ipv6_host(std::string_view host) {
  const std::string_view inner = host.substr(1, host.size() - 2);
  if (inner.empty()) throw std::invalid_argument("invalid IPv6 address");
  std::string out = "[";
  for (const char c : inner) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) throw std::invalid_argument("invalid IPv6 address");
    out += lower(c);
  }
  return out + "]";
}

}  // namespace

std::string https_authority(std::string_view host, std::uint16_t port) {
  if (host.empty()) throw std::invalid_argument("empty host");
  std::string out;
  if (host.front() == '[' && host.back() == ']' && host.size() >= 2) {
    out = ipv6_host(host);
  } else {
    out.reserve(host.size());
    for (const char ch : host) {
      // Where char is signed, bytes from 0x80 up are negative and would slip past the next test
      // without this cast.
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 0x80) throw std::invalid_argument("host names outside ASCII are not supported");
      if (forbidden_in_domain(c)) throw std::invalid_argument("invalid domain character");
      out += lower(ch);
    }
  }
  // Port 5432 gives "host:5432", port 443 just "host".
  if (port != 443) out += ":" + std::to_string(port);
  return out;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    // '~' is not kept and becomes "%7E", whereas uri_encode keeps it and writes a space as "%20";
    // the two are not interchangeable.
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: '/' is 0x2F and gives "%2F".
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

}  // namespace korvanest::aws
