// The transfer envelope: readable JSON naming the encryption, around a payload
// sealed with AES-256-GCM under a key derived from the user's password
// (PBKDF2-HMAC-SHA-256, 100000 iterations, 16-byte salt, 12-byte nonce, tag
// appended to the ciphertext, no associated data). The payload carries the
// credentials in plain text, so a file is as safe as its password: sealing
// refuses an empty one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanest::services::connections {

inline constexpr std::uint32_t kExportEnvelopeVersion = 1;
inline constexpr std::uint32_t kExportKdfIterations = 100000;

struct ExportEncryption {
  std::string algorithm;
  std::string kdf;
  std::uint32_t iterations = 0;  // written, never used: opening always derives with 100000
  std::string salt;              // base64
  std::string iv;                // base64

  bool operator==(const ExportEncryption&) const = default;
};

struct ExportEnvelope {
  std::uint32_t version = 0;
  std::string exported_at;  // RFC 3339, "+00:00"
  std::string source;
  ExportEncryption encryption;
  std::string data;  // base64 of ciphertext and tag

  bool operator==(const ExportEnvelope&) const = default;
};

// Seals the payload text with a fresh salt and nonce. Throws AppError:
// VALID_002 for an empty password, ENC_001 when encryption (or the secure
// random source) fails.
ExportEnvelope encrypt_export_payload(std::string_view payload, std::string_view password);

// Pretty-printed with two-space indents, no line break after the last brace.
std::string write_export_envelope(const ExportEnvelope& envelope);

// Reads the envelope (ENC_005 "malformed export file"); unknown members are
// ignored, every required member must be there with its type.
ExportEnvelope parse_export_envelope(std::string_view text);

// The payload text. Throws AppError, checked in this order: ENC_005
// "malformed export file", "export file is from a newer version", "Salt base64
// decode failed", "IV base64 decode failed", "Data base64 decode failed",
// "IV must be 12 bytes, got {n}"; ENC_002 "wrong password or corrupted data",
// "decrypted payload is not valid UTF-8".
std::string open_export_envelope(std::string_view text, std::string_view password);

}  // namespace korvanest::services::connections
