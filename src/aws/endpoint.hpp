// The two URL pieces an RDS token is made of: the authority of an
// "https://host:port/" endpoint as a WHATWG URL parser serialises it, and
// application/x-www-form-urlencoded query pairs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanest::aws {

// "host" or "host:port" (port 443, the scheme's default, is left out). The
// host is lower-cased; an IPv6 address keeps its brackets. Throws
// std::invalid_argument with the reason for an empty host, a forbidden
// character or a host name outside ASCII.
std::string https_authority(std::string_view host, std::uint16_t port);

// Letters, digits and "*-._" as they are, space as "+", every other byte %XX.
std::string form_urlencode(std::string_view text);

}  // namespace korvanest::aws
