// Small byte codecs the tunnel needs: base64 (standard alphabet), SHA-256,
// HMAC-SHA1/SHA-256, UTF-8 checking and reading of SSH wire fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/utf8.hpp"

namespace korvanest::ssh {

std::string base64_encode(std::string_view bytes, bool pad = true);

// Standard alphabet with padding required. When `skip_line_breaks` is set,
// "\r" and "\n" anywhere in the text are ignored. Nullopt on any other
// character, wrong length or misplaced padding.
std::optional<std::string> base64_decode(std::string_view text, bool skip_line_breaks = false);

std::string sha256(std::string_view bytes);
std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

using korvanest::is_valid_utf8;

// "SHA256:" and the unpadded base64 of the SHA-256 of a key's wire encoding,
// as OpenSSH prints fingerprints.
std::string sha256_fingerprint(std::string_view key_blob);

// Sequential reader of SSH wire fields (RFC 4251 uint32, string).
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  std::optional<std::uint32_t> u32();
  std::optional<std::string_view> string();
  std::optional<std::uint8_t> byte();
  bool empty() const { return data_.empty(); }
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

void wire_put_u32(std::string& out, std::uint32_t value);
void wire_put_string(std::string& out, std::string_view value);

// The key type name that opens a public key's wire encoding ("ssh-ed25519").
std::optional<std::string> key_blob_type(std::string_view key_blob);

// Overwrites a string's bytes before it is released.
void wipe(std::string& secret);

}  // namespace korvanest::ssh
