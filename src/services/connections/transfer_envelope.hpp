// The transfer envelope: readable JSON naming the encryption, around a payload
// sealed with AES-256-GCM under a key derived from the user's passphrase
// (PBKDF2-HMAC-SHA-256, 600000 iterations, 16-byte salt, 12-byte nonce, tag
// appended to the ciphertext, no associated data). The payload carries the
// credentials in plain text, so a file is as safe as its passphrase: sealing
// refuses one shorter than 12 characters.
//
// The envelope has always recorded its iteration count; opening derives with
// the count the file records, so files sealed with 100000 still open, and
// refuses a count outside what this program writes or could have written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanest::services::connections {

inline constexpr std::uint32_t kExportEnvelopeVersion = 1;
inline constexpr std::uint32_t kExportKdfIterations = 600000;
// The counts a file may record: earlier builds wrote 100000; more than the
// upper bound would keep the import busy for minutes.
inline constexpr std::uint32_t kExportKdfMinIterations = 100000;
inline constexpr std::uint32_t kExportKdfMaxIterations = 10000000;
// Characters (code points) a passphrase must have.
inline constexpr std::size_t kExportPassphraseMinLength = 12;

struct ExportEncryption {
  std::string algorithm;
  std::string kdf;
  std::uint32_t iterations = 0;  // the PBKDF2 count the key was derived with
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
// VALID_002 for a passphrase shorter than 12 characters (or not UTF-8),
// ENC_001 when encryption (or the secure random source) fails.
ExportEnvelope encrypt_export_payload(std::string_view payload, std::string_view password);

// Pretty-printed with two-space indents, no line break after the last brace.
std::string write_export_envelope(const ExportEnvelope& envelope);

// Reads the envelope (ENC_005 "malformed export file"); unknown members are
// ignored, every required member must be there with its type.
ExportEnvelope parse_export_envelope(std::string_view text);

// The payload text. Throws AppError, checked in this order: ENC_005
// "malformed export file", "export file is from a newer version", "unsupported
// key derivation iteration count {n}", "Salt base64
// decode failed", "IV base64 decode failed", "Data base64 decode failed",
// "IV must be 12 bytes, got {n}"; ENC_002 "wrong password or corrupted data",
// "decrypted payload is not valid UTF-8".
std::string open_export_envelope(std::string_view text, std::string_view password);

}  // namespace korvanest::services::connections
