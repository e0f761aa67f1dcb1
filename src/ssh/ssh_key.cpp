#include "ssh/ssh_key.hpp"

#include "ssh/ssh_codec.hpp"

namespace korvanest::ssh {

SshKey public_key_from_blob(std::string_view blob) {
  // libssh takes public keys as base64 with their type; the type is the
  // name that opens the wire encoding.
  const auto name = key_blob_type(blob);
  if (!name) return nullptr;
  const auto type = ssh_key_type_from_name(name->c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(base64_encode(blob).c_str(), type, &key) != SSH_OK) {
    if (key != nullptr) ssh_key_free(key);
    return nullptr;
  }
  return SshKey(key);
}

std::optional<std::string> public_key_blob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  auto blob = base64_decode(b64);
  ssh_string_free_char(b64);
  return blob;
}

bool same_public_key(ssh_key a, ssh_key b) { return ssh_key_cmp(a, b, SSH_KEY_CMP_PUBLIC) == 0; }

}  // namespace korvanest::ssh
