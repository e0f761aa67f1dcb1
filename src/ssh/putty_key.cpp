// PuTTY private key files, versions 2 and 3, turned into an OpenSSH
// "openssh-key-v1" text that libssh imports. Supported key types: RSA,
// ECDSA (NIST curves) and Ed25519.
#include <argon2.h>
#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <memory>
#include <vector>

#include "ssh/private_key.hpp"
#include "ssh/ssh_codec.hpp"

namespace korvanest::ssh {
namespace {

struct PuttyFile {
  int version = 0;
  std::string algorithm;
  std::map<std::string, std::string, std::less<>> headers;
  std::string public_blob;
  std::string private_blob;  // as stored (encrypted when Encryption is not none)
};

std::string trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads "Key: value" headers and the two base64 line blocks.
std::optional<PuttyFile> parse_putty(std::string_view text, std::string& error) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto pos = text.find('\n', start);
    const auto line = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    lines.push_back(trim_cr(line));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  PuttyFile file;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto colon = lines[i].find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = lines[i].substr(0, colon);
    const std::string value = lines[i].substr(colon + 2);
    if (key == "PuTTY-User-Key-File-2" || key == "PuTTY-User-Key-File-3") {
      file.version = key.back() - '0';
      file.algorithm = value;
      continue;
    }
    if (key == "Public-Lines" || key == "Private-Lines") {
      std::size_t count = 0;
      try {
        count = std::stoul(value);
      } catch (...) {
        error = "the PuTTY key file has a bad " + key + " header";
        return std::nullopt;
      }
      if (count > lines.size() - i - 1) {
        error = "the PuTTY key file is truncated";
        return std::nullopt;
      }
      std::string joined;
      for (std::size_t k = 0; k < count; ++k) joined += lines[i + 1 + k];
      i += count;
      auto blob = base64_decode(joined);
      if (!blob) {
        error = "the PuTTY key file holds invalid base64";
        return std::nullopt;
      }
      (key == "Public-Lines" ? file.public_blob : file.private_blob) = std::move(*blob);
      continue;
    }
    file.headers[key] = value;
  }
  if (file.version == 0) {
    error = "the PuTTY key file version is not supported (versions 2 and 3 are)";
    return std::nullopt;
  }
  return file;
}

std::string header(const PuttyFile& file, std::string_view key) {
  auto it = file.headers.find(key);
  return it == file.headers.end() ? std::string() : it->second;
}

