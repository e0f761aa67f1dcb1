#include "ssh/tunnel_target.hpp"

#include <vector>

#include "ssh/ssh_error.hpp"

namespace korvanest::ssh {
namespace {

constexpr std::string_view kScheme = "mongodb://";
constexpr std::string_view kSrvScheme = "mongodb+srv://";
constexpr std::uint16_t kMongoDefaultPort = 27017;

struct MongoUrlParts {
  std::string_view credentials;  // empty when none
  std::string_view hosts;
  std::string_view rest;  // from the first "/" or "?" on
};

MongoUrlParts split_mongodb_url(std::string_view url) {
  if (url.size() >= kSrvScheme.size() && url.substr(0, kSrvScheme.size()) == kSrvScheme) {
    throw ssh_error("SSH tunnel does not support mongodb+srv:// URIs - use mongodb:// with an explicit host:port");
  }
  if (url.substr(0, kScheme.size()) != kScheme) throw ssh_error("not a mongodb:// connection string");
  const auto after = url.substr(kScheme.size());
  // The authority ends at the first "/" or "?", so an "@" or a comma in the path or query is not
  // taken for part of the hosts.
  const auto end = after.find_first_of("/?");
  const auto authority = after.substr(0, end);
  MongoUrlParts parts;
  parts.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  // The last "@" ends the credentials, so an unescaped one in a password stays with it:
  // "u:p@x@db:1" gives "u:p@x" and "db:1".
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    parts.hosts = authority;
  } else {
    parts.credentials = authority.substr(0, at);
    parts.hosts = authority.substr(at + 1);
  }
  return parts;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Unsigned 16-bit decimal with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at or below 65535 before the next multiplication, so
    // the 32-bit arithmetic cannot wrap however long the text is.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "[::1]:27018" gives "::1" and 27018; the brackets are dropped and the colons between them are
// not read as port separators. "db:27018" splits at its last colon.
TunnelTarget split_host_port(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close != std::string_view::npos) {
      const auto after = entry.substr(close + 1);
      std::uint16_t port = kMongoDefaultPort;
      if (after.substr(0, 1) == ":") port = parse_port(after.substr(1)).value_or(kMongoDefaultPort);
      return {std::string(entry.substr(1, close - 1)), port};
    }
    return {std::string(entry), kMongoDefaultPort};
  }
  const auto colon = entry.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto port = parse_port(entry.substr(colon + 1))) return {std::string(entry.substr(0, colon)), *port};
  }
  return {std::string(entry), kMongoDefaultPort};
}

}  // namespace

TunnelTarget resolve_tunnel_target(const TunnelTargetInput& input) {
  if (input.is_mongodb && input.connection_string) {
    const auto parts = split_mongodb_url(*input.connection_string);
    // A tunnel has one target, so only the first host of the list counts. With a single host, find
    // returns npos and substr takes the whole list.
    const auto first = trim(parts.hosts.substr(0, parts.hosts.find(',')));
    if (first.empty()) throw ssh_error("mongodb:// URI has no host");
    return split_host_port(first);
  }
  if (!input.host || !input.port) {
    throw ssh_error("SSH tunnel requires a database host:port (or a mongodb:// connection string)");
  }
  return {*input.host, *input.port};
}

std::string rewrite_mongodb_url_for_tunnel(std::string_view url, std::string_view local_ip, std::uint16_t local_port) {
  const auto parts = split_mongodb_url(url);
  const auto question = parts.rest.find('?');
  const auto path = parts.rest.substr(0, question);
  std::vector<std::string> pieces;
  if (question != std::string_view::npos) {
    auto query = parts.rest.substr(question + 1);
    while (true) {
      const auto amp = query.find('&');
      const auto piece = query.substr(0, amp);
      // With replicaSet a driver would discover the members and dial their own addresses,
      // bypassing the tunnel. Empty pieces, as from "&&", are dropped too.
      if (!piece.empty() && piece.rfind("replicaSet=", 0) != 0) pieces.emplace_back(piece);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  bool replaced = false;
  for (auto& piece : pieces) {
    if (piece.rfind("directConnection=", 0) == 0) {
      piece = "directConnection=true";
      replaced = true;
      break;
    }
  }
  if (!replaced) pieces.emplace_back("directConnection=true");

  std::string out(kScheme);
  if (!parts.credentials.empty()) {
    out.append(parts.credentials);
    out += '@';
  }
  out.append(local_ip);
  out += ':';
  out += std::to_string(local_port);
  out.append(path.empty() ? std::string_view("/") : path);
  out += '?';
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '&';
    out += pieces[i];
  }
  return out;
}

}  // namespace korvanest::ssh
