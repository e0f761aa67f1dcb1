/*
 * Turns a connection URL and the provider configuration into connection parameters, session
 * statements and a read-only flag, and rewrites a URL for another database. pg_connect_options
 * lets libpq parse the URL, takes over the values it names, then lays the configuration on top,
 * with apply_tls merging the TLS part. When a key pass phrase is configured, apply_tls runs a
 * trial decryption through pg_client_key_material, and any failure there ends the whole call with
 * an AppError. Buffers that held key material are wiped as soon as they have served, also on the
 * error paths that follow.
 */
#include "providers/database/postgres/connect_options.hpp"

#include <libpq-fe.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "providers/database/postgres/pg_error.hpp"
#include "support/app_error.hpp"
#include "support/redact.hpp"

namespace korvanest::providers::database::postgres {

namespace {

constexpr std::string_view kUnsupportedKey =
    "unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY)";
constexpr std::string_view kWrongPassphrase = "wrong passphrase or unsupported cipher for the encrypted client key";
constexpr std::string_view kNotPrivateKeyInfo =
    "failed to decrypt the client key - check the passphrase and that the key is encrypted PKCS#8";
constexpr std::string_view kReencodeFailed = "failed to re-encode the decrypted client key";

[[noreturn]] void key_error(std::string_view message) { throw AppError(ErrorCode::VALID_007, std::string(message)); }

// The password part of a URL's user-info, for masking texts that quote it.
std::string url_password(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  auto userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(userinfo.substr(colon + 1));
}

// Only the order of the ranks matters: a higher one is stricter. A name not listed gives -1, which
// apply_tls takes as a reason to leave the URL's value alone.
int mode_rank(std::string_view mode) {
  if (mode == "disable") return 0;
  if (mode == "allow") return 1;
  if (mode == "prefer") return 2;
  if (mode == "require") return 3;
  if (mode == "verify-ca") return 4;
  if (mode == "verify-full") return 5;
  return -1;
}

std::string_view mode_name(domain::TlsMode mode) {
  switch (mode) {
    case domain::TlsMode::Disable: return "disable";
    case domain::TlsMode::Prefer: return "prefer";
    case domain::TlsMode::Require: return "require";
    case domain::TlsMode::VerifyCa: return "verify-ca";
    case domain::TlsMode::VerifyFull: return "verify-full";
  }
  return "prefer";
}

std::string read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is copied before the message is built, since the allocations there may change it.
    const int err = errno;
    throw AppError(ErrorCode::SYS_001, "Failed to read TLS client key '" + path + "': " + std::strerror(err));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const int err = errno;
    throw AppError(ErrorCode::SYS_001, "Failed to read TLS client key '" + path + "': " + std::strerror(err));
  }
  return data;
}

void apply_tls(ConnectParams& params, const domain::TlsSettings& tls) {
  const std::string configured(mode_name(tls.mode));
  if (const std::string* url_mode = params.get("sslmode")) {
    // A URL with "require" (3) and a configured VerifyFull (5) ends as "verify-full";
    // "verify-full" in the URL with a configured Prefer (2) stays as it is.
    if (mode_rank(*url_mode) >= 0 && mode_rank(configured) > mode_rank(*url_mode)) params.set("sslmode", configured);
  } else {
    params.set("sslmode", configured);
  }
  // The CA from the URL wins over the configured one, whereas the client certificate and key below
  // are set without asking what the URL says.
  if (tls.ca_cert && !tls.ca_cert->empty() && !params.get("sslrootcert")) params.set("sslrootcert", *tls.ca_cert);
  if (tls.client_cert && !tls.client_cert->empty()) params.set("sslcert", *tls.client_cert);
  if (tls.client_key && !tls.client_key->empty()) {
    const std::string& path = *tls.client_key;
    if (tls.client_key_password && !tls.client_key_password->empty()) {
      std::string file = read_key_file(path);
      try {
        // The decrypted text is wiped at once: the call matters only for the exception it throws
        // when the key or pass phrase is unusable. A key configured without a pass phrase skips
        // this trial and is passed on by path alone.
        std::string pem = pg_client_key_material(file, *tls.client_key_password);
        wipe_string(pem);
      } catch (...) {
        wipe_string(file);
        throw;
      }
      wipe_string(file);
      params.set("sslpassword", *tls.client_key_password);
    }
    params.set("sslkey", path);
  }
}

struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct SigDeleter {
  void operator()(X509_SIG* s) const noexcept { X509_SIG_free(s); }
};
struct P8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};

// PEM text of DER bytes: 64-character base64 lines, each ended by "\n".
std::string pem_encode(std::string_view label, const unsigned char* der, int len) {
  std::string body;
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes but does not count. For 49 bytes that is 4 * 17 + 1 = 69, cut to 68
  // below, which gives one line of 64 and one of 4.
  body.resize(4 * ((static_cast<std::size_t>(len) + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data()), der, len);
  body.resize(static_cast<std::size_t>(n));
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out.append(body, i, 64);
    out += '\n';
  }
  // Base64 hides nothing, so this copy is as sensitive as the key itself.
  wipe_string(body);
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

}  // namespace

