/*
 * Encrypts and decrypts single texts with AES-256-GCM and applies this to the secret fields of a
 * connection configuration. The key is derived once, when the cipher is created, and kept in the
 * object. The configuration methods copy their input, look up each entry of kSecretFields through
 * secret_block and pass the value found to the single-text methods. They differ in whether
 * prefixed values are skipped and in whether a failure throws or drops the field. The key check
 * token uses the same single-text methods to tell whether this key wrote a store.
 */
#include "repositories/store/credential_cipher.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "repositories/store/base64.hpp"
#include "repositories/store/sqlite.hpp"

namespace korvanest::repositories::store {
namespace {

// These sizes fix the stored layout, so changing one makes existing values unreadable. A 5-byte
// text gives 12 + 5 + 16 = 33 bytes, which is 44 Base64 characters, or 51 with the prefix.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report a
// stale one. A tag mismatch may leave the queue empty; the fallback text covers that.
std::string openssl_error_text(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Frees the context on every exit, including throws. Allocation can fail, so users test ctx before
// the first call; freeing null is allowed.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Gives names such as "auth.password" for error messages, so that a message can point at a field
// without showing its value.
std::string qualified(const SecretField& f) {
  return f.block.empty() ? std::string(f.field) : std::string(f.block) + "." + std::string(f.field);
}

}  // namespace

// The returned pointer aims into `config` and is valid only while that object lives unchanged.
const json* secret_block(const json& config, std::string_view block) {
  if (!config.is_object()) return nullptr;
  if (block.empty()) return &config;
  auto it = config.find(block);
  if (it == config.end() || !it->is_object()) return nullptr;
  return &*it;
}

json* secret_block(json& config, std::string_view block) {
  // Removing const is allowed here because the caller's object was passed as non-const.
  return const_cast<json*>(secret_block(static_cast<const json&>(config), block));
}

const json* secret_value(const json& config, const SecretField& field) {
  const json* b = secret_block(config, field.block);
  if (!b) return nullptr;
  auto it = b->find(field.field);
  if (it == b->end() || it->is_null()) return nullptr;
  return &*it;
}

// True for "enc:v1:x", false for "enc:v2:x" and for plain text.
bool is_unsupported_encrypted_value(std::string_view value) {
  return starts_with(value, kAnyEncryptedPrefix) && !starts_with(value, kEncryptedPrefix);
}

// A change to the salt, the costs or the lanes gives another key, and stored values would no
// longer decrypt. Each call uses 19456 KiB (19 MiB) of memory by design, so derive once and keep
// the cipher.
std::array<std::uint8_t, 32> derive_cipher_key(const MasterKey& master_key) {
  std::array<std::uint8_t, 32> out{};
  const int rc = argon2id_hash_raw(kArgon2Iterations, kArgon2MemoryKiB, kArgon2Lanes, master_key.data(),
                                   master_key.size(), kKeyDerivationSalt.data(), kKeyDerivationSalt.size(),
                                   out.data(), out.size());
  if (rc != ARGON2_OK) throw AppError(ErrorCode::ENC_004, std::string("Argon2id failed: ") + argon2_error_message(rc));
  return out;
}

// The constructor is private, which rules out make_shared. It copies the key, so the local copy is
// wiped afterwards.
std::shared_ptr<CredentialCipher> CredentialCipher::create(const MasterKey& master_key) {
  auto key = derive_cipher_key(master_key);
  std::shared_ptr<CredentialCipher> cipher(new CredentialCipher(key));
  OPENSSL_cleanse(key.data(), key.size());
  return cipher;
}

// OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimized
// away.
CredentialCipher::~CredentialCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string CredentialCipher::encrypt_credential(std::string_view plain) const {
  // Empty text stays empty, without a prefix, and decrypt_credential returns it as empty again.
  if (plain.empty()) return {};
  const auto fail = [](const std::string& why) -> AppError {
    return AppError(ErrorCode::ENC_001, "AES-GCM encrypt failed: " + why);
  };
  std::vector<std::uint8_t> out(kNonceSize + plain.size() + kTagSize);
  // GCM breaks down if a nonce is reused under one key, so each call draws a new one. Equal texts
  // therefore encrypt to different strings and can be compared only after decryption.
  if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) throw fail(openssl_error_text("no random bytes"));
  CipherContext c;
  int len = 0;
  // The order matters and the || chain keeps it: choose the cipher, set the nonce length, then
  // give key and nonce. The tag exists only after the final call. GCM output is as long as its
  // input, so the tag goes right behind plain.size() bytes.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plain.size()) != 1) {
    throw fail(openssl_error_text("cipher failure"));
  }
  return std::string(kEncryptedPrefix) + base64_encode(out);
}

