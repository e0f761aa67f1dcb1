/*
 * Picks one profile's values out of credentials text in a single forward pass, and works out the
 * path of the shared file without opening it. Each header switches collecting on or off for the
 * lines after it.
 */
#include "aws/credentials_file.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

namespace korvanest::aws {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Overwrites the full capacity, as bytes of a longer earlier value may lie past the current
// length. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
// freed.
void wipe_credentials(std::optional<std::string>& text) {
  if (text && text->capacity() > 0) OPENSSL_cleanse(text->data(), text->capacity());
  text.reset();
}

}  // namespace

ProfileCredentials::~ProfileCredentials() {
  wipe_credentials(secret_access_key);
  wipe_credentials(session_token);
}

ProfileCredentials parse_credentials_profile(std::string_view text, std::string_view profile) {
  ProfileCredentials out;
  bool inside = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a further newline the line above took the whole rest, so this empties the text and
    // ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = trim(line);  // also drops the carriage return of CRLF files
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      inside = trim(line.substr(1, line.size() - 2)) == profile;
      continue;
    }
    if (!inside || line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so "k = a=b" has the value "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string value(trim(line.substr(eq + 1)));
    if (key == "aws_access_key_id") {
      out.access_key_id = value;
    } else if (key == "aws_secret_access_key") {
      // A repeated key replaces the earlier secret, which is wiped before it is let go.
      wipe_credentials(out.secret_access_key);
      out.secret_access_key = value;
    } else if (key == "aws_session_token") {
      wipe_credentials(out.session_token);
      out.session_token = value;
    }
  }
  return out;
}

std::optional<std::filesystem::path> shared_credentials_file() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".aws" / "credentials";
}

}  // namespace korvanest::aws