std::string pg_client_key_material(std::string_view key_file, std::string_view passphrase) {
  // The BIO reads the caller's bytes in place, so key_file must stay valid until parsing is done.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(key_file.data(), static_cast<int>(key_file.size())));
  if (!bio) key_error(kUnsupportedKey);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (!PEM_read_bio(bio.get(), &name, &header, &der, &der_len)) key_error(kUnsupportedKey);
  const bool encrypted_pkcs8 = std::strcmp(name, "ENCRYPTED PRIVATE KEY") == 0;
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<X509_SIG, SigDeleter> sig;
  if (encrypted_pkcs8) {
    // d2i moves the pointer it is given past the parsed bytes; the copy keeps der at the start of
    // the block for the free below.
    const unsigned char* p = der;
    sig.reset(d2i_X509_SIG(nullptr, &p, der_len));
  }
  // Freed before the check, because key_error throws and der has no owner that would release it.
  OPENSSL_free(der);
  if (!sig) key_error(kUnsupportedKey);

  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* encrypted = nullptr;
  // Both pointers are borrowed from sig, which must therefore outlive the decryption.
  X509_SIG_get0(sig.get(), &algorithm, &encrypted);
  unsigned char* plain = nullptr;
  int plain_len = 0;
  if (!PKCS12_pbe_crypt_ex(algorithm, passphrase.data(), static_cast<int>(passphrase.size()), encrypted->data,
                           encrypted->length, &plain, &plain_len, 0, nullptr, nullptr)) {
    key_error(kWrongPassphrase);
  }
  const unsigned char* q = plain;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Deleter> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, plain_len));
  // The plain key is cleared before info is tested, so that the throw cannot leave it in memory.
  OPENSSL_clear_free(plain, static_cast<std::size_t>(plain_len));
  // A wrong pass phrase can by chance yield valid padding and pass the decryption; the garbage is
  // then caught here, where it does not parse as a key.
  if (!info) key_error(kNotPrivateKeyInfo);

  unsigned char* out_der = nullptr;
  const int out_len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out_der);
  if (out_len <= 0 || !out_der) key_error(kReencodeFailed);
  std::string pem = pem_encode("PRIVATE KEY", out_der, out_len);
  OPENSSL_clear_free(out_der, static_cast<std::size_t>(out_len));
  return pem;
}

ConnectTarget pg_connect_options(std::string_view url, const domain::ProviderConfig& config) {
  char* error = nullptr;
  const std::string text(url);
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  if (!options) {
    std::string message = error ? trim_libpq_message(error) : std::string("out of memory");
    if (error) PQfreemem(error);
    // libpq quotes the offending part, which can be the password.
    message = mask_secrets(redact_secrets(message), {url_password(url)});
    throw AppError(ErrorCode::CONN_001, "Invalid connection string: " + message);
  }
  ConnectTarget target;
  // The array ends at an entry with a null keyword. A null val means the URL did not name that
  // option; skipping it lets the later get() checks tell "absent" from "given".
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (o->val) {
      target.params.set(o->keyword, o->val);
      // Any of these values may be the password, and PQconninfoFree releases memory without
      // clearing it.
      OPENSSL_cleanse(o->val, std::strlen(o->val));
    }
  }
  PQconninfoFree(options);

  // Every text crosses as UTF-8; cells are written into JSON as they come.
  target.params.set("client_encoding", "UTF8");
  // The configured name only fills a gap: one given in the URL stays.
  if (config.application_name && !config.application_name->empty() && !target.params.get("application_name")) {
    target.params.set("application_name", *config.application_name);
  }
  if (config.tls) apply_tls(target.params, *config.tls);
  if (config.statement_timeout) {
    target.session_setup.push_back("SET statement_timeout = " + std::to_string(config.statement_timeout->count()));
  }
  // The flag is constant, so sessions that follow it stay read-only; without the setting the
  // pointer stays null.
  if (config.read_only) target.read_only = std::make_shared<const std::atomic<bool>>(true);
  return target;
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop takes bytes as unsigned, so that c >> 4 stays within 0 to 15 for UTF-8 bytes above
  // 127: "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string url_with_database(std::string_view url, std::string_view database) {
  const auto slash = url.rfind('/');
  if (slash == std::string_view::npos) {
    throw AppError(ErrorCode::CONN_001, "Cannot parse connection string for database switch");
  }
  const auto rest = url.substr(slash + 1);
  const auto question = rest.find('?');
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question);
  return std::string(url.substr(0, slash + 1)) + percent_encode_segment(database) + std::string(query);
}

}  // namespace korvanest::providers::database::postgres