// Handles three kinds of stored text: "enc:v2:" is decrypted, any other "enc:" value is refused,
// and the rest is returned as plain legacy text.
std::string CredentialCipher::decrypt_credential(std::string_view stored) const {
  if (stored.empty()) return {};
  if (stored.size() > 6 && starts_with(stored, kEncryptedPrefix)) {
    std::string b64_error;
    auto data = base64_decode(stored.substr(kEncryptedPrefix.size()), &b64_error);
    if (!data) throw AppError(ErrorCode::ENC_005, "Base64 decode failed: " + b64_error);
    // Data too short for a nonce is a format error, ENC_005; data too short for its tag counts as
    // a failed decryption, ENC_002. So 10 bytes give the first and 20 bytes the second.
    if (data->size() < kNonceSize) {
      throw AppError(ErrorCode::ENC_005,
                     "Encrypted data too short: " + std::to_string(data->size()) + " bytes (minimum 12)");
    }
    const auto fail = [](const std::string& why) -> AppError {
      return AppError(ErrorCode::ENC_002, "AES-GCM decrypt failed (wrong key or corrupted data): " + why);
    };
    // Also keeps the unsigned subtraction below from wrapping around; exactly 28 bytes give a text
    // size of 0.
    if (data->size() < kNonceSize + kTagSize) throw fail("ciphertext is shorter than its tag");
    const std::size_t text_size = data->size() - kNonceSize - kTagSize;
    std::string plain(text_size, '\0');
    std::uint8_t tag[kTagSize];
    std::copy(data->end() - kTagSize, data->end(), tag);
    CipherContext c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key_.data(), data->data()) != 1 ||
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, data->data() + kNonceSize,
                          static_cast<int>(text_size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
      throw fail(openssl_error_text("cipher failure"));
    }
    // Only this call checks the tag, which must be set before it. Until it succeeds the decrypted
    // bytes are unverified, so they are wiped and never returned on a mismatch.
    if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
      OPENSSL_cleanse(plain.data(), plain.size());
      throw fail(openssl_error_text("authentication tag mismatch"));
    }
    // The text ends up in JSON strings, and dump would throw later on invalid UTF-8.
    if (auto err = utf8_error(plain)) {
      OPENSSL_cleanse(plain.data(), plain.size());
      throw AppError(ErrorCode::ENC_002, "UTF-8 conversion failed: " + *err);
    }
    return plain;
  }
  // Returning such a value as plain text would let ciphertext be used as a password.
  if (stored.size() >= 4 && starts_with(stored, kAnyEncryptedPrefix)) {
    throw AppError(ErrorCode::ENC_002,
                   "credential is encrypted under an unsupported scheme (legacy or unknown version)");
  }
  return std::string(stored);
}

