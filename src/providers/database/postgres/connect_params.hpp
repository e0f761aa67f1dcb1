// The keyword/value connect options handed to libpq for every connection of
// a pool or a dedicated transaction connection.
//
// The values include the password and the client-key pass phrase, so every
// copy is wiped when it is destroyed; the only long-lived copy is the one the
// pool keeps for opening new connections.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanest::providers::database::postgres {

class ConnectParams {
 public:
  ConnectParams() = default;
  ConnectParams(const ConnectParams&) = default;
  ConnectParams(ConnectParams&&) noexcept = default;
  ConnectParams& operator=(const ConnectParams& other);
  ConnectParams& operator=(ConnectParams&& other) noexcept;
  ~ConnectParams();

  // Sets or replaces one option.
  void set(std::string_view key, std::string value);
  void erase(std::string_view key);
  const std::string* get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept { return entries_; }

  // The secret values present (password, sslpassword), for masking texts.
  std::vector<std::string> secrets() const;

 private:
  void wipe() noexcept;
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Overwrites the bytes of a text with zeros before it is released.
void wipe_string(std::string& text) noexcept;

// Replaces every occurrence of each secret (at least 3 characters long, so
// that short texts do not mask unrelated words) with "***".
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace korvanest::providers::database::postgres
