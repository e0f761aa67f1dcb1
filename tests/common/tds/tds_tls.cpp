// Test certificates for the stand-in's TLS: a CA, a server certificate it
// signed, one for another host name, and an unrelated CA.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "tds_standin.hpp"

namespace korvanest::testing::tds {

namespace {

// Builds P-256 test keys and X.509 certificates in memory and writes them as PEM files into the
// folder the caller names. For each certificate write_test_pki takes a fresh key from new_key, has
// new_cert fill in and sign the certificate, then hands it to the write helpers. The first CA has
// to exist before the two server certificates, since its key signs both. A failed step that is
// checked goes to fail, which throws, and the smart pointers then release the OpenSSL objects.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* x) const { X509_free(x); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) {
  // ERR_get_error takes the oldest entry off this thread's error queue, so the text shows the
  // first failure recorded.
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error("test certificates: " + what + ": " + buf);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context tells the extension code where to look: "hash" is computed from the subject's
  // public key, "keyid" is copied from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extension");
  // -1 appends, which keeps the order of the calls. The certificate stores its own copy, so ext is
  // still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer/issuer_key null: self-signed CA.
Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san,
              long serial) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a clock slightly behind still accepts it, until 3650 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A CA is its own signer, so its subject name must be filled in before it is copied as the
  // issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, san.c_str());
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) fail("sign");
  return cert;
}

void write_cert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_X509(f, cert)) fail("write " + path);
  std::fclose(f);
}

void write_key(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)) fail("write " + path);
  std::fclose(f);
}

}  // namespace

TestPki write_test_pki(const std::string& folder) {
  TestPki pki;
  pki.ca = folder + "/ca.pem";
  pki.server_cert = folder + "/server.pem";
  pki.server_key = folder + "/server.key";
  pki.other_host_cert = folder + "/other-host.pem";
  pki.other_host_key = folder + "/other-host.key";
  pki.other_ca = folder + "/other-ca.pem";

  auto ca_key = new_key();
  auto ca = new_cert(ca_key.get(), "Korvanest test CA", nullptr, nullptr, "", 1);
  write_cert(pki.ca, ca.get());

  auto server_key = new_key();
  auto server = new_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), "DNS:localhost,IP:127.0.0.1", 2);
  write_cert(pki.server_cert, server.get());
  write_key(pki.server_key, server_key.get());

  // Signed by the same CA, so the chain verifies and only the host name check can tell it from the
  // server's.
  auto other_key = new_key();
  auto other = new_cert(other_key.get(), "db.elsewhere.invalid", ca.get(), ca_key.get(), "DNS:db.elsewhere.invalid", 3);
  write_cert(pki.other_host_cert, other.get());
  write_key(pki.other_host_key, other_key.get());

  // Signs nothing but itself: a client trusting only this CA finds no chain for either server
  // certificate.
  auto stranger_key = new_key();
  auto stranger = new_cert(stranger_key.get(), "Unrelated test CA", nullptr, nullptr, "", 4);
  write_cert(pki.other_ca, stranger.get());
  return pki;
}

}  // namespace korvanest::testing::tds
