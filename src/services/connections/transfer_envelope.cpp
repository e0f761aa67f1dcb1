/*
 * Seals a text under a passphrase and opens it again. Sealing runs from the passphrase checks
 * through a random salt and nonce, key derivation and encryption to base64 members; opening parses
 * the JSON, checks version and iteration count, decodes, derives the key from the recorded salt
 * and count, and decrypts. The base64 and cipher helpers signal failure with an empty optional or
 * false, which their callers turn into an AppError code. Both directions must agree on the layout:
 * the tag is the last 16 bytes of the sealed data.
 */
#include "services/connections/transfer_envelope.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "domain/connection/json_reader.hpp"
#include "domain/connection/record_reader.hpp"
#include "support/utf8.hpp"
#include "support/app_error.hpp"
#include "support/time.hpp"

namespace korvanest::services::connections {
namespace {

using domain::connection::JsonError;
using domain::connection::JsonReader;
using domain::connection::RecordSpec;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t kSaltLength = 16;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kKeyLength = 32;

// ---- base64 (standard alphabet, "=" padding, canonical on reading) ------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes at a time into 24 bits and cuts them into four 6-bit indexes. Missing bytes of
// the last group count as zero and their characters become "=": the single byte 0x4D gives n =
// 0x4D0000, indexes 19 and 16, so "TQ==".
std::string base64_encode(const Bytes& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (i + 1 < data.size() ? std::uint32_t{data[i + 1]} << 8 : 0) |
                            (i + 2 < data.size() ? std::uint32_t{data[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// "=" also yields -1, so the decoder has to deal with padding before it asks for a value.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// None unless the text is canonical: padded to a multiple of four, "=" only at
// the end, unused bits zero.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least four characters here because of the length check above, so
  // reading the last but one stays in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      if (c == '=') {
        // Padding is accepted just in the final group and at its tail: "TQ==" has padding 2, so
        // "=" may stand at k = 2 and 3, while "T===" fails at k = 1.
        if (!last || k < 4 - padding) return std::nullopt;
      } else {
        v = base64_value(c);
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    const std::size_t produced = last ? 3 - padding : 3;
    // With two "=" just the top 8 of the 24 bits are data. "TQ==" gives 0x4D0000 and passes;
    // "TR==" gives 0x4D1000 and is refused, as it would otherwise decode to the same byte.
    if (last && padding == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (last && padding == 1 && (n & 0xFF) != 0) return std::nullopt;
    for (std::size_t k = 0; k < produced; ++k) out.push_back(static_cast<unsigned char>(n >> (16 - 8 * k)));
  }
  return out;
}

// ---- crypto --------------------------------------------------------------------

// The derived key, wiped when it goes out of scope.
struct Key {
  std::array<unsigned char, kKeyLength> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// False means that OpenSSL failed and the key must not be used. Password, salt and count all shape
// the result, so opening has to pass the salt and count recorded in the file.
bool derive_key(std::string_view password, const Bytes& salt, std::uint32_t iterations, Key& key) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(key.bytes.size()), key.bytes.data()) == 1;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so 6E C3 A9 counts as 2. The
// result is a character count just for valid UTF-8, which the caller checks first.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<Bytes> seal(std::string_view plaintext, const Key& key, const Bytes& nonce) {
  // OpenSSL takes lengths as int. Leaving room for the tag keeps the sealed size within INT_MAX
  // too, the limit that open_sealed applies.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagLength) return std::nullopt;
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The nonce goes in as a bare pointer, and GCM reads its default of 12 bytes from it, so the
  // vector must hold kNonceLength bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  Bytes out(plaintext.size() + kTagLength);
  int written = 0;
  int final_written = 0;
  // The order matters: the tag can be fetched only after the final step. GCM ciphertext is as long
  // as the plaintext, so the tag lands right behind it.
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                          out.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> open_sealed(const Bytes& sealed, const Key& key, const Bytes& nonce) {
  // Anything shorter than a tag cannot have been sealed, and the subtraction below would wrap
  // around. Exactly 16 bytes is a sealed empty text.
  if (sealed.size() < kTagLength || sealed.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const std::size_t length = sealed.size() - kTagLength;
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) != 1) {
    return std::nullopt;
  }
  std::string out(length, '\0');
  int written = 0;
  int final_written = 0;
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  Bytes tag(sealed.end() - kTagLength, sealed.end());
  // The update step writes plaintext before anything has been verified. The final step compares
  // the tag, which therefore has to be set before it.
  if (EVP_DecryptUpdate(ctx.get(), plain, &written, sealed.data(), static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + written, &final_written) != 1) {
    // The buffer may already hold decrypted but unverified text, so it is wiped rather than just
    // freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw AppError::from_message(ErrorCode::ENC_001, "Secure random source failed");
  }
  return out;
}

// ---- reading -------------------------------------------------------------------

void read_optional_text_or_empty(JsonReader& r, std::string& out) {
  // Null ends up as the same empty text that an absent member leaves by default.
  if (r.take_null()) {
    out.clear();
  } else {
    out = r.read_string();
  }
}

using E = ExportEncryption;
using V = ExportEnvelope;
using R = JsonReader;

const RecordSpec<E, 5> kEncryptionSpec{
    "struct ExportEncryption",
    "struct ExportEncryption with 5 elements",
    5,
    {{
        {"algorithm", [](R& r, E& e) { e.algorithm = r.read_string(); }, true},
        {"kdf", [](R& r, E& e) { e.kdf = r.read_string(); }, true},
        {"iterations", [](R& r, E& e) { e.iterations = domain::connection::read_u32(r); }, true},
        {"salt", [](R& r, E& e) { e.salt = r.read_string(); }, true},
        {"iv", [](R& r, E& e) { e.iv = r.read_string(); }, true},
    }},
};

// "exportedAt" and "source" may be null because opening uses neither of them; version, encryption
// and data steer the decryption.
const RecordSpec<V, 5> kEnvelopeSpec{
    "struct ExportEnvelope",
    "struct ExportEnvelope with 5 elements",
    5,
    {{
        {"version", [](R& r, V& v) { v.version = domain::connection::read_u32(r); }, true},
        {"exportedAt", [](R& r, V& v) { read_optional_text_or_empty(r, v.exported_at); }},
        {"source", [](R& r, V& v) { read_optional_text_or_empty(r, v.source); }},
        {"encryption", [](R& r, V& v) { v.encryption = domain::connection::read_record(r, kEncryptionSpec); }, true},
        {"data", [](R& r, V& v) { v.data = r.read_string(); }, true},
    }},
};

AppError format_error(std::string message) { return AppError::from_message(ErrorCode::ENC_005, std::move(message)); }

Bytes decode_member(const std::string& text, const char* message) {
  auto bytes = base64_decode(text);
  if (!bytes) throw format_error(message);
  return std::move(*bytes);
}

}  // namespace

ExportEnvelope encrypt_export_payload(std::string_view payload, std::string_view password) {
  if (password.empty()) throw AppError::from_message(ErrorCode::VALID_002, "Export password cannot be empty");
  // The UTF-8 check has to come first, since code_points miscounts malformed text. The minimum is
  // in characters, not bytes.
  if (!is_valid_utf8(password) || code_points(password) < kExportPassphraseMinLength) {
    throw AppError::from_message(ErrorCode::VALID_002, "Export passphrase must be at least " +
                                                           std::to_string(kExportPassphraseMinLength) + " characters");
  }
  // Both are drawn anew for each envelope. GCM loses its protection when a key and nonce pair
  // repeats, and a new salt gives a different key even for the same passphrase.
  const Bytes salt = random_bytes(kSaltLength);
  const Bytes nonce = random_bytes(kNonceLength);
  Key key;
  if (!derive_key(password, salt, kExportKdfIterations, key)) throw AppError::from_code(ErrorCode::ENC_004);
  auto sealed = seal(payload, key, nonce);
  if (!sealed) throw AppError::from_message(ErrorCode::ENC_001, "AES-GCM encrypt failed");

  ExportEnvelope envelope;
  envelope.version = kExportEnvelopeVersion;
  envelope.exported_at = format_datetime_rfc3339(now_utc());
  envelope.source = "Korvanest";
  // Filled by position, so the values must follow the field order of ExportEncryption; two swapped
  // strings would still compile. The count is recorded because opening derives with it.
  envelope.encryption = {"aes-256-gcm", "pbkdf2", kExportKdfIterations, base64_encode(salt), base64_encode(nonce)};
  envelope.data = base64_encode(*sealed);
  return envelope;
}

std::string write_export_envelope(const ExportEnvelope& envelope) {
  json encryption = json::object();
  encryption["algorithm"] = envelope.encryption.algorithm;
  encryption["kdf"] = envelope.encryption.kdf;
  encryption["iterations"] = envelope.encryption.iterations;
  encryption["salt"] = envelope.encryption.salt;
  encryption["iv"] = envelope.encryption.iv;
  json out = json::object();
  out["version"] = envelope.version;
  out["exportedAt"] = envelope.exported_at;
  out["source"] = envelope.source;
  out["encryption"] = std::move(encryption);
  out["data"] = envelope.data;
  // With the replace handler, invalid UTF-8 in a member is written as U+FFFD; the default handler
  // would throw.
  return out.dump(2, ' ', false, json::error_handler_t::replace);
}

// Checks the shape of the JSON only. Version, iteration count and base64 are left to
// open_export_envelope, so a parsed envelope may still be refused there.
ExportEnvelope parse_export_envelope(std::string_view text) {
  try {
    return domain::connection::read_json_text(
        text, [](JsonReader& r) { return domain::connection::read_record(r, kEnvelopeSpec); });
  } catch (const JsonError&) {
    throw format_error("malformed export file");  // the reader's own text says nothing useful here
  }
}

std::string open_export_envelope(std::string_view text, std::string_view password) {
  const ExportEnvelope envelope = parse_export_envelope(text);
  if (envelope.version > kExportEnvelopeVersion) throw format_error("export file is from a newer version");
  const std::uint32_t iterations = envelope.encryption.iterations;
  // Checked before deriving because the count comes from the file and the time spent grows with
  // it. Both bounds are inclusive: 100000 passes, 99999 does not.
  if (iterations < kExportKdfMinIterations || iterations > kExportKdfMaxIterations) {
    throw format_error("unsupported key derivation iteration count " + std::to_string(iterations));
  }
  const Bytes salt = decode_member(envelope.encryption.salt, "Salt base64 decode failed");
  const Bytes nonce = decode_member(envelope.encryption.iv, "IV base64 decode failed");
  const Bytes sealed = decode_member(envelope.data, "Data base64 decode failed");
  // open_sealed hands the nonce on without its length, so a shorter one would be read past its
  // end.
  if (nonce.size() != kNonceLength) {
    throw format_error("IV must be " + std::to_string(kNonceLength) + " bytes, got " + std::to_string(nonce.size()));
  }
  Key key;
  if (!derive_key(password, salt, iterations, key)) throw AppError::from_code(ErrorCode::ENC_004);
  auto plaintext = open_sealed(sealed, key, nonce);
  // A failed tag check looks the same for a wrong key and for altered data, hence one message for
  // both.
  if (!plaintext) throw AppError::from_message(ErrorCode::ENC_002, "wrong password or corrupted data");
  if (!is_valid_utf8(*plaintext)) {
    // The text has been decrypted by now, so it is wiped before the exception discards it.
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    throw AppError::from_message(ErrorCode::ENC_002, "decrypted payload is not valid UTF-8");
  }
  return std::move(*plaintext);
}

}  // namespace korvanest::services::connections
