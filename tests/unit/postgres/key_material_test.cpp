// Decoding client keys: the encrypted PKCS #8 form is decrypted in memory;
// every other form is refused with its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "providers/database/postgres/connect_options.hpp"
#include "support/app_error.hpp"

namespace korvanest::providers::database::postgres {
namespace {

namespace fs = std::filesystem;

class PgKeyMaterial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("korvanest-pg-keys-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "/plain.pem");
    sh("openssl pkcs8 -topk8 -v2 aes-256-cbc -v2prf hmacWithSHA256 -in " + d + "/plain.pem -passout pass:right -out " +
       d + "/pkcs8.pem");
    sh("openssl pkcs8 -topk8 -scrypt -in " + d + "/plain.pem -passout pass:right -out " + d + "/scrypt.pem");
    sh("openssl rsa -traditional -aes256 -in " + d + "/plain.pem -passout pass:right -out " + d + "/traditional.pem");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static void sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  static std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string failure(const std::string& file, const std::string& pass) {
    try {
      pg_client_key_material(file, pass);
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_007");
      return e.message();
    }
    return "decrypted";
  }
  static fs::path dir_;
};
fs::path PgKeyMaterial::dir_;

TEST_F(PgKeyMaterial, DecryptsPbes2Keys) {
  for (const char* name : {"pkcs8.pem", "scrypt.pem"}) {
    const std::string pem = pg_client_key_material(read(name), "right");
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << name;
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END PRIVATE KEY-----\n");
    std::istringstream lines(pem);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line[0] != '-') EXPECT_LE(line.size(), 64u);
  }
}

TEST_F(PgKeyMaterial, RefusesWhatItCannotUse) {
  const std::string unsupported =
      "unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN ENCRYPTED PRIVATE KEY)";
  const std::string wrong = failure(read("pkcs8.pem"), "wrong");
  EXPECT_TRUE(wrong == "wrong passphrase or unsupported cipher for the encrypted client key" ||
              wrong == "failed to decrypt the client key - check the passphrase and that the key is encrypted PKCS#8")
      << wrong;
  EXPECT_EQ(failure(read("traditional.pem"), "right"), unsupported);
  EXPECT_EQ(failure(read("plain.pem"), "right"), unsupported);
  EXPECT_EQ(failure("not a key at all", "right"), unsupported);
  EXPECT_EQ(failure("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n", "x"),
            unsupported);
}

TEST_F(PgKeyMaterial, ConnectOptionsCarryTheKeyFileAndItsPassphrase) {
  domain::ProviderConfig config;
  domain::TlsSettings tls;
  tls.mode = domain::TlsMode::Require;
  tls.client_cert = "/c.crt";
  tls.client_key = (dir_ / "pkcs8.pem").string();
  tls.client_key_password = "right";
  config.tls = tls;
  auto target = pg_connect_options("postgresql://u:pw@h/db?sslmode=verify-full&sslcert=/url.crt", config);
  EXPECT_EQ(*target.params.get("sslkey"), (dir_ / "pkcs8.pem").string());
  EXPECT_EQ(*target.params.get("sslpassword"), "right");
  EXPECT_EQ(*target.params.get("sslcert"), "/c.crt");
  // The URL's stricter mode stays.
  EXPECT_EQ(*target.params.get("sslmode"), "verify-full");
  EXPECT_EQ(*target.params.get("client_encoding"), "UTF8");
  // An empty pass phrase hands the key path over as it is, reading nothing.
  config.tls->client_key = "/missing.key";
  config.tls->client_key_password = "";
  auto plain = pg_connect_options("postgresql://u@h/db", config);
  EXPECT_EQ(*plain.params.get("sslkey"), "/missing.key");
  EXPECT_FALSE(plain.params.get("sslpassword"));
  EXPECT_EQ(*plain.params.get("sslmode"), "require");
  // No TLS section: the URL's own options, untouched.
  auto bare = pg_connect_options("postgresql://u@h/db?sslcert=/a&sslkey=/b", domain::ProviderConfig{});
  EXPECT_EQ(*bare.params.get("sslkey"), "/b");
}

}  // namespace
}  // namespace korvanest::providers::database::postgres
