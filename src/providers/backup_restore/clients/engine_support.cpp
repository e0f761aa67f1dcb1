/*
 * Text helpers for the engines: quoting for SQL, reading unsigned numbers and trimming. They keep
 * no state, and a text that is not a number gives an empty result, not an error.
 */
#include "providers/backup_restore/clients/engine_support.hpp"

#include <cctype>

namespace korvanest::providers::backup_restore {

std::string sql_text_literal(std::string_view text, bool double_backslash) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || (double_backslash && c == '\\')) out.push_back(c);
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t next = v * 10 + static_cast<unsigned>(c - '0');
    // On overflow the wrapped value no longer divides back: 18446744073709551616 wraps to 0 at its
    // last digit, and 0 / 10 differs from v, so it is refused.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

std::string trim_copy(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace korvanest::providers::backup_restore