std::optional<std::string> aes256_cbc_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
  if (data.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  std::string out(data.size() + 16, '\0');
  int len1 = 0, len2 = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len1,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

std::string sha1(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

struct Secrets {
  std::string cipher_key, iv, mac_key;
  ~Secrets() {
    wipe(cipher_key);
    wipe(mac_key);
  }
};

std::optional<Secrets> derive_v3(const PuttyFile& file, const std::string& passphrase, std::string& error) {
  const std::string kdf = header(file, "Key-Derivation");
  argon2_type type;
  if (kdf == "Argon2id") {
    type = Argon2_id;
  } else if (kdf == "Argon2i") {
    type = Argon2_i;
  } else if (kdf == "Argon2d") {
    type = Argon2_d;
  } else {
    error = "the PuTTY key file uses an unknown key derivation";
    return std::nullopt;
  }
  auto salt = from_hex(header(file, "Argon2-Salt"));
  unsigned long memory = 0, passes = 0, parallelism = 0;
  try {
    memory = std::stoul(header(file, "Argon2-Memory"));
    passes = std::stoul(header(file, "Argon2-Passes"));
    parallelism = std::stoul(header(file, "Argon2-Parallelism"));
  } catch (...) {
    salt.reset();
  }
  if (!salt || memory == 0 || passes == 0 || parallelism == 0 || memory > (1ul << 22)) {
    error = "the PuTTY key file has bad key-derivation parameters";
    return std::nullopt;
  }
  std::string out(80, '\0');
  const int rc = argon2_hash(static_cast<uint32_t>(passes), static_cast<uint32_t>(memory),
                             static_cast<uint32_t>(parallelism), passphrase.data(), passphrase.size(), salt->data(),
                             salt->size(), out.data(), out.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    error = std::string("key derivation failed: ") + argon2_error_message(rc);
    return std::nullopt;
  }
  Secrets s{out.substr(0, 32), out.substr(32, 16), out.substr(48, 32)};
  wipe(out);
  return s;
}

Secrets derive_v2(const std::string& passphrase) {
  std::string seq0("\0\0\0\0", 4), seq1("\0\0\0\1", 4);
  Secrets s;
  s.cipher_key = (sha1(seq0 + passphrase) + sha1(seq1 + passphrase)).substr(0, 32);
  s.iv = std::string(16, '\0');
  s.mac_key = sha1("putty-private-key-file-mac-key" + passphrase);
  return s;
}

// Builds the OpenSSH private-key fields of one key from PuTTY's blobs.
std::optional<std::string> openssh_key_fields(const PuttyFile& file, std::string_view priv) {
  WireReader pub(file.public_blob);
  WireReader pr(priv);
  auto type = pub.string();
  if (!type || *type != file.algorithm) return std::nullopt;
  std::string out;
  wire_put_string(out, *type);
  if (*type == "ssh-rsa") {
    auto e = pub.string(), n = pub.string();
    auto d = pr.string(), p = pr.string(), q = pr.string(), iqmp = pr.string();
    if (!e || !n || !d || !p || !q || !iqmp) return std::nullopt;
    for (auto part : {*n, *e, *d, *iqmp, *p, *q}) wire_put_string(out, part);
    return out;
  }
  if (type->substr(0, 11) == "ecdsa-sha2-") {
    auto curve = pub.string(), point = pub.string();
    auto scalar = pr.string();
    if (!curve || !point || !scalar) return std::nullopt;
    for (auto part : {*curve, *point, *scalar}) wire_put_string(out, part);
    return out;
  }
  if (*type == "ssh-ed25519") {
    auto point = pub.string();
    auto scalar = pr.string();  // little-endian, high zero bytes may be left off
    if (!point || point->size() != 32 || !scalar || scalar->size() > 32) return std::nullopt;
    std::string seed(*scalar);
    seed.resize(32, '\0');
    wire_put_string(out, *point);
    wire_put_string(out, seed + std::string(*point));
    wipe(seed);
    return out;
  }
  return std::nullopt;
}

std::string openssh_text(const PuttyFile& file, std::string_view fields) {
  std::string section;
  wire_put_u32(section, 0x4b56534b);
  wire_put_u32(section, 0x4b56534b);
  section.append(fields);
  wire_put_string(section, header(file, "Comment"));
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;
  std::string blob("openssh-key-v1\0", 15);
  wire_put_string(blob, "none");
  wire_put_string(blob, "none");
  wire_put_string(blob, "");
  wire_put_u32(blob, 1);
  wire_put_string(blob, file.public_blob);
  wire_put_string(blob, section);
  wipe(section);
  std::string b64 = base64_encode(blob);
  wipe(blob);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  wipe(b64);
  return text;
}

}  // namespace

std::optional<std::string> putty_key_to_openssh(std::string_view text, const std::optional<std::string>& passphrase,
                                                std::string& error) {
  auto file = parse_putty(text, error);
  if (!file) return std::nullopt;
  const std::string encryption = header(*file, "Encryption");
  const bool encrypted = encryption != "none";
  if (encrypted && encryption != "aes256-cbc") {
    error = "the PuTTY key file uses an unknown encryption";
    return std::nullopt;
  }
  if (encrypted && !passphrase) {
    error = "the key is encrypted and no passphrase was given";
    return std::nullopt;
  }
  const std::string pass = encrypted ? *passphrase : std::string();
  std::optional<Secrets> secrets;
  if (file->version == 3) {
    if (encrypted) {
      secrets = derive_v3(*file, pass, error);
      if (!secrets) return std::nullopt;
    } else {
      secrets.emplace();
    }
  } else {
    secrets = derive_v2(pass);
  }
  std::string priv = file->private_blob;
  if (encrypted) {
    auto plain = aes256_cbc_decrypt(secrets->cipher_key, secrets->iv, priv);
    wipe(priv);
    if (!plain) {
      error = "the PuTTY key file's private part is malformed";
      return std::nullopt;
    }
    priv = std::move(*plain);
  }
  std::string mac_input;
  wire_put_string(mac_input, file->algorithm);
  wire_put_string(mac_input, encryption);
  wire_put_string(mac_input, header(*file, "Comment"));
  wire_put_string(mac_input, file->public_blob);
  wire_put_string(mac_input, priv);
  const std::string mac = file->version == 3 ? hmac_sha256(secrets->mac_key, mac_input)
                                             : hmac_sha1(secrets->mac_key, mac_input);
  wipe(mac_input);
  std::string expected = header(*file, "Private-MAC");
  for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!constant_time_equal(to_hex(mac), expected)) {
    wipe(priv);
    error = encrypted ? "the passphrase does not decrypt the key" : "the PuTTY key file is corrupt (MAC mismatch)";
    return std::nullopt;
  }
  auto fields = openssh_key_fields(*file, priv);
  wipe(priv);
  if (!fields) {
    error = "the PuTTY key type " + file->algorithm + " is not supported";
    return std::nullopt;
  }
  std::string out = openssh_text(*file, *fields);
  wipe(*fields);
  return out;
}

}  // namespace korvanest::ssh
