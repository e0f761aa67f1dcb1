// Which packed files count as pages and as scripts. Shared by the packer and
// the asset server so that every file served as HTML has its digests.
#pragma once

#include <string_view>

namespace korvanest::shell {

constexpr bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Served as "text/html", and so given the page policy.
constexpr bool is_page_path(std::string_view path) {
  return ends_with_ascii_nocase(path, ".html") || ends_with_ascii_nocase(path, ".htm");
}

// Files whose digest is added to every page's "script-src".
constexpr bool is_script_path(std::string_view path) { return path.ends_with(".js"); }

}  // namespace korvanest::shell
