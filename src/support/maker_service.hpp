// Where the maker's online service and web site live. Both hosts are build
// settings (KORVANEST_MAKER_API_HOST, KORVANEST_MAKER_WEB_HOST). Nothing at
// run time changes them, with one exception kept for tests: the environment
// variable KORVANEST_MAKER_API_URL replaces the API base address when it
// points at a loopback address (plain http allowed there). Any other value
// is ignored.
#pragma once

#include <string>
#include <string_view>

namespace korvanest {

// "https://<api host>" (no path, no trailing slash), or the loopback override.
std::string maker_api_base_url();
// True when maker_api_base_url() is the loopback test override.
bool maker_api_is_loopback_override();
// The host of the maker's web site, e.g. "korvanest.app": the only host a
// promotion link may point to, and one of the opener's two hosts.
std::string_view maker_web_host();
// The code host's web site (the other host the opener may open).
std::string_view code_host_web_host();
// The project's public repository on the code host.
std::string_view maker_repository_url();

// True for http(s)://127.x.x.x, [::1] or localhost with any port and path,
// and nothing in the authority besides host and port.
bool is_loopback_http_url(std::string_view url);

}  // namespace korvanest
