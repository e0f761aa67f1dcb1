// Content-security-policy hash sources of packed scripts and of the inline
// scripts of pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvanest::tools::asset_packer {

// "'sha256-<standard Base64 with padding>'" of the bytes (53 characters).
std::string csp_sha256_source(std::string_view bytes);

// The text of every inline script element of a page, in document order:
// exactly what lies between the opening tag's ">" and "</script", white space
// included, with line breaks normalised to "\n" as the browser's parser does
// before it hashes. Elements with a src attribute and scripts inside comments
// are not inline scripts.
std::vector<std::string> inline_script_texts(std::string_view html);

}  // namespace korvanest::tools::asset_packer
