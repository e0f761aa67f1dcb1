#include "ssh/private_key.hpp"

#include "ssh/ssh_codec.hpp"

namespace korvanest::ssh {
namespace {

constexpr std::string_view kPuttyPrefix = "PuTTY-User-Key-File-";

bool looks_encrypted(std::string_view text) {
  if (text.find("ENCRYPTED") != std::string_view::npos) return true;  // PEM and PKCS#8 forms
  const auto begin = text.find("-----BEGIN OPENSSH PRIVATE KEY-----");
  if (begin == std::string_view::npos) return false;
  const auto body_start = text.find('\n', begin);
  const auto end = text.find("-----END OPENSSH PRIVATE KEY-----");
  if (body_start == std::string_view::npos || end == std::string_view::npos || end < body_start) return false;
  auto blob = base64_decode(text.substr(body_start + 1, end - body_start - 1), true);
  if (!blob) return false;
  constexpr std::string_view magic("openssh-key-v1\0", 15);
  if (blob->compare(0, magic.size(), magic) != 0) return false;
  WireReader r(std::string_view(*blob).substr(magic.size()));
  auto cipher = r.string();
  return cipher && *cipher != "none";
}

DecodedKey import_openssh_or_pem(const std::string& text, const std::optional<std::string>& passphrase) {
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase ? passphrase->c_str() : nullptr, nullptr,
                                               nullptr, &key);
  if (rc == SSH_OK && key != nullptr) return {SshKey(key), {}};
  if (key != nullptr) ssh_key_free(key);
  if (looks_encrypted(text)) {
    return {nullptr, passphrase ? "the passphrase does not decrypt the key"
                                : "the key is encrypted and no passphrase was given"};
  }
  return {nullptr, "the key text is not a supported private key"};
}

}  // namespace

DecodedKey decode_private_key(std::string_view text, const std::optional<std::string>& passphrase) {
  if (text.substr(0, kPuttyPrefix.size()) == kPuttyPrefix) {
    std::string error;
    auto converted = putty_key_to_openssh(text, passphrase, error);
    if (!converted) return {nullptr, error};
    DecodedKey decoded = import_openssh_or_pem(*converted, std::nullopt);
    wipe(*converted);
    return decoded;
  }
  std::string copy(text);
  DecodedKey decoded = import_openssh_or_pem(copy, passphrase);
  wipe(copy);
  return decoded;
}

}  // namespace korvanest::ssh
