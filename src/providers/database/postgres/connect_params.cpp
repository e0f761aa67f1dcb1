/*
 * Keeps libpq options as a key/value list searched front to back, and overwrites old values with
 * zeros when they are replaced, erased or destroyed. Both assignments wipe the current values
 * before taking the new ones, and mask_secrets takes the list from secrets() to blank those values
 * out of a text.
 */
#include "providers/database/postgres/connect_params.hpp"

#include <openssl/crypto.h>

namespace korvanest::providers::database::postgres {

void wipe_string(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

ConnectParams& ConnectParams::operator=(const ConnectParams& other) {
  // Without this check, assigning an object to itself would wipe the values it is about to copy.
  if (this != &other) {
    wipe();
    entries_ = other.entries_;
  }
  return *this;
}

ConnectParams& ConnectParams::operator=(ConnectParams&& other) noexcept {
  if (this != &other) {
    wipe();
    entries_ = std::move(other.entries_);
  }
  return *this;
}

ConnectParams::~ConnectParams() { wipe(); }

void ConnectParams::wipe() noexcept {
  for (auto& [k, v] : entries_) wipe_string(v);
  entries_.clear();
}

void ConnectParams::set(std::string_view key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      wipe_string(v);
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

void ConnectParams::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      wipe_string(it->second);
      entries_.erase(it);
      return;
    }
  }
}

const std::string* ConnectParams::get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<std::string> ConnectParams::secrets() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if ((k == "password" || k == "sslpassword") && !v.empty()) out.push_back(v);
  }
  return out;
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < 3) continue;
    // The search resumes after the three asterisks just written. Starting again at the same place
    // would never end for a secret that is itself "***".
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace korvanest::providers::database::postgres
