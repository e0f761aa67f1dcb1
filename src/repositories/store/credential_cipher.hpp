// The credential cipher: AES-256-GCM under a key derived from the master key
// with Argon2id. Encrypted values read "enc:v2:" + Base64(nonce | ciphertext |
// tag); a value without the "enc:" prefix is a plain legacy value.
//
// Whole-configuration operations work on the JSON form of a connection
// configuration and visit exactly the fields of kSecretFields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "repositories/store/master_key.hpp"
#include "support/app_error.hpp"

namespace korvanest::repositories::store {

inline constexpr std::string_view kEncryptedPrefix = "enc:v2:";
inline constexpr std::string_view kAnyEncryptedPrefix = "enc:";
// Fixed Argon2id parameters; every stored value depends on them.
inline constexpr std::string_view kKeyDerivationSalt = "quorbimel-hxtz-k7-pawn";
inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Iterations = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;
// The text whose encryption lets a store recognise the key that wrote it.
inline constexpr std::string_view kKeyCheckText = "korvanest-credential-check-v1";
static_assert(kKeyCheckText.size() == 29);

// A secret field of a connection configuration: `block` is "" for the
// configuration itself, else "auth", "sshTunnel" or "ssl". `has_flag` is the
// presence flag sent to the front end in its place.
struct SecretField {
  std::string_view block;
  std::string_view field;
  std::string_view has_flag;
  bool json_value = false;  // encrypted as the compact text of any JSON value
};

// In the order every whole-configuration operation visits them. The TLS client
// key is key material and is kept like the other secrets.
inline constexpr SecretField kSecretFields[] = {
    {"auth", "password", "hasPassword"},
    {"auth", "apiKey", "hasApiKey"},
    {"auth", "token", "hasToken"},
    {"auth", "privateKey", "hasPrivateKey"},
    {"auth", "certificate", "hasCertificate"},
    {"auth", "secretAccessKey", "hasSecretAccessKey"},
    {"auth", "sessionToken", "hasSessionToken"},
    {"auth", "credentials", "hasCredentials", true},
    {"", "connectionString", ""},
    {"sshTunnel", "password", "hasPassword"},
    {"sshTunnel", "privateKey", "hasPrivateKey"},
    {"sshTunnel", "passphrase", "hasPassphrase"},
    {"ssl", "clientKeyPassword", "hasClientKeyPassword"},
    {"ssl", "clientKey", "hasClientKey"},
};

// The block object of a field inside a configuration, or null when the block
// is absent (missing, null or not an object). `block` "" is the config itself.
const json* secret_block(const json& config, std::string_view block);
json* secret_block(json& config, std::string_view block);
// The field's value, or null when it is absent (missing or JSON null).
const json* secret_value(const json& config, const SecretField& field);

// Only the two single-value operations, for holders that need no more.
class CredentialTextCipher {
 public:
  virtual ~CredentialTextCipher() = default;
  virtual std::string encrypt_credential(std::string_view plain) const = 0;
  virtual std::string decrypt_credential(std::string_view stored) const = 0;
};

class CredentialCipher final : public CredentialTextCipher {
 public:
  // Derives the AES key with Argon2id; ENC_004 on failure.
  static std::shared_ptr<CredentialCipher> create(const MasterKey& master_key);
  ~CredentialCipher() override;
  CredentialCipher(const CredentialCipher&) = delete;
  CredentialCipher& operator=(const CredentialCipher&) = delete;

  json encrypt_connection_secrets(const json& config) const;
  json decrypt_connection_secrets(const json& config) const;
  std::string encrypt_credential(std::string_view plain) const override;
  std::string decrypt_credential(std::string_view stored) const override;
  // Drops every secret that does not decrypt and then marks the
  // configuration "credentialsNeedReentry"; never fails.
  json decrypt_connection_secrets_lenient(const json& config) const;
  std::string make_key_check_token() const;
  bool verify_key_check_token(std::string_view token) const;

  // Like encrypt_connection_secrets, but leaves every value that already has
  // the "enc:" prefix as it is (used to migrate plain stores more than once
  // without wrapping a value twice).
  json encrypt_plain_connection_secrets(const json& config) const;

 private:
  explicit CredentialCipher(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  json encrypt_fields(const json& config, bool skip_encrypted) const;
  std::array<std::uint8_t, 32> key_;
};

// The 32-byte AES key that Argon2id derives from a master key; ENC_004.
std::array<std::uint8_t, 32> derive_cipher_key(const MasterKey& master_key);

// True for a text that begins with "enc:" but not "enc:v2:" (a scheme this
// program cannot read).
bool is_unsupported_encrypted_value(std::string_view value);

}  // namespace korvanest::repositories::store