// Works on a copy, so a throw leaves the caller's configuration as it was. With skip_encrypted,
// values that already carry the "enc:" prefix are left alone, which makes a repeated run harmless.
json CredentialCipher::encrypt_fields(const json& config, bool skip_encrypted) const {
  json out = config;
  for (const SecretField& f : kSecretFields) {
    json* block = secret_block(out, f.block);
    if (!block) continue;
    auto it = block->find(f.field);
    if (it == block->end() || it->is_null()) continue;
    if (f.json_value) {
      if (skip_encrypted && it->is_string() && starts_with(it->get_ref<const std::string&>(), kAnyEncryptedPrefix)) {
        continue;
      }
      std::string text;
      try {
        // dump keeps the quotes of a string, so the string "123" is encrypted with them and comes
        // back as a string, not as the number 123.
        text = it->dump();
      } catch (const json::exception& e) {
        throw AppError(ErrorCode::ENC_001, std::string("Failed to serialize credentials: ") + e.what());
      }
      *it = encrypt_credential(text);
      continue;
    }
    if (!it->is_string()) {
      throw AppError(ErrorCode::ENC_001, "AES-GCM encrypt failed: secret field " + qualified(f) + " is not a string");
    }
    const std::string& value = it->get_ref<const std::string&>();
    if (skip_encrypted && starts_with(value, kAnyEncryptedPrefix)) continue;
    *it = encrypt_credential(value);
  }
  return out;
}

// Expects plain values: one that already has the prefix is encrypted again and would need two
// decryptions.
json CredentialCipher::encrypt_connection_secrets(const json& config) const { return encrypt_fields(config, false); }

json CredentialCipher::encrypt_plain_connection_secrets(const json& config) const {
  return encrypt_fields(config, true);
}

namespace {

// The decrypted form of `credentials`: its text read as JSON, or the text
// itself as a JSON string.
json credentials_from_text(const std::string& text) {
  // With exceptions turned off, a parse failure yields a discarded value. Text such as abc, which
  // is not JSON, then becomes a JSON string.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return json(text);
  return parsed;
}

}  // namespace

// The strict form: the first value that does not decrypt throws, and no partial result is
// returned.
json CredentialCipher::decrypt_connection_secrets(const json& config) const {
  json out = config;
  for (const SecretField& f : kSecretFields) {
    json* block = secret_block(out, f.block);
    if (!block) continue;
    auto it = block->find(f.field);
    if (it == block->end() || !it->is_string()) continue;  // older plain objects stay as they are
    const std::string plain = decrypt_credential(it->get_ref<const std::string&>());
    *it = f.json_value ? credentials_from_text(plain) : json(plain);
  }
  return out;
}

json CredentialCipher::decrypt_connection_secrets_lenient(const json& config) const {
  json out = config;
  bool dropped = false;
  for (const SecretField& f : kSecretFields) {
    json* block = secret_block(out, f.block);
    if (!block) continue;
    auto it = block->find(f.field);
    if (it == block->end() || !it->is_string()) continue;
    // The try block covers one field at a time, so a damaged password does not cost the user the
    // other secrets.
    try {
      const std::string plain = decrypt_credential(it->get_ref<const std::string&>());
      *it = f.json_value ? credentials_from_text(plain) : json(plain);
    } catch (const AppError&) {
      block->erase(it);
      dropped = true;
    }
  }
  // The mark exists only in the returned copy and tells the reader that at least one secret was
  // dropped.
  if (dropped && out.is_object()) out["credentialsNeedReentry"] = true;
  return out;
}

// Each token differs because of its random nonce, so check it with verify_key_check_token and not
// by comparing strings.
std::string CredentialCipher::make_key_check_token() const { return encrypt_credential(kKeyCheckText); }

bool CredentialCipher::verify_key_check_token(std::string_view token) const {
  // A plain text equal to the check text proves nothing about the key.
  if (!starts_with(token, kEncryptedPrefix)) return false;
  // A wrong key and a damaged token both give false; the caller cannot tell them apart.
  try {
    return decrypt_credential(token) == kKeyCheckText;
  } catch (const AppError&) {
    return false;
  }
}

}  // namespace korvanest::repositories::store
